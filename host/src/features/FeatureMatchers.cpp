/*
 * Matches keypoint descriptors between a source and a target list. Each matcher gathers the
 * keypoints that carry a descriptor into one matrix row apiece, remembering which keypoint each
 * row came from. It refuses descriptor sets whose type or length disagree, or that do not suit the
 * chosen norm. BruteForceMatcher hands the L1, L2 and Hamming norms to OpenCV's brute-force
 * matcher and computes DOT_PRODUCT itself as a cosine distance with a cross check and a ratio
 * test. GridBasedMatcher compares each source descriptor only with target keypoints within
 * `window` of its location, optionally of similar angle, and keeps the nearest. Matches always
 * name keypoints by their index in the input lists, not by descriptor row.
 */
#include <kestrava/algorithms/features/FeatureMatcher.h>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Kestrava {

namespace {

/// The descriptors of the keypoints that have one, as matrix rows, with the
/// keypoint index of every row.
struct DescriptorRows
{
	cv::Mat rows;
	std::vector<int> keypointIndex;
	// Type and length are taken from the first keypoint that has a descriptor, and every later one
	// must agree; length 0 means no keypoint had one.
	ByteBuffer::ElementType type = ByteBuffer::UInt8;
	size_t length = 0;
	bool empty() const { return keypointIndex.empty(); }
};

// Makes two passes over the keypoints: the first checks that all descriptors agree, and the second
// counts them, sizes the matrix and copies each descriptor into its row. `which` only names the
// list in the error message.
DescriptorRows gatherDescriptors(const std::vector<Keypoint>& keypoints, const char* which)
{
	DescriptorRows d;
	for (const Keypoint& k : keypoints)
	{
		if (k.descriptor.empty())
			continue;
		if (d.length == 0)
		{
			d.type = k.descriptor.elementType();
			d.length = k.descriptor.elementCount();
		}
		else if (k.descriptor.elementType() != d.type || k.descriptor.elementCount() != d.length)
			throw std::invalid_argument(std::string("the ") + which + " keypoints carry descriptors of different types or lengths");
	}
	if (d.length == 0)
		return d;
	// This cap keeps a row's byte width within int even for 4-byte floats; a 128-float descriptor
	// is 512 bytes.
	if (d.length > static_cast<size_t>(std::numeric_limits<int>::max() / 4))
		throw std::invalid_argument("descriptors are too long");
	const int cvType = d.type == ByteBuffer::Float32 ? CV_32F : CV_8U;
	int count = 0;
	for (const Keypoint& k : keypoints)
		count += k.descriptor.empty() ? 0 : 1;
	d.rows.create(count, static_cast<int>(d.length), cvType);
	d.keypointIndex.reserve(static_cast<size_t>(count));
	int row = 0;
	for (size_t i = 0; i < keypoints.size(); ++i)
	{
		const ByteBuffer& b = keypoints[i].descriptor;
		if (b.empty())
			continue;
		// Raw bytes are copied, so the row width must equal byteSize; this holds because every
		// descriptor's type and count match the first one's.
		std::copy(b.data(), b.data() + b.byteSize(), d.rows.ptr(row++));
		d.keypointIndex.push_back(static_cast<int>(i));
	}
	return d;
}

// Used only for error messages.
const char* normName(int norm)
{
	switch (norm)
	{
		case BruteForceMatcher::L1: return "L1";
		case BruteForceMatcher::L2: return "L2";
		case BruteForceMatcher::HAMMING: return "HAMMING";
		case BruteForceMatcher::HAMMING2: return "HAMMING2";
		case BruteForceMatcher::DOT_PRODUCT: return "DOT_PRODUCT";
		default: return "unknown";
	}
}

// DOT_PRODUCT has no OpenCV counterpart and throws here like any unknown value, so callers must
// handle it first.
int openCvNorm(int norm)
{
	switch (norm)
	{
		case BruteForceMatcher::L1: return cv::NORM_L1;
		case BruteForceMatcher::L2: return cv::NORM_L2;
		case BruteForceMatcher::HAMMING: return cv::NORM_HAMMING;
		case BruteForceMatcher::HAMMING2: return cv::NORM_HAMMING2;
		default: throw std::invalid_argument("unknown matcher norm " + std::to_string(norm));
	}
}

/// Refuses descriptor sets that cannot be compared under `norm`.
void checkCompatible(const DescriptorRows& source, const DescriptorRows& target, int norm)
{
	if (source.type != target.type || source.length != target.length)
		throw std::invalid_argument("source and target descriptors differ in type or length");
	// the default matcher (HAMMING) meets float descriptors whenever SIFT is
	// used without a matcher, so the message names the way out
	const bool binary = source.type == ByteBuffer::UInt8;
	if ((norm == BruteForceMatcher::HAMMING || norm == BruteForceMatcher::HAMMING2) && !binary)
		throw std::invalid_argument(std::string("the ") + normName(norm) +
									" norm needs binary descriptors, but the keypoints carry float descriptors: give Detection a "
									"matcher for them, for example matcher=BruteForceMatcher(norm=MatcherNorm.L2)");
	if (norm == BruteForceMatcher::DOT_PRODUCT && binary)
		throw std::invalid_argument("the DOT_PRODUCT norm needs float descriptors, but the keypoints carry binary descriptors: "
									"give Detection a matcher for them, for example "
									"matcher=BruteForceMatcher(norm=MatcherNorm.HAMMING)");
}

// Turns descriptor row numbers back into indices into the original keypoint lists.
FeatureMatch makeMatch(const DescriptorRows& source, int sourceRow, const DescriptorRows& target, int targetRow, double score)
{
	return FeatureMatch{source.keypointIndex[static_cast<size_t>(sourceRow)], target.keypointIndex[static_cast<size_t>(targetRow)], score};
}

/// Cosine-similarity matching of unit-length float rows, block by block so
/// that the similarity matrix never holds more than a block of rows.
std::vector<FeatureMatch> matchDotProduct(const DescriptorRows& source, const DescriptorRows& target, bool crossCheck, double ratio)
{
	cv::Mat q, t;
	// Rows are scaled to unit length so that a dot product is their cosine. A zero row stays zero
	// and has similarity 0 with everything.
	source.rows.convertTo(q, CV_32F);
	target.rows.convertTo(t, CV_32F);
	for (cv::Mat* m : {&q, &t})
		for (int r = 0; r < m->rows; ++r)
		{
			cv::Mat row = m->row(r);
			const double n = cv::norm(row, cv::NORM_L2);
			if (n > 0)
				row /= n;
		}

	const int n = q.rows, m = t.rows;
	// Each source row keeps its best and second-best target, and each target column keeps its best
	// source row, for the cross check.
	std::vector<int> best(static_cast<size_t>(n), -1);
	std::vector<float> bestSim(static_cast<size_t>(n), -std::numeric_limits<float>::infinity());
	std::vector<float> secondSim(static_cast<size_t>(n), -std::numeric_limits<float>::infinity());
	std::vector<int> columnBest(static_cast<size_t>(m), -1);
	std::vector<float> columnBestSim(static_cast<size_t>(m), -std::numeric_limits<float>::infinity());

	constexpr int kBlockRows = 1024;
	cv::Mat similarity;
	for (int r0 = 0; r0 < n; r0 += kBlockRows)
	{
		const int r1 = std::min(n, r0 + kBlockRows);
		// Gives up to 1024 by m similarities, the block of q times t transposed. For example, n =
		// 2500 runs as rows 0–1024, 1024–2048 and 2048–2500.
		cv::gemm(q.rowRange(r0, r1), t, 1.0, cv::noArray(), 0.0, similarity, cv::GEMM_2_T);
		for (int r = r0; r < r1; ++r)
		{
			const float* s = similarity.ptr<float>(r - r0);
			for (int c = 0; c < m; ++c)
			{
				// The strict comparison lets the first column win a tie. The previous best is
				// demoted to second.
				if (s[c] > bestSim[static_cast<size_t>(r)])
				{
					secondSim[static_cast<size_t>(r)] = bestSim[static_cast<size_t>(r)];
					bestSim[static_cast<size_t>(r)] = s[c];
					best[static_cast<size_t>(r)] = c;
				}
				else if (s[c] > secondSim[static_cast<size_t>(r)])
					secondSim[static_cast<size_t>(r)] = s[c];
				// Ties in a column also keep the first source row.
				if (s[c] > columnBestSim[static_cast<size_t>(c)])
				{
					columnBestSim[static_cast<size_t>(c)] = s[c];
					columnBest[static_cast<size_t>(c)] = r;
				}
			}
		}
	}

	std::vector<FeatureMatch> matches;
	for (int r = 0; r < n; ++r)
	{
		const int c = best[static_cast<size_t>(r)];
		// This is -1 only when no similarity beat the starting negative infinity.
		if (c < 0)
			continue;
		if (crossCheck && columnBest[static_cast<size_t>(c)] != r)
			continue;
		// The distance is 1 minus the cosine, so it lies in [0, 2].
		const double distance = 1.0 - bestSim[static_cast<size_t>(r)];
		if (m >= 2)
		{
			const double second = 1.0 - secondSim[static_cast<size_t>(r)];
			// For example, similarities 0.9 and 0.7 give distances 0.1 and 0.3, and 0.1 < 0.8 ×
			// 0.3 keeps the match. Two equally good targets give 0 < 0, which drops it, and a NaN
			// is dropped as well. With a single target there is no second best, so the test is
			// skipped.
			if (!(distance < ratio * second))
				continue;
		}
		matches.push_back(makeMatch(source, r, target, c, distance));
	}
	return matches;
}

// Square buckets of target keypoints for the windowed search.
int64_t bucketOf(double v, double cell)
{
	// Clamping keeps the cast to int64 defined for huge values; NaN fails the comparison and goes
	// to the low end. For example, v = 25 with cell 10 gives 2, and v = -0.5 gives -1.
	constexpr double kLimit = 4.0e15;
	const double c = std::floor(v / cell);
	if (!(c > -kLimit))
		return static_cast<int64_t>(-kLimit);
	return static_cast<int64_t>(std::min(c, kLimit));
}

struct BucketHash
{
	size_t operator()(const std::pair<int64_t, int64_t>& k) const
	{
		// Multiplies each coordinate by its own constant and combines them with XOR.
		return static_cast<size_t>(static_cast<uint64_t>(k.first) * 73856093u ^ static_cast<uint64_t>(k.second) * 19349663u);
	}
};

double angleDifference(double a, double b)
{
	// Takes the shorter way round the circle: 350 and 10 give 340, so the result is 20.
	double d = std::fmod(std::fabs(a - b), 360.0);
	return std::min(d, 360.0 - d);
}

}    // namespace

