/*
 * Refines a set of 4x4 poses against relative-pose constraints that are either given directly or
 * measured from point clouds. In cloud mode each cloud's world matrix is its start pose, and cloud
 * pairs are aligned by point-to-plane ICP. Each accepted alignment becomes a constraint whose
 * information matrix is built from the matched target points. All poses and edges then go to the
 * chosen solver, motion averaging or least squares. On success the solved poses replace the stored
 * ones, become the clouds' world matrices, and can be exported as per-pose update matrices;
 * compute() runs inputError() before any of this.
 */
#include <kestrava/algorithms/posegraph/PoseGraphOptimizationAlgorithm.h>

#include "alignment/AlignmentDetail.h"

#include <kestrava/core/Log.h>
#include <kestrava/data/Image.h>
#include <kestrava/data/SharedImageSet.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <exception>
#include <memory>
#include <optional>

namespace Kestrava {

namespace {

using namespace AlignmentDetail;
using Constraint = PoseGraphOptimization::Constraint;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

const char* const kLogCategory = LogCategory::PoseGraphOptimization;

bool positiveFinite(double v)
{
	return std::isfinite(v) && v > 0.0;
}

// Returns the first broken setting as a message, or an empty string when all pass; inputError()
// reads empty as valid.
std::string settingsError(const PoseGraphOptimizationAlgorithm::Settings& s)
{
	if (s.mode != PoseGraphOptimizationAlgorithm::MOTION_AVERAGING && s.mode != PoseGraphOptimizationAlgorithm::LEAST_SQUARES)
		return "unknown pose graph optimization mode " + std::to_string(static_cast<int>(s.mode));
	if (s.iterations < 1)
		return "iterations must be at least 1";
	if (s.optimizerIterations < 1)
		return "optimizer_iterations must be at least 1";
	if (!positiveFinite(s.maxMatchDistance))
		return "max_match_dist must be positive and finite";
	// The negated test also rejects NaN; unlike the distance, an infinite angle passes.
	if (!(s.maxMatchAngle > 0.0))
		return "max_match_angle must be positive";
	if (!(s.minOverlap >= 0.0 && s.minOverlap <= 1.0))
		return "min_overlap must be in [0, 1]";
	if (s.robustKernel < LeastSquaresPoseGraphSolution::NONE || s.robustKernel > LeastSquaresPoseGraphSolution::WELSCH)
		return "unknown robust kernel " + std::to_string(static_cast<int>(s.robustKernel));
	if (s.robustKernel != LeastSquaresPoseGraphSolution::NONE && !positiveFinite(s.robustKernelDelta))
		return "robust_kernel_delta must be positive and finite";
	if (!(s.gainThreshold >= 0.0) || !std::isfinite(s.gainThreshold))
		return "gain_threshold must be finite and not negative";
	return {};
}

std::string constraintText(const Constraint& c)
{
	return "constraint " + std::to_string(c.from) + "->" + std::to_string(c.to);
}

/// Information of an ICP measurement: sum over the matched points p (in the
/// target's coordinates) of J^T J / sigma^2 with J = [I, -2 [p]x], the
/// displacement of p under the error [t; q_vec], and sigma the RMS residual
/// (bounded below, so that exact data gives a finite weight).
Matrix6d icpInformation(const std::vector<Eigen::Vector3d>& targetPoints, double rms, double floor)
{
	// An empty point list leaves this zero, so the result is a zero information matrix.
	Matrix6d information = Matrix6d::Zero();
	for (const Eigen::Vector3d& p : targetPoints)
	{
		Eigen::Matrix<double, 3, 6> j;
		j.leftCols<3>().setIdentity();
		// This is -2[p]x written row by row: [p]x has first row (0, -z, y), so -2 times it gives
		// (0, 2z, -2y).
		j.rightCols<3>() << 0.0, 2.0 * p.z(), -2.0 * p.y(), -2.0 * p.z(), 0.0, 2.0 * p.x(), 2.0 * p.y(), -2.0 * p.x(), 0.0;
		information += j.transpose() * j;
	}
	// In measure() the floor is 1e-3 * maxMatchDistance, so with maxMatchDistance 0.05 an exact
	// fit (rms 0) gives sigma 5e-5 rather than dividing by zero.
	const double sigma = std::max(rms, floor);
	return information / (sigma * sigma);
}

struct Measurement
{
	bool accepted = false;
	Constraint constraint;
};

// Keeps each cloud in its own local coordinates, with normals for point-to-plane ICP, and passes
// one pooled scene radius to every alignment. It holds references to the start poses and settings,
// so it must not outlive them.
class CloudGraphBuilder
{
public:
	CloudGraphBuilder(const std::vector<PointCloud*>& clouds, const std::map<int, Eigen::Matrix4d>& start,
					  const PoseGraphOptimizationAlgorithm::Settings& settings)
		: m_start(start)
		, m_settings(settings)
	{
		for (size_t i = 0; i < clouds.size(); ++i)
		{
			Cloud cloud = toCloud(*clouds[i], Eigen::Matrix4d::Identity());
			ensureNormals(cloud);
			m_local.push_back(std::move(cloud));
		}
		double sum = 0.0;
		size_t count = 0;
		for (const auto& c : m_local)
		{
			const Eigen::Vector3d centre = c.centre();
			for (const Eigen::Vector3d& p : c.points)
				sum += (p - centre).squaredNorm();
			count += c.points.size();
		}
		// RMS distance of all points from their own cloud's centre, e.g. two points at distances 1
		// and 3 give sqrt((1 + 9) / 2) = sqrt 5. It falls back to 1 when there are no points or
		// all points sit on their centres.
		m_radius = count && sum > 0.0 ? std::sqrt(sum / static_cast<double>(count)) : 1.0;
	}

