#pragma once
// The robust kernels of the least-squares pose-graph solution as Ceres loss
// functions. Private to the host library (and its tests).

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>

#include <ceres/loss_function.h>

#include <memory>

namespace Kestrava {
namespace PoseGraphDetail {

/// The loss for `kernel` with scale `delta` (NONE gives the trivial loss).
/// Null when delta is not positive and finite for a kernel that uses it.
std::unique_ptr<ceres::LossFunction> makeRobustLoss(LeastSquaresPoseGraphSolution::RobustKernel kernel,
													double delta);

}    // namespace PoseGraphDetail
}    // namespace Kestrava
