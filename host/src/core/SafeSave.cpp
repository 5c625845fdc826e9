#include <kestrava/core/SafeSave.h>

#include <kestrava/bindings/Exceptions.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/String.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace Kestrava {
namespace Filesystem {

namespace {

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

/// A new, empty, private file with a short unique hidden name in `folder`,
/// removed again unless it was renamed over the target.
class TemporaryFile
{
public:
	TemporaryFile(const std::string& folder, const std::string& suffix)
	{
		const bool keepSuffix = !suffix.empty() && suffix.size() <= kMaxKeptSuffix;
		const std::string pattern = folder + "/.kst-XXXXXX" + (keepSuffix ? "." + suffix : std::string());
		std::vector<char> name(pattern.begin(), pattern.end());
		name.push_back('\0');
		Descriptor(::mkostemps(name.data(), keepSuffix ? static_cast<int>(suffix.size() + 1) : 0, O_CLOEXEC)).close();
		m_path = name.data();
	}
	~TemporaryFile()
	{
		if (!m_path.empty())
			::unlink(m_path.c_str());
	}
	TemporaryFile(const TemporaryFile&) = delete;
	TemporaryFile& operator=(const TemporaryFile&) = delete;

	const std::string& path() const { return m_path; }
	void renamed() { m_path.clear(); }

private:
	std::string m_path;
};

/// Flushes a finished file to the disk, so that nothing replaces the target
/// whose blocks are still missing; write errors the writer missed show here.
void syncFile(const std::string& path)
{
	Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (::fsync(fd.get()) != 0)
		systemError();
	fd.close();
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
		if (::stat(temporary.path().c_str(), &own) != 0)
			systemError();
		if ((own.st_uid != target.info.st_uid || own.st_gid != target.info.st_gid) &&
			::chown(temporary.path().c_str(), target.info.st_uid, target.info.st_gid) != 0)
		{
			if (errno == EPERM)
				return false;
			systemError();
		}
	}
	// writing a file keeps its permission bits (less set-user and set-group-ID)
	const mode_t mode = target.exists ? target.info.st_mode & 0777 : static_cast<mode_t>(newFileMode());
	if (::chmod(temporary.path().c_str(), mode) != 0)
		systemError();
	if (::rename(temporary.path().c_str(), target.path.c_str()) != 0)
		systemError();
	temporary.renamed();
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

/// Writes the new content over the target's where it is. Only where renaming
/// cannot give the result of writing the file (another hard link would keep
/// the old content, the user may not give a new file the target's owner, the
/// target has an access control list, or the user may not write the folder):
/// the content is then complete, in memory or in a
/// temporary file, before the target is opened, and its space is reserved
/// first, so a full disk or a file size limit fails before anything of the
/// old content is lost. What the disk fails to write after that can no longer
/// be undone; the error says so.
void writeInPlace(const std::string& target, uint64_t size, const std::function<void(int fd)>& copy)
{
	Descriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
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
		throw std::runtime_error(std::string(e.what()) + " (the file was being rewritten in place and may be incomplete)");
	}
}

void copyInPlace(const std::string& target, const std::string& content)
{
	Descriptor source(::open(content.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat info{};
	if (::fstat(source.get(), &info) != 0)
		systemError();
	writeInPlace(target, static_cast<uint64_t>(info.st_size), [&source](int fd) {
		std::vector<char> buffer(kBufferBytes);
		while (true)
		{
			const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				systemError();
			if (n == 0)
				return;
			writeAll(fd, buffer.data(), static_cast<size_t>(n));
		}
	});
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
		TemporaryFile temporary(beside ? folder : temporaryFolder(), suffixOf(path));
		if (!write(temporary.path()))
			throw std::runtime_error("the writer failed");
		syncFile(temporary.path());
		if (byRename && replaceByRename(temporary, target))
			return;
		copyInPlace(target.path, temporary.path());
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
		if (replaceableByRename(target, folder))
		{
			TemporaryFile temporary(folder, suffixOf(path));
			FileOutput out(temporary.path());
			out.write(bytes, size);
			out.close();
			syncFile(temporary.path());
			if (replaceByRename(temporary, target))
				return;
		}
		writeInPlace(target.path, size, [bytes, size](int fd) { writeAll(fd, bytes, size); });
	}
	catch (const std::exception& e)
	{
		fail(path, e.what());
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
