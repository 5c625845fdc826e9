#pragma once
// OpenCV's sample photographs (Debian's opencv-doc package, which
// scripts/install-deps installs): real photographs the tests are judged on
// beside the scenes they render. KESTRAVA_SAMPLE_PHOTOS names another folder.
// A test that needs one calls GTEST_SKIP() when samplePhoto() finds none.

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace kestrava::testing {

inline bool isFile(const std::string& path)
{
	struct stat info {};
	return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/// The path of one sample photograph (or data file beside them), if installed.
inline std::optional<std::string> samplePhoto(const std::string& name)
{
	const char* fromEnvironment = std::getenv("KESTRAVA_SAMPLE_PHOTOS");
	for (const std::string& place : {std::string(fromEnvironment ? fromEnvironment : ""),
		 std::string("/usr/share/doc/opencv-doc/examples/data"), std::string("/usr/local/share/kestrava/opencv-doc")})
	{
		if (!place.empty() && isFile(place + "/" + name))
			return place + "/" + name;
	}
	return std::nullopt;
}

inline constexpr const char* kSamplePhotosMissing = "OpenCV's sample photographs (Debian package opencv-doc) are not installed";

}
