#include <kestrava/core/HugePages.h>

#include <cstdint>

#include <sys/mman.h>

namespace Kestrava {
namespace HugePages {

void advise(void* begin, size_t bytes)
{
#ifdef MADV_HUGEPAGE
	// only whole huge pages: the kernel backs nothing else with one, and the
	// memory around the buffer may belong to other allocations
	constexpr uintptr_t mask = ~(uintptr_t(kPageBytes) - 1);
	const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
	const uintptr_t first = (start + kPageBytes - 1) & mask;
	const uintptr_t last = (start + bytes) & mask;
	if (last > first)
		madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
	(void)begin;
	(void)bytes;
#endif
}

}    // namespace HugePages
}    // namespace Kestrava
