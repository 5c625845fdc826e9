/*
 * Locates the folder of the shared library that holds this code and opens companion libraries from
 * there at run time. folderOfHostLibrary asks the dynamic loader which file contains one of its
 * own functions. openEntryPoint resolves a bare file name against that folder, loads the library
 * with immediate binding and local symbols, and looks up one exported symbol.
 */
#include "LibraryBeside.h"

#include <dlfcn.h>

namespace Kestrava {

std::string folderOfHostLibrary()
{
	Dl_info info{};
	// Looking up the address of a function in this library names the library file, not the
	// executable.
	if (dladdr(reinterpret_cast<const void*>(&folderOfHostLibrary), &info) == 0 || !info.dli_fname)
		return {};
	const std::string path = info.dli_fname;
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* openEntryPoint(const std::string& path, const char* entryPoint, std::string& error)
{
	// A path with a slash is passed to dlopen unchanged. A bare name is joined to the host folder;
	// if that folder is unknown, the bare name falls to dlopen's own search.
	const std::string file = path.find('/') == std::string::npos ? folderOfHostLibrary() + path : path;
	// never closed: the library's code and statics live as long as the process
	void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!library)
	{
		// dlerror returns the last loader message and clears it, so it is read once per failure.
		const char* reason = dlerror();
		error = "Cannot load " + path + ": " + (reason ? reason : "unknown reason");
		return nullptr;
	}
	void* entry = dlsym(library, entryPoint);
	if (!entry)
	{
		const char* reason = dlerror();
		error = "Cannot load " + path + ": " + (reason ? reason : std::string("no ") + entryPoint);
		return nullptr;
	}
	return entry;
}

}    // namespace Kestrava
