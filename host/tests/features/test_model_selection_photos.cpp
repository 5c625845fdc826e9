// The automatic pruner on real photographs (OpenCV's sample images), each
// pair with a ground truth of its own: flat scenes (box on a table top, the
// graffiti wall with its published homography, photographs warped by a known
// homography or turned about the camera centre) must keep nine tenths of the
// correct matches that the homography pruner keeps, at nine tenths of its
// share of correct matches; scenes with depth (the chessboard stereo series
// with the epipolar geometry of its own calibration, the rectified aloe pair
// with its disparity map) nine tenths of the correct matches that the
// fundamental-matrix pruner keeps. ORB with 2000 keypoints and cross-checked
// matching, as a user would run them.

#include "SamplePhotos.h"
#include "features/OrbMatches.h"

#include <kestrava/algorithms/features/FeatureDetector.h>
#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/algorithms/features/FeatureMatcher.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Kestrava;

namespace {

enum class Scene
{
	Flat,    ///< one plane, or a camera turned about its centre
	Deep,
};

/// Whether a match from source point `a` to target point `b` is correct.
using Truth = std::function<bool(const cv::Point2d& a, const cv::Point2d& b)>;

struct PhotoPair
{
	cv::Mat source, target;    // grey
	Scene scene;
	Truth correct;
};

constexpr double kCorrectWithin = 3.0;

cv::Mat photo(const std::string& name, int flags = cv::IMREAD_GRAYSCALE)
{
	const auto path = kestrava::testing::samplePhoto(name);
	return path ? cv::imread(*path, flags) : cv::Mat();
}

cv::Point2d transfer(const cv::Matx33d& h, const cv::Point2d& p)
{
	const cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1.0);
	return {v[0] / v[2], v[1] / v[2]};
}

Truth byHomography(const cv::Matx33d& h)
{
	return [h](const cv::Point2d& a, const cv::Point2d& b) { return cv::norm(transfer(h, a) - b) < kCorrectWithin; };
}

/// A reference homography from SIFT matches that pass the ratio test, by
/// RANSAC; only source points that `use` accepts.
cv::Matx33d siftHomography(const cv::Mat& a, const cv::Mat& b, const std::function<bool(const cv::Point2f&)>& use)
{
	auto sift = cv::SIFT::create();
	std::vector<cv::KeyPoint> ka, kb;
	cv::Mat da, db;
	sift->detectAndCompute(a, cv::noArray(), ka, da);
	sift->detectAndCompute(b, cv::noArray(), kb, db);
	std::vector<std::vector<cv::DMatch>> pairs;
	cv::BFMatcher(cv::NORM_L2).knnMatch(da, db, pairs, 2);
	std::vector<cv::Point2f> pa, pb;
	for (const auto& p : pairs)
		if (p.size() == 2 && p[0].distance < 0.75f * p[1].distance && use(ka[static_cast<size_t>(p[0].queryIdx)].pt))
		{
			pa.push_back(ka[static_cast<size_t>(p[0].queryIdx)].pt);
			pb.push_back(kb[static_cast<size_t>(p[0].trainIdx)].pt);
		}
	return cv::Matx33d(cv::findHomography(pa, pb, cv::RANSAC, 3.0));
}

std::optional<PhotoPair> box()
{
	const cv::Mat a = photo("box.png"), b = photo("box_in_scene.png");
	if (a.empty() || b.empty())
		return std::nullopt;
	return PhotoPair{a, b, Scene::Flat, byHomography(siftHomography(a, b, [](const cv::Point2f&) { return true; }))};
}

/// The published homography of the graffiti pair (the file's "data" list).
std::optional<cv::Matx33d> grafHomography()
{
	const auto path = kestrava::testing::samplePhoto("H1to3p.xml");
	if (!path)
		return std::nullopt;
	std::ifstream file(*path);
	std::stringstream text;
	text << file.rdbuf();
	const std::string all = text.str();
	const size_t from = all.find("<data>"), to = all.find("</data>");
	if (from == std::string::npos || to == std::string::npos)
		return std::nullopt;
	std::istringstream numbers(all.substr(from + 6, to - from - 6));
	cv::Matx33d h;
	for (int i = 0; i < 9; ++i)
		numbers >> h.val[i];
	return numbers ? std::optional<cv::Matx33d>(h) : std::nullopt;
}

