/*
 * Loops over POSIX calls that retry on EINTR and turn other failures into std::runtime_error
 * through systemError. Reads use pread at explicit offsets, leaving the source descriptor's
 * position alone, while writes go to the target's current position. putBack combines copyAll with
 * ftruncate and fsync; the remaining functions check locks, folder flags and file identity.
 */
#include "FileCalls.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <vector>

namespace Kestrava {
namespace Filesystem {
namespace FileCalls {

void systemError(int error)
{
	// Only the strerror text is kept, not the error number.
	throw std::runtime_error(std::strerror(error));
}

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
		// Partial writes advance and the loop writes the rest.
		data += n;
		size -= static_cast<size_t>(n);
	}
}

bool readAt(int fd, void* buffer, size_t size, uint64_t offset)
{
	char* out = static_cast<char*>(buffer);
	while (size > 0)
	{
		const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			systemError();
		// The file ended first: false, with the buffer partly filled.
		if (n == 0)
			return false;
		out += n;
		size -= static_cast<size_t>(n);
		offset += static_cast<uint64_t>(n);
	}
	return true;
}

uint64_t copyAll(int source, int target, uint64_t limit)
{
	std::vector<char> buffer(kBufferBytes);
	uint64_t offset = 0;
	while (offset < limit)
	{
		// At most one buffer of 64 KiB per read; the default limit copies until end of file.
		const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - offset));
		const ssize_t n = ::pread(source, buffer.data(), wanted, static_cast<off_t>(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			systemError();
		// End of file stops early, so the returned count may be below the limit.
		if (n == 0)
			break;
		writeAll(target, buffer.data(), static_cast<size_t>(n));
		offset += static_cast<uint64_t>(n);
	}
	return offset;
}

uint64_t sizeOf(int fd)
{
	struct stat info{};
	if (::fstat(fd, &info) != 0)
		systemError();
	return static_cast<uint64_t>(info.st_size);
}

void putBack(int source, int target, uint64_t size)
{
	copyAll(source, target, size);
	// The truncate drops any longer old tail of the target, and fsync puts the result on disk
	// before returning.
	if (::ftruncate(target, static_cast<off_t>(size)) != 0 || ::fsync(target) != 0)
		systemError();
}

bool lockFile(int fd, int operation)
{
	int result = 0;
	// Retries only on EINTR; any other failure returns false with errno set.
	while ((result = ::flock(fd, operation)) != 0 && errno == EINTR)
	{
	}
	return result == 0;
}

bool lockWithin(int fd, double seconds)
{
	// a lock held by another process is polled rather than waited on, so that
	// the wait has an end
	constexpr long kPollNanoseconds = 20'000'000;
	// For example, 0.1 seconds gives 0.1e9 / 2e7 = 5, plus 1, so 6 tries; 0 seconds gives a single
	// try.
	const long polls = static_cast<long>(seconds * 1e9 / kPollNanoseconds) + 1;
	for (long poll = 0; poll < polls; ++poll)
	{
		if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK && errno != EINTR)
			systemError();
		const timespec pause{0, kPollNanoseconds};
		// An EINTR from flock or an interrupted sleep both end the wait with an error.
		if (errno == EINTR || ::nanosleep(&pause, nullptr) != 0)
			throw std::runtime_error("interrupted while it waited for another save of the file to end");
	}
	return false;
}

bool isAppendOnly(const std::string& folder)
{
	const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	int flags = 0;
	// Filesystems that do not answer the flags ioctl count as not append-only.
	const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	::close(fd);
	return known && (flags & FS_APPEND_FL) != 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stillNamed(int folder, const char* name, int fd)
{
	struct stat own{}, named{};
	// st_nlink > 0 rejects a file already removed; AT_SYMLINK_NOFOLLOW makes a symlink at `name`
	// compare as itself, not as its target.
	return ::fstat(fd, &own) == 0 && own.st_nlink > 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
		   sameFile(own, named);
}

std::string folderOf(const std::string& path)
{
	const size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	// "/a" gives "/", "a/b/c" gives "a/b", and "name" gives ".".
	return slash == 0 ? "/" : path.substr(0, slash);
}

}    // namespace FileCalls
}    // namespace Filesystem
}    // namespace Kestrava
