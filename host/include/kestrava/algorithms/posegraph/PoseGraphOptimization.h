#pragma once
// Pose graphs: nodes are poses (an id and a 4x4 rigid transform), edges are
// relative-pose measurements with a 6x6 information matrix.
//
// PoseGraphOptimization holds the graph and answers connectivity queries; its
// compute() does nothing. The two solvers derive from it:
//  - LeastSquaresPoseGraphSolution: sparse non-linear least squares over SE(3)
//    with a robust kernel per edge;
//  - MotionAveragingPoseGraphSolution: rotation averaging followed by a linear
//    solve for the translations, then plain least squares from there.
//
// Conventions:
//  - A constraint from `a` to `b` with transform Z measures X_a^-1 * X_b, so a
//    perfect graph has X_b = X_a * Z.
//  - The error of a constraint is e = [t; q_vec] of Z^-1 * X_a^-1 * X_b, where
//    q_vec is the vector part of the unit quaternion (sign chosen so that its
//    scalar part is not negative). The information matrix weights e in this
//    order: (tx, ty, tz, qx, qy, qz).
//  - compute() returns 0 on success and a positive code otherwise. A solver
//    never writes a non-finite pose: when it fails the poses stay as they
//    were before the call; when it only could not make progress
//    (NotConverged) they are where it stopped.
//  - A graph keeps its nodes and edges between calls: callers that share one
//    between threads hold its use lock (SerialUse) for each use.

#include <kestrava/core/SerialUse.h>

#include <Eigen/Core>

#include <map>
#include <vector>

namespace Kestrava {

class PoseGraphOptimization : public SerialUse
{
public:
	struct Constraint
	{
		int from = 0;
		int to = 0;
		Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
		Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Identity();
	};

	/// Codes returned by compute().
	enum ComputeResult : int
	{
		Success = 0,
		SolverFailed = 1,      ///< no usable solution; the poses are unchanged
		InvalidSettings = 2,   ///< settings the solver cannot use; the poses are unchanged
		NotConverged = 3       ///< the solver could not make progress; the poses are where it stopped
	};

	PoseGraphOptimization() = default;
	PoseGraphOptimization(const PoseGraphOptimization&) = default;
	PoseGraphOptimization(PoseGraphOptimization&&) = default;
	PoseGraphOptimization& operator=(const PoseGraphOptimization&) = default;
	PoseGraphOptimization& operator=(PoseGraphOptimization&&) = default;
	virtual ~PoseGraphOptimization() = default;

	/// Runs the optimisation; the plain graph has no solver and changes nothing.
	virtual int compute() { return Success; }

	int maximumIterations() const { return m_maximumIterations; }
	void setMaximumIterations(int iterations) { m_maximumIterations = iterations; }
	/// Relative decrease of the total error below which the solver stops.
	double gainThreshold() const { return m_gainThreshold; }
	void setGainThreshold(double threshold) { m_gainThreshold = threshold; }

	/// The constraints in the order they were added.
	std::vector<Constraint> constraints() const { return m_constraints; }

	/// Adds a node; false (and nothing changes) when `id` exists already.
	bool addPose(const int& id, const Eigen::Matrix4d& pose, bool fixed);
	/// Adds an edge; false (and nothing changes) when either node is missing.
	bool addConstraint(const Constraint& constraint);
	bool addConstraint(const int& from, const int& to, const Eigen::Matrix4d& transform,
					   const Eigen::Matrix<double, 6, 6>& information);

	/// Whether the graph forms exactly one connected component (an empty
	/// graph has none and is not complete).
	bool isComplete();
	int numConnectedComponents();
	/// One component index per node, in ascending id order; components are
	/// numbered in the order their first node appears.
	std::vector<int> connectedComponents();

	/// The current poses by ascending id.
	std::map<int, Eigen::Matrix4d> poses() const;

protected:
	struct Node
	{
		Eigen::Matrix4d pose;
		bool fixed;
	};

	/// Writes what a solver found back into the graph: `solved[i]` is the
	/// new pose of node `ids[i]`, and nodes marked in `held` keep their exact
	/// input. When any solved pose is not finite nothing is written, so the
	/// graph keeps its last good poses. Returns a ComputeResult.
	int storeSolvedPoses(const std::vector<int>& ids, const std::vector<bool>& held,
						 const std::vector<Eigen::Matrix4d>& solved);

	std::map<int, Node> m_nodes;
	std::vector<Constraint> m_constraints;
	int m_maximumIterations = 100;
	double m_gainThreshold = 1e-6;
};

class LeastSquaresPoseGraphSolution : public PoseGraphOptimization
{
public:
	/// How the squared, information-weighted error s = e^T * I * e of an edge
	/// enters the total cost (delta is robustKernelDelta()).
	///
	/// NONE and SCALE_DELTA weigh every edge alike, however far off. Every
	/// other kernel sets aside the edges that conflict with the rest by more
	/// than 4 delta (see compute()); among those kept, HUBER, FAIR and
	/// PSEUDO_HUBER bound an edge's pull, CAUCHY, DCS, GEMAN_MC_CLURE and
	/// WELSCH let it fade as its error grows, and TUKEY and SATURATED take it
	/// away beyond delta.
	enum RobustKernel : int    // a fixed type: every int Python may pass is a value
	{
		NONE = 0,              ///< s
		CAUCHY = 1,            ///< d^2 log(1 + s/d^2)
		DCS = 2,               ///< dynamic covariance scaling: weight min(1, 2d/(d + s))^2
		GEMAN_MC_CLURE = 3,    ///< d^2 s / (d^2 + s)
		FAIR = 4,              ///< 2 d^2 (e/d - log(1 + e/d)), e = sqrt(s)
		HUBER = 5,             ///< s up to d^2, then 2 d e - d^2
		PSEUDO_HUBER = 6,      ///< 2 d^2 (sqrt(1 + s/d^2) - 1)
		SATURATED = 7,         ///< min(s, d^2)
		SCALE_DELTA = 8,       ///< d^2 s
		TUKEY = 9,             ///< d^2/3 (1 - (1 - s/d^2)^3) up to d^2, then d^2/3
		WELSCH = 10            ///< d^2 (1 - exp(-s/d^2))
	};

