/*
 * Minimises a pose graph by damped Gauss-Newton (Levenberg-Marquardt) steps, with each edge's
 * weighted error from a Ceres cost function and each pose held as a translation plus a unit
 * quaternion. The constructor numbers the free nodes that touch an edge and builds the fixed
 * sparse pattern of the lower-triangular normal matrix. It also records where each 6x6 block's
 * columns sit in the value array, so linearise() accumulates by offset without searching, and the
 * factor's symbolic analysis is done once. minimise() loops over linearise(), a damped solve and a
 * trial cost through moved() and cost(). After an accepted step it also runs furthestDescent()
 * along the step and then along the previous displacement.
 */
#include "PoseGraphMinimiser.h"

#include "RelativePoseCost.h"
#include "RobustLoss.h"

#include <ceres/manifold.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

// Ceres's defaults for its Levenberg-Marquardt strategy and tolerances.
constexpr double kInitialRadius = 1e4;
constexpr double kMaximumRadius = 1e16;
constexpr double kMinimumRadius = 1e-32;
constexpr double kMinimumDiagonal = 1e-6;
constexpr double kMaximumDiagonal = 1e32;
constexpr double kMinimumRelativeDecrease = 1e-3;
constexpr double kGradientTolerance = 1e-14;
constexpr double kParameterTolerance = 1e-12;
/// The longest step tried after an accepted one, in multiples of it.
constexpr double kLongestStretch = 64.0;

// One manifold instance serves every call; a function-local static is initialised once, on first
// use.
const ceres::EigenQuaternionManifold& quaternionManifold()
{
	static const ceres::EigenQuaternionManifold manifold;
	return manifold;
}

}    // namespace

PoseBlock toBlock(const Eigen::Matrix4d& pose)
{
	PoseBlock block;
	// Projecting onto the nearest rotation first means a pose whose rotation block has drifted
	// from orthonormal still yields a proper unit quaternion.
	const Eigen::Quaterniond q(nearestRotation(pose.topLeftCorner<3, 3>()));
	Eigen::Map<Eigen::Vector3d>(block.translation.data()) = pose.topRightCorner<3, 1>();
	// Eigen's coeffs() are ordered x, y, z, w, the layout PoseBlock::rotation uses.
	Eigen::Map<Eigen::Vector4d>(block.rotation.data()) = q.normalized().coeffs();
	return block;
}

Eigen::Matrix4d fromBlock(const PoseBlock& block)
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// Constructing a quaternion from a 4-vector reads it in the same x, y, z, w order; normalising
	// again keeps the result a rotation even if the stored block is not exactly unit length.
	const Eigen::Quaterniond q(Eigen::Map<const Eigen::Vector4d>(block.rotation.data()));
	pose.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Map<const Eigen::Vector3d>(block.translation.data());
	return pose;
}

