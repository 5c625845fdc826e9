#include "features/PruningDetail.h"

#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>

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
/// highest over the matches `offPlane` (matches off that plane), over
/// epipoles through pairs of them: the epipole lies on the line through H x
/// and x' of each match off the plane. Where wrong matches outnumber the
/// true ones, a RANSAC over all matches can settle on a plane and wrong
/// matches that a repeated texture lines up; the plane found by the
/// homography and the matches that show depth beyond it give the epipolar
/// geometry the scene has. Empty when fewer than two matches lie off the
/// plane.
Model planeAndParallax(const cv::Mat& homography, const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
					   const std::vector<size_t>& offPlane, double threshold)
{
	const cv::Matx33d h(homography);
	const InlierTests tests(threshold);
	std::vector<cv::Vec3d> lines;
	for (size_t i : offPlane)
		lines.push_back((h * cv::Vec3d(src[i].x, src[i].y, 1.0)).cross(cv::Vec3d(dst[i].x, dst[i].y, 1.0)));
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

/// Matches this many inlier thresholds or further from where the homography
/// puts them are the ones whose agreement on one epipole can show depth.
/// Nearer ones hold the plane's own matches whose keypoints, found at a
/// coarse scale, lie a few pixels off; under a strong change of viewpoint
/// those errors follow the plane's foreshortening, and so line up with an
/// epipole at its vanishing point as depth would.
constexpr double kFarFromPlane = 3.0;

/// Draws of the matches' directions from the plane for the chance support.
constexpr int kChanceDraws = 5;

/// How far beyond the chance support, in standard deviations of a count
/// with the chance mean, the real support must lie: on a small plane the
/// share of its inliers alone lets a lucky alignment of wrong matches pass.
constexpr double kChanceSpread = 2.5;

/// The fundamental matrix is taken only when the matches beyond chance that
/// show depth number at least this share of the plane's inliers: below it
/// the homography keeps nine in ten of the correct matches that the
/// fundamental matrix keeps, and fewer wrong ones.
constexpr double kDepthGain = 0.1;

/// The matches at `indices`.
void pointsAt(const std::vector<size_t>& indices, const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
			  std::vector<cv::Point2f>& a, std::vector<cv::Point2f>& b)
{
	a.clear();
	b.clear();
	for (size_t i : indices)
	{
		a.push_back(src[i]);
		b.push_back(dst[i]);
	}
}

/// How many of the matches `evidence` lie within the threshold of their
/// epipolar lines in both images.
size_t epipolarInliersAmong(const Model& fundamental, const std::vector<size_t>& evidence,
							const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold)
{
	if (!fundamental.found())
		return 0;
	const cv::Matx33d f(fundamental.matrix);
	const double t2 = usableThreshold(threshold) * usableThreshold(threshold);
	size_t count = 0;
	for (size_t i : evidence)
		count += InlierTests::epipolarDistanceSquared(f, src[i], dst[i]) < t2;
	return count;
}

/// The most matches of `evidence` that one epipolar geometry fits, and that
/// geometry: of the RANSAC estimate from the matches `fitted` and the one
/// sharing the homography's plane whose epipole explains most of
/// `evidence`, each fitted again to its inliers among `fitted`.
std::pair<size_t, Model> epipolarSupport(const cv::Mat& homography, const std::vector<cv::Point2f>& src,
										 const std::vector<cv::Point2f>& dst, const std::vector<size_t>& fitted,
										 const std::vector<size_t>& evidence, double threshold)
{
	std::vector<cv::Point2f> a, b;
	pointsAt(fitted, src, dst, a, b);
	std::pair<size_t, Model> best{0, Model()};
	for (const Model& start : {estimateFundamental(a, b, threshold), planeAndParallax(homography, src, dst, evidence, threshold)})
	{
		const Model candidate = refinedFundamental(start, a, b, threshold);
		const size_t count = epipolarInliersAmong(candidate, evidence, src, dst, threshold);
		if (!best.second.found() || count > best.first)
			best = {count, candidate};
	}
	return best;
}

/// Source-image neighbours asked whether a match near the plane moves as a
/// surface of its own.
constexpr size_t kNeighbours = 4;

/// For each of the matches `nearPlane`, the kNeighbours nearest (in the
/// source image) of those and the plane's inliers `onPlane`, as positions
/// in `nearPlane` (or past its end for a plane inlier).
std::vector<std::vector<size_t>> neighboursOf(const std::vector<size_t>& nearPlane, const std::vector<size_t>& onPlane,
											  const std::vector<cv::Point2f>& src)
{
	std::vector<size_t> all = nearPlane;
	all.insert(all.end(), onPlane.begin(), onPlane.end());
	std::vector<std::vector<size_t>> neighbours(nearPlane.size());
	std::vector<std::pair<double, size_t>> distances;
	for (size_t a = 0; a < nearPlane.size(); ++a)
	{
		distances.clear();
		for (size_t b = 0; b < all.size(); ++b)
			if (b != a)
			{
				const cv::Point2f d = src[all[b]] - src[nearPlane[a]];
				distances.emplace_back(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y, b);
			}
		const size_t k = std::min(kNeighbours, distances.size());
		std::partial_sort(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(k), distances.end());
		for (size_t i = 0; i < k; ++i)
			neighbours[a].push_back(distances[i].second);
	}
	return neighbours;
}

/// How many of the matches `nearPlane` the fundamental matrix fits together
/// with at least half of their neighbours (which `neighboursOf` gives):
/// matches of a surface near the plane lie among each other where it hides
/// the plane, while the plane's own matches that lie a little off it, and
/// line up with an epipole through its foreshortening, lie among its inliers.
size_t coherentSupport(const Model& fundamental, const std::vector<size_t>& nearPlane,
					   const std::vector<std::vector<size_t>>& neighbours, const std::vector<cv::Point2f>& src,
					   const std::vector<cv::Point2f>& dst, double threshold)
{
	if (!fundamental.found())
		return 0;
	const cv::Matx33d f(fundamental.matrix);
	const double t2 = usableThreshold(threshold) * usableThreshold(threshold);
	std::vector<char> fits(nearPlane.size());
	for (size_t a = 0; a < nearPlane.size(); ++a)
		fits[a] = InlierTests::epipolarDistanceSquared(f, src[nearPlane[a]], dst[nearPlane[a]]) < t2;
	size_t count = 0;
	for (size_t a = 0; a < nearPlane.size(); ++a)
	{
		size_t alike = 0;
		for (size_t b : neighbours[a])
			alike += b < nearPlane.size() && fits[b];
		count += fits[a] && 4 * alike >= 3 * neighbours[a].size() && !neighbours[a].empty();
	}
	return count;
}

/// The target points with the matches `moved` turned about where the
/// homography puts their source points, each by an angle of its own: the
/// same distances from the plane, in directions that share no epipole.
std::vector<cv::Point2f> turnedFromThePlane(const cv::Mat& homography, const std::vector<cv::Point2f>& src,
											const std::vector<cv::Point2f>& dst, const std::vector<size_t>& moved,
											std::mt19937& rng)
{
	const cv::Matx33d h(homography);
	std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
	std::vector<cv::Point2f> turned = dst;
	for (size_t i : moved)
	{
		const cv::Point2d on = InlierTests::apply(h, src[i]);
		const double dx = dst[i].x - on.x, dy = dst[i].y - on.y, a = angle(rng);
		turned[i] = cv::Point2f(static_cast<float>(on.x + std::cos(a) * dx - std::sin(a) * dy),
								static_cast<float>(on.y + std::sin(a) * dx + std::cos(a) * dy));
	}
	return turned;
}

/// What the matches off a homography's plane tell of depth. A match far off
/// the plane whose source keypoint has a look-alike partner where the plane
/// puts it contradicts the plane's own appearance (a periodic texture, or a
/// copy a repeated pattern shows elsewhere) and is set aside. The rest show
/// depth as far as one epipolar geometry fits more of them than it fits of
/// the same matches with their directions from the plane drawn at random:
/// depth lines the matches up on one epipole, while wrong matches and the
/// plane's own matches that lie a little off it point anywhere.
struct DepthEvidence
{
	size_t farOffPlane = 0;    ///< matches kFarFromPlane thresholds or further off the plane
	size_t setAside = 0;    ///< those with a look-alike partner on the plane
	size_t setAsideFitted = 0;    ///< those that the geometry of `support` fits
	size_t unpartnered = 0;    ///< the far matches not set aside
	size_t support = 0;    ///< the rest that the best epipolar geometry fits
	std::vector<size_t> chance;    ///< the same with random directions, per draw
	Model fundamental;    ///< the geometry of `support`
	/// The far matches not set aside that this geometry fits with their
	/// directions drawn at random, on average over the same draws.
	double ownChance = 0.0;
	/// Matches nearer the plane (from the threshold on) that the same
	/// geometry fits, as they are and on average with random directions.
	size_t nearSupport = 0;
	double nearChance = 0.0;
	size_t nearCount = 0;    ///< the matches nearer the plane

	double chanceMean() const
	{
		double sum = 0.0;
		for (size_t c : chance)
			sum += static_cast<double>(c);
		return chance.empty() ? 0.0 : sum / static_cast<double>(chance.size());
	}
	size_t chanceMost() const { return chance.empty() ? 0 : *std::max_element(chance.begin(), chance.end()); }
	/// The far matches' support beats every draw, by more than the spread of
	/// a count with the chance mean (never without a draw).
	bool beyondChance() const
	{
		const double excess = static_cast<double>(support) - chanceMean();
		return !chance.empty() && support > chanceMost() && excess >= kChanceSpread * std::sqrt(std::max(chanceMean(), 1.0));
	}
	/// The matches beyond chance that show depth: the far ones, and once
	/// those have shown an epipole that lines up no copies, the nearer ones
	/// that it explains beyond chance (where it lines up copies, those near
	/// the plane may be copies of a finer repeat). Chance lines up only the
	/// matches that show no depth, so the support beyond it is divided by
	/// their share. That chance is what the geometry found fits of the
	/// matches turned at random: the best geometry of each draw fits more by
	/// being the best, and counts part of the depth as chance. Only where
	/// the geometry lines up copies, and so may owe part of its support to a
	/// repeated texture whose copies' partners were not seen, is the best
	/// of each draw subtracted.
	double depth() const
	{
		const double far = beyondChanceAmong(static_cast<double>(support), alignsCopies() ? chanceMean() : ownChance, unpartnered);
		return beyondChance() && !alignsCopies()
				   ? far + std::max(0.0, beyondChanceAmong(static_cast<double>(nearSupport), nearChance, nearCount))
				   : far;
	}
	/// Of `count` matches of which `support` fit, where `chance` fit when
	/// none shows depth: how many show depth, d in support = d + (count - d)
	/// * chance / count.
	static double beyondChanceAmong(double support, double chance, size_t count)
	{
		const double rate = count > 0 ? chance / static_cast<double>(count) : 0.0;
		return rate < 1.0 ? (support - chance) / (1.0 - rate) : 0.0;
	}
	/// Whether the geometry fits the matches set aside as wrong beyond
	/// chance: it lines up copies that a repeated texture shows.
	bool alignsCopies() const
	{
		const double expected = unpartnered > 0 ? static_cast<double>(setAside) * chanceMean() / static_cast<double>(unpartnered) : 0.0;
		return static_cast<double>(setAsideFitted) - expected >= kChanceSpread * std::sqrt(std::max(expected, 1.0));
	}
	/// Whether it also fits most of them, as often as the rest: then it is
	/// the geometry of the repeated texture, which lines up the copies whose
	/// partner on the plane was seen with those whose partner was not, and
	/// not that of depth.
	bool linesUpRepeats() const
	{
		if (!alignsCopies() || 2 * setAsideFitted < setAside || unpartnered == 0)
			return false;
		// as often within the spread of a count: the copies are a sample
		// of the same matches
		const double rate = static_cast<double>(support) / static_cast<double>(unpartnered);
		const double expected = rate * static_cast<double>(setAside);
		return static_cast<double>(setAsideFitted) >= expected - kChanceSpread * std::sqrt(std::max(expected * (1.0 - rate), 1.0));
	}
	/// The fundamental matrix keeps enough more correct matches than the
	/// homography.
	bool shown(size_t planeInliers) const
	{
		return beyondChance() && !linesUpRepeats() && depth() >= kDepthGain * static_cast<double>(planeInliers);
	}
};

/// The chance supports of `evidence`: draws of the far matches `offPlane`
/// turned at random, up to the first that fits as many as the support
/// (which settles that it is not beyond chance). The first draw alone
/// settles it most often; where it does not, the others are fitted at
/// once, on threads of their own, and those after a settling one left out,
/// as one by one.
void drawChance(DepthEvidence& evidence, const cv::Mat& homography, const std::vector<cv::Point2f>& src,
				const std::vector<cv::Point2f>& dst, const std::vector<size_t>& fitted, const std::vector<size_t>& offPlane,
				double threshold, std::mt19937& rng)
{
	std::vector<std::vector<cv::Point2f>> turned;
	for (int draw = 0; draw < kChanceDraws; ++draw)
		turned.push_back(turnedFromThePlane(homography, src, dst, offPlane, rng));
	std::vector<size_t> supports(turned.size());
	auto fit = [&](size_t begin, size_t end) {
		for (size_t draw = begin; draw < end; ++draw)
			supports[draw] = epipolarSupport(homography, src, turned[draw], fitted, offPlane, threshold).first;
	};
	fit(0, 1);
	if (supports[0] < evidence.support)
		Parallel::forChunks(turned.size() - 1, 1, [&](size_t begin, size_t end) { fit(begin + 1, end + 1); },
							Parallel::Grain::Coarse);
	for (size_t draw = 0; draw < turned.size() && evidence.chanceMost() < evidence.support; ++draw)
	{
		evidence.chance.push_back(supports[draw]);
		evidence.ownChance += static_cast<double>(epipolarInliersAmong(evidence.fundamental, offPlane, src, turned[draw], threshold));
	}
	if (!evidence.chance.empty())
		evidence.ownChance /= static_cast<double>(evidence.chance.size());
}

/// Whether matches that the fundamental matrix could add, `farCount` far
/// off the plane and `nearCount` nearer it, fall short of the share of the
/// plane's inliers it must add whatever the chance support: the matches
/// beyond chance never outnumber those that fit.
bool tooFewToShowDepth(size_t farCount, size_t nearCount, size_t planeInliers)
{
	return static_cast<double>(farCount + nearCount) < kDepthGain * static_cast<double>(planeInliers);
}

DepthEvidence depthEvidence(const PlaneAppearance& appearance, const cv::Mat& homography,
							const std::vector<FeatureMatch>& matches, const std::vector<cv::Point2f>& src,
							const std::vector<cv::Point2f>& dst, double threshold, size_t planeInliers)
{
	const cv::Matx33d h(homography);
	const double near = usableThreshold(threshold), far = kFarFromPlane * near;
	DepthEvidence evidence;
	std::vector<size_t> fitted, offPlane, nearPlane, onPlane, setAside;
	for (size_t i = 0; i < src.size(); ++i)
	{
		const double error2 = InlierTests::transferErrorSquared(h, src[i], dst[i]);
		if (!(error2 >= far * far))
		{
			fitted.push_back(i);
			(error2 >= near * near ? nearPlane : onPlane).push_back(i);
			continue;
		}
		++evidence.farOffPlane;
		if (appearance.tellsApart() && appearance.partnerOnPlane(matches[i].sourceIndex, {dst[i].x, dst[i].y}))
		{
			setAside.push_back(i);
			continue;
		}
		fitted.push_back(i);
		offPlane.push_back(i);
	}
	evidence.setAside = setAside.size();
	evidence.unpartnered = offPlane.size();
	evidence.nearCount = nearPlane.size();
	// each fit of an epipolar geometry costs a RANSAC estimate: none is made
	// once the outcome is settled
	if (tooFewToShowDepth(offPlane.size(), nearPlane.size(), planeInliers))
		return evidence;
	std::tie(evidence.support, evidence.fundamental) = epipolarSupport(homography, src, dst, fitted, offPlane, threshold);
	if (tooFewToShowDepth(evidence.support, nearPlane.size(), planeInliers))
		return evidence;
	evidence.setAsideFitted = epipolarInliersAmong(evidence.fundamental, setAside, src, dst, threshold);
	std::mt19937 rng(7);
	drawChance(evidence, homography, src, dst, fitted, offPlane, threshold, rng);
	if (!evidence.beyondChance())
		return evidence;
	const std::vector<std::vector<size_t>> neighbours = neighboursOf(nearPlane, onPlane, src);
	evidence.nearSupport = coherentSupport(evidence.fundamental, nearPlane, neighbours, src, dst, threshold);
	for (int draw = 0; draw < kChanceDraws; ++draw)
	{
		const std::vector<cv::Point2f> turned = turnedFromThePlane(homography, src, dst, nearPlane, rng);
		evidence.nearChance +=
			static_cast<double>(coherentSupport(evidence.fundamental, nearPlane, neighbours, src, turned, threshold)) / kChanceDraws;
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
	// the two estimates at once, each on a thread of its own
	Model h, f;
	Parallel::forChunks(
		2, 1, [&](size_t begin, size_t end) {
			for (size_t which = begin; which < end; ++which)
				if (which == 0)
					h = estimateHomography(src, dst, threshold);
				else
					f = estimateFundamental(src, dst, threshold);
		},
		Parallel::Grain::Coarse);
	if (!h.found() || !f.found())
		return h.found() ? pruneWith(h, matches, "homography") : pruneWith(f, matches, "model");

	const Model plane = withRefinedInliers(h, src, dst, threshold);
	const size_t planeInliers = static_cast<size_t>(cv::countNonZero(plane.mask));
	const PlaneAppearance appearance(source, target, matches, plane, threshold);
	const DepthEvidence depth = depthEvidence(appearance, h.matrix, matches, src, dst, threshold, planeInliers);
	logInfo(fmt::format("automatic pruning: {} inliers of the homography; {} matches {:g} px or further off its plane, "
						"{} of them set aside with a look-alike partner on it; one epipolar geometry fits {} of those "
						"and {} of the rest, against {:.1f} on average (at most {}) over {} draws of their directions at random ({:.1f} by its own geometry), and {} "
						"nearer the plane against {:.1f}: {:.1f} show depth (the fundamental matrix from {:.1f})",
						planeInliers, depth.farOffPlane, kFarFromPlane * usableThreshold(threshold), depth.setAside,
						depth.setAsideFitted, depth.support, depth.chanceMean(), depth.chanceMost(), depth.chance.size(), depth.ownChance, depth.nearSupport, depth.nearChance,
						depth.depth(), kDepthGain * static_cast<double>(planeInliers)));
	const bool planar = !depth.shown(planeInliers);
	logInfo(std::string("automatic pruning chose the ") + (planar ? "homography" : "fundamental matrix"));
	if (planar)
		return pruneWith(plane, matches, "homography");
	// the RANSAC estimate as the fundamental-matrix pruner keeps it, or the
	// geometry that showed the depth fitted again to all matches where that
	// keeps more
	Model fundamental = f;
	const Model shown = refinedFundamental(depth.fundamental, src, dst, threshold);
	if (shown.found() && cv::countNonZero(shown.mask) > cv::countNonZero(f.mask))
		fundamental = shown;
	return pruneWith(fundamental, matches, "fundamental matrix");
}

}    // namespace Kestrava
