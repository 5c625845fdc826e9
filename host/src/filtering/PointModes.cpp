// Modes that move points: denoising onto local planes, additive noise and
// normalisation.

#include "FilterModes.h"

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace Kestrava {
namespace Filtering {

namespace {

/// Neighbours a local plane is fitted to, at the most.
constexpr int kDenoiseSamples = 32;
/// Points with this many neighbours or fewer are not moved.
constexpr int kDenoiseMinNeighbours = 5;

/// A small generator for one point: the same choices for a given cloud,
/// whichever thread runs the point.
uint64_t splitMix(uint64_t x)
{
	x += 0x9E3779B97F4A7C15ull;
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
	return x ^ (x >> 31);
}

/// Moves `point` onto the plane fitted to up to kDenoiseSamples of
/// `candidates` chosen at random (the list is shuffled in part).
void projectOntoLocalPlane(Eigen::Vector3d& point, std::vector<int>& candidates, const std::vector<Eigen::Vector3d>& points,
						   uint64_t seed)
{
	const int count = static_cast<int>(candidates.size());
	if (count <= kDenoiseMinNeighbours)
		return;
	const int samples = std::min(count, kDenoiseSamples);
	uint64_t state = seed;
	CovarianceSum sum;
	for (int j = 0; j < samples; ++j)
	{
		state = splitMix(state);
		const int pick = j + static_cast<int>(state % static_cast<uint64_t>(count - j));
		std::swap(candidates[static_cast<size_t>(j)], candidates[static_cast<size_t>(pick)]);
		sum.add(points[static_cast<size_t>(candidates[static_cast<size_t>(j)])]);
	}
	const PlaneFit plane = sum.fit();
	if (plane.ok)
		point -= (point - plane.centroid).dot(plane.normal) * plane.normal;
}

}    // namespace

FilteredCloud denoise(const PointCloud& cloud, const Settings& s)
{
	FilteredCloud out = copyOf(cloud);
	const std::vector<Eigen::Vector3d>& points = cloud.points();

	if (cloud.isDense() && s.useGPU)
	{
		// the dense branch: neighbours from the image window
		const int w = cloud.width(), h = cloud.height();
		const int half = std::min(s.denoiseWindowSize / 2, std::max(w, h));
		checkNeighbourWork(static_cast<double>(points.size()), std::pow(2.0 * half + 1.0, 2.0), "Denoising over image windows");
		Parallel::forChunks(static_cast<size_t>(h), 4, [&](size_t rowBegin, size_t rowEnd) {
			std::vector<int> candidates;
			for (int y = static_cast<int>(rowBegin); y < static_cast<int>(rowEnd); ++y)
				for (int x = 0; x < w; ++x)
				{
					const int i = y * w + x;
					if (!cloud.isValidPoint(i))
						continue;
					candidates.clear();
					for (int v = std::max(0, y - half); v <= std::min(h - 1, y + half); ++v)
						for (int u = std::max(0, x - half); u <= std::min(w - 1, x + half); ++u)
							if ((u != x || v != y) && cloud.isValidPoint(v * w + u))
								candidates.push_back(v * w + u);
					projectOntoLocalPlane(out.points[static_cast<size_t>(i)], candidates, points, splitMix(static_cast<uint64_t>(i)));
				}
		});
		return out;
	}

	const ValidPoints valid(cloud);
	const NeighbourGrid grid = radiusGrid(cloud, valid, s.denoiseRadius, "Denoising");
	grid.forEachWithinRadius(s.denoiseRadius, [&](int i, const Neighbours& nb) {
		thread_local std::vector<int> candidates;
		candidates.clear();
		for (int j = 0; j < nb.count; ++j)
			if (nb.indices[j] != i)
				candidates.push_back(nb.indices[j]);
		projectOntoLocalPlane(out.points[static_cast<size_t>(i)], candidates, points, splitMix(static_cast<uint64_t>(i)));
	});
	return out;
}

FilteredCloud addNoise(const PointCloud& cloud, const Settings& s)
{
	FilteredCloud out = copyOf(cloud);
	if (!(s.noiseStandardDeviation > 0.0))
		return out;
	RandomBits generator;
	std::normal_distribution<double> noise(0.0, s.noiseStandardDeviation);
	const bool alongNormals = s.addNoiseInNormalDirection && cloud.hasNormals();
	for (size_t i = 0; i < out.points.size(); ++i)
	{
		if (!cloud.isValidPoint(out.points[i]))
			continue;
		if (!alongNormals)
		{
			out.points[i] += Eigen::Vector3d(noise(generator), noise(generator), noise(generator));
			continue;
		}
		// a point without a usable normal has no direction to move in
		const Eigen::Vector3d& normal = cloud.normals()[i];
		if (normal.allFinite() && normal.squaredNorm() > 0.0)
			out.points[i] += noise(generator) * normal.normalized();
	}
	return out;
}

std::vector<FilteredCloud> normalize(const std::vector<PointCloud*>& clouds, const Settings& s)
{
	struct Placement
	{
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		double factor = std::numeric_limits<double>::quiet_NaN();    ///< NaN: no extent to scale
	};
	std::vector<Placement> placements;
	for (const PointCloud* cloud : clouds)
	{
		Placement placement;
		// an extent beyond the largest double has no size to scale by
		const ValidPoints valid(*cloud);
		const auto [low, high] = measurableBounds(cloud->points(), valid.subset());
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		int count = 0;
		for (const Eigen::Vector3d& p : cloud->points())
			if (cloud->isValidPoint(p))
			{
				sum += p;
				++count;
			}
		if (count > 0)
		{
			double size;
			if (s.useSphereForNormalization)
			{
				placement.centre = sum / count;
				if (!placement.centre.allFinite())
				{
					// coordinates near the largest double: sum the offsets
					// from the low corner instead, which the extent bounds
					Eigen::Vector3d offsets = Eigen::Vector3d::Zero();
					for (const Eigen::Vector3d& p : cloud->points())
						if (cloud->isValidPoint(p))
							offsets += (p - low) / count;
					placement.centre = low + offsets;
				}
				double farthest = 0.0;
				for (const Eigen::Vector3d& p : cloud->points())
					if (cloud->isValidPoint(p))
						farthest = std::max(farthest, (p - placement.centre).norm());
				size = 2.0 * farthest;    // the farthest point ends at half the scale
			}
			else
			{
				placement.centre = 0.5 * low + 0.5 * high;    // the sum of two huge coordinates would overflow
				size = (high - low).maxCoeff();
			}
			if (size > 0.0 && std::isfinite(size))
				placement.factor = s.normalizationScale / size;
		}
		placements.push_back(placement);
	}

	if (s.normalizationSameScale)
	{
		// one factor: the one that fits the largest cloud
		double common = std::numeric_limits<double>::infinity();
		for (const Placement& p : placements)
			if (std::isfinite(p.factor))
				common = std::min(common, p.factor);
		for (Placement& p : placements)
			p.factor = std::isfinite(common) ? common : p.factor;
	}

	std::vector<FilteredCloud> out;
	for (size_t c = 0; c < clouds.size(); ++c)
	{
		FilteredCloud moved = copyOf(*clouds[c]);
		const double factor = std::isfinite(placements[c].factor) ? placements[c].factor : 1.0;
		for (Eigen::Vector3d& p : moved.points)
			if (clouds[c]->isValidPoint(p))
				p = (p - placements[c].centre) * factor;
		out.push_back(std::move(moved));
	}
	return out;
}

}    // namespace Filtering
}    // namespace Kestrava
