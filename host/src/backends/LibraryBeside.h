#pragma once
// Host-internal: opening the libraries that the algorithm library loads at
// their first use (the Open3D backend, the torch engine), so that loading the
// algorithms maps none of what those libraries need.

#include <string>

namespace Kestrava {

/// The folder of the algorithm library, with a trailing slash (empty when it
/// cannot be told).
std::string folderOfHostLibrary();

/// Opens the library `path` (a file name is looked for beside the algorithm
/// library) with RTLD_NOW | RTLD_LOCAL, never to be closed, and returns its
/// function `entryPoint`, or null with "Cannot load <path>: <the loader's
/// reason>" in `error`.
void* openEntryPoint(const std::string& path, const char* entryPoint, std::string& error);

}    // namespace Kestrava