// By default the norm is HAMMING, cross check is on and the ratio is 0.8. The ratio is read only
// on the DOT_PRODUCT path.
BruteForceMatcher::BruteForceMatcher()
	: p_norm("Norm", HAMMING, this)
	, p_crossCheck("Cross check", true, this)
	, p_ratioThreshold("Ratio threshold", 0.8, this)
{
}

BruteForceMatcher::~BruteForceMatcher() = default;

std::vector<FeatureMatch> BruteForceMatcher::match(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target) const
{
	const int norm = p_norm;
	// Values outside L1..DOT_PRODUCT are refused before any descriptor is gathered.
	if (norm < L1 || norm > DOT_PRODUCT)
		throw std::invalid_argument("unknown matcher norm " + std::to_string(norm));
	const DescriptorRows q = gatherDescriptors(source, "source");
	const DescriptorRows t = gatherDescriptors(target, "target");
	// An empty side returns before the compatibility check, so it never raises a type error.
	if (q.empty() || t.empty())
		return {};
	checkCompatible(q, t, norm);

	if (norm == DOT_PRODUCT)
		return matchDotProduct(q, t, p_crossCheck, p_ratioThreshold);

	std::vector<cv::DMatch> found;
	// With cross check on, OpenCV keeps only mutual nearest pairs. Each source row gets at most
	// one match, with a float distance.
	cv::BFMatcher(openCvNorm(norm), p_crossCheck).match(q.rows, t.rows, found);
	std::vector<FeatureMatch> matches;
	matches.reserve(found.size());
	for (const cv::DMatch& m : found)
		matches.push_back(makeMatch(q, m.queryIdx, t, m.trainIdx, m.distance));
	return matches;
}

