// Surfaces from point clouds by Open3D's ball pivoting and Poisson
// reconstruction, with the clean-up around them.

#include "Open3DOperations.h"

#include "Open3DGeometry.h"
#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <kestrava/algorithms/surface/PoissonSurfaceReconstructionAlgorithm.h>
#include <kestrava/core/Log.h>

#include <open3d/geometry/KDTreeFlann.h>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Kestrava {
namespace Open3DGeometry {

namespace {

const char* const kLogCategory = LogCategory::SurfaceReconstruction;

void logError(const std::string& text)
{
	KESTRAVA_LOG(Log::Error, kLogCategory, text);
}

/// Mean distance from a point to its nearest other point.
double meanSpacing(const open3d::geometry::PointCloud& points)
{
	const open3d::geometry::KDTreeFlann tree(points);
	const std::vector<double> sums =
		Parallel::mapRanges<double>(points.points_.size(), 2048, [&](size_t begin, size_t end) {
			std::vector<int> indices;
			std::vector<double> squaredDistances;
			double sum = 0.0;
			for (size_t k = begin; k < end; ++k)
				if (tree.SearchKNN(points.points_[k], 2, indices, squaredDistances) == 2)
					sum += std::sqrt(squaredDistances[1]);
			return sum;
		});
	return std::accumulate(sums.begin(), sums.end(), 0.0) / static_cast<double>(points.points_.size());
}

/// The reconstruction backend writes its warnings to std::cerr. While a
/// thread runs it inside a Scope, what that thread writes there is kept
/// instead, for the host log; what other threads write passes through.
/// Installed on std::cerr at the first Scope and never removed (std::cerr is
/// flushed after static objects are gone), it keeps no buffer of its own, so
/// threads writing at once share no state.
class ConsoleCapture : public std::streambuf
{
public:
	class Scope
	{
	public:
		explicit Scope(std::string& target)
			: m_previous(t_target)
		{
			static ConsoleCapture* const installed = [] {
				auto* capture = new ConsoleCapture(std::cerr.rdbuf());
				std::cerr.rdbuf(capture);
				return capture;
			}();
			(void)installed;
			t_target = &target;
		}
		~Scope() { t_target = m_previous; }
		Scope(const Scope&) = delete;
		Scope& operator=(const Scope&) = delete;

	private:
		std::string* m_previous;
	};

protected:
	int_type overflow(int_type c) override
	{
		if (traits_type::eq_int_type(c, traits_type::eof()))
			return traits_type::not_eof(c);
		if (t_target)
		{
			t_target->push_back(traits_type::to_char_type(c));
			return c;
		}
		return m_original->sputc(traits_type::to_char_type(c));
	}
	std::streamsize xsputn(const char* text, std::streamsize count) override
	{
		if (!t_target)
			return m_original->sputn(text, count);
		t_target->append(text, static_cast<size_t>(count));
		return count;
	}
	int sync() override { return t_target ? 0 : m_original->pubsync(); }

private:
	explicit ConsoleCapture(std::streambuf* original)
		: m_original(original)
	{
	}

	std::streambuf* const m_original;
	static thread_local std::string* t_target;
};

thread_local std::string* ConsoleCapture::t_target = nullptr;

/// The backend's warnings ("[WARNING] <file> (Line <n>)", then the function
/// and the message on lines of their own) as "<function>: <message>
/// (<file> (Line <n>))", one after the other, repeats counted.
std::string backendWarnings(const std::string& text)
{
	struct Warning
	{
		std::string where, what;
	};
	std::vector<Warning> warnings;
	std::istringstream lines(text);
	const std::string tag = "[WARNING]";
	for (std::string line; std::getline(lines, line);)
	{
		const size_t first = line.find_first_not_of(" \t");
		if (first == std::string::npos)
			continue;
		line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
		if (line.rfind(tag, 0) == 0)
			warnings.push_back({line.substr(line.find_first_not_of(' ', tag.size())), ""});
		else if (warnings.empty())
			warnings.push_back({"", line});
		else
			warnings.back().what += (warnings.back().what.empty() ? "" : ": ") + line;
	}
	std::vector<std::pair<std::string, int>> counted;
	for (const Warning& w : warnings)
	{
		const std::string line = w.what + (w.where.empty() ? "" : " (" + w.where + ")");
		const auto same = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == line; });
		if (same == counted.end())
			counted.emplace_back(line, 1);
		else
			++same->second;
	}
	std::string joined;
	for (const auto& [line, count] : counted)
		joined += (joined.empty() ? "" : "; ") + line + (count > 1 ? ", " + std::to_string(count) + " times" : "");
	return joined;
}