/// The graffiti wall; the strip below the ledge (rows 500 and below of the
/// first view) is another surface, whose matches are judged by its own
/// homography.
std::optional<PhotoPair> graf()
{
	const cv::Mat a = photo("graf1.png"), b = photo("graf3.png");
	const auto wall = grafHomography();
	if (a.empty() || b.empty() || !wall)
		return std::nullopt;
	constexpr float kLedge = 500.f;
	const Truth onWall = byHomography(*wall);
	const Truth onStrip = byHomography(siftHomography(a, b, [](const cv::Point2f& p) { return p.y >= kLedge; }));
	return PhotoPair{a, b, Scene::Flat, [=](const cv::Point2d& p, const cv::Point2d& q) {
						 return p.y >= kLedge ? onStrip(p, q) : onWall(p, q);
					 }};
}

/// The chessboard stereo series calibrated from its own boards: each camera
/// alone, then the pair with those intrinsics.
struct StereoCalibration
{
	cv::Mat k1, d1, k2, d2;
	cv::Matx33d f;
	double rms = 0.0;
};

const char* const kStereoViews[] = {"01", "02", "03", "04", "05", "06", "07", "08", "09", "11", "12", "13", "14"};

std::optional<StereoCalibration> stereoCalibration()
{
	static const std::optional<StereoCalibration> calibrated = []() -> std::optional<StereoCalibration> {
		const cv::Size board(9, 6), size(640, 480);
		std::vector<cv::Point3f> corners;
		for (int y = 0; y < board.height; ++y)
			for (int x = 0; x < board.width; ++x)
				corners.emplace_back(static_cast<float>(x), static_cast<float>(y), 0.f);
		std::vector<std::vector<cv::Point3f>> object;
		std::vector<std::vector<cv::Point2f>> left, right;
		for (const char* view : kStereoViews)
		{
			std::vector<cv::Point2f> l, r;
			const cv::Mat a = photo(std::string("left") + view + ".jpg"), b = photo(std::string("right") + view + ".jpg");
			if (a.empty() || b.empty() || !cv::findChessboardCorners(a, board, l) || !cv::findChessboardCorners(b, board, r))
				return std::nullopt;
			const cv::TermCriteria stop(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01);
			cv::cornerSubPix(a, l, {11, 11}, {-1, -1}, stop);
			cv::cornerSubPix(b, r, {11, 11}, {-1, -1}, stop);
			object.push_back(corners);
			left.push_back(l);
			right.push_back(r);
		}
		StereoCalibration c;
		std::vector<cv::Mat> rvecs, tvecs;
		cv::calibrateCamera(object, left, size, c.k1, c.d1, rvecs, tvecs);
		cv::calibrateCamera(object, right, size, c.k2, c.d2, rvecs, tvecs);
		cv::Mat rotation, translation, essential, fundamental;
		c.rms = cv::stereoCalibrate(object, left, right, c.k1, c.d1, c.k2, c.d2, size, rotation, translation, essential,
									fundamental, cv::CALIB_FIX_INTRINSIC);
		c.f = cv::Matx33d(fundamental);
		return c;
	}();
	return calibrated;
}

double lineDistance(const cv::Matx33d& f, const cv::Point2d& a, const cv::Point2d& b)
{
	const cv::Vec3d line = f * cv::Vec3d(a.x, a.y, 1.0);
	return std::abs(line[0] * b.x + line[1] * b.y + line[2]) / std::hypot(line[0], line[1]);
}

/// A stereo pair: a match is correct when, with the lens distortion taken
/// out, both points lie within 3 px of each other's epipolar lines.
std::optional<PhotoPair> stereo(const std::string& view)
{
	const auto c = stereoCalibration();
	const cv::Mat a = photo("left" + view + ".jpg"), b = photo("right" + view + ".jpg");
	if (!c || a.empty() || b.empty())
		return std::nullopt;
	return PhotoPair{a, b, Scene::Deep, [c](const cv::Point2d& p, const cv::Point2d& q) {
						 std::vector<cv::Point2d> up, uq;
						 cv::undistortPoints(std::vector<cv::Point2d>{p}, up, c->k1, c->d1, cv::noArray(), c->k1);
						 cv::undistortPoints(std::vector<cv::Point2d>{q}, uq, c->k2, c->d2, cv::noArray(), c->k2);
						 return std::max(lineDistance(c->f, up[0], uq[0]), lineDistance(c->f.t(), uq[0], up[0])) < kCorrectWithin;
					 }};
}

