#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/core/Log.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

constexpr const char* kLogCategory = "Vision.Features";

void logInfo(const std::string& text)
{
	KESTRAVA_LOG(Log::Info, kLogCategory, text);
}

/// The source and target locations of every match. A match that refers to a
/// keypoint outside its list is refused.
void matchedPoints(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
				   const std::vector<FeatureMatch>& matches, std::vector<cv::Point2f>& sourcePoints,
				   std::vector<cv::Point2f>& targetPoints)
{
	sourcePoints.clear();
	targetPoints.clear();
	sourcePoints.reserve(matches.size());
	targetPoints.reserve(matches.size());
	for (const FeatureMatch& m : matches)
	{
		if (m.sourceIndex < 0 || static_cast<size_t>(m.sourceIndex) >= source.size() || m.targetIndex < 0 ||
			static_cast<size_t>(m.targetIndex) >= target.size())
			throw std::invalid_argument("a match refers to a keypoint index outside the keypoint lists");
		const Eigen::Vector2d& s = source[static_cast<size_t>(m.sourceIndex)].location;
		const Eigen::Vector2d& t = target[static_cast<size_t>(m.targetIndex)].location;
		sourcePoints.emplace_back(static_cast<float>(s.x()), static_cast<float>(s.y()));
		targetPoints.emplace_back(static_cast<float>(t.x()), static_cast<float>(t.y()));
	}
}

std::vector<FeatureMatch> selectByMask(const std::vector<FeatureMatch>& matches, const cv::Mat& mask)
{
	std::vector<FeatureMatch> kept;
	if (mask.empty() || mask.total() != matches.size())
		return kept;
	const cv::Mat m = mask.reshape(1, static_cast<int>(mask.total()));
	for (size_t i = 0; i < matches.size(); ++i)
		if (m.at<uchar>(static_cast<int>(i)) != 0)
			kept.push_back(matches[i]);
	return kept;
}

/// The threshold as RANSAC gets it; infinity is kept finite for OpenCV.
double usableThreshold(double threshold)
{
	return std::min(threshold, 1.0e9);
}

struct Model
{
	cv::Mat matrix;    // 3x3 double, empty when none was found
	cv::Mat mask;      // one byte per match
	bool found() const { return !matrix.empty() && matrix.rows == 3 && matrix.cols == 3; }
};

Model estimateHomography(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold)
{
	Model model;
	if (src.size() < 4 || !(threshold > 0))
		return model;
	try
	{
		model.matrix = cv::findHomography(src, dst, cv::RANSAC, usableThreshold(threshold), model.mask, 2000, 0.995);
	}
	catch (const cv::Exception& e)
	{
		logInfo(std::string("homography estimation failed: ") + e.what());
		model = Model();
	}
	if (!model.found())
		model = Model();
	return model;
}

Model estimateFundamental(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold)
{
	Model model;
	if (src.size() < 8 || !(threshold > 0))
		return model;
	try
	{
		model.matrix = cv::findFundamentalMat(src, dst, cv::FM_RANSAC, usableThreshold(threshold), 0.99, model.mask);
	}
	catch (const cv::Exception& e)
	{
		logInfo(std::string("fundamental matrix estimation failed: ") + e.what());
		model = Model();
	}
	if (!model.found())
		model = Model();
	return model;
}

std::vector<FeatureMatch> pruneWith(const Model& model, const std::vector<FeatureMatch>& matches, const char* what)
{
	if (!model.found())
	{
		logInfo(std::string("no ") + what + " could be estimated from " + std::to_string(matches.size()) +
				" matches: no match is kept");
		return {};
	}
	return selectByMask(matches, model.mask);
}

// Chi-square bounds (95 %) for one and two degrees of freedom: a match fits
// a homography when its transfer error passes the two-dof test both ways, and
// an epipolar geometry when its distance to the epipolar line passes the
// one-dof test both ways, so that both tests keep as many true matches.
constexpr double kChi2OneDof = 3.841;
constexpr double kChi2TwoDof = 5.991;
/// The tail probability at both bounds.
constexpr double kTail = 0.05;

/// The automatic choice takes the fundamental matrix outright when the
/// homography's share of the two models' scores is below this, that is when
/// the fundamental matrix scores four times as much: the homography leaves
/// out most of what the epipolar geometry explains. Above it the parallax
/// of the matches off the plane decides (parallaxSupport): a fundamental
/// matrix fits every match of a plane too, and its free epipole gathers
/// wrong matches besides, which a repeated texture lines up by the hundred,
/// so a score alone cannot tell a plane from depth.
constexpr double kDepthShare = 0.2;

