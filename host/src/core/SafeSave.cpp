#include <kestrava/core/SafeSave.h>

#include <kestrava/bindings/Exceptions.h>
#include <kestrava/core/Filesystem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Kestrava {
namespace Filesystem {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& reason)
{
	const std::string message = "Cannot write '" + path + "'" + (reason.empty() ? std::string() : ": " + reason);
	throw PySDKDevTools::IOError(message.c_str());
}

std::string folderOf(const std::string& path)
{
	const size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

/// The lower-case text after the last dot of the file name ("" when none).
std::string suffixOf(const std::string& path)
{
	const std::string name = Path(path).fileName();
	const size_t dot = name.find_last_of('.');
	return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

bool writeAll(int fd, const char* data, size_t size)
{
	size_t written = 0;
	while (written < size)
	{
		const ssize_t n = ::write(fd, data + written, size - written);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			return false;
		}
		written += static_cast<size_t>(n);
	}
	return true;
}

/// Flushes a finished file to the disk, so a rename never publishes a file
/// whose blocks are still missing.
bool syncFile(const std::string& path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool synced = ::fsync(fd) == 0;
	return ::close(fd) == 0 && synced;
}

}    // namespace

void safeSave(const std::string& path, const FileWriter& write)
{
	if (path.empty())
		fail(path, "empty path");
	if (hasNullCharacter(path))
		fail(path, "the path contains a null character");

	// a short hidden name beside the target keeps the rename on one file system
	const std::string ext = suffixOf(path);
	const bool keepSuffix = !ext.empty() && ext.size() <= 16;
	std::string pattern = folderOf(path) + "/.kst-XXXXXX" + (keepSuffix ? "." + ext : std::string());
	std::vector<char> name(pattern.begin(), pattern.end());
	name.push_back('\0');
	const int fd = mkstemps(name.data(), keepSuffix ? static_cast<int>(ext.size() + 1) : 0);
	if (fd < 0)
		fail(path, std::strerror(errno));
	::close(fd);
	const std::string temporary(name.data());

	std::string reason;
	bool written = false;
	try
	{
		written = write(temporary);
		if (!written)
			reason = "the writer failed";
		else if (!syncFile(temporary))
		{
			written = false;
			reason = std::strerror(errno);
		}
	}
	catch (const std::exception& e)
	{
		reason = e.what();
	}
	if (written)
	{
		// mkstemp creates the file private; give it the usual permissions
		::chmod(temporary.c_str(), static_cast<mode_t>(newFileMode()));
		if (std::rename(temporary.c_str(), path.c_str()) == 0)
			return;
		reason = std::strerror(errno);
	}
	std::remove(temporary.c_str());
	fail(path, reason);
}

void safeSaveBytes(const std::string& path, const std::string& bytes)
{
	safeSave(path, [&bytes](const std::string& temporary) {
		const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
		if (fd < 0)
			return false;
		const bool ok = writeAll(fd, bytes.data(), bytes.size());
		return ::close(fd) == 0 && ok;
	});
}

}    // namespace Filesystem
}    // namespace Kestrava
