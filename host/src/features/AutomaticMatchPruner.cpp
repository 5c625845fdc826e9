#include "features/PruningDetail.h"

#include <kestrava/algorithms/features/FeatureMatchPruner.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>

namespace Kestrava {

using namespace PruningDetail;

namespace {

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

	static cv::Point2d apply(const cv::Matx33d& h, const cv::Point2d& p)
	{
		const cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1.0);
		return {v[0] / v[2], v[1] / v[2]};
	}

	/// The squared distance of `to` from where `h` puts `from`.
	static double transferErrorSquared(const cv::Matx33d& h, const cv::Point2f& from, const cv::Point2f& to)
	{
		const cv::Point2d p = apply(h, from);
		return (p.x - to.x) * (p.x - to.x) + (p.y - to.y) * (p.y - to.y);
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
		if (InlierTests::transferErrorSquared(h, src[i], dst[i]) > 4.0 * t2)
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
		refined.mask.at<uchar>(static_cast<int>(i)) = InlierTests::transferErrorSquared(h, src[i], dst[i]) < t2;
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
		const Eigen::Vector2d& from = m_source[static_cast<size_t>(s)].location;
		const cv::Point2d p = InlierTests::apply(m_plane, {from.x(), from.y()});
		return {p.x, p.y};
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
		if (!(InlierTests::transferErrorSquared(h, src[i], dst[i]) >= t2))
			continue;
		++evidence.offPlane;
		if (appearance.tellsApart())
			evidence.partnered += appearance.partnerOnPlane(matches[i].sourceIndex, {dst[i].x, dst[i].y});
	}
	return evidence;
}

}    // namespace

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

}    // namespace Kestrava
