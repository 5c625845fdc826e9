#pragma once
// Which edges of a pose graph agree with its odometry: the spanning forest of
// the most trustworthy edges predicts every other edge, with the uncertainty
// its own noise gathers along the way. Private to the host library.

#include "PoseGraphDetail.h"

#include <vector>

namespace Kestrava {
namespace PoseGraphDetail {

struct ClosureConsistency
{
	std::vector<bool> inForest;      ///< per edge: part of the trustworthy forest (never in conflict)
	std::vector<bool> consistent;    ///< per edge: in the forest, or agreeing with it
};

/// Each edge off the forest is compared with what the forest predicts for it:
/// the error of its measurement at the poses the forest gives, whose
/// covariance is the edge's own plus that of the forest edges on the path
/// between its ends (each edge's covariance the inverse of its information,
/// to first order). An edge whose squared Mahalanobis error under that sum
/// exceeds `limit` is inconsistent. A false loop closure is off by the size of
/// the place it confuses, far beyond what the odometry's drift allows; a true
/// closure across a long stretch of odometry is allowed the drift of that
/// stretch.
ClosureConsistency closureConsistency(const IndexedGraph& graph, const std::vector<bool>& held, double limit);

/// Whether edge `k` agrees with the other `kept` edges at `poses` (an
/// optimum over them): its error there, under its own covariance plus that of
/// the fewest kept edges that join its ends without it, is within `limit`. An
/// edge nothing else joins its ends cannot disagree. A loop closure that only
/// the odometry checks is allowed the odometry's drift; one that other
/// closures check is allowed little more than its own noise.
bool agreesWithTheRest(const IndexedGraph& graph, const std::vector<bool>& kept, size_t k,
					   const std::vector<Eigen::Matrix4d>& poses, double limit);

}    // namespace PoseGraphDetail
}    // namespace Kestrava