constexpr double kPi = 3.14159265358979323846;
/// The reconstruction cube is this much larger than the cloud's bounding box.
constexpr float kCubeScale = 1.1f;
/// The samples per node the reconstruction backend uses.
constexpr float kBackendSamplesPerNode = 1.5f;
/// The backend runs on one thread: its parallel mode waits for work by
/// spinning, which on a busy machine also makes it several times slower.
constexpr int kBackendThreads = 1;


/// Blue (low) to red (high) over the range of the densities.
std::vector<Eigen::Vector3d> densityColors(const std::vector<double>& densities)
{
	if (densities.empty())
		return {};
	const auto [low, high] = std::minmax_element(densities.begin(), densities.end());
	const double range = *high - *low;
	cv::Mat levels(1, static_cast<int>(densities.size()), CV_8UC1);
	for (size_t k = 0; k < densities.size(); ++k)
		levels.at<uchar>(0, static_cast<int>(k)) =
			range > 0.0 ? cv::saturate_cast<uchar>(255.0 * (densities[k] - *low) / range) : uchar(0);
	cv::Mat bgr;
	cv::applyColorMap(levels, bgr, cv::COLORMAP_JET);
	std::vector<Eigen::Vector3d> colors(densities.size());
	for (size_t k = 0; k < densities.size(); ++k)
	{
		const cv::Vec3b c = bgr.at<cv::Vec3b>(0, static_cast<int>(k));
		colors[k] = Eigen::Vector3d(c[2], c[1], c[0]) / 255.0;
	}
	return colors;
}

/// The density below which vertices are removed (-infinity: none).
double densityCut(PoissonReconstruction::DensityThresholdMode mode, double threshold, std::vector<double> densities)
{
	const double none = -std::numeric_limits<double>::infinity();
	if (densities.empty())
		return none;
	switch (mode)
	{
	case PoissonReconstruction::QUANTILE_DENSITY:
	{
		const auto rank = static_cast<size_t>(std::floor(threshold * static_cast<double>(densities.size() - 1)));
		std::nth_element(densities.begin(), densities.begin() + static_cast<std::ptrdiff_t>(rank), densities.end());
		return densities[rank];
	}
	case PoissonReconstruction::MEDIAN_DENSITY:
	{
		const size_t middle = densities.size() / 2;
		std::nth_element(densities.begin(), densities.begin() + static_cast<std::ptrdiff_t>(middle), densities.end());
		return threshold * densities[middle];
	}
	case PoissonReconstruction::ABSOLUTE_DENSITY:
		return threshold;
	default:
		return none;
	}
}

void removeLowDensityVertices(open3d::geometry::TriangleMesh& mesh, const std::vector<double>& densities, double cut)
{
	std::vector<bool> remove(densities.size());
	bool any = false;
	for (size_t k = 0; k < densities.size(); ++k)
	{
		remove[k] = densities[k] < cut;
		any = any || remove[k];
	}
	if (any)
		mesh.RemoveVerticesByMask(remove);
}

struct SurfaceDistanceRule
{
	double r1, r2, minCosine;
};

Eigen::Vector3d centroid(const open3d::geometry::TriangleMesh& mesh, const Eigen::Vector3i& t)
{
	return (mesh.vertices_[static_cast<size_t>(t[0])] + mesh.vertices_[static_cast<size_t>(t[1])] +
			mesh.vertices_[static_cast<size_t>(t[2])]) /
		   3.0;
}