	LeastSquaresPoseGraphSolution();
	LeastSquaresPoseGraphSolution(const LeastSquaresPoseGraphSolution&) = default;
	LeastSquaresPoseGraphSolution(LeastSquaresPoseGraphSolution&&) = default;
	LeastSquaresPoseGraphSolution& operator=(const LeastSquaresPoseGraphSolution&) = default;
	LeastSquaresPoseGraphSolution& operator=(LeastSquaresPoseGraphSolution&&) = default;
	~LeastSquaresPoseGraphSolution() override;

	/// Levenberg-Marquardt over all non-fixed poses. Nodes held fixed stay
	/// put; in a connected component without a fixed node, its lowest id is
	/// held in place. With any kernel but NONE and SCALE_DELTA, each edge off
	/// the spanning tree of the most certain edges (the odometry) is first
	/// compared with what the tree predicts for it, with the covariance of the
	/// edge plus that the tree's edges gather on the path between its ends: one
	/// off by more than 4 delta (a squared error above 16 delta^2, which an
	/// edge whose information matches its noise does not reach) is set aside,
	/// so that false loop closures cannot capture the start. The kernel's loss
	/// is minimised over the rest (a kernel that rejects outliers other than
	/// CAUCHY through CAUCHY first); an edge off the tree whose error at that
	/// optimum is beyond 4 delta is set aside too, one set aside whose error is
	/// within 4 delta there is taken back, and the kernel solves again. Where no
	/// edge conflicts, the answer is the kernel's own minimiser over every edge.
	/// Each stage runs up to maximumIterations() iterations. Returns a
	/// ComputeResult; NotConverged, with a warning naming the kernel and the
	/// reason, when no stage could lower the cost although the poses are not at
	/// an optimum (a free pose has no edge within the kernel's reach, or the
	/// solver stopped short).
	int compute() override;

	RobustKernel robustKernel() const { return m_robustKernel; }
	void setRobustKernel(RobustKernel kernel) { m_robustKernel = kernel; }
	/// Must be positive and finite for every kernel but NONE.
	double robustKernelDelta() const { return m_robustKernelDelta; }
	void setRobustKernelDelta(double delta) { m_robustKernelDelta = delta; }
	/// When set, the free poses are first re-initialised from the held nodes
	/// along a minimum spanning tree of the constraints weighted by their
	/// uncertainty (the log-determinant of the inverse information), edges
	/// between consecutive ids first among equals: the tree follows the most
	/// trustworthy edges, so one wrong loop closure does not place the poses
	/// beyond it.
	bool applySpanningTreeInitialization() const { return m_applySpanningTreeInitialization; }
	void setApplySpanningTreeInitialization(bool apply) { m_applySpanningTreeInitialization = apply; }

private:
	RobustKernel m_robustKernel = HUBER;
	double m_robustKernelDelta;
	bool m_applySpanningTreeInitialization = true;
};

class MotionAveragingPoseGraphSolution : public PoseGraphOptimization
{
public:
	MotionAveragingPoseGraphSolution() = default;
	~MotionAveragingPoseGraphSolution() override;

	/// Chordal rotation averaging refined on the rotation manifold (up to
	/// maximumIterations() steps, stopping at gainThreshold()), then one
	/// weighted linear least-squares solve for the translations, then
	/// Levenberg-Marquardt on the edges' full errors from there with the
	/// robust kernel, as the least-squares solution minimises it (up to
	/// maximumIterations() iterations a stage): the averaging weighs the
	/// rotations apart from the translations and stops short of the graph's
	/// optimum. With a kernel other than NONE and SCALE_DELTA, the averaging
	/// leaves out the edges that contradict the odometry by more than 4 delta,
	/// as the least-squares solution sets them aside. Held nodes as for the
	/// least-squares solution. Returns a ComputeResult.
	int compute() override;

	LeastSquaresPoseGraphSolution::RobustKernel robustKernel() const { return m_robustKernel; }
	void setRobustKernel(LeastSquaresPoseGraphSolution::RobustKernel kernel) { m_robustKernel = kernel; }
	double robustKernelDelta() const { return m_robustKernelDelta; }
	void setRobustKernelDelta(double delta) { m_robustKernelDelta = delta; }

private:
	LeastSquaresPoseGraphSolution::RobustKernel m_robustKernel = LeastSquaresPoseGraphSolution::NONE;
	double m_robustKernelDelta = 2.7955321496988725;
};

}    // namespace Kestrava
