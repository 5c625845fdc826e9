#include <kestrava/core/SafeSave.h>

#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/String.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace Kestrava {
namespace Filesystem {

namespace {

constexpr const char* kLogCategory = "Filesystem";
constexpr size_t kBufferBytes = 1 << 16;
/// How many symlinks in a row are followed, as the kernel does.
constexpr int kMaxSymlinks = 40;
/// Longer suffixes are not kept in the temporary file's name (which must stay
/// short: the target's name may be as long as the file system allows).
constexpr size_t kMaxKeptSuffix = 16;

[[noreturn]] void fail(const std::string& path, const std::string& reason)
{
	const std::string message = "Cannot write '" + printablePath(path) + "'" + (reason.empty() ? std::string() : ": " + reason);
	throw PySDKDevTools::IOError(message.c_str());
}

/// Throws the reason of a failed system call; safeSave reports it.
[[noreturn]] void systemError(int error = errno)
{
	throw std::runtime_error(std::strerror(error));
}

class Descriptor
{
public:
	explicit Descriptor(int fd)
		: m_fd(fd)
	{
		if (m_fd < 0)
			systemError();
	}
	~Descriptor()
	{
		if (m_fd >= 0)
			::close(m_fd);
	}
	Descriptor(const Descriptor&) = delete;
	Descriptor& operator=(const Descriptor&) = delete;

