#include "FileCalls.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/file.h>
#include <vector>

namespace Kestrava {
namespace Filesystem {
namespace FileCalls {

void systemError(int error)
{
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
		const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - offset));
		const ssize_t n = ::pread(source, buffer.data(), wanted, static_cast<off_t>(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			systemError();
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
	if (::ftruncate(target, static_cast<off_t>(size)) != 0 || ::fsync(target) != 0)
		systemError();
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

bool stillNamed(int folder, const char* name, int fd)
{
	struct stat own{}, named{};
	return ::fstat(fd, &own) == 0 && own.st_nlink > 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
		   sameFile(own, named);
}

std::string folderOf(const std::string& path)
{
	const size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

}    // namespace FileCalls
}    // namespace Filesystem
}    // namespace Kestrava
