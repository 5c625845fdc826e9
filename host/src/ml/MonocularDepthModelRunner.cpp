#include <kestrava/algorithms/ml/MonocularDepthModelRunner.h>

namespace Kestrava {

// the interface's one out-of-line member: its vtable lives with it, in the
// area of the engines that implement it
MonocularDepthModelRunner::~MonocularDepthModelRunner() = default;

}    // namespace Kestrava
