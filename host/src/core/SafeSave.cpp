#include <kestrava/core/SafeSave.h>

#include "FileCalls.h"
#include "FileUseLocks.h"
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
/// file would fail on: a folder or device, a file the user may not write
/// (unless only `forReading`).
Target resolveTarget(const std::string& path, bool forReading = false)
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
	if (!forReading && !mayAccess(target.path, W_OK))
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

/// What the folder of the target lets a save do.
struct FolderRights
{
	bool takesFiles = false;    // the user may make files in it
	bool appendOnly = false;    // no file in it may be removed or renamed over
};

FolderRights rightsIn(const std::string& folder)
{
	return {mayAccess(folder, W_OK | X_OK), isAppendOnly(folder)};
}

/// Whether a new file renamed over the existing target leaves the same
/// result as writing the target would: no other hard link loses the content,
/// the user may give it the target's owner, the folder takes the rename, and
/// the target's permissions are its permission bits alone.
bool replaceableByRename(const Target& target, const FolderRights& folder)
{
	const bool mayOwn = target.info.st_uid == ::geteuid() || ::geteuid() == 0;
	return target.exists && target.info.st_nlink == 1 && mayOwn && folder.takesFiles && !folder.appendOnly &&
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
	/// Without `mayBeNamed`, where the file system makes no unnamed files,
	/// no file is made (see exists()).
	TemporaryFile(const std::string& folder, const std::string& suffix, bool mayBeNamed = true)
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
		if (mayBeNamed)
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

	bool exists() const { return m_fd >= 0; }
	const std::string& folder() const { return m_folder; }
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
			// the mark comes only once the file is locked: a save sweeping
			// the folder removes only marked files whose lock it gets, so it
			// leaves this one, and one that is no longer named is given up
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
	// writing a file keeps its permission bits (less set-user and set-group-ID)
	if (::fchmod(temporary.fd(), target.info.st_mode & 0777) != 0)
		systemError();
	if (::rename(temporary.name().c_str(), target.path.c_str()) != 0)
		systemError();
	temporary.release();
	// the file is the target now, and no longer a save's temporary file
	SaveRecovery::unmarkTemporary(temporary.fd());
	syncFolder(folderOf(target.path));
	return true;
}

