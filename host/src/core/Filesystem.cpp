/*
 * Small helpers: Path splits its string on the last slash, newFileMode derives the mode of new
 * files from the process umask read from /proc, and the DateTime functions format local time with
 * strftime.
 */
#include <kestrava/core/Filesystem.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace Kestrava {
namespace Filesystem {

std::string Path::fileName() const
{
	const size_t slash = m_path.find_last_of('/');
	return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

std::string Path::fullExtension() const
{
	const std::string name = fileName();
	// a leading dot marks a hidden file, not an extension
	const size_t dot = name.find('.', name.empty() || name[0] != '.' ? 0 : 1);
	return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string Path::parent() const
{
	const size_t slash = m_path.find_last_of('/');
	if (slash == std::string::npos)
		return {};
	// "/x" gives "/", and a name with no slash gives an empty string.
	return slash == 0 ? std::string("/") : m_path.substr(0, slash);
}

bool hasNullCharacter(const std::string& path)
{
	return path.find('\0') != std::string::npos;
}

unsigned newFileMode()
{
	// The default 022 stays when /proc cannot be read or has no Umask line; the value is read as
	// octal, so 022 gives 0666 & ~022 = 0644.
	unsigned mask = 022;
	std::ifstream status("/proc/self/status");
	std::string key;
	while (status >> key)
	{
		if (key == "Umask:")
		{
			std::string value;
			if (status >> value)
				mask = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 8));
			break;
		}
	}
	return 0666u & ~mask;
}

}    // namespace Filesystem

namespace DateTime {

std::string formatTimePoint(long long secondsSinceEpoch, const std::string& pattern)
{
	const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
	std::tm tm{};
	localtime_r(&t, &tm);
	char buffer[256];
	// strftime returns 0 when the result does not fit in 256 bytes, and an empty string is
	// returned then.
	const size_t n = std::strftime(buffer, sizeof(buffer), pattern.c_str(), &tm);
	return std::string(buffer, n);
}

std::string formatNow(const std::string& pattern)
{
	const auto now = std::chrono::system_clock::now();
	return formatTimePoint(static_cast<long long>(std::chrono::system_clock::to_time_t(now)), pattern);
}

}    // namespace DateTime
}    // namespace Kestrava
