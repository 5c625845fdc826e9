#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/core/Log.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// Chi-square bounds (95 %) for one and two degrees of freedom: the inlier
// threshold bounds the transfer error of a homography inlier (two dof), so
// a match's distance to its epipolar line (one dof) is scored against the
// one-dof bound at the same noise.
constexpr double kChi2OneDof = 3.841;
constexpr double kChi2TwoDof = 5.991;
/// The tail probability at both bounds.
constexpr double kTail = 0.05;

/// The tests of the matches against a model at the inlier threshold.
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

	/// A fundamental matrix's score for one match: for the distance to the
	/// epipolar line in each image, its chi-square tail probability (one dof)
	/// above that of the bound.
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

/// The distance between two descriptors: Hamming for binary ones, Euclidean
/// for float ones; NaN when either is missing or they differ in type or
/// length.
double descriptorDistance(const ByteBuffer& a, const ByteBuffer& b)
{
	if (a.empty() || a.elementType() != b.elementType() || a.byteSize() != b.byteSize() ||
		a.byteSize() > static_cast<size_t>(std::numeric_limits<int>::max()))
		return std::numeric_limits<double>::quiet_NaN();
	if (a.elementType() != ByteBuffer::Float32)
		return cv::hal::normHamming(a.data(), b.data(), static_cast<int>(a.byteSize()));
	double sum = 0.0;
	for (size_t i = 0; i < a.byteSize(); i += sizeof(float))
	{
		float x, y;
		std::memcpy(&x, a.data() + i, sizeof(float));
		std::memcpy(&y, b.data() + i, sizeof(float));
		sum += (static_cast<double>(x) - y) * (static_cast<double>(x) - y);
	}
	return std::sqrt(sum);
}

/// The keypoints of one image in square cells at least as wide as a search
/// radius, to find those within the radius of a place. Keypoints at
/// non-finite places are left out.
class KeypointCells
{
public:
	KeypointCells(const std::vector<Keypoint>& keypoints, double radius)
		: m_keypoints(keypoints)
		, m_radius(radius)
	{
		std::vector<size_t> finite;
		for (size_t i = 0; i < keypoints.size(); ++i)
			if (keypoints[i].location.allFinite())
			{
				finite.push_back(i);
				m_min = m_min.cwiseMin(keypoints[i].location);
				m_max = m_max.cwiseMax(keypoints[i].location);
			}
		if (finite.empty())
			return;
		const Eigen::Vector2d extent = m_max - m_min;
		const double count = static_cast<double>(finite.size());
		// no more cells than about three times the keypoints, however small the radius
		m_cellSize = std::max({radius, std::sqrt(extent.x() * extent.y() / count), extent.maxCoeff() / count, 1e-6});
		m_columns = cellAlong(extent.x(), m_cellSize, std::numeric_limits<int>::max() - 1) + 1;
		m_rows = cellAlong(extent.y(), m_cellSize, std::numeric_limits<int>::max() - 1) + 1;
		m_cells.assign(static_cast<size_t>(m_columns) * static_cast<size_t>(m_rows), {});
		for (size_t i : finite)
			m_cells[cellOf(keypoints[i].location.x(), keypoints[i].location.y())].push_back(i);
	}

	/// Whether `place` lies within the keypoints' bounding box.
	bool covers(const Eigen::Vector2d& place) const
	{
		return (place.array() >= m_min.array()).all() && (place.array() <= m_max.array()).all();
	}

	/// Calls `visit` with the index of every keypoint closer than the radius
	/// to `place`.
	template <typename Visit>
	void near(const Eigen::Vector2d& place, Visit&& visit) const
	{
		if (m_cells.empty())
			return;
		const int x0 = column(place.x() - m_radius), x1 = column(place.x() + m_radius);
		const int y0 = row(place.y() - m_radius), y1 = row(place.y() + m_radius);
		for (int y = y0; y <= y1; ++y)
			for (int x = x0; x <= x1; ++x)
				for (size_t i : m_cells[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(m_columns)])
					if ((m_keypoints[i].location - place).squaredNorm() < m_radius * m_radius)
						visit(i);
	}

private:
	/// The cell holding `offset` along an axis of `cells` cells, the nearest
	/// one for an offset outside them (the first for NaN).
	static int cellAlong(double offset, double cellSize, int cells)
	{
		const double cell = offset / cellSize;
		return cell >= 0 ? (cell < cells ? static_cast<int>(cell) : cells - 1) : 0;
	}
	int column(double x) const { return cellAlong(x - m_min.x(), m_cellSize, m_columns); }
	int row(double y) const { return cellAlong(y - m_min.y(), m_cellSize, m_rows); }
	size_t cellOf(double x, double y) const
	{
		return static_cast<size_t>(column(x)) + static_cast<size_t>(row(y)) * static_cast<size_t>(m_columns);
	}

