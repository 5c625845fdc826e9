#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/core/Log.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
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

/// The automatic choice takes the fundamental matrix when the matches off the
/// homography's plane that share one epipolar geometry with it outnumber what
/// chance gathers by this share of the matches on the plane (and at least
/// twice over): the true matches the homography would lose.
constexpr double kParallaxGain = 0.1;
/// Epipoles tried for the matches off the plane.
constexpr int kEpipoleTrials = 500;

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

	bool fitsHomography(const cv::Matx33d& h, const cv::Matx33d& hInverse, const cv::Point2f& from,
						const cv::Point2f& to) const
	{
		for (const auto& [m, a, b] : {std::tuple{h, from, to}, std::tuple{hInverse, to, from}})
		{
			const cv::Point2d p = apply(m, a);
			const double chi = ((p.x - b.x) * (p.x - b.x) + (p.y - b.y) * (p.y - b.y)) * invSigma2;
			if (!(chi < kChi2TwoDof))
				return false;
		}
		return true;
	}

	bool fitsEpipolarGeometry(const cv::Matx33d& f, const cv::Point2f& from, const cv::Point2f& to) const
	{
		return epipolarDistanceSquared(f, from, to) * invSigma2 < kChi2OneDof;
	}

	/// The larger squared distance of a match from its epipolar lines in the
	/// two images (infinite when a line is undefined).
	static double epipolarDistanceSquared(const cv::Matx33d& f, const cv::Point2f& from, const cv::Point2f& to)
	{
		double largest = 0.0;
		for (const auto& [m, a, b] : {std::tuple{f, from, to}, std::tuple{f.t(), to, from}})
		{
			const cv::Vec3d line = m * cv::Vec3d(a.x, a.y, 1.0);
			const double norm2 = line[0] * line[0] + line[1] * line[1];
			const double d = line[0] * b.x + line[1] * b.y + line[2];
			largest = norm2 > 0 ? std::max(largest, d * d / norm2) : std::numeric_limits<double>::infinity();
		}
		return largest;
	}
};

cv::Matx33d crossMatrix(const cv::Vec3d& v)
{
	return {0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0};
}

/// The matches (by index) that one epipolar geometry F = [e]x H sharing the
/// plane of `h` explains best among `candidates`, over epipoles through pairs
/// of candidates (an epipole lies on the line through H x and x' of each
/// match off the plane).
std::vector<size_t> bestEpipoleSupport(const cv::Matx33d& h, const std::vector<cv::Point2f>& src,
									   const std::vector<cv::Point2f>& dst, const std::vector<size_t>& candidates,
									   const InlierTests& tests, std::mt19937& rng)
{
	std::vector<size_t> best;
	if (candidates.size() < 2)
		return best;
	std::vector<cv::Vec3d> lines;
	lines.reserve(candidates.size());
	for (size_t i : candidates)
		lines.push_back((h * cv::Vec3d(src[i].x, src[i].y, 1.0)).cross(cv::Vec3d(dst[i].x, dst[i].y, 1.0)));
	std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
	std::vector<size_t> support;
	for (int trial = 0; trial < kEpipoleTrials; ++trial)
	{
		const size_t a = pick(rng), b = pick(rng);
		const cv::Vec3d epipole = lines[a].cross(lines[b]);
		if (a == b || !(cv::norm(epipole) > 0))
			continue;
		const cv::Matx33d f = crossMatrix(epipole) * h;
		support.clear();
		for (size_t i : candidates)
			if (tests.fitsEpipolarGeometry(f, src[i], dst[i]))
				support.push_back(i);
		if (support.size() > best.size())
			best = support;
	}
	return best;
}

/// The matches that show depth, or nothing when they show none. Beyond the
/// homography's plane (transfer error over twice the inlier threshold, well
/// past the noise of the matches on it), enough matches must share one
/// epipolar geometry with it, far more than when each source point off the
/// plane is paired with another one's target (which keeps where the points
/// lie but leaves any agreement to chance). On a plane the matches off it
/// are wrong ones, and a fundamental matrix, free to place its epipole,
/// gathers some of them by chance; that is not depth. What is returned: the
/// matches on the plane and those off it that share the epipolar geometry.
std::optional<std::vector<size_t>> depthSupport(const cv::Mat& homography, const std::vector<cv::Point2f>& src,
												const std::vector<cv::Point2f>& dst, double threshold)
{
	const InlierTests tests(threshold);
	const InlierTests offPlaneTest(2 * threshold);
	const cv::Matx33d h(homography);
	const cv::Matx33d hInverse = h.inv();
	std::vector<size_t> onPlane, offPlane;
	for (size_t i = 0; i < src.size(); ++i)
	{
		if (tests.fitsHomography(h, hInverse, src[i], dst[i]))
			onPlane.push_back(i);
		else if (!offPlaneTest.fitsHomography(h, hInverse, src[i], dst[i]))
			offPlane.push_back(i);
	}

	std::mt19937 rng(20240611);
	std::vector<size_t> parallax = bestEpipoleSupport(h, src, dst, offPlane, tests, rng);
	std::vector<cv::Point2f> repaired = dst;
	std::vector<size_t> order = offPlane;
	std::shuffle(order.begin(), order.end(), rng);
	for (size_t k = 0; k < offPlane.size(); ++k)
		repaired[offPlane[k]] = dst[order[k]];
	const size_t chance = bestEpipoleSupport(h, src, repaired, offPlane, tests, rng).size();
	logInfo("matches off the homography's plane sharing an epipolar geometry: " + std::to_string(parallax.size()) +
			" (by chance: " + std::to_string(chance) + ", on the plane: " + std::to_string(onPlane.size()) + ")");
	const double gain = static_cast<double>(parallax.size()) - static_cast<double>(chance);
	if (gain < kParallaxGain * static_cast<double>(onPlane.size()) || parallax.size() < 2 * chance)
		return std::nullopt;
	onPlane.insert(onPlane.end(), parallax.begin(), parallax.end());
	return onPlane;
}

/// The fundamental matrix estimated from the matches that showed depth (a
/// plane no longer outvotes the rest, as it can when all matches are
/// sampled), and as inliers every match within the threshold of its
/// epipolar lines in both images.
Model fundamentalFromSupport(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
							 const std::vector<size_t>& support, double threshold)
{
	std::vector<cv::Point2f> a, b;
	for (size_t i : support)
	{
		a.push_back(src[i]);
		b.push_back(dst[i]);
	}
	Model model = estimateFundamental(a, b, threshold);
	if (!model.found())
		return model;
	const cv::Matx33d f(model.matrix);
	const double t = usableThreshold(threshold);
	model.mask = cv::Mat(static_cast<int>(src.size()), 1, CV_8U);
	for (size_t i = 0; i < src.size(); ++i)
		model.mask.at<uchar>(static_cast<int>(i)) = InlierTests::epipolarDistanceSquared(f, src[i], dst[i]) < t * t;
	return model;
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

	const std::optional<std::vector<size_t>> depth = depthSupport(h.matrix, src, dst, threshold);
	logInfo(std::string("automatic pruning chose the ") + (depth ? "fundamental matrix" : "homography"));
	if (!depth)
		return pruneWith(h, matches, "homography");
	const Model refined = fundamentalFromSupport(src, dst, *depth, threshold);
	return pruneWith(refined.found() ? refined : f, matches, "fundamental matrix");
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
