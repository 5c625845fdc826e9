#pragma once
// Path helpers.

#include <string>

namespace Kestrava {
namespace Filesystem {

class Path
{
public:
	Path() = default;
	Path(std::string path)
		: m_path(std::move(path))
	{
	}
	Path(const char* path)
		: m_path(path ? path : "")
	{
	}

	const std::string& str() const { return m_path; }
	/// The last component of the path.
	std::string fileName() const;
	/// Everything after the first dot of the file name ("a.tar.gz" -> "tar.gz");
	/// empty when the name has no dot. A leading dot (hidden file) does not count.
	std::string fullExtension() const;
	/// The folder part of the path ("" when there is none).
	std::string parent() const;

private:
	std::string m_path;
};

/// True when `path` holds a NUL byte: the C library would read it only up to
/// there and so name another file than the one asked for.
bool hasNullCharacter(const std::string& path);

/// The permissions a newly created file gets: 0666 less the process's umask.
/// The umask is read, never set and restored (that would briefly give files
/// created meanwhile by other threads no umask at all).
unsigned newFileMode();

}    // namespace Filesystem

namespace DateTime {
/// Formats the local time of `secondsSinceEpoch` with a strftime pattern.
std::string formatTimePoint(long long secondsSinceEpoch, const std::string& pattern);
/// The current time formatted with a strftime pattern.
std::string formatNow(const std::string& pattern);
}    // namespace DateTime

}    // namespace Kestrava
