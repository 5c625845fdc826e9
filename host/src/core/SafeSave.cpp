#include <kestrava/core/SafeSave.h>

#include "FileCalls.h"
#include "SaveRecovery.h"

#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/String.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <utility>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace Kestrava {
namespace Filesystem {

using namespace FileCalls;

namespace {

/// How many symlinks in a row are followed, as the kernel does.
constexpr int kMaxSymlinks = 40;
/// Longer suffixes are not kept in the temporary file's name (which must stay
/// short: the target's name may be as long as the file system allows).
constexpr size_t kMaxKeptSuffix = 16;
/// How many random names a temporary file is tried under.
constexpr int kNameAttempts = 100;

[[noreturn]] void fail(const std::string& path, const std::string& reason)
{
	const std::string message = "Cannot write '" + printablePath(path) + "'" + (reason.empty() ? std::string() : ": " + reason);
	throw PySDKDevTools::IOError(message.c_str());
}

/// The text after the last dot of the file name ("" when none).
std::string suffixOf(const std::string& path)
{
	const std::string name = Path(path).fileName();
	const size_t dot = name.find_last_of('.');
	return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

bool mayAccess(const std::string& path, int mode)
{
	return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

/// The file that a save of `path` writes: `path` itself, or what the symlinks
/// it names lead to.
struct Target
{
	std::string path;
	bool exists = false;
	struct stat info{};
};

std::string linkTarget(const std::string& link)
{
	std::vector<char> text(PATH_MAX + 1);
	const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
	if (n < 0)
		systemError();
	if (static_cast<size_t>(n) == text.size())
		systemError(ENAMETOOLONG);
	const std::string target(text.data(), static_cast<size_t>(n));
	return target.empty() || target[0] == '/' ? target : folderOf(link) + "/" + target;
}

/// Follows symlinks to the file a save writes, and refuses what writing that
/// file would fail on: a folder or device, a file the user may not write.
Target resolveTarget(const std::string& path)
{
	Target target{path};
	for (int followed = 0;; ++followed)
	{
		if (::lstat(target.path.c_str(), &target.info) != 0)
		{
			if (errno != ENOENT)
				systemError();
			return target;    // a new file (or a dangling link's file)
		}
		if (!S_ISLNK(target.info.st_mode))
			break;
		if (followed == kMaxSymlinks)
			systemError(ELOOP);
		target.path = linkTarget(target.path);
	}
	if (S_ISDIR(target.info.st_mode))
		systemError(EISDIR);
	if (!S_ISREG(target.info.st_mode))
		throw std::runtime_error("not a regular file");
	if (!mayAccess(target.path, W_OK))
		systemError();
	target.exists = true;
	return target;
}

/// Whether the target has an access control list, which a new file would not
/// get (its permission bits alone would then grant what the list's mask does).
bool hasAccessControlList(const std::string& path)
{
	return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

/// Whether a new file renamed over the target leaves the same result as
/// writing the target would: no other hard link loses the content, the user
/// may give it the target's owner, the folder takes the rename, and the
/// target's permissions are its permission bits alone.
bool replaceableByRename(const Target& target, const std::string& folder)
{
	if (!target.exists)
		return true;
	const bool mayOwn = target.info.st_uid == ::geteuid() || ::geteuid() == 0;
	return target.info.st_nlink == 1 && mayOwn && mayAccess(folder, W_OK | X_OK) &&
		   !hasAccessControlList(target.path);
}

std::string temporaryFolder()
{
	const char* folder = std::getenv("TMPDIR");
	return folder && *folder ? folder : "/tmp";
}

/// The complete new content of a save: its temporary file, or bytes in memory.
class NewContent
{
public:
	explicit NewContent(int fd)
		: m_fd(fd)
		, m_size(sizeOf(fd))
	{
	}
	NewContent(const char* bytes, size_t size)
		: m_bytes(bytes)
		, m_inMemory(true)
		, m_size(size)
	{
	}

	uint64_t size() const { return m_size; }
	/// Reads `size` bytes at `offset` (which the content holds) into `buffer`.
	void read(uint64_t offset, char* buffer, size_t size) const
	{
		if (m_inMemory)
			std::memcpy(buffer, m_bytes + offset, size);
		else if (!readAt(m_fd, buffer, size, offset))
			throw std::runtime_error("the new content was cut short");
	}
	/// Writes all of it to `fd` at its current position; bytes in memory in one write.
	void writeTo(int fd) const
	{
		if (m_inMemory)
			writeAll(fd, m_bytes, m_size);
		else if (copyAll(m_fd, fd) != m_size)
			throw std::runtime_error("the new content was cut short");
	}

private:
	int m_fd = -1;
	const char* m_bytes = nullptr;
	bool m_inMemory = false;
	uint64_t m_size;
};

/// A new, empty, private file in `folder` for the content of a save, locked
/// while it exists. Where the file system allows, it has no name until it is
/// complete, so a save that is killed leaves nothing; otherwise (and once
/// named) it has a short hidden name, removed again unless the file was
/// renamed over the target or kept.
class TemporaryFile
{
public:
	TemporaryFile(const std::string& folder, const std::string& suffix)
		: m_folder(folder)
		, m_suffix(!suffix.empty() && suffix.size() <= kMaxKeptSuffix ? "." + suffix : std::string())
	{
		const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
		if (fd >= 0)
		{
			m_fd = fd;
			m_writerPath = "/proc/self/fd/" + std::to_string(fd);
			// locked before it has a name, which other saves then leave alone
			if (::access(m_writerPath.c_str(), W_OK) == 0 && lockFile(fd, LOCK_EX))
				return;
			::close(fd);    // without /proc the file could not be named
			m_fd = -1;
		}
		createNamed();
	}
	~TemporaryFile()
	{
		// removed while locked: no other save takes it for a dead one's
		if (!m_path.empty())
			::unlink(m_path.c_str());
		if (m_fd >= 0)
			::close(m_fd);
	}
	TemporaryFile(const TemporaryFile&) = delete;
	TemporaryFile& operator=(const TemporaryFile&) = delete;

	/// The path a writer opens to write the file.
	const std::string& writerPath() const { return m_writerPath; }
	int fd() const { return m_fd; }
	/// Gives the file a hidden name in its folder (when it has none yet).
	const std::string& name()
	{
		for (int attempt = 0; m_path.empty(); ++attempt)
		{
			const std::string name = SaveRecovery::temporaryName(m_suffix);
			SaveRecovery::markTemporary(m_fd, name);
			if (link(m_folder + "/" + name))
				m_path = m_folder + "/" + name;
			else if (attempt == kNameAttempts)
				systemError(EEXIST);
		}
		return m_path;
	}
	/// Gives the file the name `path` in its folder; false when that name is taken.
	bool nameAs(const std::string& path)
	{
		if (!m_path.empty())
		{
			if (::link(m_path.c_str(), path.c_str()) != 0)
			{
				if (errno == EEXIST)
					return false;
				systemError();
			}
			::unlink(m_path.c_str());
		}
		else if (!link(path))
			return false;
		m_path = path;
		return true;
	}
	/// The file's name is no longer the save's to remove (renamed over the
	/// target, or a copy that must stay).
	void release() { m_path.clear(); }

private:
	bool link(const std::string& path)
	{
		if (::linkat(AT_FDCWD, m_writerPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
			return true;
		if (errno != EEXIST)
			systemError();
		return false;
	}

	void createNamed()
	{
		for (int attempt = 0; attempt < kNameAttempts; ++attempt)
		{
			const std::string name = SaveRecovery::temporaryName(m_suffix);
			const std::string path = m_folder + "/" + name;
			const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
			if (fd < 0)
			{
				if (errno == EEXIST)
					continue;
				systemError();
			}
			// a save cleaning the folder may have taken the file for a dead
			// save's between its creation and the lock: then it has another
			// name
			if (lockFile(fd, LOCK_EX) && stillNamed(AT_FDCWD, path.c_str(), fd))
			{
				SaveRecovery::markTemporary(fd, name);
				m_fd = fd;
				m_path = m_writerPath = path;
				return;
			}
			::close(fd);
		}
		systemError(EEXIST);
	}

	std::string m_folder;
	std::string m_suffix;
	int m_fd = -1;
	std::string m_writerPath;
	std::string m_path;
};

/// Flushes a finished file to the disk, so that nothing replaces the target
/// whose blocks are still missing; write errors the writer missed show here.
void syncFile(int fd)
{
	if (::fsync(fd) != 0)
		systemError();
}

/// Makes a rename durable. A file system that cannot sync folders still holds
/// the complete new file, so a failure here is not the save's.
void syncFolder(const std::string& folder)
{
	const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0)
	{
		::fsync(fd);
		::close(fd);
	}
}

/// Gives the finished temporary file the target's permission bits and owner
/// (the default new-file mode for a new file) and renames it over the target.
/// False when the owner cannot be given; the content is then written in place.
bool replaceByRename(TemporaryFile& temporary, const Target& target)
{
	if (target.exists)
	{
		struct stat own{};
		if (::fstat(temporary.fd(), &own) != 0)
			systemError();
		if ((own.st_uid != target.info.st_uid || own.st_gid != target.info.st_gid) &&
			::fchown(temporary.fd(), target.info.st_uid, target.info.st_gid) != 0)
		{
			if (errno == EPERM)
				return false;
			systemError();
		}
	}
	// writing a file keeps its permission bits (less set-user and set-group-ID)
	const mode_t mode = target.exists ? target.info.st_mode & 0777 : static_cast<mode_t>(newFileMode());
	if (::fchmod(temporary.fd(), mode) != 0)
		systemError();
	if (::rename(temporary.name().c_str(), target.path.c_str()) != 0)
		systemError();
	temporary.release();
	// the file is the target now, and no longer a save's temporary file
	SaveRecovery::unmarkTemporary(temporary.fd());
	syncFolder(folderOf(target.path));
	return true;
}

/// Refuses, before the target is touched, content that the file size limit or
/// the disk would not take: the space is reserved (without changing the
/// file's size) where the file system can do that.
void reserve(int fd, uint64_t size)
{
	struct rlimit limit{};
	if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
		systemError(EFBIG);
	if (size == 0)
		return;
	int result = 0;
	while ((result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 && errno == EINTR)
	{
	}
	if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
		systemError();
}

/// A copy of the target's present content on the disk beside it, named after
/// its inode number, for as long as the target is rewritten in place. It is
/// retired (marked done, then removed) when it goes, unless kept for a later
/// save or load to put back.
class OldContent
{
public:
	OldContent() = default;
	OldContent(std::unique_ptr<TemporaryFile> copy, uint64_t size, std::string targetPath)
		: m_copy(std::move(copy))
		, m_size(size)
		, m_targetPath(std::move(targetPath))
	{
	}
	OldContent(OldContent&&) = default;
	OldContent& operator=(OldContent&& other)
	{
		retire();
		m_copy = std::move(other.m_copy);
		m_size = other.m_size;
		m_targetPath = std::move(other.m_targetPath);
		return *this;
	}
	~OldContent() { retire(); }

	bool exists() const { return m_copy != nullptr; }
	int fd() const { return m_copy->fd(); }
	uint64_t size() const { return m_size; }
	/// Leaves the copy for the next save or load to put back.
	void keep()
	{
		m_copy->release();
		m_copy.reset();
	}
	/// Removes the copy, which nothing needs any more (see retireCopy).
	void retire() noexcept
	{
		if (!m_copy)
			return;
		try
		{
			SaveRecovery::retireCopy(m_copy->name(), m_copy->fd(), m_targetPath);
		}
		catch (const std::exception&)
		{
		}
		m_copy->release();
		m_copy.reset();
	}

private:
	std::unique_ptr<TemporaryFile> m_copy;
	uint64_t m_size = 0;
	std::string m_targetPath;
};

OldContent keepOldContent(const Target& target, const std::string& folder, const NewContent& content)
{
	const std::string name = SaveRecovery::keptCopyName(target.info.st_ino);
	while (true)
	{
		auto copy = std::make_unique<TemporaryFile>(folder, "");
		Descriptor source(::open(target.path.c_str(), O_RDONLY | O_CLOEXEC));
		const uint64_t size = copyAll(source.get(), copy->fd());
		SaveRecovery::appendRecord(copy->fd(), source.get(), Path(target.path).fileName(), size, content.size(),
								   [&](uint64_t offset, char* buffer, size_t length) { content.read(offset, buffer, length); });
		syncFile(copy->fd());
		if (copy->nameAs(folder + "/" + name))
		{
			syncFolder(folder);
			return OldContent(std::move(copy), size, target.path);
		}
		// Another save rewrites the file: this one waits for it to end and
		// then keeps what it wrote. A copy still there is a dead save's: it is
		// put back first, if it is this file's and can be, and goes; one that
		// stays ends the save.
		SaveRecovery::freeCopyName(folder, name);
	}
}

/// Writes the new content over the target's where it is. Only where renaming
/// cannot give the result of writing the file (another hard link would keep
/// the old content, the user may not give a new file the target's owner, the
/// target has an access control list, or the user may not write the folder):
/// the content is then complete, in memory or in a temporary file, before
/// the target is opened, and its space is reserved first, so a full disk or a
/// file size limit fails before anything of the old content is lost.
/// Where the folder takes files, the old content is first copied beside the
/// target, and stays there until the new content is on the disk: a failed
/// rewrite puts it back at once, a killed one the next load or save of the
/// file. Without that copy, what the disk fails to write after the rewrite
/// began can no longer be undone; the error says so.
void writeInPlace(const Target& target, const NewContent& content)
{
	const std::string folder = folderOf(target.path);
	OldContent old;
	if (mayAccess(folder, W_OK | X_OK))
		old = keepOldContent(target, folder, content);
	Descriptor fd(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC));
	reserve(fd.get(), content.size());
	try
	{
		content.writeTo(fd.get());
		if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0 || ::fsync(fd.get()) != 0)
			systemError();
		fd.close();
	}
	catch (const std::exception& e)
	{
		if (!old.exists())
			throw std::runtime_error(std::string(e.what()) +
									 " (the file was being rewritten in place and may be incomplete)");
		bool restored = false;
		try
		{
			Descriptor again(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC));
			putBack(old.fd(), again.get(), old.size());
			again.close();
			restored = true;
		}
		catch (const std::exception&)
		{
		}
		if (restored)
			throw std::runtime_error(e.what());    // the copy is retired as it goes
		old.keep();    // for the next save or load to put back
		throw std::runtime_error(std::string(e.what()) +
								 " (the file was being rewritten in place and may be incomplete; its old content is "
								 "kept beside it as '" + SaveRecovery::keptCopyName(target.info.st_ino) + "')");
	}
	// the copy goes once the new content is on the disk, and for good: it is
	// marked done first, and the folder synced after, so that neither a copy
	// the folder keeps nor one that comes back after a power loss puts the
	// old content back
	if (old.exists())
	{
		old.retire();
		syncFolder(folder);
	}
}

/// What a save does first about dead saves: it sweeps `workFolder` (where
/// its temporary file goes; none when empty) once in the process, and puts
/// back its target's own kept copy.
void recoverBeforeSave(const Target& target, const std::string& workFolder)
{
	if (!workFolder.empty())
		SaveRecovery::sweepOnce(workFolder);
	if (target.exists)
		SaveRecovery::recoverCopyOf(target.path, target.info.st_ino);
}

void checkPath(const std::string& path)
{
	if (path.empty())
		fail(path, "empty path");
	if (hasNullCharacter(path))
		fail(path, "the path contains a null character");
}

}    // namespace

std::string printablePath(const std::string& path)
{
	return String::replaceAll(path, std::string(1, '\0'), "\\0");
}

void safeSave(const std::string& path, const FileWriter& write)
{
	checkPath(path);
	try
	{
		const Target target = resolveTarget(path);
		const std::string folder = folderOf(target.path);
		const bool byRename = replaceableByRename(target, folder);
		// the writer needs a file; for a save in place whose folder takes no
		// new file, it is made among the temporary files
		const bool beside = byRename || mayAccess(folder, W_OK | X_OK);
		const std::string workFolder = beside ? folder : temporaryFolder();
		recoverBeforeSave(target, workFolder);
		TemporaryFile temporary(workFolder, suffixOf(path));
		if (!write(temporary.writerPath()))
			throw std::runtime_error("the writer failed");
		syncFile(temporary.fd());
		if (byRename && replaceByRename(temporary, target))
			return;
		writeInPlace(target, NewContent(temporary.fd()));
	}
	catch (const std::exception& e)
	{
		fail(path, e.what());
	}
}

void safeSaveBytes(const std::string& path, const void* data, size_t size)
{
	checkPath(path);
	const char* bytes = static_cast<const char*>(data);
	try
	{
		const Target target = resolveTarget(path);
		const std::string folder = folderOf(target.path);
		recoverBeforeSave(target, mayAccess(folder, W_OK | X_OK) ? folder : std::string());
		if (replaceableByRename(target, folder))
		{
			TemporaryFile temporary(folder, suffixOf(path));
			writeAll(temporary.fd(), bytes, size);
			syncFile(temporary.fd());
			if (replaceByRename(temporary, target))
				return;
		}
		writeInPlace(target, NewContent(bytes, size));
	}
	catch (const std::exception& e)
	{
		fail(path, e.what());
	}
}

void recoverInterruptedSave(const std::string& path)
{
	try
	{
		if (path.empty() || hasNullCharacter(path))
			return;
		const Target target = resolveTarget(path);
		if (target.exists)
			SaveRecovery::recoverCopyOf(target.path, target.info.st_ino);
	}
	catch (const std::exception&)
	{
		// what cannot be put back stays for a later save or load
	}
}

void safeSaveBytes(const std::string& path, const std::string& bytes)
{
	safeSaveBytes(path, bytes.data(), bytes.size());
}

FileOutput::FileOutput(const std::string& path)
	: m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666))
{
	if (m_fd < 0)
		systemError();
	m_buffer.reserve(kBufferBytes);
}

FileOutput::~FileOutput()
{
	if (m_fd >= 0)
		::close(m_fd);
}

void FileOutput::write(const void* data, size_t size)
{
	if (m_fd < 0)
		throw std::logic_error("write to a closed file");
	if (m_buffer.size() + size > kBufferBytes)
		flush();
	if (size >= kBufferBytes)
		writeAll(m_fd, static_cast<const char*>(data), size);
	else
		m_buffer.append(static_cast<const char*>(data), size);
}

void FileOutput::flush()
{
	writeAll(m_fd, m_buffer.data(), m_buffer.size());
	m_buffer.clear();
}

void FileOutput::close()
{
	if (m_fd < 0)
		return;
	flush();
	const int fd = m_fd;
	m_fd = -1;
	if (::close(fd) != 0)
		systemError();
}

}    // namespace Filesystem
}    // namespace Kestrava
