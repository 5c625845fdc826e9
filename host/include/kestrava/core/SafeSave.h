#pragma once
// The one way the system writes a file.
//
// Every writer (images, point clouds, meshes, marker files, stereo sets,
// SVG sheets, ...) goes through safeSave. A save behaves as writing the named
// file would: it writes the file a symlink names, keeps the file's permission
// bits, owner and other hard links, and refuses a file the user may not write.
// The new content is produced completely (beside the target, or in memory)
// with every write, the close and an fsync checked, and only then replaces the
// target. A failed save leaves the target as it was, removes what it wrote and
// throws PySDKDevTools::IOError "Cannot write '<path>': <reason>".
//
// A save that is killed leaves the target as it was or complete:
//  - The new content is written to a file without a name (where the file
//    system allows; otherwise, and for the moment between naming and
//    renaming, a hidden ".kst-XXXXXX.<suffix>" beside the target, marked as
//    a save's by an extended attribute). A process's first save into a
//    folder removes such a marked file whose save is dead (a running save
//    holds a lock on its own); files that only bear such a name, and
//    unmarked ones where the file system keeps no extended attributes, stay
//    (the latter with a warning).
//  - Where the content must be written into the target in place (see
//    writeInPlace in SafeSave.cpp: other hard links, another owner, an access
//    control list, a folder the user may not write), the old content is first
//    copied beside the target (".kst-keep-<inode number>": the old content,
//    then a record of the file it came from and of the new content) and
//    retired once the new content is on the disk: marked done (never to go
//    back), then removed, or left with a warning where the folder lets no
//    file go. A killed rewrite leaves the target partly written and that
//    copy, which the next save or load of the file (recoverInterruptedSave),
//    or a process's first save into the folder, puts back, into that same
//    file only (device, inode, birth time, name), only while it still holds
//    nothing but old and new content, and only from a copy of the user's own
//    that no one else may write; otherwise both stay and a warning names
//    them. In a folder the user may not write no copy can be made: a killed
//    rewrite there leaves the target partly written.

#include <cstddef>
#include <functional>
#include <string>

namespace Kestrava {
namespace Filesystem {

/// Produces the complete file at `temporaryPath`, a path that opening for
/// writing (and truncating) gives the save's temporary file. It need not end
/// in the target's suffix: a writer chooses the format by the target's name.
/// Returns false, or throws, on failure.
using FileWriter = std::function<bool(const std::string& temporaryPath)>;

/// Saves `path` with `write`; see above.
void safeSave(const std::string& path, const FileWriter& write);

/// Saves `bytes` as the whole content of `path`; see above.
void safeSaveBytes(const std::string& path, const std::string& bytes);
void safeSaveBytes(const std::string& path, const void* data, size_t size);

/// Puts back the old content of `path` that a killed in-place rewrite left
/// beside it (see above), unless the save that made the copy still runs or
/// the file is no longer as that rewrite left it.
/// Never fails: what cannot be put back stays for a later save or load.
/// Every loader calls it before reading.
void recoverInterruptedSave(const std::string& path);

/// `path` as error texts show it: a NUL byte (which would end the text) shows
/// as "\0".
std::string printablePath(const std::string& path);

/// Buffered output to a file for writers that produce a file piece by piece
/// (inside a FileWriter). Every failed write and the close throw
/// std::runtime_error with the reason, which safeSave reports.
class FileOutput
{
public:
	/// Opens `path`, emptying it.
	explicit FileOutput(const std::string& path);
	/// Closes the file without reporting; call close() to learn of failures.
	~FileOutput();
	FileOutput(const FileOutput&) = delete;
	FileOutput& operator=(const FileOutput&) = delete;

	void write(const void* data, size_t size);
	void write(const std::string& text) { write(text.data(), text.size()); }
	/// Writes the bytes of a value as they are in memory.
	template <typename T>
	void writeRaw(const T& value)
	{
		write(&value, sizeof(T));
	}
	/// Writes what is buffered and closes the file.
	void close();

private:
	void flush();

	int m_fd = -1;
	std::string m_buffer;
};

}    // namespace Filesystem
}    // namespace Kestrava
