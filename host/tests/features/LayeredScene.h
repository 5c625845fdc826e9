#pragma once
// Matches made without images between two views of a wall with something
// before it: posts, fences, branches, a block, or a wall whose texture
// repeats. Every scene point carries a descriptor of its own, which each
// view sees with a few bits changed, so that the test knows which matches
// are correct and the pruner can compare what the views show.

#include "features/SyntheticScene.h"

#include <kestrava/algorithms/features/Keypoint.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace Kestrava {
namespace Testing {

/// Keypoints of two views, the matches between them, and which of those are
/// correct (source and target index).
struct LabelledMatches
{
	std::vector<Keypoint> source, target;
	std::vector<FeatureMatch> matches;
	std::set<std::pair<int, int>> correct;
};

/// A wall 10 m ahead and, 6 m ahead, whatever `nearer` says stands there
/// (given a pixel of the source view, whether the nearer layer shows at
/// it). A wall texture of `period` metres along x (0: none) repeats one
/// look, so that matches shifted by whole periods look right.
struct Layering
{
	std::function<bool(double x, double y)> nearer;
	double period = 0.0;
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

/// Two views of a layering and matches between them: `correctCount`
/// correct ones, each a point of the scene that both views detect (the
/// target one in nine times in ten) at its projection (the target with
/// 0.4 px noise), as many random wrong ones, and on a periodic wall as many
/// again that join a point to its copy one to three periods away. The views
/// are 640x480 with a focal length of 800 px, the second 200 mm to the
/// right and turned 1.7 degrees towards the first; a tenth more keypoints
/// than it shares with the first come into the second view.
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

	LabelledMatches matches(size_t correctCount)
	{
		LabelledMatches out;
		std::vector<Eigen::Vector3d> sourcePoints;
		std::vector<Look> sourceLooks;
		std::uniform_real_distribution<double> x(0, m_source.width), y(0, m_source.height);
		std::bernoulli_distribution detected(0.9);
		while (out.correct.size() < correctCount)
		{
			const double u = x(m_rng), v = y(m_rng);
			const Eigen::Vector3d world = m_source.rayThrough(u, v) * (m_layering.nearer(u, v) ? kNear : kWall);
			const Look look = randomLook();
			out.source.push_back(keypoint({u, v}, look));
			sourcePoints.push_back(world);
			sourceLooks.push_back(look);
			Eigen::Vector2d seen;
			if (visibleInTarget(world, seen) && detected(m_rng))
				addCorrect(out, static_cast<int>(out.source.size()) - 1, seen, look);
		}
		addNewcomers(out);
		if (m_layering.period > 0)
			addShiftedCopies(out, sourcePoints, sourceLooks, correctCount);
		addRandomPairs(out, correctCount);
		std::shuffle(out.matches.begin(), out.matches.end(), m_rng);
		return out;
	}

private:
	using Look = std::array<uint8_t, 32>;
	static constexpr double kNear = 6.0, kWall = 10.0;

	Look randomLook()
	{
		Look look;
		for (uint8_t& byte : look)
			byte = static_cast<uint8_t>(m_rng() & 0xff);
		return look;
	}

	/// A keypoint as one view sees a look: every bit changed with a chance
	/// of one in twenty.
	Keypoint keypoint(const Eigen::Vector2d& at, Look look)
	{
		std::bernoulli_distribution flip(0.05);
		for (uint8_t& byte : look)
			for (int bit = 0; bit < 8; ++bit)
				if (flip(m_rng))
					byte = static_cast<uint8_t>(byte ^ (1 << bit));
		Keypoint k;
		k.location = at;
		k.descriptor = ByteBuffer(ByteBuffer::UInt8, look.data(), look.size());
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

	/// Where the target view sees `world`, false when outside the view or
	/// behind the nearer layer.
	bool visibleInTarget(const Eigen::Vector3d& world, Eigen::Vector2d& pixel) const
	{
		if (!m_target.project(world, pixel) || pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= m_target.width ||
			pixel.y() >= m_target.height)
			return false;
		if (world.z() < kWall - 1e-9)
			return true;
		const Eigen::Vector3d from = m_target.position();
		return !onNearerLayer(from + (kNear - from.z()) / (world.z() - from.z()) * (world - from));
	}

	void addCorrect(LabelledMatches& out, int sourceIndex, const Eigen::Vector2d& seen, const Look& look)
	{
		out.target.push_back(keypoint(withNoise(seen), look));
		const int targetIndex = static_cast<int>(out.target.size()) - 1;
		out.matches.push_back(FeatureMatch{sourceIndex, targetIndex, 0.0});
		out.correct.emplace(sourceIndex, targetIndex);
	}

	/// Points that only the target view detects.
	void addNewcomers(LabelledMatches& out)
	{
		std::uniform_real_distribution<double> x(0, m_target.width), y(0, m_target.height);
		const Eigen::Vector3d from = m_target.position();
		for (size_t added = 0, wanted = out.target.size() / 10; added < wanted; ++added)
		{
			const Eigen::Vector3d ray = m_target.rayThrough(x(m_rng), y(m_rng));
			const Eigen::Vector3d nearer = from + (kNear - from.z()) / ray.z() * ray;
			const Eigen::Vector3d world = onNearerLayer(nearer) ? nearer : from + (kWall - from.z()) / ray.z() * ray;
			Eigen::Vector2d seen = Eigen::Vector2d::Zero();
			if (m_target.project(world, seen))
				out.target.push_back(keypoint(withNoise(seen), randomLook()));
		}
	}

	/// Matches from wall points to their copies `k` periods away (1 <= |k| <= 3)
	/// where the target view sees them.
	void addShiftedCopies(LabelledMatches& out, const std::vector<Eigen::Vector3d>& points, const std::vector<Look>& looks,
						  size_t count)
	{
		std::uniform_int_distribution<size_t> anySource(0, points.size() - 1);
		std::uniform_int_distribution<int> shift(-3, 2);
		for (size_t added = 0, tries = 0; added < count && tries < 100 * count; ++tries)
		{
			const size_t s = anySource(m_rng);
			const int k = shift(m_rng);
			const Eigen::Vector3d copy = points[s] + (k < 0 ? k : k + 1) * m_layering.period * Eigen::Vector3d::UnitX();
			Eigen::Vector2d seen;
			if (points[s].z() < kWall - 1e-9 || !visibleInTarget(copy, seen))
				continue;
			out.target.push_back(keypoint(withNoise(seen), looks[s]));
			out.matches.push_back(FeatureMatch{static_cast<int>(s), static_cast<int>(out.target.size()) - 1, 0.0});
			++added;
		}
	}

	void addRandomPairs(LabelledMatches& out, size_t count)
	{
		std::uniform_int_distribution<int> anySource(0, static_cast<int>(out.source.size()) - 1);
		std::uniform_int_distribution<int> anyTarget(0, static_cast<int>(out.target.size()) - 1);
		for (size_t added = 0; added < count;)
		{
			const FeatureMatch m{anySource(m_rng), anyTarget(m_rng), 0.0};
			if (out.correct.count({m.sourceIndex, m.targetIndex}))
				continue;
			out.matches.push_back(m);
			++added;
		}
	}

	Layering m_layering;
	std::mt19937 m_rng;
	PinholeView m_source, m_target;
};

}    // namespace Testing
}    // namespace Kestrava