std::vector<FeatureMatch> GridBasedMatcher::match(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target) const
{
	const int norm = static_cast<int>(p_norm.value());
	if (norm == BruteForceMatcher::DOT_PRODUCT)
		throw std::invalid_argument("GridBasedMatcher does not support 'DotProduct' norm");
	// Any other unsupported value throws inside openCvNorm.
	const int cvNorm = openCvNorm(norm);
	const int window = p_windowSize;
	// A window that is not positive returns no matches before the descriptors are gathered or
	// checked.
	if (window <= 0)
		return {};
	const DescriptorRows q = gatherDescriptors(source, "source");
	const DescriptorRows t = gatherDescriptors(target, "target");
	if (q.empty() || t.empty())
		return {};
	checkCompatible(q, t, norm);

	// The window serves both as bucket size and as search radius. A target within the radius is at
	// most one bucket away along each axis, so the 3x3 buckets around a source point hold every
	// candidate.
	const double cell = window;
	std::unordered_map<std::pair<int64_t, int64_t>, std::vector<int>, BucketHash> buckets;
	for (int row = 0; row < t.rows.rows; ++row)
	{
		const Eigen::Vector2d& p = target[static_cast<size_t>(t.keypointIndex[static_cast<size_t>(row)])].location;
		// Buckets hold descriptor row numbers, not keypoint indices.
		buckets[{bucketOf(p.x(), cell), bucketOf(p.y(), cell)}].push_back(row);
	}

	const double window2 = cell * cell;
	const bool checkOrientation = p_checkOrientation;
	std::vector<FeatureMatch> matches;
	for (int row = 0; row < q.rows.rows; ++row)
	{
		const Keypoint& kp = source[static_cast<size_t>(q.keypointIndex[static_cast<size_t>(row)])];
		const int64_t bx = bucketOf(kp.location.x(), cell), by = bucketOf(kp.location.y(), cell);
		int bestRow = -1;
		double bestDistance = std::numeric_limits<double>::infinity();
		for (int64_t dy = -1; dy <= 1; ++dy)
			for (int64_t dx = -1; dx <= 1; ++dx)
			{
				auto it = buckets.find({bx + dx, by + dy});
				if (it == buckets.end())
					continue;
				for (int candidate : it->second)
				{
					const Keypoint& other = target[static_cast<size_t>(t.keypointIndex[static_cast<size_t>(candidate)])];
					if ((other.location - kp.location).squaredNorm() > window2)
						continue;
					// The orientation test is skipped when either keypoint has a negative angle.
					if (checkOrientation && kp.angle >= 0 && other.angle >= 0 &&
						!(angleDifference(kp.angle, other.angle) < kOrientationTolerance))
						continue;
					const double d = cv::norm(q.rows.row(row), t.rows.row(candidate), cvNorm);
					// A strictly smaller distance replaces the best, so the first candidate found
					// wins a tie. The second clause also takes the first candidate when its
					// distance is infinite. Unlike the brute-force matcher, no cross check or
					// ratio test applies here.
					if (d < bestDistance || (bestRow < 0 && d == bestDistance))
					{
						bestDistance = d;
						bestRow = candidate;
					}
				}
			}
		if (bestRow >= 0)
			matches.push_back(makeMatch(q, row, t, bestRow, bestDistance));
	}
	return matches;
}

}    // namespace Kestrava