/// The rectified aloe pair: the right view shows a left pixel on the same
/// row, shifted left by the disparity map's value (in pixels at this size;
/// 0 where unknown).
std::optional<PhotoPair> aloe()
{
	const cv::Mat a = photo("aloeL.jpg"), b = photo("aloeR.jpg"), disparity = photo("aloeGT.png");
	if (a.empty() || b.empty() || disparity.empty() || disparity.size() != a.size())
		return std::nullopt;
	return PhotoPair{a, b, Scene::Deep, [disparity](const cv::Point2d& p, const cv::Point2d& q) {
						 const int x = std::clamp(static_cast<int>(std::lround(p.x)), 0, disparity.cols - 1);
						 const int y = std::clamp(static_cast<int>(std::lround(p.y)), 0, disparity.rows - 1);
						 const double d = disparity.at<uchar>(y, x);
						 return d > 0 && std::abs(p.y - q.y) < kCorrectWithin && std::abs(p.x - q.x - d) < kCorrectWithin;
					 }};
}

/// A photograph and its warp by `h` (the target's pixels outside the
/// photograph black).
std::optional<PhotoPair> warped(const std::string& name, const cv::Matx33d& h)
{
	const cv::Mat a = photo(name);
	if (a.empty())
		return std::nullopt;
	cv::Mat b;
	cv::warpPerspective(a, b, cv::Mat(h), a.size());
	return PhotoPair{a, b, Scene::Flat, byHomography(h)};
}

/// The homography that moves each corner of a width x height photograph by
/// up to `reach` of the photograph's size, along each axis.
cv::Matx33d cornersMoved(int width, int height, double reach, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> move(-reach, reach);
	const std::vector<cv::Point2f> corners{{0.f, 0.f}, {static_cast<float>(width), 0.f},
										   {static_cast<float>(width), static_cast<float>(height)}, {0.f, static_cast<float>(height)}};
	std::vector<cv::Point2f> moved;
	for (const cv::Point2f& c : corners)
		moved.emplace_back(c.x + static_cast<float>(move(rng) * width), c.y + static_cast<float>(move(rng) * height));
	return cv::Matx33d(cv::getPerspectiveTransform(corners, moved));
}

/// K R K^-1 for a camera of focal length 0.9 x width turned by `degrees`
/// about a random axis.
cv::Matx33d turned(int width, int height, double degrees, unsigned seed)
{
	std::mt19937 rng(seed);
	std::normal_distribution<double> component(0.0, 1.0);
	cv::Vec3d axis(component(rng), component(rng), component(rng));
	axis *= degrees * M_PI / 180.0 / cv::norm(axis);
	cv::Matx33d rotation;
	cv::Rodrigues(axis, rotation);
	const double focal = 0.9 * width;
	const cv::Matx33d k(focal, 0, width / 2.0, 0, focal, height / 2.0, 0, 0, 1);
	return k * rotation * k.inv();
}

std::optional<PhotoPair> warpedPhoto(const std::string& name, unsigned seed)
{
	const cv::Mat a = photo(name);
	return a.empty() ? std::nullopt : warped(name, cornersMoved(a.cols, a.rows, 0.32, seed));
}

std::optional<PhotoPair> turnedPhoto(const std::string& name, double degrees, unsigned seed)
{
	const cv::Mat a = photo(name);
	return a.empty() ? std::nullopt : warped(name, turned(a.cols, a.rows, degrees, seed));
}

/// The correct matches a pruner keeps, and how many it keeps.
struct Kept
{
	size_t correct = 0, all = 0;
	double share() const { return all > 0 ? static_cast<double>(correct) / static_cast<double>(all) : 0.0; }
};

using Matched = Testing::ViewMatches;

Matched orbMatches(const PhotoPair& pair)
{
	auto view = [](const cv::Mat& m) {
		return GreyImageView{m.data, m.cols, m.rows, static_cast<size_t>(m.step)};
	};
	return Testing::crossCheckedOrbMatches(view(pair.source), view(pair.target));
}