	const std::vector<Keypoint>& m_keypoints;
	double m_radius;
	Eigen::Vector2d m_min = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
	Eigen::Vector2d m_max = -Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
	double m_cellSize = 1.0;
	int m_columns = 0, m_rows = 0;
	std::vector<std::vector<size_t>> m_cells;
};

/// The median of the values that are not NaN; NaN when there are none.
double median(std::vector<double> values)
{
	values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
	if (values.empty())
		return std::numeric_limits<double>::quiet_NaN();
	const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
	std::nth_element(values.begin(), middle, values.end());
	return *middle;
}

/// What the target image shows where a homography's plane puts a source
/// keypoint: whether a target keypoint within the inlier threshold of that
/// place looks like the source keypoint, as its partner on the plane would.
/// Looking alike is a descriptor distance nearer the typical one of the
/// plane's matches than the typical one of two different spots of the
/// plane (the medians over the plane's matches, and over the source point
/// of each with the target point of the next): below the midpoint of the
/// two. Descriptors that do not tell those apart show nothing.
class PlaneAppearance
{
public:
	PlaneAppearance(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
					const std::vector<FeatureMatch>& matches, const Model& plane, double threshold)
		: m_source(source)
		, m_target(target)
		, m_plane(plane.matrix)
		, m_radius(usableThreshold(threshold))
		, m_cells(target, m_radius)
	{
		std::vector<const FeatureMatch*> onPlane;
		for (size_t i = 0; i < matches.size(); ++i)
			if (plane.mask.at<uchar>(static_cast<int>(i)))
				onPlane.push_back(&matches[i]);
		std::vector<double> partners, strangers;
		for (size_t i = 0; i < onPlane.size(); ++i)
		{
			const FeatureMatch& m = *onPlane[i];
			const FeatureMatch& next = *onPlane[(i + 1) % onPlane.size()];
			partners.push_back(distance(m.sourceIndex, m.targetIndex));
			if (next.sourceIndex != m.sourceIndex && next.targetIndex != m.targetIndex)
				strangers.push_back(distance(m.sourceIndex, next.targetIndex));
		}
		const double partner = median(partners), stranger = median(strangers);
		if (partner < stranger)
			m_lookAlike = 0.5 * (partner + stranger);
	}

	bool tellsApart() const { return !std::isnan(m_lookAlike); }

	/// Whether the target image shows a look-alike of source keypoint
	/// `sourceIndex` where the plane puts it, other than within the
	/// threshold of `matched` (the spot its match shows).
	bool partnerOnPlane(int sourceIndex, const Eigen::Vector2d& matched) const
	{
		bool found = false;
		m_cells.near(prediction(sourceIndex), [&](size_t t) {
			found = found || ((m_target[t].location - matched).squaredNorm() >= m_radius * m_radius &&
							  distance(sourceIndex, static_cast<int>(t)) <= m_lookAlike);
		});
		return found;
	}

	/// The share of the source keypoints that the plane puts among the
	/// target keypoints (in their bounding box) for which the target image
	/// shows a look-alike there: how often a partner on the plane is seen.
	double partnerRate() const
	{
		if (!tellsApart())
			return 0.0;
		size_t inside = 0, partnered = 0;
		const Eigen::Vector2d nowhere = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
		for (size_t s = 0; s < m_source.size(); ++s)
			if (m_cells.covers(prediction(static_cast<int>(s))))
			{
				++inside;
				partnered += partnerOnPlane(static_cast<int>(s), nowhere);
			}
		return inside > 0 ? static_cast<double>(partnered) / static_cast<double>(inside) : 0.0;
	}

private:
	double distance(int s, int t) const
	{
		return descriptorDistance(m_source[static_cast<size_t>(s)].descriptor, m_target[static_cast<size_t>(t)].descriptor);
	}

	Eigen::Vector2d prediction(int s) const
	{
		const cv::Vec3d v = m_plane * cv::Vec3d(m_source[static_cast<size_t>(s)].location.x(),
												 m_source[static_cast<size_t>(s)].location.y(), 1.0);
		return {v[0] / v[2], v[1] / v[2]};
	}

