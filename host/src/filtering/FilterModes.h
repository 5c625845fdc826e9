#pragma once
// The filter modes of PointCloudFilteringAlgorithm and what they share.
// Each mode reads one cloud and returns its result in new buffers; the
// algorithm commits the results once every cloud succeeded.

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/filtering/PointCloudFilteringAlgorithm.h>
#include <kestrava/algorithms/parallel/Scratch.h>

#include <Eigen/Core>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrava {
namespace Filtering {

using Settings = PointCloudFilteringAlgorithm::Settings;

/// A run the data does not allow (too much work or memory, coordinates out
/// of range, missing normals): the algorithm ends with InvalidInput and logs
/// the reason, as for every std::invalid_argument.
struct Refusal : std::invalid_argument
{
	using std::invalid_argument::invalid_argument;
};

/// Neighbour visits a k-nearest mode may make (points x k), and pixel visits
/// a window mode may make (pixels x window area): about a minute of work.
constexpr double kMaxNeighbourVisits = 17179869184.0;    // 2^34
/// Random subsampling adds points up to this count at the most.
constexpr uint64_t kMaxGrownPoints = 67108864;    // 2^26

/// The contents of a filtered cloud. width and height are 0 for a sparse
/// result; a dense result keeps the input's layout.
///
/// A filter that only removes points returns a selection instead: the input
/// itself less the points whose flag in `keep` is not set (none when `keep`
/// is empty), the vectors left empty. It is applied once, when the result is
/// stored: in place, a selection that keeps every point changes nothing and
/// one that removes some changes only those; into a new cloud, the kept
/// points are copied once.
///
/// A filter that only gives every point a new normal returns them in
/// `newNormals` instead (the other vectors left empty): in place they are
/// written over the cloud's own normals, whose pages are already there, so a
/// call made again maps no fresh memory; into a new cloud the points and
/// colours are copied once.
struct FilteredCloud
{
	std::vector<Eigen::Vector3d> points, normals, colors;
	int width = 0, height = 0;
	bool isSelection = false;
	std::vector<uint8_t> keep;
	bool hasOnlyNewNormals = false;
	Scratch::Vector<Eigen::Vector3d> newNormals;
};

// ------------------------------------------------------------ cloud helpers

/// The valid points of a cloud, as the grids take them.
class ValidPoints
{
public:
	explicit ValidPoints(const PointCloud& cloud);
	int count() const { return m_count; }
	/// Null when every point is valid.
	const std::vector<int>* subset() const { return m_all ? nullptr : &m_indices; }

private:
	std::vector<int> m_indices;
	int m_count = 0;
	bool m_all = true;
};

/// What copyOf leaves out: a part the filter writes in full is not worth copying.
enum class CopiedParts
{
	All,
	AllButNormals,
	AllButColors,
};
/// An unchanged copy of the cloud's contents, for a filter to change.
FilteredCloud copyOf(const PointCloud& cloud, CopiedParts parts = CopiedParts::All);
/// A sparse result of `count` points, with the parts the cloud has, for a
/// filter to write every one of.
FilteredCloud sized(const PointCloud& cloud, size_t count);
/// The cloud as it is: a selection of every point, in its layout.
FilteredCloud unchanged(const PointCloud& cloud);
/// The points whose flag is set, in order, as a sparse cloud (a selection).
FilteredCloud select(const PointCloud& cloud, const std::vector<uint8_t>& keep);
/// Removes the points whose flag is not set: a dense result keeps its layout
/// and holds `invalidPoint` there, a sparse one loses them.
void dropUnflagged(FilteredCloud& cloud, const std::vector<uint8_t>& keep, const Eigen::Vector3d& invalidPoint);
/// The cloud without the points whose flag is not set, as dropUnflagged
/// removes them (a selection).
FilteredCloud removeUnflagged(const PointCloud& cloud, const std::vector<uint8_t>& keep);
/// The contents a selection of `source` stands for, copied out.
FilteredCloud contentsOf(const PointCloud& source, FilteredCloud&& selection);
/// Applies a selection of `cloud` to the cloud itself.
void applyInPlace(PointCloud& cloud, const FilteredCloud& selection);
/// Writes the new normals of a result that has only those over the cloud's
/// own (which it makes when it has none, or not one a point).
void replaceNormals(PointCloud& cloud, const FilteredCloud& result);
/// Writes the mean of the points [begin, end) (at least one) into `slot` of
/// `out`: their mean position, the normalised sum of their normals and their
/// mean colour, for the parts `out` has.
void storeMean(const PointCloud& cloud, const int* begin, const int* end, FilteredCloud& out, size_t slot);
/// Refuses a neighbour search too large for one run.
void checkNeighbourWork(double points, double perPoint, const char* what);
/// A grid for radius searches over the valid points, refused (Refusal) when
/// the search would measure more pairs than a run may.
NeighbourGrid radiusGrid(const PointCloud& cloud, const ValidPoints& valid, double radius, const char* what);

/// Plane fitted to points by their covariance.
struct PlaneFit
{
	Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
	Eigen::Vector3d normal = Eigen::Vector3d::Zero();
	/// Smallest eigenvalue over the sum of the eigenvalues (0 for a plane).
	double variation = 0.0;
	/// False for fewer than 3 points or points on a line (or one spot).
	bool ok = false;
};

/// Accumulates points for a plane fit (sums about the first point added, so
/// that far-off coordinates lose no precision).
class CovarianceSum
{
public:
	void add(const Eigen::Vector3d& p);
	int count() const { return m_count; }
	Eigen::Vector3d mean() const;
	Eigen::Matrix3d covariance() const;
	PlaneFit fit() const;

private:
	Eigen::Vector3d m_reference = Eigen::Vector3d::Zero();
	Eigen::Vector3d m_sum = Eigen::Vector3d::Zero();
	Eigen::Matrix3d m_outer = Eigen::Matrix3d::Zero();
	int m_count = 0;
};

/// Eigen decomposition of a covariance into the plane fit (ascending
/// eigenvalues; the normal is the eigenvector of the smallest).
PlaneFit planeFromCovariance(const Eigen::Vector3d& centroid, const Eigen::Matrix3d& covariance, int count);

/// Random 64-bit values for the random modes (xoshiro256**), each generator
/// seeded apart from every other of the process. Its state is four words:
/// a run on a few points costs nanoseconds to seed, where a Mersenne twister
/// fills and stirs 312 words before its first value.
class RandomBits
{
public:
	using result_type = uint64_t;
	RandomBits();
	static constexpr result_type min() { return 0; }
	static constexpr result_type max() { return ~result_type(0); }
	result_type operator()()
	{
		const uint64_t result = rotate(m_state[1] * 5, 7) * 9;
		const uint64_t t = m_state[1] << 17;
		m_state[2] ^= m_state[0];
		m_state[3] ^= m_state[1];
		m_state[1] ^= m_state[2];
		m_state[0] ^= m_state[3];
		m_state[2] ^= t;
		m_state[3] = rotate(m_state[3], 45);
		return result;
	}

private:
	static uint64_t rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
	uint64_t m_state[4];
};

// ----------------------------------------------------------------- modes

FilteredCloud computeNormals(const PointCloud& cloud, const Settings& s);
FilteredCloud denoise(const PointCloud& cloud, const Settings& s);
FilteredCloud removeStatisticalOutliers(const PointCloud& cloud, const Settings& s);
FilteredCloud distanceSubsampling(const PointCloud& cloud, const Settings& s);
FilteredCloud removeBorders(const PointCloud& cloud, const Settings& s);
FilteredCloud viewingAngleFilter(const PointCloud& cloud, const Settings& s);
FilteredCloud addNoise(const PointCloud& cloud, const Settings& s);
FilteredCloud randomSubsampling(const PointCloud& cloud, const Settings& s);
FilteredCloud invertNormals(const PointCloud& cloud);
FilteredCloud voxelGridSubsampling(const PointCloud& cloud, const Settings& s);
FilteredCloud uniformSubsampling(const PointCloud& cloud, const Settings& s);
FilteredCloud removeRadiusOutliers(const PointCloud& cloud, const Settings& s);
FilteredCloud clusteredIterativeSubsampling(const PointCloud& cloud, const Settings& s);
FilteredCloud clusteredHierarchicalSubsampling(const PointCloud& cloud, const Settings& s);
FilteredCloud removeSmallComponents(const PointCloud& cloud, const Settings& s);
FilteredCloud flyingPixelFilter(const PointCloud& cloud, const Settings& s);
/// All clouds at once: the common factor of same-scale normalisation.
std::vector<FilteredCloud> normalize(const std::vector<PointCloud*>& clouds, const Settings& s);
/// Three clouds: the x, y and z heat maps.
std::vector<FilteredCloud> estimateCurvature(const PointCloud& cloud, const Settings& s);
FilteredCloud quadricSubsampling(const PointCloud& cloud, const Settings& s);

}    // namespace Filtering
}    // namespace Kestrava
