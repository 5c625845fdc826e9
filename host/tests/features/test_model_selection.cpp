// The automatic pruner on rendered views: a plane seen under a strong change
// of viewpoint, or any scene seen from one place, needs the homography; a
// scene with depth, much or only a few percent of its distance, the
// fundamental matrix. Half of the matches given to it are wrong, or more
// where a repeated texture adds wrong matches along the columns of the
// scene, or where a periodic texture pairs points with copies of their
// surroundings whole periods away. Then on matches made without images, by
// matching keypoints of which each view detects only some: a wall with
// posts, fences, branches or a block before it, which may interleave with
// the wall at any spacing, and a periodic wall. It must keep
// nine tenths of the correct matches that the better of the homography and
// fundamental matrix pruners keeps, and of the better share of correct
// matches among those kept.

#include "features/LayeredScene.h"
#include "features/SyntheticScene.h"

#include <kestrava/algorithms/features/FeatureDetector.h>
#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/algorithms/features/FeatureMatcher.h>
#include <kestrava/core/Log.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>

using namespace Kestrava;
using namespace Kestrava::Testing;

namespace {

Eigen::Matrix3d rotationAboutY(double degrees)
{
	return Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
}

/// A camera at `position` whose axes are turned by `cameraToWorld`.
PinholeView viewFrom(const Eigen::Vector3d& position, const Eigen::Matrix3d& cameraToWorld)
{
	PinholeView view;
	view.rotation = cameraToWorld.transpose();
	view.translation = -view.rotation * position;
	return view;
}

TexturedQuad quad(const Eigen::Vector3d& origin, const Eigen::Vector3d& u, const Eigen::Vector3d& v, unsigned seed)
{
	return {origin, u, v, texturedImage(640, 480, seed)};
}

struct Views
{
	std::vector<TexturedQuad> scene;
	PinholeView source, target;
	/// One period of the scene's texture in space; zero where it has none.
	Eigen::Vector3d period = Eigen::Vector3d::Zero();
};

/// A textured wall 5 m ahead, the second view orbiting it by 40 degrees.
Views planarScene()
{
	Views v;
	const Eigen::Vector3d centre(0, 0, 5);
	v.scene.push_back(quad({-4, -3, 5}, {8, 0, 0}, {0, 6, 0}, 21));
	v.source = viewFrom(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
	const Eigen::Matrix3d orbit = rotationAboutY(-40);
	v.target = viewFrom(centre + orbit * -centre, orbit);
	return v;
}

/// A wall 5 m ahead textured with one tile repeated every 2 m along x and
/// nothing that tells the copies apart, the second view orbiting it by 40
/// degrees.
Views periodicWall()
{
	Views v;
	const Eigen::Vector3d centre(0, 0, 5);
	v.scene.push_back({{-4, -3, 5}, {8, 0, 0}, {0, 6, 0}, periodicImage(640, 480, 160, 51)});
	v.period = {2, 0, 0};
	v.source = viewFrom(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
	const Eigen::Matrix3d orbit = rotationAboutY(-40);
	v.target = viewFrom(centre + orbit * -centre, orbit);
	return v;
}

/// A back wall, a floor, and two boxes' faces at 3 to 9 m, the second view
/// 0.8 m to the side.
Views depthScene()
{
	Views v;
	v.scene.push_back(quad({-6, -4, 9}, {12, 0, 0}, {0, 5.5, 0}, 22));
	v.scene.push_back(quad({-6, 1.5, 2}, {12, 0, 0}, {0, 0, 7}, 23));
	v.scene.push_back(quad({-2.5, -1, 3}, {1.5, 0, 0}, {0, 2.5, 0}, 24));
	v.scene.push_back(quad({0.8, -2, 4.5}, {1.2, 0, 1.2}, {0, 3.5, 0}, 25));
	v.source = viewFrom(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
	v.target = viewFrom({0.8, 0, 0}, rotationAboutY(-5));
	return v;
}

Eigen::Matrix3d rotationAboutX(double degrees)
{
	return Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
}

/// A floor from 1.5 to 13.5 m ahead, 1.5 m below cameras looking down at
/// it; the second view 0.7 m away and turned.
Views floorScene()
{
	Views v;
	v.scene.push_back(quad({-5, 1.5, 1.5}, {10, 0, 0}, {0, 0, 12}, 31));
	v.source = viewFrom(Eigen::Vector3d::Zero(), rotationAboutX(-25));
	v.target = viewFrom({0.6, -0.2, 0.3}, rotationAboutX(-28) * rotationAboutY(-6));
	return v;
}

/// A wall 5 m ahead with two panels standing out from it by 20 cm (4 % of
/// the distance), the second view orbiting it by 25 degrees.
Views reliefScene()
{
	Views v;
	v.scene.push_back(quad({-1.8, -1.2, 4.8}, {1.4, 0, 0}, {0, 1.1, 0}, 41));
	v.scene.push_back(quad({0.6, -0.4, 4.8}, {1.3, 0, 0}, {0, 1.6, 0}, 42));
	v.scene.push_back(quad({-4, -3, 5}, {8, 0, 0}, {0, 6, 0}, 43));
	const Eigen::Vector3d centre(0, 0, 5);
	const Eigen::Matrix3d orbit = rotationAboutY(-25);
	v.source = viewFrom(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
	v.target = viewFrom(centre + orbit * -centre, orbit);
	return v;
}

/// A table seen from 1 m with a box on it before a wall: a rectified
/// stereo pair 12 cm apart, looking down a little.
Views tableScene()
{
	Views v;
	v.scene.push_back(quad({-1.5, -1.2, 1.6}, {3, 0, 0}, {0, 2.4, 0}, 61));
	v.scene.push_back(quad({-0.35, -0.1, 0.9}, {0.25, 0, 0}, {0, 0.3, 0}, 62));
	v.scene.push_back(quad({-1.5, 0.3, 0.5}, {3, 0, 0}, {0, 0, 1.1}, 64));
	v.source = viewFrom(Eigen::Vector3d::Zero(), rotationAboutX(-10));
	v.target = viewFrom({0.12, 0, 0}, rotationAboutX(-10));
	return v;
}

/// A board held 0.8 m from a rectified stereo pair 10 cm apart, a wall
/// 2.5 m away behind it: the board fills a third of the view.
Views boardBeforeWall()
{
	Views v;
	v.scene.push_back(quad({-0.3, -0.22, 0.8}, {0.6, 0, 0.1}, {0, 0.44, 0}, 71));
	v.scene.push_back(quad({-1.7, -1.3, 2.5}, {3.4, 0, 0}, {0, 2.6, 0}, 72));
	v.source = viewFrom(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
	v.target = viewFrom({0.1, 0, 0}, Eigen::Matrix3d::Identity());
	return v;
}

GreyImageView view(const GreyImage& g)
{
	return GreyImageView{g.pixels.data(), g.width, g.height, static_cast<size_t>(g.width)};
}

/// Target keypoints (of `seen`, with the scene points they show) that show
/// a spot looking like `world`: where the texture is periodic, the same
/// spot `shift` periods away; elsewhere another spot of the same column at
/// least 0.3 m away.
std::vector<int> lookAlikeSpots(const Views& v, const Eigen::Vector3d& world, int shift,
								const std::vector<std::pair<int, Eigen::Vector3d>>& seen)
{
	std::vector<int> spots;
	if (v.period.squaredNorm() > 0)
	{
		const Eigen::Vector3d shifted = world + shift * v.period;
		for (const auto& [t, other] : seen)
			if ((other - shifted).norm() < 0.02)
				spots.push_back(t);
		return spots;
	}
	for (const auto& [t, other] : seen)
		if (std::abs(other.x() - world.x()) < 0.01 && std::abs(other.z() - world.z()) < 0.01 &&
			std::abs(other.y() - world.y()) > 0.3)
			spots.push_back(t);
	return spots;
}

/// Matches between the two views, half of them wrong or more: the correct
/// ones found by detection and matching (within 3 px of where the rendered
/// geometry puts them), then `random` times as many random wrong pairs, then `repeated`
/// times as many wrong pairs such as a repeated texture gives (bricks,
/// windows): each joins a source point to a target point that truly shows
/// another spot of the same column of the scene (a vertical line, at least
/// 0.3 m away), or on a periodic texture the same spot whole periods away.
/// On a plane those all fit one epipolar geometry with the plane's
/// homography, the one whose epipole is the vanishing point of the columns
/// or of the period, though not one of them shows depth. The second view
/// moves sideways, so column matches do not fit the true epipolar
/// geometry. Shuffled.
LabelledMatches labelledMatches(const Views& v, double random, double repeated)
{
	const RenderedView a = render(v.scene, v.source, 2.0, 1);
	const RenderedView b = render(v.scene, v.target, 2.0, 2);
	ORBFeatureDetector detector;
	detector.p_maxFeatures = 2000;
	LabelledMatches out;
	out.source = detector.detect(view(a.image));
	out.target = detector.detect(view(b.image));
	BruteForceMatcher matcher;
	matcher.p_norm = BruteForceMatcher::HAMMING;

	// where each source keypoint truly lies in the target view
	auto trueTarget = [&](const Keypoint& k, Eigen::Vector2d& pixel) {
		Eigen::Vector3d world;
		return a.backProject(v.source, k.location, world) && v.target.project(world, pixel);
	};
	for (const FeatureMatch& m : matcher.match(out.source, out.target))
	{
		Eigen::Vector2d expected;
		if (trueTarget(out.source[static_cast<size_t>(m.sourceIndex)], expected) &&
			(expected - out.target[static_cast<size_t>(m.targetIndex)].location).norm() < 3.0)
		{
			out.matches.push_back(m);
			out.correct.emplace(m.sourceIndex, m.targetIndex);
		}
	}
	std::mt19937 rng(9);
	std::uniform_int_distribution<int> anySource(0, static_cast<int>(out.source.size()) - 1);
	std::uniform_int_distribution<int> anyTarget(0, static_cast<int>(out.target.size()) - 1);
	const size_t correctCount = out.matches.size();
	while (static_cast<double>(out.matches.size()) < (1.0 + random) * static_cast<double>(correctCount))
	{
		const int s = anySource(rng), t = anyTarget(rng);
		Eigen::Vector2d expected;
		if (trueTarget(out.source[static_cast<size_t>(s)], expected) &&
			(expected - out.target[static_cast<size_t>(t)].location).norm() < 20.0)
			continue;
		out.matches.push_back(FeatureMatch{s, t, 50.0});
	}

	// the scene points the target keypoints truly show
	std::vector<std::pair<int, Eigen::Vector3d>> seen;
	for (size_t t = 0; t < out.target.size(); ++t)
	{
		Eigen::Vector3d world;
		if (b.backProject(v.target, out.target[t].location, world))
			seen.emplace_back(static_cast<int>(t), world);
	}
	const size_t columnMatches = static_cast<size_t>(repeated * static_cast<double>(correctCount));
	std::map<int, size_t> perShift;
	const size_t shiftedCopyMatches = static_cast<size_t>(0.7 * static_cast<double>(correctCount));
	for (size_t added = 0, tries = 0; added < columnMatches && tries < 100 * columnMatches; ++tries)
	{
		const int s = anySource(rng);
		Eigen::Vector3d world;
		if (!a.backProject(v.source, out.source[static_cast<size_t>(s)].location, world))
			continue;
		int shift = 0;
		if (v.period.squaredNorm() > 0)
		{
			// one to three periods either way, and no shifted copy of the
			// plane with as many matches as the plane itself
			shift = std::uniform_int_distribution<int>(1, 3)(rng) * (std::bernoulli_distribution(0.5)(rng) ? 1 : -1);
			if (perShift[shift] >= shiftedCopyMatches)
				continue;
		}
		const std::vector<int> lookAlike = lookAlikeSpots(v, world, shift, seen);
		if (lookAlike.empty())
			continue;
		++perShift[shift];
		const int t = lookAlike[std::uniform_int_distribution<size_t>(0, lookAlike.size() - 1)(rng)];
		out.matches.push_back(FeatureMatch{s, t, 50.0});
		++added;
	}
	std::shuffle(out.matches.begin(), out.matches.end(), rng);
	return out;
}

/// Each scene is rendered and matched once for all its cases.
const LabelledMatches& labelledMatchesOf(Views (*views)(), double random, double repeated)
{
	static std::map<std::tuple<Views (*)(), double, double>, LabelledMatches> cache;
	const auto key = std::make_tuple(views, random, repeated);
	auto found = cache.find(key);
	if (found == cache.end())
		found = cache.emplace(key, labelledMatches(views(), random, repeated)).first;
	return found->second;
}

size_t correctKept(const std::vector<FeatureMatch>& kept, const LabelledMatches& m)
{
	size_t count = 0;
	for (const FeatureMatch& k : kept)
		count += m.correct.count({k.sourceIndex, k.targetIndex});
	return count;
}

/// The correct matches a pruner keeps, and their share of all it keeps.
struct Kept
{
	size_t correct = 0, all = 0;
	double share() const { return all > 0 ? static_cast<double>(correct) / static_cast<double>(all) : 0.0; }
};

Kept keptBy(const std::vector<FeatureMatch>& kept, const LabelledMatches& m)
{
	return {correctKept(kept, m), kept.size()};
}

template <typename Pruner>
Kept keptBy(const LabelledMatches& m, double inlierThreshold)
{
	Pruner pruner;
	pruner.p_inlierThreshold = inlierThreshold;
	return keptBy(pruner.prune(m.source, m.target, m.matches, {640, 480}, {640, 480}), m);
}

/// The automatic pruner keeps at least nine tenths of the correct matches
/// that the better of the homography and fundamental matrix pruners keeps,
/// and of the better share of correct matches among those kept.
void expectAsGoodAsTheBetterModel(const Kept& automatic, const LabelledMatches& m, double inlierThreshold)
{
	const Kept h = keptBy<HomographyMatchPruner>(m, inlierThreshold);
	const Kept f = keptBy<FundamentalMatrixMatchPruner>(m, inlierThreshold);
	const std::string figures = fmt::format(
		"correct kept (share): homography {} ({:.3f}), fundamental matrix {} ({:.3f}), automatic {} ({:.3f}) of {}",
		h.correct, h.share(), f.correct, f.share(), automatic.correct, automatic.share(), m.correct.size());
	std::cout << figures << std::endl;
	EXPECT_GE(automatic.correct * 10, std::max(h.correct, f.correct) * 9) << figures;
	EXPECT_GE(automatic.share(), 0.9 * std::max(h.share(), f.share())) << figures;
}

/// Runs the pruner and returns what it kept and the model it says it chose.
std::pair<std::vector<FeatureMatch>, std::string> pruneAndListen(const FeatureMatchPruner& pruner, const LabelledMatches& m)
{
	std::string choice;
	const int previousLevel = Log::g_globalLevel;
	Log::g_globalLevel = Log::Info;
	const int sink = Log::addSink([&choice](int, const std::string&, const std::string& text) {
		const std::string prefix = "automatic pruning chose the ";
		if (text.rfind(prefix, 0) == 0)
			choice = text.substr(prefix.size());
	});
	auto kept = pruner.prune(m.source, m.target, m.matches, {640, 480}, {640, 480});
	Log::removeSink(sink);
	Log::g_globalLevel = previousLevel;
	return {std::move(kept), choice};
}

struct SceneCase
{
	const char* name;
	Views (*views)();
	double inlierThreshold;
	/// Random wrong matches and wrong matches along the scene's columns, as
	/// shares of the correct ones.
	double random, repeated;
	const char* expectedModel;
};

void PrintTo(const SceneCase& c, std::ostream* os)
{
	*os << c.name;
}

class AutomaticPruner : public testing::TestWithParam<SceneCase>
{
};

}    // namespace

TEST_P(AutomaticPruner, ChoosesTheModelTheSceneNeedsAndDropsTheWrongMatches)
{
	const SceneCase& c = GetParam();
	const LabelledMatches& m = labelledMatchesOf(c.views, c.random, c.repeated);
	ASSERT_GT(m.correct.size(), 150u);

	AutomaticMatchPruner pruner;
	pruner.p_inlierThreshold = c.inlierThreshold;
	const auto [kept, choice] = pruneAndListen(pruner, m);
	EXPECT_EQ(choice, c.expectedModel);
	const size_t correct = correctKept(kept, m);
	EXPECT_GT(correct, m.correct.size() * 8 / 10);
	std::cout << c.name << ": ";
	expectAsGoodAsTheBetterModel(keptBy(kept, m), m, c.inlierThreshold);
	EXPECT_LT(kept.size() - correct, kept.size() / 20) << "wrong matches kept";
}

INSTANTIATE_TEST_SUITE_P(Pruners, AutomaticPruner,
						 testing::Values(SceneCase{"PlanarWall", planarScene, 3.0, 1.0, 0.0, "homography"},
										 SceneCase{"PlanarWallTightThreshold", planarScene, 2.0, 1.0, 0.0, "homography"},
										 SceneCase{"PlanarWallRepeatedTexture", planarScene, 3.0, 1.0, 0.3, "homography"},
										 SceneCase{"PlanarWallRepeatedTextureTightThreshold", planarScene, 2.0, 1.0, 0.3, "homography"},
										 SceneCase{"PlanarWallMostlyWrong", planarScene, 3.0, 3.0, 0.3, "homography"},
										 SceneCase{"Floor", floorScene, 3.0, 1.0, 0.0, "homography"},
										 SceneCase{"SceneWithDepth", depthScene, 3.0, 1.0, 0.0, "fundamental matrix"},
										 SceneCase{"SceneWithDepthTightThreshold", depthScene, 2.0, 1.0, 0.0, "fundamental matrix"},
										 SceneCase{"SceneWithDepthRepeatedTexture", depthScene, 3.0, 1.0, 0.3, "fundamental matrix"},
										 SceneCase{"WallWithRelief", reliefScene, 3.0, 1.0, 0.0, "fundamental matrix"},
										 SceneCase{"WallWithReliefRepeatedTexture", reliefScene, 3.0, 1.0, 0.3, "fundamental matrix"},
										 SceneCase{"WallWithReliefTightThreshold", reliefScene, 2.0, 1.0, 0.0, "fundamental matrix"},
										 SceneCase{"TableCloseUp", tableScene, 3.0, 1.0, 0.0, "fundamental matrix"},
										 SceneCase{"TableCloseUpRepeatedTexture", tableScene, 3.0, 1.0, 0.3, "fundamental matrix"},
										 SceneCase{"PeriodicWall", periodicWall, 3.0, 0.0, 3.4, "homography"},
										 SceneCase{"BoardBeforeAWall", boardBeforeWall, 3.0, 1.0, 0.0, "fundamental matrix"}),
						 [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- layered scenes

namespace {

/// A layering of the scene of LayeredScene.
struct LayeredCase
{
	const char* name;
	Layering (*layering)();
};

void PrintTo(const LayeredCase& c, std::ostream* os)
{
	*os << c.name;
}

class AutomaticPrunerOnLayers : public testing::TestWithParam<std::tuple<LayeredCase, size_t>>
{
};

}    // namespace

TEST_P(AutomaticPrunerOnLayers, KeepsAsManyCorrectMatchesAsTheBetterModel)
{
	const auto& [c, correctCount] = GetParam();
	for (unsigned seed = 1; seed <= 3; ++seed)
	{
		SCOPED_TRACE(testing::Message() << "seed " << seed);
		std::cout << c.name << ", " << correctCount << " correct matches, seed " << seed << ": ";
		const LabelledMatches m = LayeredScene(c.layering(), seed).matches(correctCount);
		AutomaticMatchPruner pruner;
		expectAsGoodAsTheBetterModel(keptBy(pruner.prune(m.source, m.target, m.matches, {640, 480}, {640, 480}), m), m,
									 pruner.p_inlierThreshold);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Pruners, AutomaticPrunerOnLayers,
	testing::Combine(
		testing::Values(LayeredCase{"Posts12Every40", [] { return posts(12, 40); }},
						LayeredCase{"Posts8Every24", [] { return posts(8, 24); }},
						LayeredCase{"Posts20Every64", [] { return posts(20, 64); }},
						LayeredCase{"Posts4Every16", [] { return posts(4, 16); }},
						LayeredCase{"Posts30Every200", [] { return posts(30, 200); }},
						LayeredCase{"Posts10Every100", [] { return posts(10, 100); }},
						LayeredCase{"Fence", [] { return fence(8, 40, 12, 160); }},
						LayeredCase{"FineFence", [] { return fence(5, 20, 6, 60); }},
						LayeredCase{"Branches", [] { return branches(30, 8, 4); }},
						LayeredCase{"ThinBranches", [] { return branches(60, 3, 5); }},
						LayeredCase{"Block", [] { return block(180, 120, 400, 330); }},
						LayeredCase{"PeriodicWall", [] { return periodicWall(0.4); }},
						LayeredCase{"WidePeriodWall", [] { return periodicWall(1.0); }},
						LayeredCase{"BareWall", bareWall}),
		testing::Values(size_t{400}, size_t{1200}, size_t{3000})),
	[](const auto& info) {
		return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
	});