PoseGraphMinimiser::PoseGraphMinimiser(const IndexedGraph& graph, const std::vector<bool>& held)
	: m_graph(graph)
	, m_counted(graph.edges.size(), true)
	, m_kernelScales(graph.edges.size(), 1.0)
	, m_variable(graph.ids.size(), -1)
{
	m_edgeCosts.reserve(graph.edges.size());
	for (const Edge& e : graph.edges)
		m_edgeCosts.push_back(relativePoseCost(*e.constraint));
	// Only nodes that are not held and touch at least one edge become variables; a free node
	// without edges would only add an all-zero block, so it keeps its pose. Numbering follows node
	// index, e.g. held {true, false, false}, all constrained, gives m_variable {-1, 0, 1}.
	std::vector<bool> constrained(graph.ids.size(), false);
	for (const Edge& e : graph.edges)
		constrained[static_cast<size_t>(e.from)] = constrained[static_cast<size_t>(e.to)] = true;
	for (size_t i = 0; i < m_variable.size(); ++i)
		if (!held[i] && constrained[i])
			m_variable[i] = m_variableCount++;

	// the pattern: a 6x6 block per free node and per pair of free nodes that
	// share an edge, lower triangle only
	for (int v = 0; v < m_variableCount; ++v)
		m_blockKeys.emplace_back(v, v);
	// An edge to a held node adds only the free end's diagonal block; an edge between two free
	// nodes also adds a cross block, keyed larger index first so it lies in the lower triangle.
	for (const Edge& e : graph.edges)
	{
		const int a = m_variable[static_cast<size_t>(e.from)], b = m_variable[static_cast<size_t>(e.to)];
		if (a >= 0 && b >= 0 && a != b)
			m_blockKeys.emplace_back(std::max(a, b), std::min(a, b));
	}
	// Parallel edges between the same two free nodes share one key. The sorted order is what
	// addBlock's binary search relies on.
	std::sort(m_blockKeys.begin(), m_blockKeys.end());
	m_blockKeys.erase(std::unique(m_blockKeys.begin(), m_blockKeys.end()), m_blockKeys.end());

	std::vector<Eigen::Triplet<double>> pattern;
	// A diagonal block enters only rows r >= c of each column (21 of 36 entries); an off-diagonal
	// block enters all 36.
	for (const auto& [row, column] : m_blockKeys)
		for (int c = 0; c < 6; ++c)
			for (int r = row == column ? c : 0; r < 6; ++r)
				pattern.emplace_back(6 * row + r, 6 * column + c, 0.0);
	const Eigen::Index size = 6 * static_cast<Eigen::Index>(m_variableCount);
	m_hessian.resize(size, size);
	// The explicit zero triplets create the structural entries that every later accumulation
	// writes into, so the pattern never changes.
	m_hessian.setFromTriplets(pattern.begin(), pattern.end());
	m_hessian.makeCompressed();
	m_gradient.setZero(size);

	// a block's rows are contiguous in each of its columns: the pattern holds
	// whole blocks, and rows are sorted
	auto position = [this](Eigen::Index row, Eigen::Index column) {
		// The value-array offset of entry (row, column), found by binary search over that column's
		// sorted row indices; it assumes the entry is in the pattern.
		const int* begin = m_hessian.innerIndexPtr() + m_hessian.outerIndexPtr()[column];
		const int* end = m_hessian.innerIndexPtr() + m_hessian.outerIndexPtr()[column + 1];
		return static_cast<Eigen::Index>(std::lower_bound(begin, end, static_cast<int>(row)) - m_hessian.innerIndexPtr());
	};
	for (const auto& [row, column] : m_blockKeys)
	{
		std::array<Eigen::Index, 6> starts{};
		for (int c = 0; c < 6; ++c)
			starts[static_cast<size_t>(c)] = position(6 * row + (row == column ? c : 0), 6 * column + c);
		m_blockStarts.push_back(starts);
	}
	// Each diagonal entry's offset is kept so minimise() can add the damping in place.
	for (Eigen::Index i = 0; i < size; ++i)
		m_diagonal.push_back(position(i, i));
	// A copy gives m_system the identical pattern, so the constructor's analysis fits every later
	// factorise() on it. With no free node the system is empty, and minimise() stops at its first
	// test.
	m_system = m_hessian;
	if (size > 0)
		m_factor.analyse(m_system);
}

bool PoseGraphMinimiser::evaluateEdge(size_t k, const std::vector<PoseBlock>& poses, Vector6d& error,
									  Matrix6d& fromJacobian, Matrix6d& toJacobian) const
{
	const Edge& e = m_graph.edges[k];
	const PoseBlock& from = poses[static_cast<size_t>(e.from)];
	const PoseBlock& to = poses[static_cast<size_t>(e.to)];
	// The cost function's four parameter blocks, in this order; its Jacobians come back row-major,
	// 6x3 for a translation and 6x4 for a quaternion.
	const double* parameters[] = {from.translation.data(), from.rotation.data(), to.translation.data(),
								  to.rotation.data()};
	Eigen::Matrix<double, 6, 3, Eigen::RowMajor> dFromT, dToT;
	Eigen::Matrix<double, 6, 4, Eigen::RowMajor> dFromQ, dToQ;
	double* jacobians[] = {dFromT.data(), dFromQ.data(), dToT.data(), dToQ.data()};
	if (!m_edgeCosts[k]->Evaluate(parameters, error.data(), jacobians))
		return false;
	// the rotation's derivative in the tangent space the steps are taken in
	Eigen::Matrix<double, 4, 3, Eigen::RowMajor> fromPlus, toPlus;
	// PlusJacobian maps the 4-parameter quaternion derivative onto the 3-dimensional tangent space
	// moved() steps in, so each pose's Jacobian is 6x6: translation columns, then rotation
	// columns.
	quaternionManifold().PlusJacobian(from.rotation.data(), fromPlus.data());
	quaternionManifold().PlusJacobian(to.rotation.data(), toPlus.data());
	fromJacobian << dFromT, dFromQ * fromPlus;
	toJacobian << dToT, dToQ * toPlus;
	// A successful Evaluate() that yields non-finite values also counts as failure, so linearise()
	// stops instead of summing NaN into the system.
	return error.allFinite() && fromJacobian.allFinite() && toJacobian.allFinite();
}

