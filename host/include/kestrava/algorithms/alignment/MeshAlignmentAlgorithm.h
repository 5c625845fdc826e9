#pragma once
// MeshAlignmentAlgorithm: rigid registration of point clouds and meshes.
//
// The inputs are aligned in world coordinates (each object's matrixToWorld).
// The last object is the reference; the others are aligned back to front, each
// to its successor as that one has already been moved (for three objects: the
// second to the third, then the first to the second). A mesh is matched by
// its surface, whatever its vertex count: as the reference, each point is
// paired with the closest point of its triangles and that triangle's normal;
// a mesh aligned to a point cloud is solved the other way round (the cloud
// onto the mesh's surface, the inverse applied to the mesh); a moving mesh
// (aligned to a mesh, or in the projective mode) takes part with its
// vertices and points spread evenly over its triangles, at least
// 10000 in all (in the projective mode only the side that faces the
// reference's camera). The global modes compute their features on these
// points too.
//
// A run either succeeds for every object or changes nothing: all transforms
// are solved first and the world matrices are written only when each pair
// registered. A pair fails (status Error, with a log line naming it) when no
// rigid transform could be determined, for example too few correspondences
// within the maximum correspondence distance or a global registration that
// found no consistent feature matches; it never falls back to the identity.
//
// Inputs are checked before anything is solved (inputError): unusable
// settings, objects without three finite points, non-finite world matrices,
// and, for manual correspondences, one list per object of equal length (at
// least three finite points).
//
// Details of the modes:
//  - Normals are estimated when a mode needs them and an object has none
//    (point-to-plane, projective point-to-plane, the feature-based global
//    modes, and the angle filter when it is active).
//  - Each pair is solved in coordinates centred on the target's centroid, so
//    clouds far from the origin lose no precision.
//  - The correspondence filters (reciprocal matches, maximum angle between
//    normals, overlap ratio) apply to the iterative modes.
//  - The global modes (RANSAC and fast global registration on FPFH features of
//    the voxel-downsampled clouds) ignore the current placement; their result
//    is refined by point-to-plane ICP on the full clouds.
//  - The projective mode needs a dense (organised) reference for each pair:
//    the target's pinhole projection is fitted from its image layout, and
//    each source point is matched with the target point at the pixel it
//    projects to.
//  - The GPU switch is kept; the computation runs on the CPU.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

namespace Kestrava {

class MeshAlignmentAlgorithm : public Algorithm
{
public:
	enum class ICPAlgorithm : int
	{
		PROJECTIVE_POINT_TO_PLANE_ICP = 1,
		POINT_TO_POINT_ICP = 2,
		POINT_TO_PLANE_ICP = 3,
		GENERALIZED_ICP = 4,
		RANSAC_GLOBAL_REGISTRATION = 10,
		FAST_GLOBAL_REGISTRATION = 11,
		MANUAL_CORRESPONDENCES = 12,
	};

	/// Plain settings (no change signal). Lengths are in the objects' unit.
	struct Settings
	{
		bool useReciprocalCorrespondences = false;
		/// Pairs of points farther apart are no correspondence.
		double maxCorrespondenceDistance = 10.0;
		/// Degrees between the normals of a pair (orientation ignored); 90 or
		/// more disables the test.
		double maxCorrespondenceAngle = 90.0;
		/// Iterations stop once an update rotates by less than this (radians)
		/// and moves by less than this times the scene radius.
		double abortParameterTolerance = 1e-6;
		bool useGPU = false;
		ICPAlgorithm icpAlgorithm = ICPAlgorithm::POINT_TO_PLANE_ICP;
		int maxICPIterations = 50;
		/// In (0, 1]: below 1, the maximum correspondence distance is lowered
		/// to this quantile of the initial nearest-neighbour distances.
		double overlapRatio = 1.0;
		/// Downsampling voxel of the global modes (features use 2 and 5 voxels).
		double voxelSize = 5.0;
	};

	/// Takes the objects in order; null entries and unsupported types make
	/// compute() fail. The objects must outlive the algorithm.
	explicit MeshAlignmentAlgorithm(const DataList& data);
	~MeshAlignmentAlgorithm() override;

	/// True when `data` holds at least two objects, each a (non-null) point
	/// cloud or mesh. When `algorithm` is not null and the data is compatible,
	/// a new algorithm on it is stored there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; ""
	/// when it accepts it.
	static std::string refusal(const DataList& data);

	Settings& settings() { return m_settings; }
	const Settings& settings() const { return m_settings; }

	/// For MANUAL_CORRESPONDENCES: per object, the corresponding points in the
	/// object's own coordinates, the k-th points of all lists matching.
	void setPointCorrespondences(const std::vector<std::vector<Eigen::Vector3d>>& correspondences);
	const std::vector<std::vector<Eigen::Vector3d>>& pointCorrespondences() const { return m_correspondences; }

	/// Why the inputs and settings cannot be aligned, or empty when they can.
	std::string inputError() const;

	void compute() override;
	std::string name() const override { return "Mesh Alignment"; }
	const char* logCategory() const override { return LogCategory::Alignment; }

	/// After a successful run, (RMS error before, RMS error after) per aligned
	/// object in input order (all but the last). The error is the RMS distance
	/// of the matched pairs (the correspondences in manual mode); "before" is
	/// -1 for the global modes, which do not use the initial placement.
	const std::vector<std::pair<double, double>>& errors() const { return m_errors; }

private:
	std::vector<Data*> m_objects;
	Settings m_settings;
	std::vector<std::vector<Eigen::Vector3d>> m_correspondences;
	std::vector<std::pair<double, double>> m_errors;
};

}    // namespace Kestrava