/// Both models' tests at the inlier threshold: the transfer error of a
/// homography inlier is below it.
struct InlierTests
{
	double invSigma2;

	explicit InlierTests(double threshold)
		: invSigma2(kChi2TwoDof / (usableThreshold(threshold) * usableThreshold(threshold)))
	{
	}

	static cv::Point2d apply(const cv::Matx33d& h, const cv::Point2f& p)
	{
		const cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1.0);
		return {v[0] / v[2], v[1] / v[2]};
	}

	/// A homography's score for one match: for the transfer error each way,
	/// its chi-square tail probability (two dof) above that of the bound,
	/// nothing past the bound.
	double homographyScore(const cv::Matx33d& h, const cv::Matx33d& hInverse, const cv::Point2f& from,
						   const cv::Point2f& to) const
	{
		double score = 0.0;
		for (const auto& [m, a, b] : {std::tuple{h, from, to}, std::tuple{hInverse, to, from}})
		{
			const cv::Point2d p = apply(m, a);
			const double chi2 = ((p.x - b.x) * (p.x - b.x) + (p.y - b.y) * (p.y - b.y)) * invSigma2;
			if (chi2 < kChi2TwoDof)
				score += std::exp(-0.5 * chi2) - kTail;
		}
		return score;
	}

	/// A fundamental matrix's score for one match: for the distance to the
	/// epipolar line in each image, its chi-square tail probability (one dof)
	/// above that of the bound. The tail probability makes a true match count
	/// alike in both models, though the transfer error has two dof and the
	/// distance to a line one.
	double fundamentalScore(const cv::Matx33d& f, const cv::Point2f& from, const cv::Point2f& to) const
	{
		double score = 0.0;
		for (const auto& [m, a, b] : {std::tuple{f, from, to}, std::tuple{f.t(), to, from}})
		{
			const double chi2 = lineDistanceSquared(m, a, b) * invSigma2;
			if (chi2 < kChi2OneDof)
				score += std::erfc(std::sqrt(0.5 * chi2)) - kTail;
		}
		return score;
	}

	/// The squared distance of `b` from the epipolar line `m a` (infinite
	/// when the line is undefined).
	static double lineDistanceSquared(const cv::Matx33d& m, const cv::Point2f& a, const cv::Point2f& b)
	{
		const cv::Vec3d line = m * cv::Vec3d(a.x, a.y, 1.0);
		const double norm2 = line[0] * line[0] + line[1] * line[1];
		const double d = line[0] * b.x + line[1] * b.y + line[2];
		return norm2 > 0 ? d * d / norm2 : std::numeric_limits<double>::infinity();
	}

	/// The larger squared distance of a match from its epipolar lines in the
	/// two images (NaN when either is).
	static double epipolarDistanceSquared(const cv::Matx33d& f, const cv::Point2f& from, const cv::Point2f& to)
	{
		const double forward = lineDistanceSquared(f, from, to), backward = lineDistanceSquared(f.t(), to, from);
		return forward < backward || std::isnan(backward) ? backward : forward;
	}
};

/// A fundamental matrix's score summed over every match.
double fundamentalScore(const cv::Mat& fundamental, const std::vector<cv::Point2f>& src,
						const std::vector<cv::Point2f>& dst, double threshold)
{
	const InlierTests tests(threshold);
	const cv::Matx33d f(fundamental);
	double score = 0.0;
	for (size_t i = 0; i < src.size(); ++i)
		score += tests.fundamentalScore(f, src[i], dst[i]);
	return score;
}

/// The share of the homography in the two models' scores over the same
/// matches, each score summed over every match (a wrong match adds nothing
/// to a model it does not fit).
double homographyShare(const cv::Mat& homography, const cv::Mat& fundamental, const std::vector<cv::Point2f>& src,
					   const std::vector<cv::Point2f>& dst, double threshold)
{
	const InlierTests tests(threshold);
	const cv::Matx33d h(homography);
	const cv::Matx33d hInverse = h.inv();
	double scoreH = 0.0;
	for (size_t i = 0; i < src.size(); ++i)
		scoreH += tests.homographyScore(h, hInverse, src[i], dst[i]);
	const double scoreF = fundamentalScore(fundamental, src, dst, threshold);
	// no match fits either: the simpler model
	const double share = scoreH + scoreF > 0.0 ? scoreH / (scoreH + scoreF) : 1.0;
	logInfo(fmt::format("automatic pruning scores: homography {:.1f}, fundamental matrix {:.1f} (share of the "
						"homography {:.3f}, depth without further test below {})",
						scoreH, scoreF, share, kDepthShare));
	return share;
}