bool PoseGraphMinimiser::edgeError(size_t k, const std::vector<PoseBlock>& poses, Vector6d& error) const
{
	const Edge& e = m_graph.edges[k];
	const double* parameters[] = {poses[static_cast<size_t>(e.from)].translation.data(),
								  poses[static_cast<size_t>(e.from)].rotation.data(),
								  poses[static_cast<size_t>(e.to)].translation.data(),
								  poses[static_cast<size_t>(e.to)].rotation.data()};
	return m_edgeCosts[k]->Evaluate(parameters, error.data(), nullptr);
}

double PoseGraphMinimiser::cost(const std::vector<PoseBlock>& poses, const ceres::LossFunction& loss) const
{
	double total = 0.0;
	Vector6d error;
	for (size_t k = 0; k < m_graph.edges.size(); ++k)
	{
		if (!m_counted[k])
			continue;
		// One failing edge makes the whole cost NaN; minimise() and furthestDescent() then treat
		// the trial as no better.
		if (!edgeError(k, poses, error))
			return std::numeric_limits<double>::quiet_NaN();
		double rho[3];
		// rho receives the loss value and its first two derivatives (Ceres's convention), here
		// with the edge's kernel scale passed along.
		evaluateWidened(loss, error.squaredNorm(), m_kernelScales[k], rho);
		total += 0.5 * rho[0];
	}
	return total;
}

void PoseGraphMinimiser::setCountedEdges(std::vector<bool> counted)
{
	// A shorter vector is padded so the remaining edges count; a longer one is truncated to the
	// edge count.
	counted.resize(m_graph.edges.size(), true);
	m_counted = std::move(counted);
}

void PoseGraphMinimiser::setKernelScales(std::vector<double> scales)
{
	scales.resize(m_graph.edges.size(), 1.0);
	m_kernelScales = std::move(scales);
}

std::vector<double> PoseGraphMinimiser::squaredErrors(const std::vector<PoseBlock>& poses) const
{
	std::vector<double> squared(m_graph.edges.size());
	Vector6d error;
	for (size_t k = 0; k < squared.size(); ++k)
		squared[k] = edgeError(k, poses, error) && error.allFinite() ? error.squaredNorm()
																	  : std::numeric_limits<double>::infinity();
	return squared;
}

void PoseGraphMinimiser::addBlock(int row, int column, const Matrix6d& block)
{
	// The key must exist: callers pass row >= column for a free node's own block or for two free
	// nodes sharing an edge, which the constructor entered.
	const auto key = std::lower_bound(m_blockKeys.begin(), m_blockKeys.end(), std::make_pair(row, column));
	const std::array<Eigen::Index, 6>& starts = m_blockStarts[static_cast<size_t>(key - m_blockKeys.begin())];
	double* values = m_hessian.valuePtr();
	for (int c = 0; c < 6; ++c)
		for (int r = row == column ? c : 0, at = 0; r < 6; ++r, ++at)
			values[starts[static_cast<size_t>(c)] + at] += block(r, c);
}

bool PoseGraphMinimiser::linearise(const std::vector<PoseBlock>& poses, const ceres::LossFunction& loss, double& cost)
{
	// Zeroing values in place, rather than rebuilding the matrix, keeps the pattern the factor was
	// analysed for.
	std::fill(m_hessian.valuePtr(), m_hessian.valuePtr() + m_hessian.nonZeros(), 0.0);
	m_gradient.setZero();
	cost = 0.0;
	Vector6d error;
	Matrix6d fromJacobian, toJacobian;
	for (size_t k = 0; k < m_graph.edges.size(); ++k)
	{
		if (!m_counted[k])
			continue;
		if (!evaluateEdge(k, poses, error, fromJacobian, toJacobian))
			return false;
		double rho[3];
		evaluateWidened(loss, error.squaredNorm(), m_kernelScales[k], rho);
		cost += 0.5 * rho[0];
		// every kernel here has rho'' <= 0: the model weighs the error by rho'
		// alone, as Ceres does for such losses
		const double weight = rho[1] > 0.0 ? rho[1] : 0.0;
		const Edge& e = m_graph.edges[k];
		const int a = m_variable[static_cast<size_t>(e.from)], b = m_variable[static_cast<size_t>(e.to)];
		if (a >= 0)
		{
			addBlock(a, a, weight * fromJacobian.transpose() * fromJacobian);
			m_gradient.segment<6>(6 * a) += weight * fromJacobian.transpose() * error;
		}
		if (b >= 0)
		{
			addBlock(b, b, weight * toJacobian.transpose() * toJacobian);
			m_gradient.segment<6>(6 * b) += weight * toJacobian.transpose() * error;
		}
		// The cross block goes under the larger variable index as row: J_from^T J_to when from's
		// index is larger, otherwise J_to^T J_from.
		if (a >= 0 && b >= 0 && a != b)
		{
			if (a > b)
				addBlock(a, b, weight * fromJacobian.transpose() * toJacobian);
			else
				addBlock(b, a, weight * toJacobian.transpose() * fromJacobian);
		}
	}
	// An infinite or NaN total also counts as failure.
	return std::isfinite(cost);
}

