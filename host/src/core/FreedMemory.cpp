#include <kestrava/core/FreedMemory.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Kestrava {
namespace FreedMemory {

namespace {

/// Whether the environment sets the malloc limit of that variable or tunable.
bool setByEnvironment(const char* variable, const char* tunable)
{
	if (std::getenv(variable))
		return true;
	const char* tunables = std::getenv("GLIBC_TUNABLES");
	return tunables && std::strstr(tunables, tunable);
}

}    // namespace

void keep()
{
#ifdef __GLIBC__
	static std::once_flag kept;
	std::call_once(kept, [] {
		if (!setByEnvironment("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
			mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedFrom));
		if (!setByEnvironment("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"))
			mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptAtTop));
	});
#endif
}

}    // namespace FreedMemory
}    // namespace Kestrava
