#include <kestrava/core/FreedMemory.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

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

/// Whether KESTRAVA_MALLOC_LIMITS asks for glibc's own limits; throws
/// std::invalid_argument for a value it does not know.
bool glibcLimitsAsked()
{
	const char* value = std::getenv(kSwitch);
	if (!value || !*value || std::strcmp(value, "keep") == 0)
		return false;
	if (std::strcmp(value, "glibc") == 0)
		return true;
	throw std::invalid_argument(std::string(kSwitch) + "='" + value +
								"': expected 'keep' (the default: freed memory kept for the next call) or 'glibc' "
								"(malloc left with glibc's own limits)");
}

}    // namespace

void keep()
{
	// any mallopt call would fix glibc's limits, which otherwise follow the blocks freed
	if (glibcLimitsAsked())
		return;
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