	/// The edge from `from` to `to`, when the pair overlaps enough.
	Measurement measure(int from, int to) const
	{
		const Eigen::Matrix4d& xFrom = m_start.at(from);
		const Eigen::Matrix4d& xTo = m_start.at(to);
		// solve in the target's coordinates: the source placed relative to it
		const Eigen::Matrix4d relative = xTo.inverse() * xFrom;
		const Cloud& source = m_local[static_cast<size_t>(from)];
		const Cloud& target = m_local[static_cast<size_t>(to)];

		IcpOptions options;
		options.estimation = Estimation::PointToPlane;
		options.maxDistance = m_settings.maxMatchDistance;
		options.maxAngle = m_settings.maxMatchAngle;
		options.sceneRadius = m_radius;
		options.tolerance = 1e-9;

		Measurement out;
		// With this flag off, a zero-iteration ICP scores the overlap at the start guess, and a
		// pair below minOverlap is dropped before any iteration runs.
		if (!m_settings.recomputeOverlap)
		{
			options.maxIterations = 0;
			const IcpResult initial = iterativeClosestPoint(source, target, relative, options);
			if (!initial.success || initial.fitness < m_settings.minOverlap)
				return out;
		}
		options.maxIterations = m_settings.iterations;
		const IcpResult icp = iterativeClosestPoint(source, target, relative, options);
		// A failed alignment, or one still below minOverlap after iterating, returns with accepted
		// false.
		if (!icp.success || icp.fitness < m_settings.minOverlap)
			return out;

		// icp.transform places the source in the target's coordinates, so the
		// pose of `to` seen from `from` is its inverse
		std::vector<Eigen::Vector3d> matched;
		matched.reserve(icp.correspondences.size());
		for (const Eigen::Vector2i& pair : icp.correspondences)
			matched.push_back(target.points[static_cast<size_t>(pair(1))]);
		out.constraint.from = from;
		out.constraint.to = to;
		out.constraint.transform = icp.transform.inverse();
		out.constraint.information = icpInformation(matched, icp.rmsAfter, 1e-3 * m_settings.maxMatchDistance);
		// A non-finite transform or information rejects the edge instead of passing it to the
		// solver.
		out.accepted = out.constraint.transform.allFinite() && out.constraint.information.allFinite();
		return out;
	}

private:
	std::vector<Cloud> m_local;
	const std::map<int, Eigen::Matrix4d>& m_start;
	const PoseGraphOptimizationAlgorithm::Settings& m_settings;
	double m_radius = 1.0;
};

std::unique_ptr<PoseGraphOptimization> makeSolver(const PoseGraphOptimizationAlgorithm::Settings& s)
{
	std::unique_ptr<PoseGraphOptimization> solver;
	if (s.mode == PoseGraphOptimizationAlgorithm::LEAST_SQUARES)
	{
		auto leastSquares = std::make_unique<LeastSquaresPoseGraphSolution>();
		leastSquares->setRobustKernel(s.robustKernel);
		leastSquares->setRobustKernelDelta(s.robustKernelDelta);
		// Only the least-squares solver takes the spanning-tree initialisation setting; both
		// solvers share the settings that follow.
		leastSquares->setApplySpanningTreeInitialization(s.applySpanningTreeInitialization);
		solver = std::move(leastSquares);
	}
	else
	{
		auto averaging = std::make_unique<MotionAveragingPoseGraphSolution>();
		averaging->setRobustKernel(s.robustKernel);
		averaging->setRobustKernelDelta(s.robustKernelDelta);
		solver = std::move(averaging);
	}
	solver->setMaximumIterations(s.optimizerIterations);
	solver->setGainThreshold(s.gainThreshold);
	return solver;
}

// For each solved pose, stores the left-multiplied change after * before^-1 that takes the start
// pose to the solved one. before.at() throws std::out_of_range for an id with no start pose.
std::unique_ptr<SharedImageSet> updateMaps(const std::map<int, Eigen::Matrix4d>& before,
										   const std::map<int, Eigen::Matrix4d>& after)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setName("PoseUpdateMap");
	for (const auto& [id, pose] : after)
	{
		const Eigen::Matrix4d update = pose * before.at(id).inverse();
		auto image = std::make_shared<Image>(PixelType::Double, 4, 4, 1, 1);
		auto* pixels = static_cast<double*>(image->data());
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 4; ++c)
				pixels[r * 4 + c] = update(r, c);
		set->add(std::make_shared<SharedImage>(image));
	}
	return set;
}

}    // namespace

