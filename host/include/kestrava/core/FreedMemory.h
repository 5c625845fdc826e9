#pragma once
// Memory the process keeps when it is freed, for the next call that needs as
// much. By default glibc's malloc maps every block of 128 KiB or more on its
// own and unmaps it when it is freed (the limit rises to the largest such
// block freed, up to 32 MiB), and gives back the free memory at the top of an
// arena beyond twice that limit. A call made again (a detection on the
// workers, OpenCV's temporaries inside it, a filter's per-point arrays) then
// maps its memory afresh: a page fault every 4 KiB, dear on a virtual
// machine. keep() sets both limits, for the rest of the process, to the
// largest values glibc's own rule gives them.

#include <cstddef>

namespace Kestrava {
namespace FreedMemory {

/// Blocks of this size and more are mapped on their own and unmapped when
/// freed; smaller ones come from malloc's arenas (one per thread, up to
/// glibc's limit of eight per core) and stay there when freed.
constexpr size_t kMappedFrom = size_t(32) << 20;
/// Free memory each arena keeps at its top rather than give it back.
constexpr size_t kKeptAtTop = size_t(64) << 20;

/// The environment variable that chooses: "keep" (or unset) sets the limits
/// above, "glibc" leaves malloc alone, its limits rising with the blocks
/// freed as glibc's own rule has them.
constexpr const char* kSwitch = "KESTRAVA_MALLOC_LIMITS";

/// Sets malloc's two limits above, once, unless kSwitch says "glibc". A
/// limit the environment sets (MALLOC_MMAP_THRESHOLD_ / MALLOC_TRIM_THRESHOLD_,
/// or glibc.malloc.mmap_threshold / trim_threshold in GLIBC_TUNABLES) is
/// left as it is. Does nothing with a C library other than glibc. Throws
/// std::invalid_argument when kSwitch holds another value.
void keep();

}    // namespace FreedMemory
}    // namespace Kestrava
