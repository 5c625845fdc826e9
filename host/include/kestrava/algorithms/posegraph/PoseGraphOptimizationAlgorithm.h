#pragma once
// PoseGraphOptimizationAlgorithm: pose-graph optimisation of an explicit graph
// or of a set of point clouds.
//
// Explicit graph (built without clouds): the nodes are poses() and the edges
// constraints() (conventions of PoseGraphOptimization). After a successful
// run poses() holds the optimised poses.
//
// Point clouds: node i is cloud i, starting at poses()[i] when given, else
// at the cloud's matrixToWorld. Every pair of clouds is registered by
// point-to-plane ICP (iterations steps, pairs within maxMatchDistance and
// maxMatchAngle); a pair becomes an edge when the fraction of the source's
// points that overlap the target reaches minOverlap (measured at the start,
// or after the registration when recomputeOverlap is set). The relative pose
// of a registered pair is its measurement; with
// computeBidirectionalRelativeMotion both directions give an edge. Given
// constraints between cloud ids are added as they are. After a successful
// run the clouds' world matrices and poses() hold the optimised poses.
//
// The graph is solved by the shared pose-graph solvers: LEAST_SQUARES with
// the robust kernel, its delta and the spanning-tree start; MOTION_AVERAGING
// by rotation averaging and a linear solve for the translations, refined by
// plain least squares. Both stop after optimizerIterations or at
// gainThreshold.
//
// With exportPoseUpdateMap the run outputs one image set "PoseUpdateMap":
// per node in ascending id order a 4x4 one-channel double image holding the
// update U = new pose * old pose^-1.
//
// Inputs are checked before anything is solved (inputError): constraints
// naming a node that does not exist, non-finite poses or constraints,
// unusable settings. A run also fails when the clouds give no edge at all
// (no pair overlaps enough) or the solver finds no solution. Nothing changes
// on a failed run.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Core>

#include <map>
#include <string>
#include <vector>

namespace Kestrava {

class PoseGraphOptimizationAlgorithm : public Algorithm
{
public:
	enum Mode : int    // a fixed type: every int Python may pass is a value
	{
		MOTION_AVERAGING = 0,
		LEAST_SQUARES = 1,
	};

	/// Plain settings (no change signal). Lengths are in the clouds' unit.
	struct Settings
	{
		Mode mode = LEAST_SQUARES;
		/// ICP iterations per pair of clouds.
		int iterations = 30;
		int optimizerIterations = 100;
		bool exportPoseUpdateMap = false;
		bool recomputeOverlap = false;
		bool computeBidirectionalRelativeMotion = false;
		double maxMatchDistance = 10.0;
		/// Degrees between matched normals (orientation ignored); 90 or more
		/// disables the test.
		double maxMatchAngle = 45.0;
		/// Fraction of overlapping points in [0, 1] a pair needs for an edge.
		double minOverlap = 0.3;
		LeastSquaresPoseGraphSolution::RobustKernel robustKernel = LeastSquaresPoseGraphSolution::HUBER;
		double robustKernelDelta = 2.7955321496988725;
		bool applySpanningTreeInitialization = true;
		double gainThreshold = 1e-6;
	};

	/// An explicit graph, given through poses() and constraints().
	PoseGraphOptimizationAlgorithm();
	/// A graph built from the clouds, which must outlive the algorithm; null
	/// entries make compute() fail.
	explicit PoseGraphOptimizationAlgorithm(const std::vector<PointCloud*>& clouds);
	~PoseGraphOptimizationAlgorithm() override;

	/// True when `data` holds at least two objects, each a (non-null) point
	/// cloud. When `algorithm` is not null and the data is compatible, a new
	/// algorithm on those clouds is stored there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	Settings& settings() { return m_settings; }
	const Settings& settings() const { return m_settings; }

	std::map<int, Eigen::Matrix4d>& poses() { return m_poses; }
	const std::map<int, Eigen::Matrix4d>& poses() const { return m_poses; }
	std::vector<PoseGraphOptimization::Constraint>& constraints() { return m_constraints; }
	const std::vector<PoseGraphOptimization::Constraint>& constraints() const { return m_constraints; }

	/// Why the inputs and settings cannot be optimised, or empty when they can.
	std::string inputError() const;

	void compute() override;
	std::string name() const override { return "Pose Graph Optimization"; }
	const char* logCategory() const override { return LogCategory::PoseGraphOptimization; }

private:
	std::vector<PointCloud*> m_clouds;
	Settings m_settings;
	std::map<int, Eigen::Matrix4d> m_poses;
	std::vector<PoseGraphOptimization::Constraint> m_constraints;
};

}    // namespace Kestrava