PoseGraphOptimizationAlgorithm::PoseGraphOptimizationAlgorithm() = default;

PoseGraphOptimizationAlgorithm::PoseGraphOptimizationAlgorithm(const std::vector<PointCloud*>& clouds)
	: m_clouds(clouds)
{
}

PoseGraphOptimizationAlgorithm::~PoseGraphOptimizationAlgorithm() = default;

bool PoseGraphOptimizationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	// every element a point cloud: getAll skips nulls and other data
	const std::vector<PointCloud*> clouds = data.getAll<PointCloud>();
	// Only lists of at least two elements that are all point clouds qualify; a null `algorithm`
	// just reports compatibility.
	if (data.size() < 2 || static_cast<int>(clouds.size()) != data.size())
		return false;
	if (algorithm)
		*algorithm = new PoseGraphOptimizationAlgorithm(clouds);
	return true;
}

std::string PoseGraphOptimizationAlgorithm::inputError() const
{
	if (std::string error = settingsError(m_settings); !error.empty())
		return error;
	// Any clouds put the algorithm in cloud mode: pose ids and constraint ends must then be cloud
	// indices, and given poses or constraints are optional.
	const bool cloudMode = !m_clouds.empty();
	if (!cloudMode && (m_poses.empty() || m_constraints.empty()))
		return "a pose graph needs poses and constraints";
	const int cloudCount = static_cast<int>(m_clouds.size());
	for (const auto& [id, pose] : m_poses)
	{
		if (!pose.allFinite())
			return "pose " + std::to_string(id) + " is not finite";
		if (cloudMode && (id < 0 || id >= cloudCount))
			return "pose " + std::to_string(id) + " names no point cloud (ids 0 to " + std::to_string(cloudCount - 1) + ")";
	}
	for (const Constraint& c : m_constraints)
	{
		const bool known = cloudMode ? (c.from >= 0 && c.from < cloudCount && c.to >= 0 && c.to < cloudCount)
									 : (m_poses.count(c.from) && m_poses.count(c.to));
		if (!known)
			return constraintText(c) + " names a node that does not exist";
		if (!c.transform.allFinite() || !c.information.allFinite())
			return constraintText(c) + " is not finite";
	}
	for (int i = 0; i < cloudCount; ++i)
	{
		const PointCloud* cloud = m_clouds[static_cast<size_t>(i)];
		if (!cloud)
			return "point cloud " + std::to_string(i) + " is missing";
		if (!cloud->matrixToWorld().allFinite())
			return "point cloud " + std::to_string(i) + " has a world matrix that is not finite";
		if (finitePointCount(*cloud) < 3)
			return "point cloud " + std::to_string(i) + " has fewer than three finite points";
	}
	return {};
}

