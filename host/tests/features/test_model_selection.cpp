// The automatic pruner on rendered views: a plane seen under a strong change
// of viewpoint, or any scene seen from one place, needs the homography; a
// scene with depth, much or only a few percent of its distance, the
// fundamental matrix. The matches are those that cross-checked matching of
// ORB keypoints makes, wrong ones included: on a texture that repeats along
// the wall or up its columns many pair a point with a copy whole periods
// away, and a poster seen amid a wall that only the second view shows
// meets keypoints of things the first does not. It must keep nine tenths
// of the correct matches that the better of the homography and fundamental
// matrix pruners keeps, and of the better share of correct matches among
// those kept. Then
// on matches made without images, by matching keypoints of which each view
// detects only some: a wall with posts, fences, branches or a block before
// it, which may interleave with the wall at any spacing, a periodic wall,
// and a wall or posts amid clutter that only the second view shows. It must
// keep nine tenths of the correct matches of the model the scene needs, at
// nine tenths of that model's share of correct matches.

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
};

/// `wall`, 5 m ahead, with the second view orbiting it by 40 degrees.
Views orbitingAWall(TexturedQuad wall)
{
	Views v;
	const Eigen::Vector3d centre(0, 0, 5);
	v.scene.push_back(std::move(wall));
	v.source = viewFrom(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
	const Eigen::Matrix3d orbit = rotationAboutY(-40);
	v.target = viewFrom(centre + orbit * -centre, orbit);
	return v;
}

/// A textured wall 5 m ahead, the second view orbiting it by 40 degrees.
Views planarScene()
{
	return orbitingAWall(quad({-4, -3, 5}, {8, 0, 0}, {0, 6, 0}, 21));
}

/// The same wall textured with one tile repeated every 2 m along x and
/// nothing that tells the copies apart.
Views periodicWall()
{
	return orbitingAWall({{-4, -3, 5}, {8, 0, 0}, {0, 6, 0}, periodicImage(640, 480, 160, 51)});
}

/// The same wall with one tile repeated every 1.5 m up its columns
/// (courses of bricks, storeys of windows): the texture's rows run up the
/// wall.
Views brickWall()
{
	return orbitingAWall({{-4, -3, 5}, {0, 6, 0}, {8, 0, 0}, periodicImage(640, 480, 160, 52)});
}

/// A poster that fills the first view from 2 m, seen by the second from
/// 5 m away and to the side, small amid a wall of other texture 3 m
/// behind it: most of the second view's keypoints show what the first
/// does not.
Views posterInAScene()
{
	Views v;
	v.scene.push_back(quad({-1.4, -1.05, 2}, {2.8, 0, 0}, {0, 2.1, 0}, 81));
	v.scene.push_back(quad({-8, -6, 5}, {16, 0, 0}, {0, 12, 0}, 82));
	v.source = viewFrom(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
	v.target = viewFrom({1.0, 0.3, -3}, rotationAboutY(-11));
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

/// The cross-checked matches of ORB keypoints (2000 in each view), as a
/// user would make them, every one kept: a match is correct when its
/// target keypoint lies within 3 px of where the rendered geometry puts its
/// source keypoint. The wrong ones are those matching makes: a keypoint
/// whose partner was not detected, or was seen changed, meets another that
/// looks like it, on a periodic texture a copy whole periods away.
LabelledMatches labelledMatches(const Views& v)
{
	const RenderedView a = render(v.scene, v.source, 2.0, 1);
	const RenderedView b = render(v.scene, v.target, 2.0, 2);
	LabelledMatches out;
	static_cast<ViewMatches&>(out) = crossCheckedOrbMatches(view(a.image), view(b.image));
	for (const FeatureMatch& m : out.matches)
	{
		Eigen::Vector3d world;
		Eigen::Vector2d expected;
		if (a.backProject(v.source, out.source[static_cast<size_t>(m.sourceIndex)].location, world) &&
			v.target.project(world, expected) && (expected - out.target[static_cast<size_t>(m.targetIndex)].location).norm() < 3.0)
			out.correct.emplace(m.sourceIndex, m.targetIndex);
	}
	return out;
}

/// Each scene is rendered and matched once for all its cases.
const LabelledMatches& labelledMatchesOf(Views (*views)())
{
	static std::map<Views (*)(), LabelledMatches> cache;
	auto found = cache.find(views);
	if (found == cache.end())
		found = cache.emplace(views, labelledMatches(views())).first;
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

/// The pruners the automatic one is judged against.
enum class Against
{
	BetterModel,    ///< the better of the two in each figure
	Homography,
	FundamentalMatrix,
};

/// The automatic pruner keeps at least nine tenths of the correct matches
/// that the pruner judged against keeps, and of its share of correct
/// matches among those kept.
void expectAsGoodAs(Against against, const Kept& automatic, const LabelledMatches& m, double inlierThreshold)
{
	const Kept h = keptBy<HomographyMatchPruner>(m, inlierThreshold);
	const Kept f = keptBy<FundamentalMatrixMatchPruner>(m, inlierThreshold);
	const std::string figures = fmt::format(
		"correct kept (share): homography {} ({:.3f}), fundamental matrix {} ({:.3f}), automatic {} ({:.3f}) of {}",
		h.correct, h.share(), f.correct, f.share(), automatic.correct, automatic.share(), m.correct.size());
	std::cout << figures << std::endl;
	const size_t correct = against == Against::Homography		  ? h.correct
						   : against == Against::FundamentalMatrix ? f.correct
																   : std::max(h.correct, f.correct);
	const double share = against == Against::Homography		   ? h.share()
						 : against == Against::FundamentalMatrix ? f.share()
																 : std::max(h.share(), f.share());
	EXPECT_GE(automatic.correct * 10, correct * 9) << figures;
	EXPECT_GE(automatic.share(), 0.9 * share) << figures;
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
	const LabelledMatches& m = labelledMatchesOf(c.views);
	std::cout << c.name << ": " << m.matches.size() << " matches, " << m.matches.size() - m.correct.size() << " wrong; ";
	ASSERT_GT(m.correct.size(), 150u);

	AutomaticMatchPruner pruner;
	pruner.p_inlierThreshold = c.inlierThreshold;
	const auto [kept, choice] = pruneAndListen(pruner, m);
	EXPECT_EQ(choice, c.expectedModel);
	const size_t correct = correctKept(kept, m);
	EXPECT_GT(correct, m.correct.size() * 8 / 10);
	expectAsGoodAs(Against::BetterModel, keptBy(kept, m), m, c.inlierThreshold);
	EXPECT_LT(kept.size() - correct, kept.size() / 20) << "wrong matches kept";
}

INSTANTIATE_TEST_SUITE_P(Pruners, AutomaticPruner,
						 testing::Values(SceneCase{"PlanarWall", planarScene, 3.0, "homography"},
										 SceneCase{"PlanarWallTightThreshold", planarScene, 2.0, "homography"},
										 SceneCase{"BrickWall", brickWall, 3.0, "homography"},
										 SceneCase{"BrickWallTightThreshold", brickWall, 2.0, "homography"},
										 SceneCase{"Floor", floorScene, 3.0, "homography"},
										 SceneCase{"PosterInAScene", posterInAScene, 3.0, "homography"},
										 SceneCase{"SceneWithDepth", depthScene, 3.0, "fundamental matrix"},
										 SceneCase{"SceneWithDepthTightThreshold", depthScene, 2.0, "fundamental matrix"},
										 SceneCase{"WallWithRelief", reliefScene, 3.0, "fundamental matrix"},
										 SceneCase{"WallWithReliefTightThreshold", reliefScene, 2.0, "fundamental matrix"},
										 SceneCase{"TableCloseUp", tableScene, 3.0, "fundamental matrix"},
										 SceneCase{"PeriodicWall", periodicWall, 3.0, "homography"},
										 SceneCase{"BoardBeforeAWall", boardBeforeWall, 3.0, "fundamental matrix"}),
						 [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- layered scenes

namespace {

/// A layering of the scene of LayeredScene, and whether it is the wall
/// alone.
struct LayeredCase
{
	const char* name;
	Layering (*layering)();
	bool flat = false;
};

/// On the wall alone the automatic pruner is judged against the homography
/// pruner, with a layer before the wall against the fundamental-matrix
/// pruner. The homography keeps a larger share there only by dropping the
/// nearer layer: the epipolar geometry that keeps it keeps also the wrong
/// matches between neighbouring corners of one blob, which lie within the
/// threshold of their epipolar lines.
Against modelTheSceneNeeds(const LayeredCase& c)
{
	return c.flat ? Against::Homography : Against::FundamentalMatrix;
}

void PrintTo(const LayeredCase& c, std::ostream* os)
{
	*os << c.name;
}

class AutomaticPrunerOnLayers : public testing::TestWithParam<std::tuple<LayeredCase, size_t>>
{
};

}    // namespace

TEST_P(AutomaticPrunerOnLayers, KeepsTheCorrectMatchesOfTheModelTheSceneNeeds)
{
	const auto& [c, detectedInBoth] = GetParam();
	for (unsigned seed = 1; seed <= 3; ++seed)
	{
		SCOPED_TRACE(testing::Message() << "seed " << seed);
		std::cout << c.name << ", " << detectedInBoth << " points detected in both views, seed " << seed << ": ";
		const LabelledMatches m = LayeredScene(c.layering(), seed).matches(detectedInBoth);
		std::cout << m.matches.size() << " matches, " << m.matches.size() - m.correct.size() << " wrong; ";
		AutomaticMatchPruner pruner;
		expectAsGoodAs(modelTheSceneNeeds(c), keptBy(pruner.prune(m.source, m.target, m.matches, {640, 480}, {640, 480}), m), m,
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
						LayeredCase{"PeriodicWall", [] { return periodicWall(0.4); }, true},
						LayeredCase{"WidePeriodWall", [] { return periodicWall(1.0); }, true},
						LayeredCase{"BareWall", bareWall, true},
						LayeredCase{"BareWallAmidClutter", [] { return withClutter(bareWall(), 3.0); }, true},
						LayeredCase{"PostsAmidClutter", [] { return withClutter(posts(12, 40), 3.0); }}),
		testing::Values(size_t{400}, size_t{1200}, size_t{3000})),
	[](const auto& info) {
		return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
	});