Kept keptBy(const FeatureMatchPruner& pruner, const Matched& m, const PhotoPair& pair)
{
	Kept kept;
	for (const FeatureMatch& k : pruner.prune(m.source, m.target, m.matches, {pair.source.cols, pair.source.rows},
											  {pair.target.cols, pair.target.rows}))
	{
		const Eigen::Vector2d& s = m.source[static_cast<size_t>(k.sourceIndex)].location;
		const Eigen::Vector2d& t = m.target[static_cast<size_t>(k.targetIndex)].location;
		kept.correct += pair.correct({s.x(), s.y()}, {t.x(), t.y()});
		++kept.all;
	}
	return kept;
}

struct PhotoCase
{
	std::string name;
	std::function<std::optional<PhotoPair>()> pair;
};

void PrintTo(const PhotoCase& c, std::ostream* os)
{
	*os << c.name;
}

class AutomaticPrunerOnPhotographs : public testing::TestWithParam<PhotoCase>
{
};

}    // namespace

TEST_P(AutomaticPrunerOnPhotographs, KeepsTheCorrectMatchesOfTheModelTheSceneNeeds)
{
	const std::optional<PhotoPair> pair = GetParam().pair();
	if (!pair)
		GTEST_SKIP() << kestrava::testing::kSamplePhotosMissing;
	const Matched m = orbMatches(*pair);
	const Kept automatic = keptBy(AutomaticMatchPruner(), m, *pair);
	const Kept h = keptBy(HomographyMatchPruner(), m, *pair);
	const Kept f = keptBy(FundamentalMatrixMatchPruner(), m, *pair);
	const std::string figures = fmt::format(
		"{} matches; kept (correct, share): automatic {} ({}, {:.2f}), homography {} ({}, {:.2f}), fundamental matrix {} ({}, {:.2f})",
		m.matches.size(), automatic.all, automatic.correct, automatic.share(), h.all, h.correct, h.share(), f.all,
		f.correct, f.share());
	std::cout << GetParam().name << ": " << figures << std::endl;
	if (pair->scene == Scene::Flat)
	{
		EXPECT_GE(automatic.correct * 10, h.correct * 9) << figures;
		EXPECT_GE(automatic.share(), 0.9 * h.share()) << figures;
	}
	else
		EXPECT_GE(automatic.correct * 10, f.correct * 9) << figures;
}

TEST(StereoSeries, CalibratesItsOwnEpipolarGeometry)
{
	const auto c = stereoCalibration();
	if (!c)
		GTEST_SKIP() << kestrava::testing::kSamplePhotosMissing;
	// the ground truth of the stereo rows: its boards' corners fit it to well under the 3 px a match may be off
	EXPECT_LT(c->rms, 1.0);
}

namespace {

/// Photographs of the package with texture enough to match after a warp.
const char* const kWarpedPhotos[] = {"graf1.png", "box_in_scene.png", "building.jpg", "home.jpg", "fruits.jpg", "baboon.jpg",
									 "messi5.jpg", "starry_night.jpg", "board.jpg", "stuff.jpg", "butterfly.jpg"};

/// A name for a test row from a file name.
std::string rowName(const std::string& file)
{
	std::string name;
	for (char c : file.substr(0, file.find('.')))
		if (std::isalnum(static_cast<unsigned char>(c)))
			name += c;
	return name;
}

std::vector<PhotoCase> photoCases()
{
	std::vector<PhotoCase> cases{{"Box", box}, {"Graffiti", graf}, {"Aloe", aloe}};
	for (const char* view : kStereoViews)
		cases.push_back({std::string("Stereo") + view, [view] { return stereo(view); }});
	unsigned seed = 1;
	for (const char* file : kWarpedPhotos)
	{
		for (int warp = 0; warp < 2; ++warp, ++seed)
			cases.push_back({"Warped" + rowName(file) + std::to_string(warp), [file, seed] { return warpedPhoto(file, seed); }});
		cases.push_back({"Turned" + rowName(file), [file, seed] { return turnedPhoto(file, 8.0 + 12.0 * (seed % 3) / 2.0, seed); }});
		++seed;
	}
	return cases;
}

}    // namespace

INSTANTIATE_TEST_SUITE_P(Pruners, AutomaticPrunerOnPhotographs, testing::ValuesIn(photoCases()),
						 [](const auto& info) { return info.param.name; });