void PoseGraphOptimizationAlgorithm::compute()
{
	try
	{
		if (const std::string error = inputError(); !error.empty())
		{
			fail(InvalidInput, error);
			return;
		}

		// emplace does not overwrite, so a pose already given for a cloud index wins over that
		// cloud's world matrix as the start.
		std::map<int, Eigen::Matrix4d> start = m_poses;
		std::vector<Constraint> edges = m_constraints;
		for (size_t i = 0; i < m_clouds.size(); ++i)
			start.emplace(static_cast<int>(i), m_clouds[i]->matrixToWorld());
		if (!m_clouds.empty())
		{
			// Measurements use the start poses as ICP guesses, so given poses steer which pairs
			// overlap.
			const CloudGraphBuilder builder(m_clouds, start, m_settings);
			const int n = static_cast<int>(m_clouds.size());
			size_t built = 0;
			// Each unordered pair a < b is measured a->b, and b->a only when bidirectional motion
			// is on. For three clouds that is 3 or 6 measurements, appended after any given
			// constraints.
			for (int a = 0; a < n; ++a)
				for (int b = a + 1; b < n; ++b)
					for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}})
					{
						if (from == b && !m_settings.computeBidirectionalRelativeMotion)
							continue;
						const Measurement m = builder.measure(from, to);
						if (m.accepted)
						{
							edges.push_back(m.constraint);
							++built;
						}
					}
			// Counts measured edges only, so given constraints do not stop this failure when no
			// pair aligns.
			if (built == 0)
			{
				fail(Error, "no pair of point clouds overlaps by min_overlap within max_match_dist");
				return;
			}
		}

		std::unique_ptr<PoseGraphOptimization> solver = makeSolver(m_settings);
		for (const auto& [id, pose] : start)
			solver->addPose(id, pose, false);
		for (const Constraint& c : edges)
			solver->addConstraint(c);
		const int result = solver->compute();
		if (result != PoseGraphOptimization::Success)
		{
			KESTRAVA_LOG(Log::Warning, kLogCategory,
						 "Pose graph optimization failed: the solver returned " + std::to_string(result));
			// InvalidSettings becomes InvalidInput and every other failure becomes Error; no pose
			// or cloud matrix is changed.
			setStatus(result == PoseGraphOptimization::InvalidSettings ? InvalidInput : Error);
			return;
		}

		const std::map<int, Eigen::Matrix4d> solved = solver->poses();
		if (m_settings.exportPoseUpdateMap)
			addOutput(updateMaps(start, solved));
		for (size_t i = 0; i < m_clouds.size(); ++i)
			m_clouds[i]->setMatrixToWorld(solved.at(static_cast<int>(i)));
		// The solved poses, cloud ids included, become the start of a later compute().
		m_poses = solved;
		setStatus(Success);
	}
	catch (...)
	{
		// Catches every exception, including std::out_of_range from the map lookups above.
		failOnException("Pose graph optimization");
	}
}

}    // namespace Kestrava