cv::Matx33d crossMatrix(const cv::Vec3d& v)
{
	return {0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0};
}

/// Epipoles tried for the matches off the plane.
constexpr int kEpipoleTrials = 500;

/// The epipolar geometry F = [e]x H that shares the plane of `h` and scores
/// highest over the matches off that plane (transfer error over twice the inlier
/// threshold, well past the noise of the matches on it), over epipoles
/// through pairs of them: the epipole lies on the line through H x and x' of
/// each match off the plane. Where wrong matches outnumber the true ones, a
/// RANSAC over all matches can settle on a plane and wrong matches that a
/// repeated texture lines up; the plane found by the homography and the
/// matches that show depth beyond it give the epipolar geometry the scene
/// has. Empty when fewer than two matches lie off the plane.
Model planeAndParallax(const cv::Mat& homography, const std::vector<cv::Point2f>& src,
					   const std::vector<cv::Point2f>& dst, double threshold)
{
	const cv::Matx33d h(homography);
	const double t2 = usableThreshold(threshold) * usableThreshold(threshold);
	const InlierTests tests(threshold);
	std::vector<cv::Vec3d> lines;
	std::vector<size_t> offPlane;
	for (size_t i = 0; i < src.size(); ++i)
	{
		const cv::Point2d p = InlierTests::apply(h, src[i]);
		if ((p.x - dst[i].x) * (p.x - dst[i].x) + (p.y - dst[i].y) * (p.y - dst[i].y) > 4.0 * t2)
		{
			offPlane.push_back(i);
			lines.push_back((h * cv::Vec3d(src[i].x, src[i].y, 1.0)).cross(cv::Vec3d(dst[i].x, dst[i].y, 1.0)));
		}
	}
	Model best;
	if (offPlane.size() < 2)
		return best;
	std::mt19937 rng(20240611);
	std::uniform_int_distribution<size_t> pick(0, offPlane.size() - 1);
	double bestScore = 0.0;
	for (int trial = 0; trial < kEpipoleTrials; ++trial)
	{
		const size_t a = pick(rng), b = pick(rng);
		const cv::Vec3d epipole = lines[a].cross(lines[b]);
		if (a == b || !(cv::norm(epipole) > 0))
			continue;
		const cv::Matx33d f = crossMatrix(epipole) * h;
		double score = 0.0;
		for (size_t i : offPlane)
			score += tests.fundamentalScore(f, src[i], dst[i]);
		if (score > bestScore)
		{
			bestScore = score;
			best.matrix = cv::Mat(f, true);
		}
	}
	return best;
}

/// The fundamental matrix fitted again to its inliers (least squares, twice),
/// with as inliers every match within the threshold of its epipolar lines in
/// both images: a RANSAC sample's matrix leaves true matches just outside.
/// The given matrix stays when the fit keeps fewer matches.
Model refinedFundamental(const Model& start, const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
						 double threshold)
{
	const double t2 = usableThreshold(threshold) * usableThreshold(threshold);
	auto inliersOf = [&](const cv::Mat& matrix) {
		const cv::Matx33d f(matrix);
		cv::Mat mask(static_cast<int>(src.size()), 1, CV_8U);
		for (size_t i = 0; i < src.size(); ++i)
			mask.at<uchar>(static_cast<int>(i)) = InlierTests::epipolarDistanceSquared(f, src[i], dst[i]) < t2;
		return mask;
	};
	if (!start.found())
		return Model();
	Model best{start.matrix, inliersOf(start.matrix)};
	for (int round = 0; round < 2; ++round)
	{
		std::vector<cv::Point2f> a, b;
		for (size_t i = 0; i < src.size(); ++i)
			if (best.mask.at<uchar>(static_cast<int>(i)))
			{
				a.push_back(src[i]);
				b.push_back(dst[i]);
			}
		if (a.size() < 8)
			break;
		cv::Mat fitted;
		try
		{
			fitted = cv::findFundamentalMat(a, b, cv::FM_8POINT);
		}
		catch (const cv::Exception&)
		{
			break;
		}
		if (fitted.rows != 3 || fitted.cols != 3)
			break;
		Model candidate{fitted, inliersOf(fitted)};
		if (cv::countNonZero(candidate.mask) < cv::countNonZero(best.mask))
			break;
		best = candidate;
	}
	return best;
}

