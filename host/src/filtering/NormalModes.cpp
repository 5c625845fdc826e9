// Modes about normals: computing, inverting and filtering by them, and the
// direction of maximum curvature.

#include "FilterModes.h"

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/data/PointBuffers.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrava {
namespace Filtering {

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Whether a normal can be used (finite and not zero).
bool usable(const Eigen::Vector3d& n)
{
	return n.allFinite() && n.squaredNorm() > 0.0;
}

/// Where normals of a cloud without normals point: the camera of a dense
/// cloud that knows its camera, else the origin.
Eigen::Vector3d viewpointOf(const PointCloud& cloud)
{
	if (cloud.isDense() && cloud.hasCameraIntrinsics() && !cloud.cameraTransform().isIdentity(0.0))
		return cloud.cameraTransform().topRightCorner<3, 1>();
	return Eigen::Vector3d::Zero();
}

/// Picks the side of `normal`: that of the point's previous normal when it
/// has a usable one, else the side facing the viewpoint.
Eigen::Vector3d oriented(Eigen::Vector3d normal, const Eigen::Vector3d& point, const Eigen::Vector3d* previous,
						 const Eigen::Vector3d& viewpoint)
{
	const Eigen::Vector3d towards = previous && usable(*previous) ? *previous : Eigen::Vector3d(viewpoint - point);
	if (normal.dot(towards) < 0.0)
		normal = -normal;
	return normal;
}

/// Half the side of an image window of `size` pixels, capped where the
/// window would cover the whole image anyway.
int halfWindow(int size, const PointCloud& cloud)
{
	return std::min(size / 2, std::max(cloud.width(), cloud.height()));
}

}    // namespace

FilteredCloud computeNormals(const PointCloud& cloud, const Settings& s)
{
	const size_t n = cloud.points().size();
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	const std::vector<Eigen::Vector3d>* previous = cloud.hasNormals() ? &cloud.normals() : nullptr;
	const Eigen::Vector3d viewpoint = viewpointOf(cloud);
	// the points stay as they are unless some are removed: the normals alone
	// are the result, on scratch memory until they are stored
	FilteredCloud out;
	out.hasOnlyNewNormals = true;
	if (cloud.isDense())
	{
		out.width = cloud.width();
		out.height = cloud.height();
	}
	out.newNormals.assign(n, Eigen::Vector3d::Constant(kNaN));
	std::vector<uint8_t> computed(n, 0);

	auto store = [&](int i, const PlaneFit& fit) {
		if (!fit.ok)
			return;
		const size_t k = static_cast<size_t>(i);
		out.newNormals[k] = oriented(fit.normal, points[k], previous ? &(*previous)[k] : nullptr, viewpoint);
		computed[k] = 1;
	};

	if (!cloud.isDense() || s.normalUseNN)
	{
		const ValidPoints valid(cloud);
		const NeighbourGrid grid = radiusGrid(cloud, valid, s.normalRadius, "Normal estimation");
		grid.forEachWithinRadius(s.normalRadius, [&](int i, const Neighbours& nb) {
			CovarianceSum sum;
			for (int j = 0; j < nb.count; ++j)
				sum.add(points[static_cast<size_t>(nb.indices[j])]);
			store(i, sum.fit());
		});
	}
	else
	{
		const int w = cloud.width(), h = cloud.height();
		const int half = halfWindow(s.normalWindowSize, cloud);
		checkNeighbourWork(static_cast<double>(n), std::pow(2.0 * half + 1.0, 2.0), "Normal estimation over image windows");
		const double limit2 = s.normalDistanceThreshold * s.normalDistanceThreshold;
		Parallel::forChunks(static_cast<size_t>(h), 4, [&](size_t rowBegin, size_t rowEnd) {
			for (int y = static_cast<int>(rowBegin); y < static_cast<int>(rowEnd); ++y)
				for (int x = 0; x < w; ++x)
				{
					const int i = y * w + x;
					if (!cloud.isValidPoint(i))
						continue;
					const Eigen::Vector3d& p = points[static_cast<size_t>(i)];
					CovarianceSum sum;
					for (int v = std::max(0, y - half); v <= std::min(h - 1, y + half); ++v)
						for (int u = std::max(0, x - half); u <= std::min(w - 1, x + half); ++u)
						{
							const Eigen::Vector3d& q = points[static_cast<size_t>(v * w + u)];
							if (cloud.isValidPoint(q) && (q - p).squaredNorm() <= limit2)
								sum.add(q);
						}
					store(i, sum.fit());
				}
		});
	}

	if (s.normalRemovePoints && std::find(computed.begin(), computed.end(), uint8_t(0)) != computed.end())
	{
		FilteredCloud reduced = contentsOf(cloud, std::move(out));
		dropUnflagged(reduced, computed, cloud.invalidPoint());
		return reduced;
	}
	return out;
}

FilteredCloud viewingAngleFilter(const PointCloud& cloud, const Settings& s)
{
	if (!cloud.hasNormals())
		return unchanged(cloud);
	const double minCosine = std::cos(s.maxViewingAngle * kPi / 180.0);
	const size_t n = cloud.points().size();
	std::vector<uint8_t> keep(n, 1);
	Parallel::forChunks(n, 1 << 14, [&](size_t b, size_t e) {
		for (size_t i = b; i < e; ++i)
		{
			const Eigen::Vector3d& p = cloud.points()[i];
			const Eigen::Vector3d& normal = cloud.normals()[i];
			// the direction the point is seen from: towards the camera at the origin
			const Eigen::Vector3d towardsCamera = -p;
			if (!cloud.isValidPoint(p) || !usable(normal) || !(towardsCamera.squaredNorm() > 0.0))
				continue;
			if (normal.normalized().dot(towardsCamera.normalized()) < minCosine)
				keep[i] = 0;
		}
	});
	return removeUnflagged(cloud, keep);
}

FilteredCloud invertNormals(const PointCloud& cloud)
{
	FilteredCloud out = copyOf(cloud);
	for (Eigen::Vector3d& normal : out.normals)
		normal = -normal;
	return out;
}

namespace {

/// A direction, not an arrow: the sign that makes its largest component
/// positive. A component that is rounding noise (a cylinder's along its
/// axis) never decides, so a smooth surface gets smooth maps; the sign
/// changes only where two components are about equal in size. Components
/// within a relative tolerance of the largest are tied, and the first of
/// them in x, y, z order decides.
Eigen::Vector3d withLargestComponentPositive(const Eigen::Vector3d& direction)
{
	constexpr double kTie = 1e-9;
	const double largest = direction.cwiseAbs().maxCoeff();
	for (int axis = 0; axis < 3; ++axis)
		if (std::abs(direction[axis]) >= largest * (1.0 - kTie))
			return direction[axis] < 0.0 ? Eigen::Vector3d(-direction) : direction;
	return direction;
}

/// The unit direction of maximum curvature at `point` from its neighbours,
/// or zero when there is none (too few points, a degenerate fit, or equal
/// curvatures in every direction).
Eigen::Vector3d maximumCurvatureDirection(const Neighbours& nb, const Eigen::Vector3d& point)
{
	if (nb.count < 6)
		return Eigen::Vector3d::Zero();
	CovarianceSum sum;
	for (int j = 0; j < nb.count; ++j)
		sum.add(nb.positions[j]);
	const PlaneFit plane = sum.fit();
	if (!plane.ok)
		return Eigen::Vector3d::Zero();

	// height over the tangent plane: z = a x^2 + b xy + c y^2 + d x + e y + f,
	// in coordinates scaled by the neighbourhood's size
	const Eigen::Vector3d& normal = plane.normal;
	const Eigen::Vector3d u = normal.unitOrthogonal();
	const Eigen::Vector3d v = normal.cross(u);
	double scale = 0.0;
	for (int j = 0; j < nb.count; ++j)
		scale += nb.squaredDistances[j];
	scale = std::sqrt(scale / nb.count);
	if (!(scale > 0.0))
		return Eigen::Vector3d::Zero();
	Eigen::Matrix<double, 6, 6> normalMatrix = Eigen::Matrix<double, 6, 6>::Zero();
	Eigen::Matrix<double, 6, 1> rhs = Eigen::Matrix<double, 6, 1>::Zero();
	for (int j = 0; j < nb.count; ++j)
	{
		const Eigen::Vector3d d = (nb.positions[j] - point) / scale;
		const double x = d.dot(u), y = d.dot(v), z = d.dot(normal);
		Eigen::Matrix<double, 6, 1> row;
		row << x * x, x * y, y * y, x, y, 1.0;
		normalMatrix.noalias() += row * row.transpose();
		rhs += row * z;
	}
	const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> solver(normalMatrix);
	if (solver.info() != Eigen::Success || !solver.isPositive())
		return Eigen::Vector3d::Zero();
	const Eigen::Matrix<double, 6, 1> coefficients = solver.solve(rhs);
	if (!coefficients.allFinite() || (normalMatrix * coefficients - rhs).norm() > 1e-6 * (rhs.norm() + 1.0))
		return Eigen::Vector3d::Zero();

	Eigen::Matrix2d shape;
	shape << 2.0 * coefficients[0], coefficients[1], coefficients[1], 2.0 * coefficients[2];
	Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> curvatures(shape);
	const Eigen::Vector2d k = curvatures.eigenvalues();
	const int strongest = std::abs(k[1]) >= std::abs(k[0]) ? 1 : 0;
	if (std::abs(std::abs(k[1]) - std::abs(k[0])) <= 1e-6 * (std::abs(k[0]) + std::abs(k[1])) + 1e-9)
		return Eigen::Vector3d::Zero();
	const Eigen::Vector2d e = curvatures.eigenvectors().col(strongest);
	return withLargestComponentPositive((e.x() * u + e.y() * v).normalized());
}

/// Heat map of a value in [-1, 1]: blue, cyan, green (0), yellow, red.
Eigen::Vector3d heat(double value)
{
	const double t = 0.5 * (std::clamp(value, -1.0, 1.0) + 1.0);
	auto channel = [t](double centre) { return std::clamp(1.5 - std::abs(4.0 * t - centre), 0.0, 1.0); };
	return {channel(3.0), channel(2.0), channel(1.0)};
}

}    // namespace

std::vector<FilteredCloud> estimateCurvature(const PointCloud& cloud, const Settings& s)
{
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	const size_t n = points.size();
	const ValidPoints valid(cloud);
	const int indexed = valid.count();
	const int k = std::min(s.numNeighborsCurvature, indexed);
	checkNeighbourWork(indexed, k, "Curvature estimation");

	std::vector<Eigen::Vector3d> directions(n, Eigen::Vector3d::Zero());
	if (k > 0)
	{
		const NeighbourGrid grid = NeighbourGrid::forNearest(points, valid.subset(), k);
		// the fit sums over the neighbours: their order does not matter
		grid.forEachNearest(
			k,
			[&](int i, const Neighbours& nb) {
				directions[static_cast<size_t>(i)] = maximumCurvatureDirection(nb, points[static_cast<size_t>(i)]);
			},
			NeighbourOrder::Any);
	}

	std::vector<FilteredCloud> maps;
	maps.reserve(3);
	for (int axis = 0; axis < 3; ++axis)
	{
		FilteredCloud& map = maps.emplace_back(copyOf(cloud, CopiedParts::AllButColors));
		map.colors = PointBuffers::uninitialized(n);
		for (size_t i = 0; i < n; ++i)
			map.colors[i] = directions[i].isZero(0.0) ? Eigen::Vector3d::Zero() : heat(directions[i][axis]);
	}
	return maps;
}

}    // namespace Filtering
}    // namespace Kestrava
