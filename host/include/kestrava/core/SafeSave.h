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
//    a save's by an extended attribute). A new target gets that file's first
//    name, which fails where the name was taken meanwhile. A process's first
//    save into a folder removes such a marked file whose save is dead (a
//    running save holds a lock on its own); files that only bear such a
//    name, and unmarked ones where the file system keeps no extended
//    attributes, stay (the latter with a warning). In a folder that lets no
//    file go (`chattr +a`) no temporary file ever gets a name there.
//  - Where the content must be written into the target in place (see
//    writeInPlace in SafeSave.cpp: other hard links, another owner, an access
//    control list, a folder the user may not write or that lets no file be
//    renamed over), the old content is first copied beside the target
//    (".kst-keep-XXXXXX", a name no file had: the old content, then a record
//    of the file it came from and of the new content), and the target carries
//    an extended attribute naming that copy until the new content is on the
//    disk; then the copy is marked done (never to go back) and removed. A
//    killed rewrite leaves the target partly written, marked, and the copy.
//    A load of it (LoadGuard) writes nothing: it refuses the file, naming the
//    copy, unless it is all old or all new content. The next save of the file,
//    or a process's first save into the folder, puts the copy back where the
//    mark proves the file is the one it was taken from (an inode number alone
//    is handed on to later files), only while the file still holds nothing
//    but old and new content, and only from a copy of the user's own that no
//    one else may write; otherwise the copy stays and a warning names it. In
//    a folder the user may not write, or that lets no file go, no copy is
//    kept (it could never be removed there): a killed rewrite leaves the
//    target partly written and marked, and loads refuse it until it is saved
//    again. Where the file system keeps no user extended attributes the
//    target is not marked: a copy is kept, but loads cannot tell the file is
//    partly written, and a save puts nothing back (the copy stays, named).
//  - Within one process, loads of a file wait for a rewrite of it in place,
//    and it for them. A load in another process that reads the file while it
//    is rewritten in place may read part of the old and part of the new
//    content.

#include <cstddef>
#include <functional>
#include <memory>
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

/// Held by a load for as long as it reads `path`: a rewrite in place of the
/// same file in this process waits for it, and it waits for such a rewrite.
/// Refuses (PySDKDevTools::IOError "Cannot load '<path>': <reason>") a file
/// that an interrupted rewrite in place left partly written, naming the copy
/// of its previous content. Writes nothing. A path that cannot be read is
/// left for the load to report. Every loader makes one before reading.
class LoadGuard
{
public:
	explicit LoadGuard(const std::string& path);
	~LoadGuard();
	LoadGuard(const LoadGuard&) = delete;
	LoadGuard& operator=(const LoadGuard&) = delete;

private:
	std::shared_ptr<void> m_use;
};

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