/// The homography's inliers counted again with the matrix it returns: the
/// estimate refines the RANSAC sample's matrix over that sample's inliers
/// but keeps their mask, which leaves out matches the refined matrix fits.
/// As the homography pruner counts them: the transfer error into the target
/// image is below the threshold.
Model withRefinedInliers(const Model& homography, const std::vector<cv::Point2f>& src,
						 const std::vector<cv::Point2f>& dst, double threshold)
{
	const cv::Matx33d h(homography.matrix);
	const double t2 = usableThreshold(threshold) * usableThreshold(threshold);
	Model refined{homography.matrix, cv::Mat(static_cast<int>(src.size()), 1, CV_8U)};
	for (size_t i = 0; i < src.size(); ++i)
	{
		const cv::Point2d p = InlierTests::apply(h, src[i]);
		const double e2 = (p.x - dst[i].x) * (p.x - dst[i].x) + (p.y - dst[i].y) * (p.y - dst[i].y);
		refined.mask.at<uchar>(static_cast<int>(i)) = e2 < t2;
	}
	return refined;
}

/// The nearest points of a fixed set to one of its members, through a grid
/// of square cells holding about two points each.
class NeighbourGrid
{
public:
	/// `members` index `points`, all of them finite.
	NeighbourGrid(const std::vector<cv::Point2f>& points, const std::vector<size_t>& members)
		: m_points(points)
	{
		if (members.empty())
			return;
		float minX = std::numeric_limits<float>::max(), minY = minX;
		float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
		for (size_t i : members)
		{
			minX = std::min(minX, points[i].x);
			maxX = std::max(maxX, points[i].x);
			minY = std::min(minY, points[i].y);
			maxY = std::max(maxY, points[i].y);
		}
		const double width = static_cast<double>(maxX) - minX, height = static_cast<double>(maxY) - minY;
		const double cells = std::max(1.0, static_cast<double>(members.size()) / 2.0);
		// square cells, and no more along one side than there are cells in all
		m_cellSize = std::max({std::sqrt(width * height / cells), std::max(width, height) / cells, 1e-6});
		m_origin = {minX, minY};
		m_columns = static_cast<int>(width / m_cellSize) + 1;
		m_rows = static_cast<int>(height / m_cellSize) + 1;
		m_cells.assign(static_cast<size_t>(m_columns) * static_cast<size_t>(m_rows), {});
		for (size_t i : members)
			m_cells[cellOf(points[i])].push_back(i);
	}

	/// The `count` members nearest to member `self` (itself left out), or
	/// all others when there are fewer.
	void nearest(size_t self, size_t count, std::vector<size_t>& out) const
	{
		out.clear();
		std::vector<std::pair<double, size_t>> best;    // a max-heap on the distance
		const cv::Point2f& q = m_points[self];
		const int cx = column(q), cy = row(q);
		for (int ring = 0; ring <= std::max(m_columns, m_rows); ++ring)
		{
			for (int y = cy - ring; y <= cy + ring; ++y)
				for (int x = cx - ring; x <= cx + ring; ++x)
				{
					const bool onRing = std::abs(y - cy) == ring || std::abs(x - cx) == ring;
					if (!onRing || x < 0 || y < 0 || x >= m_columns || y >= m_rows)
						continue;
					for (size_t j : m_cells[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(m_columns)])
					{
						if (j == self)
							continue;
						const double d2 = (m_points[j].x - q.x) * (m_points[j].x - q.x) +
										  (m_points[j].y - q.y) * (m_points[j].y - q.y);
						if (best.size() < count || d2 < best.front().first)
						{
							best.emplace_back(d2, j);
							std::push_heap(best.begin(), best.end());
							if (best.size() > count)
							{
								std::pop_heap(best.begin(), best.end());
								best.pop_back();
							}
						}
					}
				}
			// every point of the next ring lies at least `ring` cells away
			const double reach = ring * m_cellSize;
			if (best.size() == count && best.front().first <= reach * reach)
				break;
		}
		for (const auto& [d2, j] : best)
			out.push_back(j);
	}

private:
	int column(const cv::Point2f& p) const
	{
		return std::clamp(static_cast<int>((p.x - m_origin.x) / m_cellSize), 0, m_columns - 1);
	}
	int row(const cv::Point2f& p) const
	{
		return std::clamp(static_cast<int>((p.y - m_origin.y) / m_cellSize), 0, m_rows - 1);
	}
	size_t cellOf(const cv::Point2f& p) const
	{
		return static_cast<size_t>(column(p)) + static_cast<size_t>(row(p)) * static_cast<size_t>(m_columns);
	}

	const std::vector<cv::Point2f>& m_points;
	cv::Point2d m_origin;
	double m_cellSize = 1.0;
	int m_columns = 0, m_rows = 0;
	std::vector<std::vector<size_t>> m_cells;
};