// Held and edgeless nodes (v < 0) are copied unchanged. Each free node's first three step entries
// add to its translation; the last three rotate its quaternion through the manifold's Plus.
std::vector<PoseBlock> PoseGraphMinimiser::moved(const std::vector<PoseBlock>& poses, const Eigen::VectorXd& step,
												 double scale) const
{
	std::vector<PoseBlock> out = poses;
	for (size_t i = 0; i < poses.size(); ++i)
	{
		const int v = m_variable[i];
		if (v < 0)
			continue;
		const Vector6d delta = scale * step.segment<6>(6 * v);
		for (int d = 0; d < 3; ++d)
			out[i].translation[static_cast<size_t>(d)] += delta[d];
		quaternionManifold().Plus(poses[i].rotation.data(), delta.data() + 3, out[i].rotation.data());
	}
	return out;
}

double PoseGraphMinimiser::furthestDescent(const std::vector<PoseBlock>& poses, const Eigen::VectorXd& direction,
										   double first, const ceres::LossFunction& loss, double& best) const
{
	double found = 0.0;
	// With first = 2 the trials are 2, 4, ..., 64 (six costs); with 0.5 they are 0.5, 1, ..., 64
	// (eight). A NaN cost fails the comparison and ends the search.
	for (double scale = first; scale <= kLongestStretch; scale *= 2.0)
	{
		const double further = cost(moved(poses, direction, scale), loss);
		if (!(further < best))
			break;
		best = further;
		found = scale;
	}
	return found;
}

