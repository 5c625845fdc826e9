/*
 * Loads the Open3D backend library on first use and hands out its single backend object.
 * loadOpen3DBackend opens a library by path and calls its exported factory. open3DBackend caches
 * the outcome of loading the fixed library name, error included, so a failed load is not retried
 * and each later call logs and throws the same message.
 */
#include "Open3DBackend.h"
#include <kestrava/algorithms/LogCategories.h>

#include "LibraryBeside.h"

#include <kestrava/core/AfterFork.h>
#include <kestrava/core/Log.h>

#include <stdexcept>

namespace Kestrava {

namespace {

const char* const kLogCategory = LogCategory::Geometry;
const char* const kBackendLibrary = "libkestrava_open3d.so";
const char* const kEntryPoint = "kestravaOpen3DBackend";

struct LoadedBackend
{
	const Open3DBackend* backend = nullptr;
	std::string error;
};

}    // namespace

const Open3DBackend* loadOpen3DBackend(const std::string& path, std::string& error)
{
	using Entry = const Open3DBackend* (*)();
	const auto entry = reinterpret_cast<Entry>(openEntryPoint(path, kEntryPoint, error));
	// When the library or symbol is missing, entry is null and openEntryPoint has already filled
	// error.
	return entry ? entry() : nullptr;
}

namespace {

LoadedBackend loadBackend()
{
	LoadedBackend out;
	out.backend = loadOpen3DBackend(kBackendLibrary, out.error);
	return out;
}

}    // namespace

const Open3DBackend& open3DBackend()
{
	// a thread that forks while another loads the library waits for the load
	const LoadedBackend& loaded = AfterFork::madeOnce<LoadedBackend, &loadBackend>();
	if (!loaded.backend)
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, loaded.error);
		throw std::runtime_error(loaded.error);
	}
	return *loaded.backend;
}

}    // namespace Kestrava