/// Neighbours a match off the plane is compared with, and how many of them
/// must share its parallax.
constexpr size_t kNeighbours = 8;
constexpr size_t kAgreeingNeighbours = 6;
/// Parallax agrees within the inlier threshold or this share of its length,
/// whichever is larger: depth varies across a slanted surface.
constexpr double kParallaxTolerance = 0.25;
/// Depth is taken when the matches off the plane whose parallax their
/// neighbours share number at least this share of the plane's inliers (the
/// homography loses about as many true matches as that, or more)...
constexpr double kDepthGain = 0.05;
/// ... and at least this share of all epipolar inliers off the plane. Where
/// wrong matches make them, few agree with their neighbours: on rendered
/// planes with repeated textures at most a tenth, in scenes with depth two
/// thirds or more.
constexpr double kCoherentShare = 0.3;
/// A surface off the plane hides the plane where it lies, so its matches
/// keep apart from the plane's: among their image neighbours the plane's
/// matches are far rarer than among all epipolar inliers (at most 0.4 times
/// as common in rendered scenes with depth). Matches that a periodic
/// texture shifts by whole periods lie amid the plane's own, among
/// neighbours with about the plane's share (0.6 to 0.8 times it on rendered
/// periodic walls): each shift is a copy of the plane moved along the
/// period, and one epipolar geometry, whose epipole is the period's
/// vanishing point, fits them all, with parallax that the matches of one
/// shift share. Depth needs the plane's share near the matches off it
/// below this part of its share overall.
constexpr double kApartShare = 0.5;

/// What the matches off a homography's plane that an epipolar geometry
/// keeps tell of depth.
struct ParallaxSupport
{
	size_t offPlane = 0;    ///< epipolar inliers that the homography does not fit
	size_t coherent = 0;    ///< those whose image neighbours share their parallax
	size_t onPlane = 0;    ///< epipolar inliers that the homography fits
	size_t neighbours = 0, planeNeighbours = 0;    ///< of the matches off the plane, and of those on it

	/// The plane's share among the neighbours of the matches off it, as a
	/// part of its share among all epipolar inliers.
	double planeNearby() const
	{
		if (neighbours == 0)
			return 1.0;
		if (onPlane == 0)
			return 0.0;
		const double overall = static_cast<double>(onPlane) / static_cast<double>(onPlane + offPlane);
		return static_cast<double>(planeNeighbours) / static_cast<double>(neighbours) / overall;
	}
	/// The matches off the plane lie on surfaces of their own.
	bool apart() const { return planeNearby() < kApartShare; }
};

/// Depth beyond a plane shows as parallax, the target point's offset from
/// where the homography puts it, that a scene's surfaces make smooth: the
/// image neighbours of a match off the plane (among the epipolar inliers)
/// mostly lie on the same surface and have about the same parallax. Wrong
/// matches that an epipolar geometry keeps, those a repeated texture lines
/// up along one direction among them, fit it as well as depth would, but
/// sit among matches on the plane, with parallax that their neighbours do
/// not share.
ParallaxSupport parallaxSupport(const cv::Mat& homography, const cv::Mat& epipolarInliers,
								const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
								double threshold)
{
	const cv::Matx33d h(homography);
	const double tolerance = usableThreshold(threshold);
	std::vector<size_t> members;
	std::vector<cv::Point2d> parallax(src.size());
	for (size_t i = 0; i < src.size(); ++i)
		if (epipolarInliers.at<uchar>(static_cast<int>(i)))
		{
			members.push_back(i);
			const cv::Point2d p = InlierTests::apply(h, src[i]);
			parallax[i] = {dst[i].x - p.x, dst[i].y - p.y};
		}
	ParallaxSupport support;
	const NeighbourGrid grid(src, members);
	std::vector<size_t> neighbours;
	for (size_t i : members)
	{
		const double length = cv::norm(parallax[i]);
		if (!(length >= tolerance))
		{
			++support.onPlane;
			continue;
		}
		++support.offPlane;
		grid.nearest(i, kNeighbours, neighbours);
		const double agreement = std::max(tolerance, kParallaxTolerance * length);
		size_t agreeing = 0;
		for (size_t j : neighbours)
		{
			agreeing += cv::norm(parallax[j] - parallax[i]) < agreement;
			support.planeNeighbours += cv::norm(parallax[j]) < tolerance;
		}
		support.neighbours += neighbours.size();
		if (!neighbours.empty() && agreeing * kNeighbours >= kAgreeingNeighbours * neighbours.size())
			++support.coherent;
	}
	return support;
}