	int get() const { return m_fd; }
	/// Closes the file; a failed close (a write the kernel could not complete) throws.
	void close()
	{
		const int fd = m_fd;
		m_fd = -1;
		if (::close(fd) != 0)
			systemError();
	}

private:
	int m_fd;
};

void writeAll(int fd, const char* data, size_t size)
{
	while (size > 0)
	{
		const ssize_t n = ::write(fd, data, size);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			systemError();
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
}

std::string folderOf(const std::string& path)
{
	const size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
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

// ------------------------------------------------------------ hidden files
//
// A save makes two kinds of hidden file beside the target: the temporary file
// that takes the new content (".kst-XXXXXX" and the target's suffix), and,
// while a file is rewritten in place, a copy of its old content
// (".kst-keep-<the target's inode number>"). The save that makes one holds an
// exclusive lock on it as long as it runs; a file of either kind that nobody
// holds is what a killed save left. The next save in that folder (and, for
// the copy, the next load of its file) removes such a temporary file and puts
// such a copy back into its file.

constexpr const char kHiddenPrefix[] = ".kst-";
constexpr const char kKeepPrefix[] = ".kst-keep-";
constexpr size_t kRandomLetters = 6;
constexpr int kNameAttempts = 100;

std::string randomLetters()
{
	static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	thread_local std::mt19937_64 engine{std::random_device{}()};
	std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
	std::string out(kRandomLetters, 'x');
	for (char& c : out)
		c = kLetters[pick(engine)];
	return out;
}

bool startsWith(const std::string& text, const char* prefix)
{
	return text.compare(0, std::strlen(prefix), prefix) == 0;
}

/// ".kst-" and six letters or digits, then the end or a suffix.
bool isTemporaryName(const std::string& name)
{
	const size_t start = std::strlen(kHiddenPrefix);
	if (!startsWith(name, kHiddenPrefix) || name.size() < start + kRandomLetters)
		return false;
	for (size_t i = start; i < start + kRandomLetters; ++i)
		if (!std::isalnum(static_cast<unsigned char>(name[i])))
			return false;
	return name.size() == start + kRandomLetters || name[start + kRandomLetters] == '.';
}

std::string keepName(ino_t inode)
{
	return kKeepPrefix + std::to_string(inode);
}

/// The inode number a copy's name gives; false for other names.
bool keptInode(const std::string& name, ino_t& inode)
{
	const size_t start = std::strlen(kKeepPrefix);
	if (!startsWith(name, kKeepPrefix) || name.size() == start || name.size() > start + 20)
		return false;
	uint64_t value = 0;
	for (size_t i = start; i < name.size(); ++i)
	{
		if (name[i] < '0' || name[i] > '9' || value > (UINT64_MAX - 9) / 10)
			return false;
		value = value * 10 + static_cast<uint64_t>(name[i] - '0');
	}
	inode = static_cast<ino_t>(value);
	return true;
}

bool lockFile(int fd, int operation)
{
	int result = 0;
	while ((result = ::flock(fd, operation)) != 0 && errno == EINTR)
	{
	}
	return result == 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether `fd` is still the file named `name` in the folder `folder`.
bool stillNamed(int folder, const char* name, int fd)
{
	struct stat own{}, named{};
	return ::fstat(fd, &own) == 0 && own.st_nlink > 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
		   sameFile(own, named);
}

/// Copies everything `source` holds, from its start, to `target` at its
/// current position.
void copyAll(int source, int target)
{
	std::vector<char> buffer(kBufferBytes);
	for (off_t offset = 0;;)
	{
		const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			systemError();
		if (n == 0)
			return;
		writeAll(target, buffer.data(), static_cast<size_t>(n));
		offset += n;
	}
}

uint64_t sizeOf(int fd)
{
	struct stat info{};
	if (::fstat(fd, &info) != 0)
		systemError();
	return static_cast<uint64_t>(info.st_size);
}

/// Makes `target` hold exactly what `source` holds, on the disk.
void putBack(int source, int target)
{
	copyAll(source, target);
	if (::ftruncate(target, static_cast<off_t>(sizeOf(source))) != 0 || ::fsync(target) != 0)
		systemError();
}

/// Puts the copy `name` (open as `copy`, locked) back into the file of the
/// folder that has its inode number, and removes it. A copy whose file is no
/// longer in the folder stays: it may be all that is left of that content.
bool restoreKept(int folder, const std::string& name, int copy, ino_t inode, const std::string& targetName)
{
	const int target = ::openat(folder, targetName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
	if (target < 0)
		return false;
	Descriptor targetFd(target);
	struct stat info{};
	if (::fstat(target, &info) != 0 || info.st_ino != inode || !S_ISREG(info.st_mode))
		return false;
	putBack(copy, target);
	targetFd.close();
	::unlinkat(folder, name.c_str(), 0);
	return true;
}

/// Removes the temporary files of dead saves in `folder` and puts the copies
/// of dead in-place rewrites back. Best effort: what cannot be read, locked or
/// removed stays, and nothing here fails the save that called it.
void recoverFolder(const std::string& folder)
{
	DIR* dir = ::opendir(folder.c_str());
	if (!dir)
		return;
	std::vector<std::string> temporaries;
	std::vector<std::pair<std::string, ino_t>> copies;
	while (const dirent* entry = ::readdir(dir))
	{
		const std::string name = entry->d_name;
		ino_t inode = 0;
		if (keptInode(name, inode))
			copies.emplace_back(name, inode);
		else if (isTemporaryName(name))
			temporaries.push_back(name);
	}
	const int dirFd = ::dirfd(dir);
	for (const std::string& name : temporaries)
	{
		const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			continue;
		struct stat info{};
		// the lock fails while the save that made the file runs
		if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && lockFile(fd, LOCK_EX | LOCK_NB) &&
			stillNamed(dirFd, name.c_str(), fd))
			::unlinkat(dirFd, name.c_str(), 0);
		::close(fd);
	}
	for (const auto& [name, inode] : copies)
	{
		const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			continue;
		Descriptor copy(fd);
		if (!lockFile(fd, LOCK_EX | LOCK_NB) || !stillNamed(dirFd, name.c_str(), fd))
			continue;
		::rewinddir(dir);
		while (const dirent* entry = ::readdir(dir))
			if (entry->d_ino == inode && !startsWith(entry->d_name, kHiddenPrefix))
			{
				try
				{
					if (restoreKept(dirFd, name, fd, inode, entry->d_name))
						KESTRAVA_LOG(Log::Warning, kLogCategory,
									 "'" + printablePath(folder + "/" + entry->d_name) +
										 "' was left partly rewritten by an interrupted save; its previous content is restored");
				}
				catch (const std::exception&)
				{
				}
				break;
			}
	}
	::closedir(dir);
}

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
			const std::string candidate = m_folder + "/" + kHiddenPrefix + randomLetters() + m_suffix;
			if (link(candidate))
				m_path = candidate;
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
			const std::string path = m_folder + "/" + kHiddenPrefix + randomLetters() + m_suffix;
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
/// its inode number, for as long as the target is rewritten in place.
std::unique_ptr<TemporaryFile> keepOldContent(const Target& target, const std::string& folder)
{
	const std::string name = keepName(target.info.st_ino);
	while (true)
	{
		auto copy = std::make_unique<TemporaryFile>(folder, "");
		Descriptor source(::open(target.path.c_str(), O_RDONLY | O_CLOEXEC));
		copyAll(source.get(), copy->fd());
		syncFile(copy->fd());
		if (copy->nameAs(folder + "/" + name))
		{
			syncFolder(folder);
			return copy;
		}
		// Another save rewrites the file: this one waits for it to end (its
		// lock goes when it has removed its copy) and then keeps what it wrote.
		// A copy still there once the lock is had is a dead save's: it is put
		// back first.
		Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			continue;
		Descriptor other(fd);
		if (lockFile(fd, LOCK_EX) && stillNamed(dir.get(), name.c_str(), fd) &&
			!restoreKept(dir.get(), name, fd, target.info.st_ino, Path(target.path).fileName()))
			throw std::runtime_error("the copy of an interrupted rewrite of the file, '" + name +
									 "', could not be put back");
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
/// rewrite puts it back at once, a killed one the next save in the folder or
/// load of the file. Without that copy, what the disk fails to write after the
/// rewrite began can no longer be undone; the error says so.
void writeInPlace(const Target& target, uint64_t size, const std::function<void(int fd)>& copy)
{
	const std::string folder = folderOf(target.path);
	std::unique_ptr<TemporaryFile> old;
	if (mayAccess(folder, W_OK | X_OK))
		old = keepOldContent(target, folder);
	Descriptor fd(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC));
	reserve(fd.get(), size);
	try
	{
		copy(fd.get());
		if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 || ::fsync(fd.get()) != 0)
			systemError();
		fd.close();
	}
	catch (const std::exception& e)
	{
		if (!old)
			throw std::runtime_error(std::string(e.what()) +
									 " (the file was being rewritten in place and may be incomplete)");
		bool restored = false;
		try
		{
			Descriptor again(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC));
			putBack(old->fd(), again.get());
			again.close();
			restored = true;
		}
		catch (const std::exception&)
		{
		}
		if (restored)
			throw std::runtime_error(e.what());
		old->release();    // for the next save or load to put back
		throw std::runtime_error(std::string(e.what()) +
								 " (the file was being rewritten in place and may be incomplete; its old content is "
								 "kept beside it as '" + keepName(target.info.st_ino) + "')");
	}
	// the copy goes once the new content is on the disk, and for good: a copy
	// that came back after a power loss would put the old content back
	if (old)
	{
		old.reset();
		syncFolder(folder);
	}
}

void copyInPlace(const Target& target, int content)
{
	writeInPlace(target, sizeOf(content), [content](int fd) { copyAll(content, fd); });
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
		recoverFolder(workFolder);
		TemporaryFile temporary(workFolder, suffixOf(path));
		if (!write(temporary.writerPath()))
			throw std::runtime_error("the writer failed");
		syncFile(temporary.fd());
		if (byRename && replaceByRename(temporary, target))
			return;
		copyInPlace(target, temporary.fd());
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
		if (mayAccess(folder, W_OK | X_OK))
			recoverFolder(folder);
		if (replaceableByRename(target, folder))
		{
			TemporaryFile temporary(folder, suffixOf(path));
			writeAll(temporary.fd(), bytes, size);
			syncFile(temporary.fd());
			if (replaceByRename(temporary, target))
				return;
		}
		writeInPlace(target, size, [bytes, size](int fd) { writeAll(fd, bytes, size); });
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
		if (!target.exists)
			return;
		const std::string folder = folderOf(target.path);
		const std::string name = keepName(target.info.st_ino);
		const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dirFd < 0)
			return;
		Descriptor dir(dirFd);
		const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return;
		Descriptor copy(fd);
		if (lockFile(fd, LOCK_EX | LOCK_NB) && stillNamed(dirFd, name.c_str(), fd) &&
			restoreKept(dirFd, name, fd, target.info.st_ino, Path(target.path).fileName()))
			KESTRAVA_LOG(Log::Warning, kLogCategory,
						 "'" + printablePath(path) +
							 "' was left partly rewritten by an interrupted save; its previous content is restored");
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
