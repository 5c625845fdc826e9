#pragma once
// Transparent huge pages for large buffers, as NumPy asks for its own large
// arrays: a buffer of tens of megabytes then faults in 2 MiB at a time
// instead of 4 KiB (a few dozen faults instead of thousands, each one dear on
// a virtual machine), and whatever walks it misses the TLB far less.

#include <cstddef>

namespace Kestrava {
namespace HugePages {

/// Buffers from this size on are worth the hint (NumPy's threshold too).
constexpr size_t kBufferBytes = size_t(4) << 20;
/// A huge page, and the alignment that lets a buffer start on one.
constexpr size_t kPageBytes = size_t(2) << 20;

/// Asks the kernel to back the whole huge pages that lie inside
/// [begin, begin + bytes) with transparent huge pages. A hint only: a
/// system without them refuses it harmlessly.
void advise(void* begin, size_t bytes);

}    // namespace HugePages
}    // namespace Kestrava
