#pragma once
// PointCloudOverlapAlgorithm: pairwise overlap of a set of point clouds.
//
// A point of the source cloud overlaps the target cloud when the nearest
// target point lies within the matching distance and, if both points carry a
// usable normal, the normals differ by at most the matching angle (the normal
// orientation is ignored: n and -n count as the same direction). Clouds are
// compared in world coordinates (each cloud's matrixToWorld).
//
// The algorithm keeps the cloud pointers it was built on; they must outlive it.
// It also keeps the search tree of each searched cloud between runs, and
// builds it again only when the cloud's points in world coordinates change.
// The searches of a run share the cores (kestrava/core/ThreadPolicy.h).
// compute() builds the overlap map when it is requested (setComputeOverlapMap)
// and, on request, outputs per input cloud the points that overlap any other
// cloud. Invalid settings (a negative or non-finite threshold) or a cloud whose
// matrixToWorld is not a finite affine transformation end the run with status
// InvalidInput and leave no overlap map behind.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/data/PointCloud.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class PointCloudOverlapAlgorithm : public Algorithm
{
public:
	/// The clouds to compare, in order. Null entries make compute() fail.
	explicit PointCloudOverlapAlgorithm(const std::vector<PointCloud*>& clouds);
	~PointCloudOverlapAlgorithm() override;

	/// True when `data` holds at least one element and every element is a
	/// (non-null) point cloud. When `algorithm` is not null and the data is
	/// compatible, a new algorithm on those clouds is stored there (owned by
	/// the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// When false, each unordered pair is computed once from the cloud with the
	/// lower index: overlap(j, i) and rms(j, i) equal overlap(i, j) and
	/// rms(i, j), and the mask of cloud j marks its points that were the
	/// nearest match of an overlapping point of cloud i.
	bool computeBidirectionalOverlap() const { return p_computeBidirectionalOverlap; }
	void setComputeBidirectionalOverlap(bool enabled) { p_computeBidirectionalOverlap.setValue(enabled); }

	bool computeRMS() const { return p_computeRMS; }
	void setComputeRMS(bool enabled) { p_computeRMS.setValue(enabled); }

	/// Maximum distance (mm, the clouds' unit) between matching points.
	double matchingDistanceThreshold() const { return p_matchingDistanceThreshold; }
	void setMatchingDistanceThreshold(double distance) { p_matchingDistanceThreshold.setValue(distance); }

	/// Maximum angle in degrees between the normals of matching points.
	double matchingAngleThreshold() const { return p_matchingAngleThreshold; }
	void setMatchingAngleThreshold(double degrees) { p_matchingAngleThreshold.setValue(degrees); }

	bool computeOverlapMap() const { return m_computeOverlapMap; }
	void setComputeOverlapMap(bool enabled) { m_computeOverlapMap = enabled; }

	bool exportOverlapPointClouds() const { return m_exportOverlapPointClouds; }
	void setExportOverlapPointClouds(bool enabled) { m_exportOverlapPointClouds = enabled; }

	void compute() override;
	std::string name() const override { return "Point Cloud Overlap"; }
	const char* logCategory() const override { return LogCategory::PointCloudOverlap; }

	int numberOfClouds() const { return static_cast<int>(m_clouds.size()); }
	/// The clouds compared, in order (the algorithm reads them at each run).
	const std::vector<PointCloud*>& clouds() const { return m_clouds; }
	/// Why compute() would refuse its settings or clouds (an invalid
	/// threshold, a missing cloud, a world matrix that is not a finite affine
	/// transformation); empty when it would run.
	std::string inputProblem() const;

	/// True once a run has built the overlap map (a failed run removes it).
	bool hasOverlapMap() const { return !m_map.empty(); }

	/// Fraction in [0, 1] of the points of cloud `source` that overlap cloud
	/// `target` (0 for an empty source cloud). When `mask` is not null it
	/// receives one flag per source point. Throws std::out_of_range for an
	/// index outside [0, numberOfClouds()) and std::logic_error when no
	/// overlap map has been computed.
	double overlap(int source, int target, std::vector<bool>* mask) const;
	/// Root mean square distance of the overlapping points of the pair; -1
	/// when the map was computed without RMS, NaN when no point overlaps.
	/// Same errors as overlap().
	double rms(int source, int target) const;

	/// The search tree kept per cloud between runs (defined by the source).
	struct SearchTree;

private:
	struct PairResult
	{
		std::vector<bool> mask;
		double overlap = 0.0;
		double rms = -1.0;
	};

	const PairResult& pair(int source, int target) const;
	void exportClouds();

	std::vector<PointCloud*> m_clouds;
	Parameter<bool> p_computeBidirectionalOverlap{"computeBidirectionalOverlap", false, this};
	Parameter<bool> p_computeRMS{"computeRMS", false, this};
	Parameter<double> p_matchingDistanceThreshold{"matchingDistanceThreshold", 5.0, this};
	Parameter<double> p_matchingAngleThreshold{"matchingAngleThreshold", 30.0, this};
	bool m_computeOverlapMap = false;
	bool m_exportOverlapPointClouds = false;
	/// numberOfClouds()^2 results, row = source; empty before the first run.
	std::vector<PairResult> m_map;
	/// Per cloud, its search tree from an earlier run (null until one is needed).
	std::vector<std::unique_ptr<SearchTree>> m_trees;
};

}    // namespace Kestrava