/// Gives the finished temporary file the name of the new target, unless a
/// file has taken that name meanwhile (false): nothing is renamed or
/// removed, so this works where the folder lets no file go (an unnamed
/// temporary file gets its one name here).
bool nameAsNewFile(TemporaryFile& temporary, const Target& target)
{
	if (::fchmod(temporary.fd(), static_cast<mode_t>(newFileMode())) != 0)
		systemError();
	if (!temporary.nameAs(target.path))
		return false;
	temporary.release();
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

/// A copy of the target's present content on the disk beside it, under a
/// name no file had, for as long as the target is rewritten in place. It is
/// retired (marked done, then removed) when it goes, unless kept for the
/// user (or a later save) to put back.
class OldContent
{
public:
	OldContent() = default;
	OldContent(std::unique_ptr<TemporaryFile> copy, std::string name, uint64_t size, std::string targetPath)
		: m_copy(std::move(copy))
		, m_name(std::move(name))
		, m_size(size)
		, m_targetPath(std::move(targetPath))
	{
	}
	OldContent(OldContent&&) = default;
	OldContent& operator=(OldContent&& other)
	{
		retire(-1);
		m_copy = std::move(other.m_copy);
		m_name = std::move(other.m_name);
		m_size = other.m_size;
		m_targetPath = std::move(other.m_targetPath);
		return *this;
	}
	~OldContent() { retire(-1); }

	bool exists() const { return m_copy != nullptr; }
	int fd() const { return m_copy->fd(); }
	uint64_t size() const { return m_size; }
	/// The copy's name in the target's folder ("" when there is none).
	const std::string& name() const { return m_name; }
	/// Leaves the copy for the user, or a later save of the file, to put back.
	void keep()
	{
		m_copy->release();
		m_copy.reset();
	}
	/// Removes the copy, which nothing needs any more, taking the mark off
	/// `markedTarget` on the way (see retireCopy).
	void retire(int markedTarget) noexcept
	{
		if (!m_copy)
			return;
		try
		{
			SaveRecovery::retireCopy(m_copy->name(), m_copy->fd(), m_targetPath, markedTarget);
		}
		catch (const std::exception&)
		{
		}
		m_copy->release();
		m_copy.reset();
	}

private:
	std::unique_ptr<TemporaryFile> m_copy;
	std::string m_name;
	uint64_t m_size = 0;
	std::string m_targetPath;
};

OldContent keepOldContent(const Target& target, const std::string& folder, const NewContent& content)
{
	auto copy = std::make_unique<TemporaryFile>(folder, "");
	Descriptor source(::open(target.path.c_str(), O_RDONLY | O_CLOEXEC));
	const uint64_t size = copyAll(source.get(), copy->fd());
	SaveRecovery::appendRecord(copy->fd(), source.get(), Path(target.path).fileName(), size, content.size(),
							   [&](uint64_t offset, char* buffer, size_t length) { content.read(offset, buffer, length); });
	syncFile(copy->fd());
	for (int attempt = 0; attempt < kNameAttempts; ++attempt)
	{
		// a name no file has: nobody else's file takes the copy's place
		const std::string name = SaveRecovery::copyName();
		if (copy->nameAs(folder + "/" + name))
		{
			syncFolder(folder);
			return OldContent(std::move(copy), name, size, target.path);
		}
	}
	systemError(EEXIST);
}

/// Writes the new content over the target's where it is, or into a new file
/// where the folder takes no other way. Only where renaming cannot give the
/// result of writing the file (another hard link would keep the old content,
/// the user may not give a new file the target's owner, the target has an
/// access control list, the user may not write the folder, or the folder
/// lets no file be renamed over): the content is then complete, in memory or
/// in a temporary file, before the target is opened, and its space is
/// reserved first, so a full disk or a file size limit fails before anything
/// of the old content is lost. The caller holds the file for writing in this
/// process.
/// Where `keepCopy` (the folder takes files and lets them go), the old
/// content is first copied beside the target, and stays there until the new
/// content is on the disk; the file carries a mark naming it meanwhile. A
/// failed rewrite puts it back at once; a killed one leaves the mark, which
/// makes loads refuse the partly written file, naming the copy, until a save
/// settles it. Without that copy, what the disk fails to write after the
/// rewrite began can no longer be undone; the error says so, and the mark
/// (naming no copy) stays.
void writeInPlace(const Target& target, const NewContent& content, bool keepCopy)
{
	const std::string folder = folderOf(target.path);
	Descriptor fd(target.exists ? ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC)
								: ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
	OldContent old;
	for (int attempt = 0;; ++attempt)
	{
		if (keepCopy && target.exists)
			old = keepOldContent(target, folder, content);
		if (SaveRecovery::markRewrite(fd.get(), old.name()) != SaveRecovery::MarkResult::Taken)
			break;
		// another process's save marked the file first: once it has ended,
		// the copy is taken again of what it left
		if (attempt == kNameAttempts)
			throw std::runtime_error("other saves of the file keep marking it");
		old = OldContent();
		SaveRecovery::settleRewriteOf(target.path);
	}
	reserve(fd.get(), content.size());
	try
	{
		content.writeTo(fd.get());
		if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0 || ::fsync(fd.get()) != 0)
			systemError();
	}
	catch (const std::exception& e)
	{
		if (!old.exists())
			throw std::runtime_error(std::string(e.what()) +
									 " (the file was being rewritten in place and may be incomplete)");
		bool restored = false;
		try
		{
			putBack(old.fd(), fd.get(), old.size());
			restored = true;
		}
		catch (const std::exception&)
		{
		}
		if (restored)
		{
			old.retire(fd.get());
			throw std::runtime_error(e.what());
		}
		const std::string copyPath = folder + "/" + old.name();
		old.keep();    // named by the mark, for the user or the next save of the file
		throw std::runtime_error(std::string(e.what()) +
								 " (the file was being rewritten in place and may be incomplete; its old content is "
								 "kept beside it as '" + printablePath(copyPath) + "')");
	}
	// the copy goes once the new content is on the disk, and for good: it is
	// marked done first, and the folder synced after, so that neither a copy
	// the folder keeps nor one that comes back after a power loss puts the
	// old content back
	if (old.exists())
	{
		old.retire(fd.get());
		syncFolder(folder);
	}
	SaveRecovery::unmarkRewrite(fd.get());
	fd.close();
}