// ---------------------------------------------------------------- GMS

/// One grid-based motion statistics evaluation over normalised points.
class MotionStatistics
{
public:
	MotionStatistics(std::vector<cv::Point2d> left, std::vector<cv::Point2d> right, int factor)
		: m_left(std::move(left))
		, m_right(std::move(right))
		, m_factor(factor)
		, m_leftNeighbours(neighbours(kGrid, kGrid))
	{
		buildRotationPatterns();
	}

	/// The inlier flags of the best variant.
	std::vector<char> inliers(bool withScale, bool withRotation)
	{
		static const double kScales[] = {1.0, 0.5, std::sqrt(0.5), std::sqrt(2.0), 2.0};
		const int scaleCount = withScale ? 5 : 1;
		const int rotationCount = withRotation ? 8 : 1;
		std::vector<char> best(m_left.size(), 0);
		size_t bestCount = 0;
		bool first = true;
		for (int s = 0; s < scaleCount; ++s)
		{
			setRightGrid(static_cast<int>(kGrid * kScales[s]));
			for (int r = 0; r < rotationCount; ++r)
			{
				std::vector<char> mask = run(r);
				const size_t count = static_cast<size_t>(std::count(mask.begin(), mask.end(), 1));
				if (first || count > bestCount)
				{
					best = std::move(mask);
					bestCount = count;
					first = false;
				}
			}
		}
		return best;
	}

private:
	static constexpr int kGrid = GMSPruner::kGridSize;

	/// The 3x3 neighbourhood of every cell, row by row; -1 outside the grid.
	static std::vector<std::array<int, 9>> neighbours(int width, int height)
	{
		std::vector<std::array<int, 9>> out(static_cast<size_t>(width * height));
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				std::array<int, 9>& n = out[static_cast<size_t>(x + y * width)];
				for (int k = 0; k < 9; ++k)
				{
					const int nx = x + k % 3 - 1, ny = y + k / 3 - 1;
					n[static_cast<size_t>(k)] = (nx < 0 || ny < 0 || nx >= width || ny >= height) ? -1 : nx + ny * width;
				}
			}
		return out;
	}

	/// Rotating the image by multiples of 45 degrees moves the eight outer
	/// cells of a 3x3 neighbourhood around its centre.
	void buildRotationPatterns()
	{
		static const int ring[8] = {0, 1, 2, 5, 8, 7, 6, 3};
		for (int r = 0; r < 8; ++r)
		{
			m_patterns[static_cast<size_t>(r)][4] = 4;
			for (int k = 0; k < 8; ++k)
				m_patterns[static_cast<size_t>(r)][static_cast<size_t>(ring[k])] = ring[(k - r + 8) % 8];
		}
	}

	void setRightGrid(int size)
	{
		m_rightSize = std::max(1, size);
		m_rightNeighbours = neighbours(m_rightSize, m_rightSize);
	}

	/// Cell of a normalised point; `shift` 1 to 4 moves the grid by half a
	/// cell along none, x, y or both axes. A shifted grid has no cells for
	/// the half cells at the image borders (they would be judged on half
	/// the area): points there get -1, as do points outside the image.
	static int cellIndex(const cv::Point2d& p, int size, int shift)
	{
		const bool shiftX = shift == 2 || shift == 4, shiftY = shift == 3 || shift == 4;
		const double x = p.x * size + (shiftX ? 0.5 : 0.0), y = p.y * size + (shiftY ? 0.5 : 0.0);
		const double minX = shiftX ? 1.0 : 0.0, minY = shiftY ? 1.0 : 0.0;
		if (!(x >= minX && y >= minY && x < size && y < size))
			return -1;
		return static_cast<int>(x) + static_cast<int>(y) * size;
	}

	std::vector<char> run(int rotation)
	{
		const size_t n = m_left.size();
		const int leftCells = kGrid * kGrid;
		const int rightCells = m_rightSize * m_rightSize;
		const std::array<int, 9>& pattern = m_patterns[static_cast<size_t>(rotation)];
		std::vector<char> inlier(n, 0);
		std::vector<int> counts(static_cast<size_t>(leftCells) * static_cast<size_t>(rightCells), 0);
		std::vector<std::pair<int, int>> cellPairOfMatch(n);

		for (int shift = 1; shift <= 4; ++shift)
		{
			std::vector<std::vector<int>> touched(static_cast<size_t>(leftCells));
			std::vector<int> pointsInLeftCell(static_cast<size_t>(leftCells), 0);
			for (size_t i = 0; i < n; ++i)
			{
				const int l = cellIndex(m_left[i], kGrid, shift);
				const int r = cellIndex(m_right[i], m_rightSize, 1);
				cellPairOfMatch[i] = {l, r};
				if (l < 0 || r < 0)
					continue;
				int& c = counts[static_cast<size_t>(l) * static_cast<size_t>(rightCells) + static_cast<size_t>(r)];
				if (c++ == 0)
					touched[static_cast<size_t>(l)].push_back(r);
				++pointsInLeftCell[static_cast<size_t>(l)];
			}

			std::vector<int> cellPair(static_cast<size_t>(leftCells), -1);
			for (int l = 0; l < leftCells; ++l)
			{
				const std::vector<int>& rights = touched[static_cast<size_t>(l)];
				if (rights.empty())
					continue;
				int bestRight = -1, bestCount = 0;
				for (int r : rights)
				{
					const int c = counts[static_cast<size_t>(l) * static_cast<size_t>(rightCells) + static_cast<size_t>(r)];
					if (c > bestCount || (c == bestCount && r < bestRight))
					{
						bestCount = c;
						bestRight = r;
					}
				}
				const std::array<int, 9>& nl = m_leftNeighbours[static_cast<size_t>(l)];
				const std::array<int, 9>& nr = m_rightNeighbours[static_cast<size_t>(bestRight)];
				double score = 0, support = 0;
				int pairs = 0;
				for (size_t k = 0; k < 9; ++k)
				{
					const int ll = nl[k];
					const int rr = nr[static_cast<size_t>(pattern[k])];
					if (ll < 0 || rr < 0)
						continue;
					score += counts[static_cast<size_t>(ll) * static_cast<size_t>(rightCells) + static_cast<size_t>(rr)];
					support += pointsInLeftCell[static_cast<size_t>(ll)];
					++pairs;
				}
				const double threshold = m_factor * std::sqrt(support / std::max(pairs, 1));
				cellPair[static_cast<size_t>(l)] = score < threshold ? -2 : bestRight;
			}

			for (size_t i = 0; i < n; ++i)
			{
				const auto [l, r] = cellPairOfMatch[i];
				if (l >= 0 && r >= 0 && cellPair[static_cast<size_t>(l)] == r)
					inlier[i] = 1;
			}
			// clear only what this shift counted
			for (int l = 0; l < leftCells; ++l)
				for (int r : touched[static_cast<size_t>(l)])
					counts[static_cast<size_t>(l) * static_cast<size_t>(rightCells) + static_cast<size_t>(r)] = 0;
		}
		return inlier;
	}

	std::vector<cv::Point2d> m_left, m_right;
	int m_factor;
	std::vector<std::array<int, 9>> m_leftNeighbours, m_rightNeighbours;
	int m_rightSize = kGrid;
	std::array<std::array<int, 9>, 8> m_patterns{};
};

}    // namespace

