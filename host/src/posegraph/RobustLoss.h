#pragma once
// The robust kernels of the least-squares pose-graph solution as Ceres loss
// functions. Private to the host library (and its tests).

#include "PoseGraphDetail.h"

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>

#include <ceres/loss_function.h>

#include <memory>
#include <vector>

namespace Kestrava {
namespace PoseGraphDetail {

/// The loss for `kernel` with scale `delta` (NONE gives the trivial loss).
/// Null when delta is not positive and finite for a kernel that uses it.
std::unique_ptr<ceres::LossFunction> makeRobustLoss(LeastSquaresPoseGraphSolution::RobustKernel kernel,
													double delta);

/// The degrees of freedom whose error `delta` bounds: delta^2 is read as the
/// quantile of chi-square with 3 degrees of freedom (the default, 7.815, at
/// 95 %).
constexpr int kDeltaDegreesOfFreedom = 3;

/// Per edge of `graph`, how much wider than delta^2 its kernel's scale is: the
/// quantile, at the confidence delta^2 has for an error of
/// kDeltaDegreesOfFreedom, of chi-square with the edge's own degrees of
/// freedom, over delta^2 (12.59 / 7.815 for a full 6x6 information at the
/// default). A true edge then lies beyond its kernel's scale as rarely,
/// whatever it constrains. 1 for NONE and SCALE_DELTA, whose delta only
/// scales the cost.
std::vector<double> kernelScales(const IndexedGraph& graph, LeastSquaresPoseGraphSolution::RobustKernel kernel,
								 double delta);

/// rho(s) and its derivatives for the kernel of `loss` widened by `scale`
/// (one of kernelScales()): every kernel here is rho(s) = b f(s / b) in its
/// squared scale b, so the kernel at scale b * c is c * rho(s / c).
void evaluateWidened(const ceres::LossFunction& loss, double squared, double scale, double rho[3]);

}    // namespace PoseGraphDetail
}    // namespace Kestrava
