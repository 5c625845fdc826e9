#pragma once
// The error of one pose-graph edge as a Ceres cost function. Private to the
// host library.

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>

#include <ceres/cost_function.h>

#include <memory>

namespace Kestrava {
namespace PoseGraphDetail {

/// The weighted error L * [t; q_vec] of Z^-1 * X_from^-1 * X_to for the
/// constraint's transform Z and information L^T L, over the parameter blocks
/// translation (3) and Eigen-ordered unit quaternion (4) of the from and the
/// to pose, in that order.
std::unique_ptr<ceres::CostFunction> relativePoseCost(const PoseGraphOptimization::Constraint& constraint);

}    // namespace PoseGraphDetail
}    // namespace Kestrava