Eigen::Vector3d unitNormal(const open3d::geometry::TriangleMesh& mesh, const Eigen::Vector3i& t)
{
	const Eigen::Vector3d& a = mesh.vertices_[static_cast<size_t>(t[0])];
	return (mesh.vertices_[static_cast<size_t>(t[1])] - a).cross(mesh.vertices_[static_cast<size_t>(t[2])] - a).normalized();
}

/// Turns the triangles round when most of them face against the normal of
/// the nearest input point (the reconstruction's own orientation is not the
/// input's).
void faceAlongInput(open3d::geometry::TriangleMesh& mesh, const open3d::geometry::PointCloud& input,
					const open3d::geometry::KDTreeFlann& tree)
{
	constexpr size_t kVoters = 2000;
	const size_t stride = std::max<size_t>(1, mesh.triangles_.size() / kVoters);
	std::vector<int> index(1);
	std::vector<double> squaredDistance(1);
	long agreeing = 0;
	for (size_t t = 0; t < mesh.triangles_.size(); t += stride)
	{
		const Eigen::Vector3i& tri = mesh.triangles_[t];
		if (tree.SearchKNN(centroid(mesh, tri), 1, index, squaredDistance) == 1)
			agreeing += unitNormal(mesh, tri).dot(input.normals_[static_cast<size_t>(index[0])]) >= 0.0 ? 1 : -1;
	}
	if (agreeing < 0)
		for (Eigen::Vector3i& tri : mesh.triangles_)
			std::swap(tri[1], tri[2]);
}

/// Removes the triangles too far from the input (see the header).
void removeDistantTriangles(open3d::geometry::TriangleMesh& mesh, const open3d::geometry::PointCloud& input,
							const open3d::geometry::KDTreeFlann& tree, const SurfaceDistanceRule& rule)
{
	if (mesh.triangles_.empty() || std::isinf(rule.r1))
		return;
	std::vector<bool> remove(mesh.triangles_.size(), false);
	std::vector<int> index(1);
	std::vector<double> squaredDistance(1);
	bool any = false;
	for (size_t t = 0; t < mesh.triangles_.size(); ++t)
	{
		const Eigen::Vector3i& tri = mesh.triangles_[t];
		if (tree.SearchKNN(centroid(mesh, tri), 1, index, squaredDistance) < 1)
			continue;
		const double distance = std::sqrt(squaredDistance[0]);
		if (distance <= rule.r1)
			continue;
		bool keep = false;
		if (distance <= rule.r2)
		{
			keep = unitNormal(mesh, tri).dot(input.normals_[static_cast<size_t>(index[0])]) >= rule.minCosine;
		}
		remove[t] = !keep;
		any = any || !keep;
	}
	if (any)
	{
		mesh.RemoveTrianglesByMask(remove);
		mesh.RemoveUnreferencedVertices();
	}
}

}    // namespace

int ballPivoting(const PointCloud& cloud, const std::vector<double>& radiusFactors, std::unique_ptr<Mesh>& out)
{
	open3d::geometry::PointCloud points = usablePoints(cloud, true);
	// duplicates would give zero-length edges and a zero mean spacing
	points.RemoveDuplicatedPoints();
	if (points.points_.size() < 3)
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, "Ball pivoting needs at least 3 distinct points with normals");
		return Algorithm::InvalidInput;
	}

	const double spacing = meanSpacing(points);
	if (!(spacing > 0.0) || !std::isfinite(spacing))
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, "Ball pivoting: the points have no usable spacing");
		return Algorithm::InvalidInput;
	}
	std::vector<double> radii = radiusFactors;
	for (double& r : radii)
		r *= spacing;

	auto mesh = open3d::geometry::TriangleMesh::CreateFromPointCloudBallPivoting(points, radii);
	out = toMesh(std::move(*mesh));
	return Algorithm::Success;
}