std::vector<FeatureMatch> HomographyMatchPruner::prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
													   const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1>,
													   Eigen::Matrix<int, 2, 1>) const
{
	std::vector<cv::Point2f> src, dst;
	matchedPoints(source, target, matches, src, dst);
	return pruneWith(estimateHomography(src, dst, p_inlierThreshold), matches, "homography");
}

std::vector<FeatureMatch> FundamentalMatrixMatchPruner::prune(const std::vector<Keypoint>& source,
															  const std::vector<Keypoint>& target,
															  const std::vector<FeatureMatch>& matches,
															  Eigen::Matrix<int, 2, 1>, Eigen::Matrix<int, 2, 1>) const
{
	std::vector<cv::Point2f> src, dst;
	matchedPoints(source, target, matches, src, dst);
	return pruneWith(estimateFundamental(src, dst, p_inlierThreshold), matches, "fundamental matrix");
}

std::vector<FeatureMatch> AutomaticMatchPruner::prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
													  const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1>,
													  Eigen::Matrix<int, 2, 1>) const
{
	std::vector<cv::Point2f> src, dst;
	matchedPoints(source, target, matches, src, dst);
	const double threshold = p_inlierThreshold;
	const Model h = estimateHomography(src, dst, threshold);
	const Model f = estimateFundamental(src, dst, threshold);
	if (!h.found() || !f.found())
		return h.found() ? pruneWith(h, matches, "homography") : pruneWith(f, matches, "model");

	const Model plane = withRefinedInliers(h, src, dst, threshold);
	const size_t planeInliers = static_cast<size_t>(cv::countNonZero(plane.mask));

	// of the two candidate epipolar geometries the one whose parallax shows
	// more depth, or else the one that scores higher
	Model fundamental;
	ParallaxSupport depth;
	double bestScore = 0.0;
	for (const Model& candidate : {refinedFundamental(f, src, dst, threshold),
								   refinedFundamental(planeAndParallax(h.matrix, src, dst, threshold), src, dst, threshold)})
	{
		if (!candidate.found())
			continue;
		const ParallaxSupport support = parallaxSupport(h.matrix, candidate.mask, src, dst, threshold);
		const double score = fundamentalScore(candidate.matrix, src, dst, threshold);
		if (!fundamental.found() || support.coherent > depth.coherent ||
			(support.coherent == depth.coherent && score > bestScore))
		{
			fundamental = candidate;
			depth = support;
			bestScore = score;
		}
	}
	logInfo(fmt::format("automatic pruning: {} inliers of the homography; of the {} epipolar inliers off its plane {} "
						"share their neighbours' parallax (depth from {:.0f} and {:.0f} on); the plane's share among "
						"their neighbours is {:.2f} of its share overall (depth below {})",
						planeInliers, depth.offPlane, depth.coherent, kDepthGain * static_cast<double>(planeInliers),
						kCoherentShare * static_cast<double>(depth.offPlane), depth.planeNearby(), kApartShare));
	const bool showsDepth = static_cast<double>(depth.coherent) >= kDepthGain * static_cast<double>(planeInliers) &&
							static_cast<double>(depth.coherent) >= kCoherentShare * static_cast<double>(depth.offPlane) &&
							depth.coherent > 0;
	const double share = homographyShare(h.matrix, fundamental.matrix, src, dst, threshold);
	// matches off the plane amid its own are wrong, however many
	const bool planar = !depth.apart() || (!showsDepth && share >= kDepthShare);
	logInfo(std::string("automatic pruning chose the ") + (planar ? "homography" : "fundamental matrix"));
	return planar ? pruneWith(plane, matches, "homography") : pruneWith(fundamental, matches, "fundamental matrix");
}

