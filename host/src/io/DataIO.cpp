/*
 * Loads and saves data, choosing the handler by the path's suffix: images go to loadImage and
 * saveImage, geometry to loadGeometry and saveGeometry, and ksv files to KestravaFile. The Detail
 * helpers parse the suffix and stem, and every error is reported by throwing
 * PySDKDevTools::IOError through fail. Before reading, load checks the suffix, holds a load guard
 * and makes sure the path names a regular file.
 */
#include "IOCommon.h"

#include <kestrava/algorithms/stereo/KestravaFile.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/io/DataIO.h>
#include <kestrava/data/SharedImageSet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Kestrava {
namespace DataIO {

namespace Detail {

void fail(const std::string& message)
{
	throw PySDKDevTools::IOError(message.c_str());
}

std::string suffix(const std::string& path)
{
	// Only '/' separates directories, and only the last dot of the last path component counts:
	// 'a/B.PNG' gives 'png', 'x.tar.GZ' gives 'gz', while 'dir.d/file' and '.hidden' give nothing.
	const size_t slash = path.find_last_of('/');
	const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	const size_t dot = name.find_last_of('.');
	if (dot == std::string::npos || dot == 0)
		return {};
	std::string s = name.substr(dot + 1);
	for (char& c : s)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return s;
}

std::string stem(const std::string& path)
{
	const size_t slash = path.find_last_of('/');
	const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	const size_t dot = name.find_last_of('.');
	// Mirrors suffix: 'a/b.c.png' gives 'b.c', and a name whose only dot is its first character is
	// kept whole.
	return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool isImageSuffix(const std::string& s)
{
	return s == "png" || s == "jpg" || s == "jpeg" || s == "tif" || s == "tiff";
}

bool isGeometrySuffix(const std::string& s)
{
	return s == "ply" || s == "obj" || s == "pcd";
}

void writeAtomically(const std::string& path, const std::function<bool(const std::string&)>& write)
{
	Filesystem::safeSave(path, write);
}

}    // namespace Detail

using namespace Detail;

namespace {
/// The C library and the codecs read a path up to its first null character:
/// a path holding one would name another file than the one asked for.
void refuseNullCharacter(const std::string& path, const char* action)
{
	if (Filesystem::hasNullCharacter(path))
		fail(std::string("Cannot ") + action + " '" + Filesystem::printablePath(path) + "': the path contains a null character");
}
}    // namespace

std::unique_ptr<Data> load(const std::string& path)
{
	refuseNullCharacter(path, "load");
	const std::string ext = suffix(path);
	// The suffix is checked before the file system is touched, so an unsupported type fails even
	// for a missing file.
	if (!isImageSuffix(ext) && !isGeometrySuffix(ext) && ext != "ksv")
		fail("Cannot load '" + path + "': unsupported file type" + (ext.empty() ? std::string() : " '." + ext + "'") +
			 " (supported: png, jpg, jpeg, tif, tiff, ply, obj, pcd, ksv)");
	// a stereo file guards its own reading
	const auto reading = ext == "ksv" ? nullptr : std::make_unique<Filesystem::LoadGuard>(path);
	struct stat info;
	// stat follows symbolic links, so a link to a regular file is accepted, while a directory or
	// device fails the next check.
	if (stat(path.c_str(), &info) != 0)
		fail("Cannot load '" + path + "': " + std::strerror(errno));
	if (!S_ISREG(info.st_mode))
		fail("Cannot load '" + path + "': not a regular file");
	if (ext == "ksv")
		return KestravaFile::load(path);
	return isImageSuffix(ext) ? loadImage(path) : loadGeometry(path);
}

void save(const Data& data, const std::string& path)
{
	refuseNullCharacter(path, "save");
	// A ksv path needs a StereoSharedImageSet; other data with that suffix gets its own message
	// rather than the unsupported-type one.
	const std::string ext = suffix(path);
	if (isImageSuffix(ext))
		saveImage(data, path);
	else if (isGeometrySuffix(ext))
		saveGeometry(data, path);
	else if (ext == "ksv" && dynamic_cast<const StereoSharedImageSet*>(&data))
		KestravaFile::save(dynamic_cast<const StereoSharedImageSet&>(data), path);
	else if (ext == "ksv")
		fail("Cannot save '" + path + "': only stereo image sets are saved as ksv");
	else
		fail("Cannot save '" + path + "': unsupported file type" + (ext.empty() ? std::string() : " '." + ext + "'") +
			 " (supported: png, jpg, jpeg, tif, tiff, ply, obj, pcd, ksv)");
}

}    // namespace DataIO
}    // namespace Kestrava