	const std::vector<Keypoint>& m_source;
	const std::vector<Keypoint>& m_target;
	cv::Matx33d m_plane;
	double m_radius;
	KeypointCells m_cells;
	double m_lookAlike = std::numeric_limits<double>::quiet_NaN();
};

/// The fundamental matrix is taken only when the matches it adds off the
/// plane that show depth number at least this share of the plane's inliers:
/// below it the homography keeps nineteen in twenty of the correct matches
/// that the fundamental matrix keeps, and none of the wrong ones it adds.
constexpr double kDepthGain = 0.05;

/// What the epipolar inliers off a homography's plane tell of depth. A
/// match off the plane whose source keypoint has a look-alike partner where
/// the plane puts it is wrong: the scene shows that spot on the plane, and
/// the match joins it to a copy (a periodic texture) or to whatever an
/// epipolar line happens to cross. Only the partners among the target's
/// keypoints are seen, so the wrong matches number the partnered ones over
/// the rate at which the plane's partners are seen. A surface off the plane
/// hides the plane behind it: its matches have no look-alike there, however
/// thin the surface and however it interleaves with the plane.
struct DepthEvidence
{
	size_t offPlane = 0;    ///< epipolar inliers that the homography does not fit
	size_t partnered = 0;    ///< those with a look-alike partner on the plane
	double partnerRate = 0.0;    ///< how often a partner on the plane is seen

	double wrong() const
	{
		return partnered == 0 ? 0.0 : std::min(static_cast<double>(offPlane), static_cast<double>(partnered) / partnerRate);
	}
	double depth() const { return static_cast<double>(offPlane) - wrong(); }
	/// The fundamental matrix keeps enough more correct matches than the
	/// homography, and more of them than it adds wrong ones.
	bool shown(size_t planeInliers) const
	{
		return depth() > 0 && depth() >= kDepthGain * static_cast<double>(planeInliers) && depth() >= wrong();
	}
};

/// The evidence of the epipolar inliers that lie the threshold or further
/// from where the homography puts them.
DepthEvidence depthEvidence(const PlaneAppearance& appearance, double partnerRate, const cv::Mat& homography,
							const cv::Mat& epipolarInliers, const std::vector<FeatureMatch>& matches,
							const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold)
{
	const cv::Matx33d h(homography);
	const double t2 = usableThreshold(threshold) * usableThreshold(threshold);
	DepthEvidence evidence;
	evidence.partnerRate = partnerRate;
	for (size_t i = 0; i < src.size(); ++i)
	{
		if (!epipolarInliers.at<uchar>(static_cast<int>(i)))
			continue;
		const cv::Point2d p = InlierTests::apply(h, src[i]);
		if (!((p.x - dst[i].x) * (p.x - dst[i].x) + (p.y - dst[i].y) * (p.y - dst[i].y) >= t2))
			continue;
		++evidence.offPlane;
		if (appearance.tellsApart())
			evidence.partnered += appearance.partnerOnPlane(matches[i].sourceIndex, {dst[i].x, dst[i].y});
	}
	return evidence;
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
	const PlaneAppearance appearance(source, target, matches, plane, threshold);
	const double partnerRate = appearance.partnerRate();

	// of the two candidate epipolar geometries the one that shows more
	// depth, or else the one with more inliers
	Model fundamental;
	DepthEvidence depth;
	for (const Model& candidate : {refinedFundamental(f, src, dst, threshold),
								   refinedFundamental(planeAndParallax(h.matrix, src, dst, threshold), src, dst, threshold)})
	{
		if (!candidate.found())
			continue;
		const DepthEvidence evidence =
			depthEvidence(appearance, partnerRate, h.matrix, candidate.mask, matches, src, dst, threshold);
		if (!fundamental.found() || evidence.depth() > depth.depth() ||
			(evidence.depth() == depth.depth() && cv::countNonZero(candidate.mask) > cv::countNonZero(fundamental.mask)))
		{
			fundamental = candidate;
			depth = evidence;
		}
	}
	logInfo(fmt::format("automatic pruning: {} inliers of the homography; {} epipolar inliers off its plane, {} of "
						"them with a look-alike partner on it, found for {:.2f} of the source keypoints: {:.0f} "
						"show depth (the fundamental matrix from {:.0f} and {:.0f} on)",
						planeInliers, depth.offPlane, depth.partnered, partnerRate, depth.depth(),
						kDepthGain * static_cast<double>(planeInliers), depth.wrong()));
	const bool planar = !depth.shown(planeInliers);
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
