#include "Open3DBackend.h"

#include <kestrava/core/Log.h>

#include <dlfcn.h>

#include <stdexcept>

namespace Kestrava {

namespace {

const char* const kLogCategory = "Vision.Geometry";
const char* const kBackendLibrary = "libkestrava_open3d.so";
const char* const kEntryPoint = "kestravaOpen3DBackend";

/// The folder of the library this code is in, with a trailing slash (empty
/// when it cannot be told).
std::string folderOfThisLibrary()
{
	Dl_info info{};
	if (dladdr(reinterpret_cast<const void*>(&folderOfThisLibrary), &info) == 0 || !info.dli_fname)
		return {};
	const std::string path = info.dli_fname;
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct LoadedBackend
{
	const Open3DBackend* backend = nullptr;
	std::string error;
};

}    // namespace

const Open3DBackend* loadOpen3DBackend(const std::string& path, std::string& error)
{
	const std::string file = path.find('/') == std::string::npos ? folderOfThisLibrary() + path : path;
	// never closed: the backend's code and statics live as long as the process
	void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!library)
	{
		const char* reason = dlerror();
		error = "Cannot load " + path + ": " + (reason ? reason : "unknown reason");
		return nullptr;
	}
	using Entry = const Open3DBackend* (*)();
	const auto entry = reinterpret_cast<Entry>(dlsym(library, kEntryPoint));
	if (!entry)
	{
		const char* reason = dlerror();
		error = "Cannot load " + path + ": " + (reason ? reason : std::string("no ") + kEntryPoint);
		return nullptr;
	}
	return entry();
}

const Open3DBackend& open3DBackend()
{
	static const LoadedBackend loaded = [] {
		LoadedBackend out;
		out.backend = loadOpen3DBackend(kBackendLibrary, out.error);
		return out;
	}();
	if (!loaded.backend)
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, loaded.error);
		throw std::runtime_error(loaded.error);
	}
	return *loaded.backend;
}

}    // namespace Kestrava
