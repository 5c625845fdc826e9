#pragma once
// Matches made without images between two views of a wall with something
// before it: posts, fences, branches, a block, or a wall whose texture
// repeats. Every scene point carries a descriptor of its own, drawn about
// one of a few looks that many points share (as corners and blobs of one
// kind look alike), which each view sees with some bits changed, many for
// some keypoints; half the points have a neighbour a few pixels away that
// looks like them (another corner of one blob). Each view detects a
// visible point only now and then, and the matches are those of
// cross-checked matching of all detected keypoints: a match is wrong
// because its keypoint's partner was not detected, or was seen changed,
// and another of the same look was nearer, often the neighbour, as with
// photographs. The test knows which are correct.

#include "features/OrbMatches.h"
#include "features/SyntheticScene.h"

#include <kestrava/algorithms/features/FeatureMatcher.h>

#include <kestrava/algorithms/features/Keypoint.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace Kestrava {
namespace Testing {

/// Keypoints of two views, the matches between them, and which of those are
/// correct (source and target index).
struct LabelledMatches : ViewMatches
{
	std::set<std::pair<int, int>> correct;
};

/// A wall 10 m ahead and, 6 m ahead, whatever `nearer` says stands there
/// (given a pixel of the source view, whether the nearer layer shows at
/// it). A wall texture of `period` metres along x (0: none) repeats one
/// look, so that matches shifted by whole periods look right. The target
/// view may also detect `clutter` keypoints per point both views detect
/// of things the source view does not show (an object found in a scene
/// about it), of the same looks.
struct Layering
{
	std::function<bool(double x, double y)> nearer;
	double period = 0.0;
	double clutter = 0.0;
};

/// Posts `width` pixels wide every `spacing` pixels of the source view.
inline Layering posts(double width, double spacing)
{
	return {[=](double x, double) { return std::fmod(x + 1000.0 * spacing, spacing) < width; }};
}

/// Posts, and rails `height` pixels high every `railSpacing` pixels.
inline Layering fence(double width, double spacing, double height, double railSpacing)
{
	return {[=](double x, double y) {
		return std::fmod(x + 1000.0 * spacing, spacing) < width || std::fmod(y + 1000.0 * railSpacing, railSpacing) < height;
	}};
}

/// `count` straight strips of random direction, `width` pixels wide and 100
/// to 500 pixels long, across the view: bare branches.
inline Layering branches(int count, double width, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> x(0, 640), y(0, 480), angle(0, M_PI), length(100, 500);
	std::vector<std::pair<Eigen::Vector2d, Eigen::Vector2d>> strips;
	for (int i = 0; i < count; ++i)
	{
		const Eigen::Vector2d a(x(rng), y(rng)), direction(std::cos(angle(rng)), std::sin(angle(rng)));
		strips.emplace_back(a, a + length(rng) * direction);
	}
	return {[=](double px, double py) {
		const Eigen::Vector2d p(px, py);
		for (const auto& [a, b] : strips)
		{
			const double along = std::clamp((p - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
			if ((a + along * (b - a) - p).norm() < width / 2)
				return true;
		}
		return false;
	}};
}

/// A block covering the source pixels from (x0, y0) to (x1, y1).
inline Layering block(double x0, double y0, double x1, double y1)
{
	return {[=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; }};
}

/// The bare wall, its texture repeating every `period` metres along x.
inline Layering periodicWall(double period)
{
	return {[](double, double) { return false; }, period};
}

/// The bare wall.
inline Layering bareWall()
{
	return periodicWall(0.0);
}

/// `layering` with `clutter` keypoints per point both views detect that
/// only the target view shows.
inline Layering withClutter(Layering layering, double clutter)
{
	layering.clutter = clutter;
	return layering;
}

/// Two views of a layering and the cross-checked matches of their detected
/// keypoints. The views are 640x480 with a focal length of 800 px, the
/// second 200 mm to the right and turned 1.7 degrees towards the first.
/// Each view detects a point it sees with a chance of one in two, at its
/// projection with 0.4 px noise. On a periodic wall every copy of a spot
/// shares its look, so that a spot whose partner was not detected, or that
/// a copy resembles as closely, matches a copy whole periods away.
class LayeredScene
{
public:
	LayeredScene(const Layering& layering, unsigned seed)
		: m_layering(layering)
		, m_rng(seed)
	{
		m_source.focal = m_target.focal = 800.0;
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(-1.7 * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
		m_target.rotation = turn.transpose();
		m_target.translation = -m_target.rotation * Eigen::Vector3d(0.2, 0, 0);
	}

	/// The matches of the keypoints of `detectedInBoth` points that both
	/// views detect, and of the others each view detects: the correct ones
	/// (fewer than those points, as a changed look loses to a look-alike)
	/// and the wrong ones that matching makes beside them.
	LabelledMatches matches(size_t detectedInBoth)
	{
		LabelledMatches out;
		std::vector<size_t> sourcePoint, targetPoint;
		std::bernoulli_distribution detected(0.5);
		size_t both = 0, point = 0;
		while (both < detectedInBoth)
		{
			Look look;
			Eigen::Vector3d world;
			if (!scenePoint(world, look))
				continue;
			std::vector<std::pair<Eigen::Vector3d, Look>> spots{{world, look}};
			Eigen::Vector3d beside;
			if (std::bernoulli_distribution(kNeighbourChance)(m_rng) && neighbour(world, beside))
				spots.emplace_back(beside, changed(look, kOwnChange));
			for (const auto& [at, seen] : spots)
			{
				Eigen::Vector2d inSource, inTarget;
				const bool source = visibleInSource(at, inSource) && detected(m_rng);
				const bool target = visibleInTarget(at, inTarget) && detected(m_rng);
				if (source)
				{
					out.source.push_back(keypoint(withNoise(inSource), seen));
					sourcePoint.push_back(point);
				}
				if (target)
				{
					out.target.push_back(keypoint(withNoise(inTarget), seen));
					targetPoint.push_back(point);
				}
				both += source && target;
				++point;
			}
		}
		std::uniform_real_distribution<double> x(0, m_target.width), y(0, m_target.height);
		for (size_t i = 0; i < static_cast<size_t>(m_layering.clutter * static_cast<double>(detectedInBoth)); ++i)
		{
			out.target.push_back(keypoint({x(m_rng), y(m_rng)}, pointLook()));
			targetPoint.push_back(std::numeric_limits<size_t>::max());
		}
		BruteForceMatcher matcher;
		matcher.p_norm = BruteForceMatcher::HAMMING;
		matcher.p_crossCheck = true;
		out.matches = matcher.match(out.source, out.target);
		for (const FeatureMatch& m : out.matches)
			if (sourcePoint[static_cast<size_t>(m.sourceIndex)] == targetPoint[static_cast<size_t>(m.targetIndex)])
				out.correct.emplace(m.sourceIndex, m.targetIndex);
		return out;
	}

private:
	using Look = std::array<uint8_t, 32>;
	static constexpr double kNear = 6.0, kWall = 10.0;
	/// Points sharing one look, on average.
	static constexpr size_t kPointsPerLook = 10;
	/// Bits of a point's own look changed from its shared look.
	static constexpr double kOwnChange = 0.08;
	/// Bits of a point's look that a view changes, drawn per keypoint: a
	/// keypoint found at another scale or under a change of viewpoint keeps
	/// little of its look. With these two (and the neighbours) the figures
	/// of ORB on the box and the graffiti photographs come out: correct
	/// matches about 50 bits apart (there 45), wrong ones about 60 (56 to
	/// 63), the nearest wrong keypoint about 70 (64 to 69), a third to a
	/// half of the cross-checked matches wrong, a third of those within a
	/// few pixels of the right place (a seventh to three fifths).
	static constexpr double kSeenChangeLeast = 0.03, kSeenChangeMost = 0.28;
	/// How often a point has a neighbour that looks like it (another corner
	/// of one blob), and how far apart they lie in the source view (pixels).
	static constexpr double kNeighbourChance = 0.5;
	static constexpr double kNeighbourNearest = 2.0, kNeighbourFarthest = 8.0;

	Look randomLook()
	{
		Look look;
		for (uint8_t& byte : look)
			byte = static_cast<uint8_t>(m_rng() & 0xff);
		return look;
	}

	/// `look` with every bit changed with a chance of `rate`.
	Look changed(Look look, double rate)
	{
		std::bernoulli_distribution flip(rate);
		for (uint8_t& byte : look)
			for (int bit = 0; bit < 8; ++bit)
				if (flip(m_rng))
					byte = static_cast<uint8_t>(byte ^ (1 << bit));
		return look;
	}

	/// A point's own look: one of the shared looks with kOwnChange of its
	/// bits changed (a new shared look for every kPointsPerLook points).
	Look pointLook()
	{
		if (m_shared.empty() || std::uniform_int_distribution<size_t>(0, kPointsPerLook - 1)(m_rng) == 0)
			m_shared.push_back(randomLook());
		return changed(m_shared[std::uniform_int_distribution<size_t>(0, m_shared.size() - 1)(m_rng)], kOwnChange);
	}

	/// A point kNeighbourNearest to kNeighbourFarthest pixels of the source
	/// view from `world`, on the same layer: another corner of the same
	/// blob, which looks like it. False where the place lies on the other
	/// layer, or on a periodic wall (whose spots lie on a grid).
	bool neighbour(const Eigen::Vector3d& world, Eigen::Vector3d& beside)
	{
		Eigen::Vector2d pixel;
		if (m_layering.period > 0 || !m_source.project(world, pixel))
			return false;
		const double angle = std::uniform_real_distribution<double>(0, 2 * M_PI)(m_rng);
		const double reach = std::uniform_real_distribution<double>(kNeighbourNearest, kNeighbourFarthest)(m_rng);
		const Eigen::Vector2d at = pixel + reach * Eigen::Vector2d(std::cos(angle), std::sin(angle));
		if (m_layering.nearer(at.x(), at.y()) != (world.z() < kWall - 1e-9))
			return false;
		beside = m_source.rayThrough(at.x(), at.y()) * world.z();
		return true;
	}

	/// A new scene point and its look: through a random pixel of the source
	/// view, on the nearer layer where it shows there, else on the wall. On
	/// a periodic wall the spots lie on a grid (a twentieth of a period by 5
	/// cm), and all copies of a spot share its look; false for a spot taken
	/// already.
	bool scenePoint(Eigen::Vector3d& world, Look& look)
	{
		std::uniform_real_distribution<double> x(0, m_source.width), y(0, m_source.height);
		const double u = x(m_rng), v = y(m_rng);
		if (m_layering.nearer(u, v))
		{
			look = pointLook();
			world = m_source.rayThrough(u, v) * kNear;
			return true;
		}
		world = m_source.rayThrough(u, v) * kWall;
		if (!(m_layering.period > 0))
		{
			look = pointLook();
			return true;
		}
		const double p = m_layering.period, step = p / 20.0, rowStep = 0.05;
		const long copy = std::lround(std::floor(world.x() / p));
		const long site = std::clamp(std::lround(std::floor((world.x() - static_cast<double>(copy) * p) / step)), 0L, 19L);
		const long row = std::lround(world.y() / rowStep);
		if (!m_taken.insert({copy, site, row}).second)
			return false;
		world.x() = static_cast<double>(copy) * p + (static_cast<double>(site) + 0.5) * step;
		world.y() = static_cast<double>(row) * rowStep;
		auto spot = m_spotLooks.find({site, row});
		if (spot == m_spotLooks.end())
			spot = m_spotLooks.emplace(std::make_pair(site, row), pointLook()).first;
		look = spot->second;
		return true;
	}

	/// A keypoint as one view sees a look: every bit changed with a chance
	/// drawn between kSeenChangeLeast and kSeenChangeMost.
	Keypoint keypoint(const Eigen::Vector2d& at, const Look& look)
	{
		const Look seen = changed(look, std::uniform_real_distribution<double>(kSeenChangeLeast, kSeenChangeMost)(m_rng));
		Keypoint k;
		k.location = at;
		k.descriptor = ByteBuffer(ByteBuffer::UInt8, seen.data(), seen.size());
		return k;
	}

	Eigen::Vector2d withNoise(const Eigen::Vector2d& p)
	{
		std::normal_distribution<double> noise(0.0, 0.4);
		return p + Eigen::Vector2d(noise(m_rng), noise(m_rng));
	}

	/// Whether the nearer layer holds the point `world` at its depth.
	bool onNearerLayer(const Eigen::Vector3d& world) const
	{
		Eigen::Vector2d pixel;
		return m_source.project(world, pixel) && m_layering.nearer(pixel.x(), pixel.y());
	}

	static bool inside(const PinholeView& view, const Eigen::Vector2d& pixel)
	{
		return pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < view.width && pixel.y() < view.height;
	}

	/// Where the source view sees `world`, false when outside the view or
	/// behind the nearer layer.
	bool visibleInSource(const Eigen::Vector3d& world, Eigen::Vector2d& pixel) const
	{
		if (!m_source.project(world, pixel) || !inside(m_source, pixel))
			return false;
		return world.z() < kWall - 1e-9 || !m_layering.nearer(pixel.x(), pixel.y());
	}

	/// Where the target view sees `world`, false when outside the view or
	/// behind the nearer layer.
	bool visibleInTarget(const Eigen::Vector3d& world, Eigen::Vector2d& pixel) const
	{
		if (!m_target.project(world, pixel) || !inside(m_target, pixel))
			return false;
		if (world.z() < kWall - 1e-9)
			return true;
		const Eigen::Vector3d from = m_target.position();
		return !onNearerLayer(from + (kNear - from.z()) / (world.z() - from.z()) * (world - from));
	}

	Layering m_layering;
	std::mt19937 m_rng;
	PinholeView m_source, m_target;
	std::vector<Look> m_shared;
	/// Looks of a periodic wall's spots (by place in the period and row),
	/// and the copies of spots made points already.
	std::map<std::pair<long, long>, Look> m_spotLooks;
	std::set<std::tuple<long, long, long>> m_taken;
};

}    // namespace Testing
}    // namespace Kestrava
