#pragma once
// System calls on open files for the save path (SafeSave.cpp) and its
// recovery (SaveRecovery.cpp): each failure throws std::runtime_error with
// the system's reason, which safeSave reports.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrava {
namespace Filesystem {
namespace FileCalls {

constexpr size_t kBufferBytes = 1 << 16;

/// Throws the reason of a failed system call; safeSave reports it.
[[noreturn]] void systemError(int error = errno);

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
	Descriptor(Descriptor&& other) noexcept
		: m_fd(other.m_fd)
	{
		other.m_fd = -1;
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

void writeAll(int fd, const char* data, size_t size);
/// Reads `size` bytes at `offset`; false when the file ends before.
bool readAt(int fd, void* buffer, size_t size, uint64_t offset);
/// Copies what `source` holds, from its start and at most `limit` bytes, to
/// `target` at its current position; returns how many bytes that was.
uint64_t copyAll(int source, int target, uint64_t limit = UINT64_MAX);
uint64_t sizeOf(int fd);
/// Makes `target` hold exactly the first `size` bytes of `source`, on the disk.
void putBack(int source, int target, uint64_t size);
/// flock, again when a signal interrupts it.
bool lockFile(int fd, int operation);
/// Takes the exclusive lock of `fd`, waiting at most `seconds` for the holder
/// to let go; false when it did not. A signal ends the wait with an error
/// (the caller's process is being told to stop).
bool lockWithin(int fd, double seconds);
/// Whether the folder lets files be made but none removed or renamed
/// (`chattr +a`); false where that cannot be told.
bool isAppendOnly(const std::string& folder);
bool sameFile(const struct stat& a, const struct stat& b);
/// Whether `fd` is still the file named `name` in the folder `folder`.
bool stillNamed(int folder, const char* name, int fd);
/// The folder part of `path` ("." when it has none).
std::string folderOf(const std::string& path);

}    // namespace FileCalls
}    // namespace Filesystem
}    // namespace Kestrava