MatchScorePruner::MatchScorePruner()
	: p_useMaxNumber("Use max number of matches", true, this)
	, p_maxNumber("Max number of matches", 1000, this)
	, p_useScoreThreshold("Use match score threshold", false, this)
	, p_scoreThreshold("Match score threshold", 100.0, this)
{
}

MatchScorePruner::~MatchScorePruner() = default;

std::vector<FeatureMatch> MatchScorePruner::prune(const std::vector<Keypoint>&, const std::vector<Keypoint>&,
												  const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1>,
												  Eigen::Matrix<int, 2, 1>) const
{
	std::vector<FeatureMatch> kept;
	kept.reserve(matches.size());
	const double threshold = p_scoreThreshold;
	for (const FeatureMatch& m : matches)
		if (!p_useScoreThreshold || !(m.score > threshold))
			kept.push_back(m);
	if (p_useMaxNumber)
	{
		std::stable_sort(kept.begin(), kept.end(), [](const FeatureMatch& a, const FeatureMatch& b) { return a.score < b.score; });
		const size_t limit = p_maxNumber > 0 ? static_cast<size_t>(p_maxNumber.value()) : 0;
		if (kept.size() > limit)
			kept.resize(limit);
	}
	return kept;
}

std::vector<FeatureMatch> GMSPruner::prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
										   const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
										   Eigen::Matrix<int, 2, 1> targetSize) const
{
	if (sourceSize.x() <= 0 || sourceSize.y() <= 0 || targetSize.x() <= 0 || targetSize.y() <= 0)
	{
		logInfo("motion statistics need positive image sizes: the matches are kept unchanged");
		return matches;
	}
	std::vector<cv::Point2f> src, dst;
	matchedPoints(source, target, matches, src, dst);
	if (matches.empty())
		return {};
	std::vector<cv::Point2d> left(src.size()), right(dst.size());
	for (size_t i = 0; i < src.size(); ++i)
	{
		left[i] = {src[i].x / static_cast<double>(sourceSize.x()), src[i].y / static_cast<double>(sourceSize.y())};
		right[i] = {dst[i].x / static_cast<double>(targetSize.x()), dst[i].y / static_cast<double>(targetSize.y())};
	}
	MotionStatistics statistics(std::move(left), std::move(right), p_thresholdFactor);
	const std::vector<char> inlier = statistics.inliers(p_considerScale, p_considerRotation);
	std::vector<FeatureMatch> kept;
	for (size_t i = 0; i < matches.size(); ++i)
		if (inlier[i])
			kept.push_back(matches[i]);
	return kept;
}

}    // namespace Kestrava
