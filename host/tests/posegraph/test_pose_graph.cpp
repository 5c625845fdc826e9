#include "posegraph/PoseGraphTestData.h"

#include "posegraph/ClosureConsistency.h"
#include "posegraph/RobustSolve.h"
#include "posegraph/RobustLoss.h"
#include "ProcessThreads.h"

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>
#include <kestrava/core/Log.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include <limits>

using namespace Kestrava;
using namespace PoseGraphTest;

namespace {

using Kernel = LeastSquaresPoseGraphSolution::RobustKernel;

/// Fills `graph` with the loop's constraints and the given initial poses;
/// node 0 fixed at its true pose unless `fixFirst` is false.
void load(PoseGraphOptimization& graph, const LoopGraph& loop, const std::vector<Eigen::Matrix4d>& initial,
		  bool fixFirst = true)
{
	for (size_t i = 0; i < initial.size(); ++i)
		ASSERT_TRUE(graph.addPose(static_cast<int>(i), initial[i], fixFirst && i == 0));
	for (const auto& c : loop.constraints)
		ASSERT_TRUE(graph.addConstraint(c));
}

std::vector<Eigen::Matrix4d> perturbed(const std::vector<Eigen::Matrix4d>& poses, double rotationSigma,
									   double translationSigma)
{
	std::mt19937 rng(11);
	std::vector<Eigen::Matrix4d> out;
	for (size_t i = 0; i < poses.size(); ++i)
		out.push_back(i == 0 ? poses[i] : Eigen::Matrix4d(poses[i] * randomMotion(rng, rotationSigma, translationSigma)));
	return out;
}

bool sameBits(const std::map<int, Eigen::Matrix4d>& a, const std::map<int, Eigen::Matrix4d>& b)
{
	if (a.size() != b.size())
		return false;
	for (const auto& [id, pose] : a)
		if (!b.count(id) || std::memcmp(pose.data(), b.at(id).data(), sizeof(double) * 16) != 0)
			return false;
	return true;
}

}    // namespace

// --- graph bookkeeping -------------------------------------------------------

