#pragma once
// The estimates of X and Z on a set of samples: the linear Tsai-Lenz
// solution, and the least-squares refinements of the rotation and
// translation deviations (step 4 of HandEyeCalibrationAlgorithm.h), from it
// or from many starts.

#include "HandEyeSolver.h"

#include <limits>
#include <optional>
#include <vector>

namespace Kestrava {
namespace HandEye {

/// Linear Tsai-Lenz solution for X on `samples` (at least 3).
std::optional<Pose> tsaiLenz(const Problem& p, const std::vector<size_t>& samples);

/// The chordal mean of H_k X C_k over `samples`.
Pose fixedTransform(const Problem& p, const Pose& x, const std::vector<size_t>& samples);

struct Solution
{
	Pose x = Pose::Identity();
	Pose z = Pose::Identity();
	double cost = std::numeric_limits<double>::infinity();
};

/// X and Z on `samples`: the linear solution, refined when `refineNonLinear`
/// says so, or with `global` the lowest of the refinements from the linear
/// solution, from `previous` and from random rotations. An infinite cost
/// when there is none.
Solution solveOnSamples(const Problem& p, const std::vector<size_t>& samples, bool global, bool refineNonLinear,
						const std::optional<Pose>& previous);

/// Logs a warning with the figures when the solution's rotation deviations
/// lie far beyond the rotation noise of the data (`apart`: the median
/// disagreement of the motion angles): samples the model does not explain.
void reportResiduals(const Problem& p, const std::vector<size_t>& samples, const Pose& x, const Pose& z, double apart);

}    // namespace HandEye
}    // namespace Kestrava