/// Holds the existing target for writing in this process.
FileUseLocks::FileUse writingUse(const Target& target)
{
	if (!target.exists)
		return {};
	return FileUseLocks::FileUse(target.info.st_dev, target.info.st_ino, FileUseLocks::FileUse::Kind::Writing);
}

/// What a save does first about dead saves: it sweeps `workFolder` (where
/// its temporary file goes; none when empty) once in the process, and
/// settles its target's own interrupted rewrite.
void recoverBeforeSave(const Target& target, const std::string& workFolder)
{
	if (!workFolder.empty())
		SaveRecovery::sweepOnce(workFolder);
	if (target.exists)
	{
		const FileUseLocks::FileUse use = writingUse(target);
		SaveRecovery::settleRewriteOf(target.path);
	}
}

/// Puts the finished new content in place of the target: a new file gets
/// its name, a file that renaming replaces as writing it would is renamed
/// over, and any other is written in place.
void finishSave(TemporaryFile* temporary, Target target, const FolderRights& folder, const NewContent& content)
{
	const bool besideTarget = temporary && temporary->folder() == folderOf(target.path);
	for (int attempt = 0; !target.exists && besideTarget; ++attempt)
	{
		if (nameAsNewFile(*temporary, target))
			return;
		// another save made the file meanwhile: it is replaced as a file that was there
		if (attempt == kNameAttempts)
			systemError(EEXIST);
		target = resolveTarget(target.path);
	}
	if (temporary && besideTarget && replaceableByRename(target, folder) && replaceByRename(*temporary, target))
		return;
	const FileUseLocks::FileUse use = writingUse(target);
	writeInPlace(target, content, folder.takesFiles && !folder.appendOnly);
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
		const FolderRights rights = rightsIn(folder);
		// the writer needs a file: beside the target where the folder takes
		// one (where it lets none go, only one without a name), otherwise
		// among the temporary files
		std::unique_ptr<TemporaryFile> temporary;
		if (rights.takesFiles || !target.exists)
			temporary = std::make_unique<TemporaryFile>(folder, suffixOf(path), !rights.appendOnly);
		if (!temporary || !temporary->exists())
			temporary = std::make_unique<TemporaryFile>(temporaryFolder(), suffixOf(path));
		recoverBeforeSave(target, temporary->folder());
		if (!write(temporary->writerPath()))
			throw std::runtime_error("the writer failed");
		syncFile(temporary->fd());
		finishSave(temporary.get(), target, rights, NewContent(temporary->fd()));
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
		const FolderRights rights = rightsIn(folder);
		recoverBeforeSave(target, rights.takesFiles ? folder : std::string());
		// a file without a name for a new target or one that a rename
		// replaces; the bytes go from memory into any other
		std::unique_ptr<TemporaryFile> temporary;
		if (!target.exists || replaceableByRename(target, rights))
			temporary = std::make_unique<TemporaryFile>(folder, suffixOf(path), !rights.appendOnly);
		if (temporary && temporary->exists())
		{
			writeAll(temporary->fd(), bytes, size);
			syncFile(temporary->fd());
		}
		else
			temporary.reset();
		finishSave(temporary.get(), target, rights, NewContent(bytes, size));
	}
	catch (const std::exception& e)
	{
		fail(path, e.what());
	}
}

LoadGuard::LoadGuard(const std::string& path)
{
	if (path.empty() || hasNullCharacter(path))
		return;    // the load refuses it
	Target target;
	try
	{
		target = resolveTarget(path, true);
	}
	catch (const std::exception&)
	{
		return;    // the load says why it cannot read the file
	}
	if (!target.exists)
		return;
	m_use = std::make_shared<FileUseLocks::FileUse>(target.info.st_dev, target.info.st_ino,
													FileUseLocks::FileUse::Kind::Reading);
	try
	{
		SaveRecovery::refuseHalfWritten(target.path);
	}
	catch (const std::exception& e)
	{
		const std::string message = "Cannot load '" + printablePath(path) + "': " + e.what();
		throw PySDKDevTools::IOError(message.c_str());
	}
}

LoadGuard::~LoadGuard() = default;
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