MinimiserOutcome PoseGraphMinimiser::minimise(std::vector<PoseBlock>& poses, const ceres::LossFunction& loss,
											  int maximumIterations, double gainThreshold)
{
	MinimiserOutcome outcome;
	// A negative or non-finite threshold becomes 0, leaving only exact ties and the other tests to
	// end on the cost.
	const double tolerance = std::isfinite(gainThreshold) ? std::max(gainThreshold, 0.0) : 0.0;
	// Each rejection divides the radius by decrease and then doubles decrease, so rejections
	// shrink it ever faster: 1e4, 5e3, 1250, 156.25, ...
	double radius = kInitialRadius, decrease = 2.0;
	double current = 0.0;
	if (!linearise(poses, loss, current))
	{
		outcome.message = "an edge's error cannot be evaluated at the start";
		return outcome;
	}
	const double initial = current;
	Eigen::VectorXd previousDisplacement;
	for (int iteration = 0;; ++iteration)
	{
		// Tested before the iteration limit, so a graph with no free node converges even with
		// maximumIterations 0.
		if (m_variableCount == 0 || m_gradient.lpNorm<Eigen::Infinity>() <= kGradientTolerance)
		{
			outcome.converged = true;
			outcome.message = "the gradient vanishes";
			break;
		}
		if (iteration >= maximumIterations)
		{
			outcome.message = "the iteration limit was reached";
			break;
		}

		// (J^T J + D / radius) step = -J^T e, D the clamped diagonal of J^T J
		std::copy(m_hessian.valuePtr(), m_hessian.valuePtr() + m_hessian.nonZeros(), m_system.valuePtr());
		for (Eigen::Index i = 0; i < m_system.rows(); ++i)
		{
			double& d = m_system.valuePtr()[m_diagonal[static_cast<size_t>(i)]];
			// Even a zero diagonal entry gets 1e-6 / radius, so the damped system is positive
			// definite when the undamped one is only semi-definite.
			d += std::clamp(d, kMinimumDiagonal, kMaximumDiagonal) / radius;
		}
		Eigen::VectorXd step;
		// A failed factorisation or solve leaves solved false and is handled like a rejected step.
		const bool solved = m_factor.factorise(m_system) && m_factor.solve(-m_gradient, step);

		double candidate = std::numeric_limits<double>::quiet_NaN(), predicted = 0.0;
		if (solved)
		{
			// The model's predicted decrease uses the undamped matrix; selfadjointView supplies
			// the full symmetric product from the stored lower triangle.
			predicted = -(m_gradient.dot(step) + 0.5 * step.dot(m_hessian.selfadjointView<Eigen::Lower>() * step));
			candidate = cost(moved(poses, step, 1.0), loss);
			double norm = 0.0;
			for (const PoseBlock& p : poses)
				norm += Eigen::Map<const Eigen::Vector3d>(p.translation.data()).squaredNorm() + 1.0;
			// The tolerance scales with the poses: two poses at the origin give norm 2, so steps
			// below about 1.4e-12 end the solve without moving.
			if (step.norm() <= kParameterTolerance * (std::sqrt(norm) + kParameterTolerance))
			{
				outcome.converged = true;
				outcome.message = "the step is negligible";
				break;
			}
		}
		// A finite trial within tolerance of the current cost ends the solve; the step is kept
		// only if it lowers the cost.
		if (std::isfinite(candidate) && std::abs(current - candidate) <= tolerance * current)
		{
			if (candidate < current)
			{
				poses = moved(poses, step, 1.0);
				current = candidate;
			}
			outcome.converged = true;
			outcome.message = "the cost falls by less than the gain threshold";
			break;
		}
		// Accepted only when the model predicts a decrease and the actual decrease exceeds 1e-3 of
		// it.
		const bool accepted = solved && std::isfinite(candidate) && predicted > 0.0 &&
							  (current - candidate) / predicted > kMinimumRelativeDecrease;
		if (!accepted)
		{
			radius /= decrease;
			decrease *= 2.0;
			if (radius < kMinimumRadius)
			{
				outcome.converged = true;
				outcome.message = "no step lowers the cost any more";
				break;
			}
			continue;
		}

		const double ratio = (current - candidate) / predicted;
		double best = candidate;
		// furthestDescent() returns 0 when twice the step is no better, so the stretch is at least
		// the plain step; best tracks the cost reached so far.
		const double stretch = std::max(1.0, furthestDescent(poses, step, 2.0, loss, best));
		poses = moved(poses, step, stretch);
		Eigen::VectorXd displacement = stretch * step;
		// then on along the way the last step went: where the model misjudges
		// the cost, successive steps zig-zag down a valley whose floor they
		// follow together
		if (previousDisplacement.size() == step.size())
		{
			// The momentum search starts from the stretched poses and their cost, at half the
			// previous displacement.
			const double momentum = furthestDescent(poses, previousDisplacement, 0.5, loss, best);
			if (momentum > 0.0)
			{
				poses = moved(poses, previousDisplacement, momentum);
				displacement += momentum * previousDisplacement;
			}
		}
		previousDisplacement = displacement;
		// Radius update by the model ratio of the plain step: ratio 1 multiplies it by 3, ratio
		// 0.5 leaves it, ratio 0.2 divides it by 1.216.
		radius = std::min(kMaximumRadius, radius / std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * ratio - 1.0, 3)));
		decrease = 2.0;

		const double previous = current;
		// Re-linearising gives the next gradient and the cost after stretch and momentum, which
		// the gain test compares with the cost before this step.
		if (!linearise(poses, loss, current))
		{
			outcome.message = "an edge's error cannot be evaluated";
			break;
		}
		if (previous - current <= tolerance * previous)
		{
			outcome.converged = true;
			outcome.message = "the cost falls by less than the gain threshold";
			break;
		}
	}
	// lowered compares the final cost with the cost before any step; usable checks only
	// finiteness.
	outcome.lowered = current < initial;
	outcome.usable = std::all_of(poses.begin(), poses.end(), [](const PoseBlock& p) {
		return Eigen::Map<const Eigen::Vector3d>(p.translation.data()).allFinite() &&
			   Eigen::Map<const Eigen::Vector4d>(p.rotation.data()).allFinite();
	});
	return outcome;
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