int poissonReconstruction(const PoissonSurfaceReconstructionAlgorithm& settings, const PointCloud& cloud,
						  std::unique_ptr<Mesh>& out)
{
	const open3d::geometry::PointCloud points = usablePoints(cloud, true);
	const double side = points.points_.size() < 3 ? 0.0 : (points.GetMaxBound() - points.GetMinBound()).maxCoeff();
	if (!(side > 0.0))
	{
		logError("Poisson reconstruction needs at least 3 points with normals that are not all in one place");
		return Algorithm::InvalidInput;
	}

	int depth = settings.level();
	if (settings.spacing() > 0.0)
	{
		// the finest cells must not be smaller than the spacing
		const double levelsAboveSpacing = std::floor(std::log2(kCubeScale * side / settings.spacing()));
		const int minLevel = PoissonSurfaceReconstructionAlgorithm::minLevel();
		if (levelsAboveSpacing < minLevel)
			throw std::invalid_argument(fmt::format(
				"a spacing of {:g} leaves fewer than {} octree levels on a point cloud {:g} across: the spacing must "
				"be at most {:g}",
				settings.spacing(), minLevel, side, kCubeScale * side / std::ldexp(1.0, minLevel)));
		depth = static_cast<int>(std::min(levelsAboveSpacing, static_cast<double>(depth)));
	}
	if (settings.samplesPerNode() != kBackendSamplesPerNode)
		KESTRAVA_LOG(Log::Warning, kLogCategory,
					 "Poisson reconstruction: samples per node " + std::to_string(settings.samplesPerNode()) +
						 " cannot be applied; the reconstruction uses 1.5");

	std::string console;
	std::shared_ptr<open3d::geometry::TriangleMesh> mesh;
	std::vector<double> densities;
	{
		const ConsoleCapture::Scope captured(console);
		std::tie(mesh, densities) = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(
			points, static_cast<size_t>(depth), 0.0f, kCubeScale, false, kBackendThreads);
	}
	// notes on the solver's numerics (hundreds on a clean sphere), not on the
	// input or the result: information, not warnings
	if (!console.empty())
		KESTRAVA_LOG(Log::Info, kLogCategory, "Poisson reconstruction: the solver notes: " + backendWarnings(console));

	switch (settings.colorSource())
	{
	case PoissonSurfaceReconstructionAlgorithm::COLOR:
		// interpolated from the cloud's colours, when it has them
		if (!points.HasColors())
			mesh->vertex_colors_.clear();
		break;
	case PoissonSurfaceReconstructionAlgorithm::NO_COLOR:
		mesh->vertex_colors_.clear();
		break;
	case PoissonSurfaceReconstructionAlgorithm::DENSITY:
		mesh->vertex_colors_ = densityColors(densities);
		break;
	}
	removeLowDensityVertices(*mesh, densities, densityCut(settings.densityThresholdMode(), settings.densityThreshold(), densities));
	const open3d::geometry::KDTreeFlann tree(points);
	faceAlongInput(*mesh, points, tree);
	const double minCosine = std::cos(settings.maxAngleDegrees() * kPi / 180.0);
	const size_t untrimmed = mesh->triangles_.size();
	removeDistantTriangles(*mesh, points, tree, {settings.surfaceDistR1(), settings.surfaceDistR2(), minCosine});
	// the distances are absolute: on a cloud of another scale the defaults can
	// remove nearly everything
	if (2 * mesh->triangles_.size() < untrimmed)
		KESTRAVA_LOG(Log::Warning, kLogCategory,
					 fmt::format("Poisson reconstruction: trimming removed most of the surface: {} triangles before, "
								 "{} after, with surface_dist_r1 {:g} and surface_dist_r2 {:g} while the point "
								 "cloud's mean point spacing is {:g}. The distances are in the cloud's units; "
								 "larger ones (math.inf: none) keep more of the surface",
								 untrimmed, mesh->triangles_.size(), settings.surfaceDistR1(),
								 settings.surfaceDistR2(), meanSpacing(points)));
	mesh->ComputeVertexNormals();

	out = toMesh(std::move(*mesh));
	return Algorithm::Success;
}

}    // namespace Open3DGeometry
}    // namespace Kestrava