TEST(PoseGraph, NodesAndConstraintsAreKeptAndRefusedAsDocumented)
{
	PoseGraphOptimization graph;
	const Eigen::Matrix4d a = rigid(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
	EXPECT_TRUE(graph.addPose(4, a, false));
	EXPECT_FALSE(graph.addPose(4, Eigen::Matrix4d::Identity(), true));
	EXPECT_TRUE(graph.poses().at(4).isApprox(a));
	EXPECT_TRUE(graph.addPose(2, Eigen::Matrix4d::Identity(), false));

	EXPECT_FALSE(graph.addConstraint(2, 9, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
	EXPECT_FALSE(graph.addConstraint(9, 2, Eigen::Matrix4d::Identity(), Matrix6d::Identity()));
	EXPECT_TRUE(graph.addConstraint(4, 2, a, 2 * Matrix6d::Identity()));
	Constraint c;
	c.from = 2;
	c.to = 4;
	EXPECT_TRUE(graph.addConstraint(c));

	const auto stored = graph.constraints();
	ASSERT_EQ(stored.size(), 2u);
	EXPECT_EQ(stored[0].from, 4);
	EXPECT_EQ(stored[0].to, 2);
	EXPECT_TRUE(stored[0].transform.isApprox(a));
	EXPECT_EQ(stored[1].from, 2);

	// keys come back in ascending order
	std::vector<int> ids;
	for (const auto& [id, pose] : graph.poses())
		ids.push_back(id);
	EXPECT_EQ(ids, (std::vector<int>{2, 4}));

	// the plain graph has no solver
	const auto before = graph.poses();
	EXPECT_EQ(graph.compute(), 0);
	EXPECT_TRUE(sameBits(before, graph.poses()));
}

TEST(PoseGraph, ConnectedComponentsAreNumberedByFirstAppearance)
{
	PoseGraphOptimization graph;
	EXPECT_EQ(graph.numConnectedComponents(), 0);
	EXPECT_FALSE(graph.isComplete());
	EXPECT_TRUE(graph.connectedComponents().empty());

	for (int id : {9, 5, 1, 7, 3})
		graph.addPose(id, Eigen::Matrix4d::Identity(), false);
	graph.addConstraint(3, 9, Eigen::Matrix4d::Identity(), Matrix6d::Identity());
	graph.addConstraint(7, 1, Eigen::Matrix4d::Identity(), Matrix6d::Identity());
	// ids ascending: 1 3 5 7 9
	EXPECT_EQ(graph.connectedComponents(), (std::vector<int>{0, 1, 2, 0, 1}));
	EXPECT_EQ(graph.numConnectedComponents(), 3);
	EXPECT_FALSE(graph.isComplete());

	graph.addConstraint(5, 7, Eigen::Matrix4d::Identity(), Matrix6d::Identity());
	graph.addConstraint(9, 5, Eigen::Matrix4d::Identity(), Matrix6d::Identity());
	EXPECT_EQ(graph.connectedComponents(), (std::vector<int>{0, 0, 0, 0, 0}));
	EXPECT_TRUE(graph.isComplete());
}

// --- least squares -------------------------------------------------------------

struct RecoveryCase
{
	bool spanningTree;
	bool fixFirst;
};

void PrintTo(const RecoveryCase& c, std::ostream* os)
{
	*os << (c.spanningTree ? "spanning tree" : "no spanning tree") << (c.fixFirst ? ", node 0 fixed" : ", nothing fixed");
}

class NoiseFreeRecovery : public ::testing::TestWithParam<RecoveryCase>
{
};

TEST_P(NoiseFreeRecovery, LeastSquaresRecoversTheTruePoses)
{
	const LoopGraph loop = makeLoop(100, 0.0, 0.0);
	LeastSquaresPoseGraphSolution solver;
	solver.setApplySpanningTreeInitialization(GetParam().spanningTree);
	// without a fixed node the lowest id (0, at its true pose) is held
	load(solver, loop, perturbed(loop.truth, 0.05, 0.3), GetParam().fixFirst);
	ASSERT_EQ(solver.compute(), 0);
	const PoseErrors e = errorsAgainst(solver.poses(), loop.truth);
	EXPECT_LT(e.translation, 1e-6);
	EXPECT_LT(e.rotation, 1e-6);
	EXPECT_TRUE(solver.poses().at(0) == loop.truth[0]);
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, NoiseFreeRecovery,
						 ::testing::Values(RecoveryCase{true, true}, RecoveryCase{false, true},
										   RecoveryCase{false, false}));

TEST(PoseGraph, LeastSquaresReducesTheErrorOfNoisyOdometry)
{
	const LoopGraph loop = makeLoop(100, 0.01, 0.05);
	const PoseErrors before = errorsAgainst(
		[&] {
			std::map<int, Eigen::Matrix4d> m;
			for (size_t i = 0; i < loop.odometryChain.size(); ++i)
				m[static_cast<int>(i)] = loop.odometryChain[i];
			return m;
		}(),
		loop.truth);

	LeastSquaresPoseGraphSolution solver;
	solver.setApplySpanningTreeInitialization(false);
	load(solver, loop, loop.odometryChain);
	ASSERT_EQ(solver.compute(), 0);
	const PoseErrors after = errorsAgainst(solver.poses(), loop.truth);
	EXPECT_LT(after.rmsTranslation, 0.5 * before.rmsTranslation);
	EXPECT_LT(after.rotation, before.rotation);
}

// --- robust kernels ------------------------------------------------------------

struct KernelCase
{
	Kernel kernel;
	const char* name;
	/// rho(s) as documented on the enumeration, for delta d
	double (*rho)(double s, double d);
	/// redescending: the weight of a gross outlier vanishes
	bool redescending;
};

const KernelCase kKernels[] = {
	{Kernel::NONE, "NONE", [](double s, double) { return s; }, false},
	{Kernel::CAUCHY, "CAUCHY", [](double s, double d) { return d * d * std::log1p(s / (d * d)); }, true},
	{Kernel::DCS, "DCS", [](double s, double d) { return s <= d ? s : 4 * d * s / (d + s) - d; }, true},
	{Kernel::GEMAN_MC_CLURE, "GEMAN_MC_CLURE", [](double s, double d) { return d * d * s / (d * d + s); }, true},
	{Kernel::FAIR, "FAIR",
	 [](double s, double d) {
		 const double e = std::sqrt(s);
		 return 2 * d * d * (e / d - std::log1p(e / d));
	 },
	 false},
	{Kernel::HUBER, "HUBER", [](double s, double d) { return s <= d * d ? s : 2 * d * std::sqrt(s) - d * d; }, false},
	{Kernel::PSEUDO_HUBER, "PSEUDO_HUBER",
	 [](double s, double d) { return 2 * d * d * (std::sqrt(1 + s / (d * d)) - 1); }, false},
	{Kernel::SATURATED, "SATURATED", [](double s, double d) { return std::min(s, d * d); }, true},
	{Kernel::SCALE_DELTA, "SCALE_DELTA", [](double s, double d) { return d * d * s; }, false},
	{Kernel::TUKEY, "TUKEY",
	 [](double s, double d) {
		 const double r = std::max(0.0, 1 - s / (d * d));
		 return d * d / 3 * (1 - r * r * r);
	 },
	 true},
	{Kernel::WELSCH, "WELSCH", [](double s, double d) { return d * d * (1 - std::exp(-s / (d * d))); }, true},
};

void PrintTo(const KernelCase& k, std::ostream* os)
{
	*os << k.name;
}

class RobustKernelTable : public ::testing::TestWithParam<KernelCase>
{
};

TEST_P(RobustKernelTable, LossMatchesItsFormulaAndDerivative)
{
	const KernelCase& k = GetParam();
	const double delta = 1.7;
	const auto loss = PoseGraphDetail::makeRobustLoss(k.kernel, delta);
	ASSERT_TRUE(loss);
	for (double s : {0.0, 0.3, 1.0, 2.0, 2.5, 5.0, 40.0, 1e4})
	{
		double rho[3];
		loss->Evaluate(s, rho);
		EXPECT_NEAR(rho[0], k.rho(s, delta), 1e-9 * std::max(1.0, std::abs(rho[0]))) << k.name << " s=" << s;
		// the derivative agrees with a central difference of the formula
		if (s > 1e-3)
		{
			const double h = 1e-6 * s;
			const double numeric = (k.rho(s + h, delta) - k.rho(s - h, delta)) / (2 * h);
			EXPECT_NEAR(rho[1], numeric, 1e-5 * std::max(1.0, numeric)) << k.name << " s=" << s;
		}
		EXPECT_GE(rho[1], 0.0) << k.name;
	}
	double atZero[3];
	loss->Evaluate(0.0, atZero);
	EXPECT_DOUBLE_EQ(atZero[1], k.kernel == Kernel::SCALE_DELTA ? delta * delta : 1.0) << k.name;
	double far[3];
	loss->Evaluate(1e4, far);
	if (k.redescending)
	{
		EXPECT_LT(far[1], 0.01) << k.name;
	}
}

TEST_P(RobustKernelTable, KernelsThatNeedADeltaRefuseAnUnusableOne)
{
	const KernelCase& k = GetParam();
	for (double delta : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
		EXPECT_EQ(PoseGraphDetail::makeRobustLoss(k.kernel, delta) != nullptr, k.kernel == Kernel::NONE) << k.name;
}

// Delta bounds a 3-degree-of-freedom error; each edge's kernel is as much
// wider as the bound at the same confidence for what the edge constrains: a
// full information 12.59 / 7.815 at the default, one that leaves the rotation
// free none, a single direction 3.84 / 7.815. NONE and SCALE_DELTA only scale
// the cost.
TEST_P(RobustKernelTable, EachEdgeIsJudgedAtTheConfidenceOfItsOwnDegreesOfFreedom)
{
	const KernelCase& k = GetParam();
	std::map<int, Eigen::Matrix4d> poses;
	std::map<int, bool> fixed;
	for (int i = 0; i < 5; ++i)
	{
		poses[i] = Eigen::Matrix4d::Identity();
		fixed[i] = i == 0;
	}
	Matrix6d translationOnly = Matrix6d::Zero();
	translationOnly.topLeftCorner<3, 3>() = 400.0 * Eigen::Matrix3d::Identity();
	Matrix6d oneDirection = Matrix6d::Zero();
	oneDirection(2, 2) = 1e4;
	// a full information with correlations, rotated off the axes
	const Eigen::Matrix<double, 6, 6> mixing = Eigen::Matrix<double, 6, 6>::Identity() + 0.3 * Matrix6d::Ones();
	const std::vector<Matrix6d> informations = {informationFor(0.01, 0.02), mixing * mixing.transpose(), translationOnly,
												oneDirection, Matrix6d::Zero()};
	std::vector<Constraint> constraints;
	for (size_t e = 0; e < informations.size(); ++e)
	{
		Constraint c;
		c.from = 0;
		c.to = static_cast<int>(e % 4) + 1;
		c.information = informations[e];
		constraints.push_back(c);
	}
	const PoseGraphDetail::IndexedGraph graph = PoseGraphDetail::buildIndexedGraph(poses, fixed, constraints);
	ASSERT_EQ(graph.edges.size(), informations.size());
	const double delta = std::sqrt(7.814728);    // the 95 % bound of 3 degrees of freedom
	const std::vector<double> scales = PoseGraphDetail::kernelScales(graph, k.kernel, delta);
	const bool widened = k.kernel != Kernel::NONE && k.kernel != Kernel::SCALE_DELTA;
	const double sixDegrees = widened ? 12.591587 / 7.814728 : 1.0;
	const double oneDegree = widened ? 3.841459 / 7.814728 : 1.0;
	const std::vector<double> expected = {sixDegrees, sixDegrees, 1.0, oneDegree, 1.0};
	for (size_t e = 0; e < expected.size(); ++e)
		EXPECT_NEAR(scales[e], expected[e], 1e-5) << k.name << " edge " << e;

	// a delta whose square a double cannot hold carries no confidence: the
	// kernel as it is, never a scale of infinity or NaN
	for (double scale : PoseGraphDetail::kernelScales(graph, k.kernel, 1e200))
		EXPECT_EQ(scale, 1.0) << k.name;

	// the widened kernel is the kernel of the wider delta: the same weight at
	// the same fraction of its bound
	const auto loss = PoseGraphDetail::makeRobustLoss(k.kernel, delta);
	for (double fraction : {0.3, 0.9, 3.0})
	{
		double narrow[3], wide[3];
		loss->Evaluate(fraction * 7.814728, narrow);
		PoseGraphDetail::evaluateWidened(*loss, fraction * 12.591587, scales[0], wide);
		EXPECT_NEAR(wide[1], narrow[1], 1e-6) << k.name << " at " << fraction;
	}
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, RobustKernelTable, ::testing::ValuesIn(kKernels),
						 [](const auto& info) { return std::string(info.param.name); });

/// The noisy loop plus wrong closures: each is off from the true relative
/// pose by a random motion of about a radian and several metres.
LoopGraph loopWithOutliers()
{
	LoopGraph loop = makeLoop(100, 0.01, 0.05);
	std::mt19937 rng(3);
	const int pairs[][2] = {{3, 47}, {12, 80}, {25, 61}, {33, 90}, {55, 5}, {71, 18}, {86, 40}, {95, 52}};
	for (const auto& p : pairs)
	{
		Constraint c;
		c.from = p[0];
		c.to = p[1];
		c.transform = inverse(loop.truth[p[0]]) * loop.truth[p[1]] * randomMotion(rng, 1.0, 5.0);
		c.information = loop.constraints.front().information;
		loop.constraints.push_back(c);
	}
	return loop;
}

/// The solution's RMS translation error, started near the truth so that the
/// kernels are compared at the same basin (a robust cost is not convex: from
/// a far start a redescending kernel also ignores true closures).
double solvedError(const LoopGraph& loop, Kernel kernel)
{
	LeastSquaresPoseGraphSolution solver;
	solver.setRobustKernel(kernel);
	solver.setApplySpanningTreeInitialization(false);
	load(solver, loop, perturbed(loop.truth, 0.01, 0.05));
	EXPECT_EQ(solver.compute(), 0);
	return errorsAgainst(solver.poses(), loop.truth).rmsTranslation;
}

TEST_P(RobustKernelTable, OutlierClosuresAreDownWeighted)
{
	const KernelCase& k = GetParam();
	static const double clean = solvedError(makeLoop(100, 0.01, 0.05), Kernel::NONE);
	static const double plain = solvedError(loopWithOutliers(), Kernel::NONE);
	// with the default delta: a squared error above 7.815 counts as an outlier
	const double robust = solvedError(loopWithOutliers(), k.kernel);
	if (k.kernel == Kernel::NONE || k.kernel == Kernel::SCALE_DELTA)
	{
		// scaling every edge alike changes nothing about the outliers
		EXPECT_NEAR(robust, plain, 1e-3 * plain) << k.name;
		EXPECT_GT(plain, 5 * clean);
	}
	else    // redescending kernels give the outliers no pull; the bounded ones set them aside
		EXPECT_LT(robust, 1.5 * clean) << k.name << ": plain " << plain << ", clean " << clean;
}

// --- false loop closures against the odometry ----------------------------------

/// A ring of 200 poses with 100 true closures, 5 gross outliers and 20
/// aliasing closures (the poses said to coincide, as when two places look
/// alike), every other one between poses only 5 to 12 ids apart.
LoopGraph aliasedRing()
{
	LoopGraph ring = makeRing(200, 100, 5, 3);
	std::mt19937 rng(5);
	std::uniform_int_distribution<int> node(0, 199), gap(5, 12);
	for (int k = 0; k < 20; ++k)
	{
		Constraint c;
		c.from = node(rng);
		c.to = k % 2 == 0 ? std::min(199, c.from + gap(rng)) : node(rng);
		if (std::abs(c.to - c.from) < 5)
			c.to = (c.from + 100) % 200;
		c.transform = randomMotion(rng, 0.01, 0.02);
		c.information = ring.constraints.front().information;
		ring.outliers.push_back(c);
	}
	return ring;
}

// The odometry predicts each closure within the drift it gathers, and what
// slips through that (a closure across so much odometry that its drift hides
// the error) conflicts with the other closures at CAUCHY's optimum: every false
// closure is set aside, gross or aliasing, and every true edge kept.
TEST(PoseGraph, ClosuresThatContradictTheOdometryAreSetAside)
{
	const LoopGraph ring = aliasedRing();
	std::vector<Constraint> constraints = ring.constraints;
	constraints.insert(constraints.end(), ring.outliers.begin(), ring.outliers.end());
	std::map<int, Eigen::Matrix4d> poses;
	std::map<int, bool> fixed;
	for (size_t i = 0; i < ring.truth.size(); ++i)
	{
		poses[static_cast<int>(i)] = ring.odometryChain[i];
		fixed[static_cast<int>(i)] = i == 0;
	}
	const PoseGraphDetail::IndexedGraph graph = PoseGraphDetail::buildIndexedGraph(poses, fixed, constraints);
	const std::vector<bool> held = PoseGraphDetail::heldNodes(graph);
	const PoseGraphDetail::ClosureConsistency check = PoseGraphDetail::closureConsistency(graph, held, 16.0 * 7.815);
	std::vector<PoseGraphDetail::PoseBlock> blocks;
	for (const Eigen::Matrix4d& pose : graph.poses)
		blocks.push_back(PoseGraphDetail::toBlock(pose));
	PoseGraphDetail::PoseGraphMinimiser minimiser(graph, held);
	const PoseGraphDetail::KernelSettings settings{Kernel::HUBER, std::sqrt(7.815), 100, 1e-6};
	PoseGraphDetail::RobustSolve solve(graph, held, minimiser, blocks, settings);
	const std::vector<bool> kept = solve.edgesToKeep();
	ASSERT_EQ(kept.size(), constraints.size());
	int passedTheOdometry = 0;
	for (size_t k = 0; k < constraints.size(); ++k)
	{
		const bool isTrue = k < ring.constraints.size();
		EXPECT_EQ(check.inForest[k], k < ring.truth.size() - 1) << k;
		// the odometry alone finds no true closure false
		EXPECT_TRUE(check.consistent[k] || !isTrue) << "edge " << constraints[k].from << "->" << constraints[k].to;
		passedTheOdometry += !isTrue && check.consistent[k];
		EXPECT_EQ(kept[k], isTrue) << "edge " << constraints[k].from << "->" << constraints[k].to;
	}
	// and most false ones: those that slip through join poses far apart along it
	EXPECT_LE(passedTheOdometry, 3);
}

// With 20 % of its closures false, the default kernel, every kernel that
// rejects, and motion averaging with each, leave every pose as close to the
// truth as least squares over the true edges alone (or nearly: the kernels
// weigh the true edges beyond delta less). TUKEY is not held to it: its
// weight falls across the whole window, to a quarter at a true edge's mean
// error, and its own minimiser lies farther off on this ring.
class KernelOnAliasedRing : public ::testing::TestWithParam<std::tuple<Kernel, bool>>
{
};

TEST_P(KernelOnAliasedRing, LeavesEveryPoseAtTheNoiseFloor)
{
	const auto& [kernel, averaging] = GetParam();
	const LoopGraph ring = aliasedRing();
	LeastSquaresPoseGraphSolution clean;
	clean.setRobustKernel(Kernel::NONE);
	load(clean, ring, ring.odometryChain);
	ASSERT_EQ(clean.compute(), 0);
	const double allowed = errorsAgainst(clean.poses(), ring.truth).translation;

	LeastSquaresPoseGraphSolution leastSquares;
	MotionAveragingPoseGraphSolution motionAveraging;
	leastSquares.setRobustKernel(kernel);
	motionAveraging.setRobustKernel(kernel);
	PoseGraphOptimization& solver = averaging ? static_cast<PoseGraphOptimization&>(motionAveraging) : leastSquares;
	load(solver, ring, ring.odometryChain);
	for (const Constraint& c : ring.outliers)
		ASSERT_TRUE(solver.addConstraint(c));
	ASSERT_EQ(solver.compute(), 0);
	EXPECT_LE(errorsAgainst(solver.poses(), ring.truth).translation, 1.5 * allowed + 0.1) << "allowed " << allowed;
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, KernelOnAliasedRing,
						 ::testing::Combine(::testing::Values(Kernel::HUBER, Kernel::FAIR, Kernel::PSEUDO_HUBER,
															  Kernel::CAUCHY, Kernel::GEMAN_MC_CLURE, Kernel::WELSCH,
															  Kernel::DCS, Kernel::SATURATED),
											::testing::Bool()),
						 [](const auto& info) {
							 return std::to_string(static_cast<int>(std::get<0>(info.param))) +
									(std::get<1>(info.param) ? "_MotionAveraging" : "_LeastSquares");
						 });

// --- gross outliers on a ring ---------------------------------------------------

/// 100 poses on a ring with 50 true closures and 5 gross outlier closures,
/// and what plain least squares reaches on the same ring without them.
struct OutlierRing
{
	LoopGraph ring = makeRing(100, 50, 5);
	double cleanError = 0.0;

	OutlierRing()
	{
		LeastSquaresPoseGraphSolution clean;
		clean.setRobustKernel(Kernel::NONE);
		clean.setApplySpanningTreeInitialization(false);
		load(clean, ring, ring.odometryChain);
		EXPECT_EQ(clean.compute(), 0);
		cleanError = errorsAgainst(clean.poses(), ring.truth).rmsTranslation;
	}

	/// Every edge, the outliers among them, with the odometry chain as start.
	void loadWithOutliers(PoseGraphOptimization& graph) const
	{
		load(graph, ring, ring.odometryChain);
		for (const Constraint& c : ring.outliers)
			ASSERT_TRUE(graph.addConstraint(c));
	}
};

const OutlierRing& outlierRing()
{
	static const OutlierRing ring;
	return ring;
}

std::vector<KernelCase> redescendingKernels()
{
	std::vector<KernelCase> kernels;
	for (const KernelCase& k : kKernels)
		if (k.redescending)
			kernels.push_back(k);
	return kernels;
}

class RedescendingKernelOnRing : public ::testing::TestWithParam<std::tuple<KernelCase, bool>>
{
};

// From the default start (the spanning tree) and from the odometry chain
// alike, each kernel that rejects outliers ends close to the outlier-free
// solution. (How close is the kernel's own matter: with the default delta
// TUKEY keeps little weight on 6-dof inlier errors, and on other rings its
// optimum, reached from the true poses too, is farther off.)
TEST_P(RedescendingKernelOnRing, RejectsGrossOutliersFromEitherStart)
{
	const auto& [k, spanningTree] = GetParam();
	const OutlierRing& ring = outlierRing();
	LeastSquaresPoseGraphSolution solver;
	solver.setRobustKernel(k.kernel);
	solver.setApplySpanningTreeInitialization(spanningTree);
	ring.loadWithOutliers(solver);
	EXPECT_EQ(solver.compute(), 0);
	const PoseErrors e = errorsAgainst(solver.poses(), ring.ring.truth);
	EXPECT_LT(e.rmsTranslation, 2.5 * ring.cleanError) << "outlier-free " << ring.cleanError;
	EXPECT_LT(e.rotation, 5.0 * M_PI / 180.0);
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, RedescendingKernelOnRing,
						 ::testing::Combine(::testing::ValuesIn(redescendingKernels()), ::testing::Bool()),
						 [](const auto& info) {
							 return std::string(std::get<0>(info.param).name) +
									(std::get<1>(info.param) ? "_SpanningTree" : "_Odometry");
						 });

TEST(PoseGraph, SpanningTreeStartFollowsTheMostCertainEdges)
{
	// a chain 0-1-2-3 and a closure 0->3 that is off by a metre
	const LoopGraph chain = makeLoop(4, 0.0, 0.0);
	Constraint closure;
	closure.from = 0;
	closure.to = 3;
	closure.transform = inverse(chain.truth[0]) * chain.truth[3] * rigid(Eigen::Matrix3d::Identity(), {1, 0, 0});
	for (double closureCertainty : {1.0, 100.0})
	{
		closure.information = closureCertainty * chain.constraints.front().information;
		LeastSquaresPoseGraphSolution solver;
		solver.setMaximumIterations(0);    // the start alone
		for (int i = 0; i < 4; ++i)
			ASSERT_TRUE(solver.addPose(i, chain.truth[0], i == 0));
		ASSERT_TRUE(solver.addConstraint(closure));    // stored first: stored order decides nothing
		for (int i = 0; i < 3; ++i)
			ASSERT_TRUE(solver.addConstraint(chain.constraints[static_cast<size_t>(i)]));
		solver.compute();
		// as certain as the odometry: the consecutive edges place node 3;
		// far more certain: the closure does
		const Eigen::Matrix4d expected = closureCertainty > 1.0 ? Eigen::Matrix4d(chain.truth[0] * closure.transform)
																: chain.truth[3];
		EXPECT_TRUE(solver.poses().at(3).isApprox(expected, 1e-9)) << closureCertainty;
	}
}

// --- threads --------------------------------------------------------------------

// However large the graph, the solve runs on the calling thread: a library's
// worker threads waiting for work (OpenMP's spin) would compete with the
// user's own.
TEST(PoseGraph, SolvingALargeGraphStartsNoThread)
{
	const LoopGraph ring = makeRing(600, 150, 0);
	LeastSquaresPoseGraphSolution solver;
	load(solver, ring, ring.odometryChain);
	const int before = threadsOfThisProcess();
	ASSERT_EQ(solver.compute(), 0);
	EXPECT_EQ(threadsOfThisProcess(), before);
	std::map<int, Eigen::Matrix4d> chained;
	for (size_t i = 0; i < ring.odometryChain.size(); ++i)
		chained[static_cast<int>(i)] = ring.odometryChain[i];
	EXPECT_LT(errorsAgainst(solver.poses(), ring.truth).rmsTranslation,
			  0.5 * errorsAgainst(chained, ring.truth).rmsTranslation);
}

// --- a solve that cannot make progress says so -------------------------------

/// The warnings logged while it lives.
class WarningLog
{
public:
	WarningLog()
		: m_sink(Log::addSink([this](int level, const std::string&, const std::string& text) {
			if (level == Log::Warning)
				m_texts.push_back(text);
		}))
	{
	}
	~WarningLog() { Log::removeSink(m_sink); }
	const std::vector<std::string>& texts() const { return m_texts; }

private:
	std::vector<std::string> m_texts;
	int m_sink;
};

class KernelWithZeroWeight : public ::testing::TestWithParam<KernelCase>
{
};

// Two measurements of node 1 that disagree by 10 m, and node 1 started
// half-way: each pulls as hard as the other, and both errors are far beyond
// the reach of TUKEY and SATURATED; with delta 40 (16 delta^2 above their
// squared disagreement, 20,000) neither is set aside as conflicting with the
// other. Nothing can move the node, and the solve says so.
TEST_P(KernelWithZeroWeight, SolveThatCannotMoveWarnsAndReportsNoConvergence)
{
	const KernelCase& k = GetParam();
	LeastSquaresPoseGraphSolution solver;
	solver.setRobustKernel(k.kernel);
	solver.setRobustKernelDelta(40.0);
	solver.setApplySpanningTreeInitialization(false);
	ASSERT_TRUE(solver.addPose(0, Eigen::Matrix4d::Identity(), true));
	ASSERT_TRUE(solver.addPose(1, Eigen::Matrix4d::Identity(), false));
	for (double x : {5.0, -5.0})
		ASSERT_TRUE(solver.addConstraint(0, 1, rigid(Eigen::Matrix3d::Identity(), {x, 0, 0}), informationFor(0.01, 0.05)));
	const auto before = solver.poses();

	const WarningLog log;
	EXPECT_EQ(solver.compute(), PoseGraphOptimization::NotConverged);
	ASSERT_EQ(log.texts().size(), 1u);
	const std::string& warning = log.texts()[0];
	EXPECT_NE(warning.find(std::string("robust kernel ") + k.name + " did not converge: the poses did not move"),
			  std::string::npos)
		<< warning;
	EXPECT_NE(warning.find("no edge within the kernel's reach"), std::string::npos) << warning;
	EXPECT_TRUE(solver.poses().at(1).isApprox(before.at(1), 1e-12));
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, KernelWithZeroWeight,
						 ::testing::Values(kKernels[static_cast<int>(Kernel::SATURATED)],
										   kKernels[static_cast<int>(Kernel::TUKEY)]),
						 [](const auto& info) { return std::string(info.param.name); });

TEST(PoseGraph, SolvingAgainAtTheOptimumIsNoFailure)
{
	const OutlierRing& ring = outlierRing();
	LeastSquaresPoseGraphSolution solver;
	solver.setRobustKernel(Kernel::TUKEY);
	ring.loadWithOutliers(solver);
	ASSERT_EQ(solver.compute(), 0);
	solver.setApplySpanningTreeInitialization(false);
	const WarningLog log;
	EXPECT_EQ(solver.compute(), 0);
	EXPECT_TRUE(log.texts().empty()) << log.texts().front();
}

// --- failures leave the poses alone ----------------------------------------------

TEST(PoseGraph, UnusableDeltaKeepsThePoses)
{
	const LoopGraph loop = makeLoop(20, 0.01, 0.05);
	for (double delta : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()})
	{
		LeastSquaresPoseGraphSolution solver;
		solver.setRobustKernelDelta(delta);
		load(solver, loop, loop.odometryChain);
		const auto before = solver.poses();
		EXPECT_EQ(solver.compute(), PoseGraphOptimization::InvalidSettings);
		EXPECT_TRUE(sameBits(before, solver.poses()));
	}
}

TEST(PoseGraph, NonFinitePoseIsNeverWrittenAndNothingChanges)
{
	const LoopGraph loop = makeLoop(20, 0.01, 0.05);
	for (auto make : {+[]() -> PoseGraphOptimization* { return new LeastSquaresPoseGraphSolution; },
					  +[]() -> PoseGraphOptimization* { return new MotionAveragingPoseGraphSolution; }})
	{
		std::unique_ptr<PoseGraphOptimization> graph(make());
		std::vector<Eigen::Matrix4d> initial = loop.odometryChain;
		initial[0](0, 3) = std::numeric_limits<double>::quiet_NaN();    // the held node
		load(*graph, loop, initial);
		const auto before = graph->poses();
		EXPECT_EQ(graph->compute(), PoseGraphOptimization::SolverFailed);
		EXPECT_TRUE(sameBits(before, graph->poses()));
	}
}

/// A solver that reports fixed results, to test what the graph stores of them.
class ScriptedSolver : public PoseGraphOptimization
{
public:
	std::vector<Eigen::Matrix4d> solved;
	std::vector<bool> held;
	int compute() override
	{
		std::vector<int> ids;
		for (const auto& [id, pose] : poses())
			ids.push_back(id);
		return storeSolvedPoses(ids, held, solved);
	}
};

TEST(PoseGraph, SolvedPosesAreStoredOnlyWhenAllAreFinite)
{
	const Eigen::Matrix4d moved = rigid(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
	ScriptedSolver solver;
	for (int id : {3, 5, 8})
		solver.addPose(id, Eigen::Matrix4d::Identity(), false);
	solver.held = {true, false, false};
	const auto before = solver.poses();

	for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
	{
		Eigen::Matrix4d broken = moved;
		broken(1, 1) = bad;
		solver.solved = {moved, moved, broken};    // the bad pose comes last: nothing may be written before it
		EXPECT_EQ(solver.compute(), PoseGraphOptimization::SolverFailed);
		EXPECT_TRUE(sameBits(before, solver.poses()));
	}
	solver.solved = {moved, moved};    // one pose short
	EXPECT_EQ(solver.compute(), PoseGraphOptimization::SolverFailed);
	EXPECT_TRUE(sameBits(before, solver.poses()));

	solver.solved = {moved, moved, moved};
	EXPECT_EQ(solver.compute(), PoseGraphOptimization::Success);
	const auto after = solver.poses();
	EXPECT_TRUE(after.at(3) == Eigen::Matrix4d::Identity());    // held: keeps its input
	EXPECT_TRUE(after.at(5) == moved);
	EXPECT_TRUE(after.at(8) == moved);
}

TEST(PoseGraph, InformationThatIsNotPositiveDefiniteIsSurvived)
{
	const LoopGraph loop = makeLoop(30, 0.0, 0.0);
	Matrix6d indefinite = Matrix6d::Identity();
	indefinite(0, 0) = -5.0;
	indefinite(1, 4) = 7.0;
	const Matrix6d zero = Matrix6d::Zero();
	Matrix6d nan = Matrix6d::Identity();
	nan(2, 2) = std::numeric_limits<double>::quiet_NaN();
	for (auto make : {+[]() -> PoseGraphOptimization* { return new LeastSquaresPoseGraphSolution; },
					  +[]() -> PoseGraphOptimization* { return new MotionAveragingPoseGraphSolution; }})
	{
		std::unique_ptr<PoseGraphOptimization> graph(make());
		load(*graph, loop, perturbed(loop.truth, 0.02, 0.1));
		// bad extra edges next to the good ones, and a self loop
		graph->addConstraint(1, 7, Eigen::Matrix4d::Identity(), indefinite);
		graph->addConstraint(2, 9, Eigen::Matrix4d::Identity(), zero);
		graph->addConstraint(3, 11, Eigen::Matrix4d::Identity(), nan);
		graph->addConstraint(4, 4, Eigen::Matrix4d::Identity(), Matrix6d::Identity());
		graph->compute();
		for (const auto& [id, pose] : graph->poses())
			ASSERT_TRUE(pose.allFinite());
	}
}

TEST(PoseGraph, EachComponentWithoutAFixedNodeKeepsItsLowestId)
{
	// two separate triangles, no fixed node: the lowest id of each stays put
	const LoopGraph loop = makeLoop(6, 0.0, 0.0);
	LeastSquaresPoseGraphSolution solver;
	const auto initial = perturbed(loop.truth, 0.05, 0.2);
	for (int i = 0; i < 6; ++i)
		solver.addPose(i, initial[static_cast<size_t>(i)], false);
	for (auto [a, b] : {std::pair{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}})
		solver.addConstraint(a, b, inverse(loop.truth[a]) * loop.truth[b], Matrix6d::Identity());
	ASSERT_EQ(solver.compute(), 0);
	const auto poses = solver.poses();
	EXPECT_TRUE(poses.at(0) == initial[0]);
	EXPECT_TRUE(poses.at(3) == initial[3]);
	// within each component the relative poses are the measured ones
	for (auto [a, b] : {std::pair{0, 2}, {3, 5}})
		EXPECT_TRUE((inverse(poses.at(a)) * poses.at(b)).isApprox(inverse(loop.truth[a]) * loop.truth[b], 1e-7));
}

// --- motion averaging ------------------------------------------------------------

TEST(PoseGraph, MotionAveragingRecoversNoiseFreePoses)
{
	const LoopGraph loop = makeLoop(100, 0.0, 0.0);
	for (bool fixFirst : {true, false})    // without a fixed node the lowest id is held
	{
		MotionAveragingPoseGraphSolution solver;
		load(solver, loop, perturbed(loop.truth, 0.3, 1.0), fixFirst);
		ASSERT_EQ(solver.compute(), 0);
		const PoseErrors e = errorsAgainst(solver.poses(), loop.truth);
		EXPECT_LT(e.translation, 1e-6);
		EXPECT_LT(e.rotation, 1e-6);
		EXPECT_TRUE(solver.poses().at(0) == loop.truth[0]);
	}
}

TEST(PoseGraph, MotionAveragingReducesTheErrorOfNoisyOdometry)
{
	const LoopGraph loop = makeLoop(100, 0.01, 0.05);
	std::map<int, Eigen::Matrix4d> chain;
	for (size_t i = 0; i < loop.odometryChain.size(); ++i)
		chain[static_cast<int>(i)] = loop.odometryChain[i];
	const PoseErrors before = errorsAgainst(chain, loop.truth);

	MotionAveragingPoseGraphSolution solver;
	load(solver, loop, loop.odometryChain);
	ASSERT_EQ(solver.compute(), 0);
	const PoseErrors after = errorsAgainst(solver.poses(), loop.truth);
	EXPECT_LT(after.rmsTranslation, 0.5 * before.rmsTranslation);
	EXPECT_LT(after.rotation, before.rotation);
}

// Averaging the rotations apart from the translations stops short of the
// graph's optimum; the refinement after it ends where plain least squares
// does, on rings with few and with many closures.
class MotionAveragingOnNoisyRing : public ::testing::TestWithParam<int>
{
};

TEST_P(MotionAveragingOnNoisyRing, EndsAtTheLeastSquaresOptimum)
{
	const LoopGraph ring = makeRing(60, GetParam(), 0);
	LeastSquaresPoseGraphSolution plain;
	plain.setRobustKernel(Kernel::NONE);
	load(plain, ring, ring.odometryChain);
	ASSERT_EQ(plain.compute(), 0);
	MotionAveragingPoseGraphSolution averaging;
	load(averaging, ring, ring.odometryChain);
	ASSERT_EQ(averaging.compute(), 0);

	const auto expected = plain.poses();
	for (const auto& [id, pose] : averaging.poses())
	{
		const Eigen::Matrix4d difference = inverse(expected.at(id)) * pose;
		EXPECT_LT(Eigen::AngleAxisd(difference.topLeftCorner<3, 3>()).angle(), 1e-5) << id;
		EXPECT_LT((difference.topRightCorner<3, 1>().norm()), 1e-5) << id;
	}
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, MotionAveragingOnNoisyRing, ::testing::Values(5, 30),
						 [](const auto& info) { return std::to_string(info.param) + "Closures"; });
