/*
 * Aligns a list of point clouds and meshes onto the last one, which stays fixed, by walking the
 * list backwards: each object is registered to its successor as that successor has already been
 * corrected, so the corrections chain towards the reference. For each pair, alignPair either
 * solves manual correspondences directly or hands the objects to alignOnto, sometimes swapping
 * them so that a mesh is the target. alignOnto turns both objects into clouds centred on the
 * target and adds normals where needed. It then seeds the start by global registration or sets up
 * projective association, and runs the shared ICP loop. compute checks settings and inputs first
 * and writes world matrices only after every pair has succeeded, so a failure leaves every object
 * where it was.
 */
#include <kestrava/algorithms/alignment/MeshAlignmentAlgorithm.h>

#include "AlignmentDetail.h"

#include <kestrava/algorithms/alignment/PointCloudCalibrationAlgorithm.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <exception>
#include <optional>

namespace Kestrava {

namespace {

using ICP = MeshAlignmentAlgorithm::ICPAlgorithm;
using namespace AlignmentDetail;

bool isAlignable(const Data* data)
{
	return dynamic_cast<const PointCloud*>(data) || dynamic_cast<const Mesh*>(data);
}

bool positiveFinite(double v)
{
	return std::isfinite(v) && v > 0.0;
}

// The two feature-based modes, which ignore the current placement and need a voxel size.
bool isGlobal(ICP mode)
{
	return mode == ICP::RANSAC_GLOBAL_REGISTRATION || mode == ICP::FAST_GLOBAL_REGISTRATION;
}

// The switch has no default, so an enum value outside the named modes (for example an integer
// cast) reaches the final return and is refused.
bool isKnown(ICP mode)
{
	switch (mode)
	{
	case ICP::PROJECTIVE_POINT_TO_PLANE_ICP:
	case ICP::POINT_TO_POINT_ICP:
	case ICP::POINT_TO_PLANE_ICP:
	case ICP::GENERALIZED_ICP:
	case ICP::RANSAC_GLOBAL_REGISTRATION:
	case ICP::FAST_GLOBAL_REGISTRATION:
	case ICP::MANUAL_CORRESPONDENCES:
		return true;
	}
	return false;
}

// An empty string means the settings are usable. Each check is written so that NaN fails it: for
// example !(overlapRatio > 0 && overlapRatio <= 1) rejects NaN as well as 0 and 1.5. voxel_size is
// checked only for the global modes.
std::string settingsError(const MeshAlignmentAlgorithm::Settings& s)
{
	if (!isKnown(s.icpAlgorithm))
		return "unknown ICP algorithm " + std::to_string(static_cast<int>(s.icpAlgorithm));
	if (!positiveFinite(s.maxCorrespondenceDistance))
		return "max_correspondence_distance must be positive and finite";
	if (!(s.maxCorrespondenceAngle > 0.0) || std::isnan(s.maxCorrespondenceAngle))
		return "max_correspondence_angle must be positive";
	if (!(s.abortParameterTolerance >= 0.0) || !std::isfinite(s.abortParameterTolerance))
		return "abort_parameter_tolerance must be finite and not negative";
	if (s.maxICPIterations < 1)
		return "max_icp_iterations must be at least 1";
	if (!(s.overlapRatio > 0.0 && s.overlapRatio <= 1.0))
		return "overlap_ratio must be in (0, 1]";
	if (isGlobal(s.icpAlgorithm) && !positiveFinite(s.voxelSize))
		return "voxel_size must be positive and finite";
	return {};
}

/// The voxel count per axis above which the downsampling grid's indices
/// would overflow.
constexpr double kMaximumVoxelsPerAxis = 1 << 20;

// Projective, global and manual modes all fall to point-to-plane; global modes use it for their
// refinement, and manual mode never reaches ICP.
Estimation estimationOf(ICP mode)
{
	switch (mode)
	{
	case ICP::POINT_TO_POINT_ICP:
		return Estimation::PointToPoint;
	case ICP::GENERALIZED_ICP:
		return Estimation::Generalized;
	default:
		return Estimation::PointToPlane;
	}
}

/// Moves a pair into coordinates centred on the target, so that clouds far
/// from the origin keep their precision.
struct Centring
{
	Eigen::Matrix4d toCentred = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d fromCentred = Eigen::Matrix4d::Identity();
	// RMS distance of the target's points from their centre, used as the scene's scale for ICP's
	// translational tolerance; it is 1 when the target is empty or a single repeated point.
	double radius = 1.0;

	explicit Centring(const Cloud& target)
	{
		const Eigen::Vector3d centre = target.centre();
		toCentred.topRightCorner<3, 1>() = -centre;
		fromCentred.topRightCorner<3, 1>() = centre;
		double sum = 0.0;
		for (const Eigen::Vector3d& p : target.points)
			sum += (p - centre).squaredNorm();
		const double rms = target.points.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(target.points.size()));
		radius = rms > 0.0 ? rms : 1.0;
	}

	/// A transform found in centred coordinates, in world coordinates.
	Eigen::Matrix4d toWorld(const Eigen::Matrix4d& centred) const { return fromCentred * centred * toCentred; }
	// Conjugation by the centring translation: the same motion, expressed in coordinates whose
	// origin is the target's centre. A pure translation comes out unchanged; a rotation about the
	// world origin becomes a rotation about the negated centre.
	Eigen::Matrix4d toCentredFrame(const Eigen::Matrix4d& world) const { return toCentred * world * fromCentred; }
};

// Expects a and b of equal length, paired by index; t is applied to a only.
double rmsDistance(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b, const Eigen::Matrix4d& t)
{
	double sum = 0.0;
	for (size_t k = 0; k < a.size(); ++k)
		sum += ((t * a[k].homogeneous()).head<3>() - b[k]).squaredNorm();
	return a.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(a.size()));
}

std::vector<Eigen::Vector3d> mapped(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& t)
{
	std::vector<Eigen::Vector3d> out;
	out.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		out.push_back((t * p.homogeneous()).head<3>());
	return out;
}

Outcome alignByCorrespondences(const std::vector<Eigen::Vector3d>& source, const std::vector<Eigen::Vector3d>& target,
								   const Eigen::Matrix4d& initial)
{
	Outcome out;
	Eigen::Matrix3Xd s(3, static_cast<Eigen::Index>(source.size()));
	Eigen::Matrix3Xd t(3, static_cast<Eigen::Index>(target.size()));
	for (size_t k = 0; k < source.size(); ++k)
	{
		s.col(static_cast<Eigen::Index>(k)) = source[k];
		t.col(static_cast<Eigen::Index>(k)) = target[k];
	}
	// Rigid fit without scaling, from the source points onto the target points as they are placed
	// in the world; the result does not depend on `initial`, which only sets rmsBefore.
	const Eigen::Matrix4d correction = Eigen::umeyama(s, t, false);
	// collinear points leave the rotation about their line open
	const Eigen::Matrix3Xd centred = s.colwise() - s.rowwise().mean();
	const Eigen::JacobiSVD<Eigen::Matrix3Xd> svd(centred);
	const Eigen::Vector3d spread = svd.singularValues();
	// Rejects the fit when the second singular value of the centred source is at most 1e-9 of the
	// largest. For example, three points on a line give a second value near 0. The 1e-300 floor
	// makes coinciding points (all values 0) fail too, since 0 > 0 is false.
	if (!correction.allFinite() || !(spread(1) > 1e-9 * std::max(spread(0), 1e-300)))
	{
		out.failure = "the corresponding points are collinear or not finite";
		return out;
	}
	out.transform = correction;
	out.rmsBefore = rmsDistance(source, target, initial);
	out.rmsAfter = rmsDistance(source, target, correction);
	out.success = true;
	return out;
}

Outcome alignOnto(const Data& sourceObject, const Eigen::Matrix4d& sourceToWorld, const Data& targetObject,
					  const Eigen::Matrix4d& targetToWorld, const Eigen::Matrix4d& initial,
					  const MeshAlignmentAlgorithm::Settings& settings);

/// A surface seen by a camera shows one side: the points of the other
/// (facing away) would project onto the visible side and pair wrongly. Keeps
/// the points whose normals face the camera at the start placement, or
/// those facing away when they are the nearer (a surface wound the other
/// way round).
void keepTheSideFacing(Cloud& cloud, const Eigen::Matrix4d& start, const Eigen::Matrix4d& toCamera)
{
	if (!cloud.hasNormals())
		return;
	// The translation of start^-1 * toCamera^-1 is the camera's origin, mapped from centred
	// coordinates back into the source's coordinates before the start placement, where the cloud's
	// points still are.
	const Eigen::Vector3d eye = (start.inverse() * toCamera.inverse()).topRightCorner<3, 1>();
	Cloud sides[2];
	double distance[2] = {0.0, 0.0};
	for (size_t k = 0; k < cloud.points.size(); ++k)
	{
		const Eigen::Vector3d towards = eye - cloud.points[k];
		// Side 0 holds points whose normal has a positive component towards the eye; points
		// exactly edge-on go to side 1.
		const int side = cloud.normals[k].dot(towards) > 0.0 ? 0 : 1;
		sides[side].points.push_back(cloud.points[k]);
		sides[side].normals.push_back(cloud.normals[k]);
		distance[side] += towards.norm();
	}
	const auto mean = [&](int side) {
		return sides[side].points.empty() ? std::numeric_limits<double>::infinity()
										  : distance[side] / static_cast<double>(sides[side].points.size());
	};
	// The side with the smaller mean distance to the eye wins, with ties going to side 0; an empty
	// side counts as infinitely far. Only points and normals are carried over.
	cloud = std::move(sides[mean(0) <= mean(1) ? 0 : 1]);
}

/// Aligns `sourceObject` to `targetObject` as moved by `targetCorrection`;
/// the correspondence lists are used in manual mode only.
Outcome alignPair(const Data& sourceObject, const Data& targetObject, const Eigen::Matrix4d& targetCorrection,
					  const MeshAlignmentAlgorithm::Settings& settings, const std::vector<Eigen::Vector3d>* sourcePoints,
					  const std::vector<Eigen::Vector3d>* targetPoints)
{
	// The target's world placement includes the correction already found for it, so chained pairs
	// build on one another.
	const Eigen::Matrix4d targetToWorld = targetCorrection * targetObject.matrixToWorld();
	// the source keeps its placement relative to the target: it starts with
	// the target's correction
	const Eigen::Matrix4d& initial = targetCorrection;
	const ICP mode = settings.icpAlgorithm;

	// Correspondence points are given in each object's local coordinates and are mapped into the
	// world first. Both lists were checked in inputError to have equal length and at least three
	// finite points.
	if (mode == ICP::MANUAL_CORRESPONDENCES)
		return alignByCorrespondences(mapped(*sourcePoints, sourceObject.matrixToWorld()),
									  mapped(*targetPoints, targetToWorld), initial);

	// a mesh is matched by its surface, as the target: a mesh aligned to a
	// point cloud is solved the other way round (the cloud onto the mesh),
	// so that each measured point finds its closest point on the surface
	if (isSurface(sourceObject) && !isSurface(targetObject) && mode != ICP::PROJECTIVE_POINT_TO_PLANE_ICP)
	{
		// Swapped: the cloud is solved onto the mesh starting from the inverse of `initial`, and
		// the result is inverted back. rmsBefore and rmsAfter remain those of the swapped solve.
		Outcome out =
			alignOnto(targetObject, targetToWorld, sourceObject, sourceObject.matrixToWorld(), initial.inverse(), settings);
		if (out.success)
			out.transform = out.transform.inverse().eval();
		return out;
	}
	return alignOnto(sourceObject, sourceObject.matrixToWorld(), targetObject, targetToWorld, initial, settings);
}

/// Finds the correction C, from `initial`, with C * source ~ target (both
/// placed in the world by the matrices given).
Outcome alignOnto(const Data& sourceObject, const Eigen::Matrix4d& sourceToWorld, const Data& targetObject,
					  const Eigen::Matrix4d& targetToWorld, const Eigen::Matrix4d& initial,
					  const MeshAlignmentAlgorithm::Settings& settings)
{
	const ICP mode = settings.icpAlgorithm;
	std::vector<int> targetRows;
	// A mesh source contributes its vertices and surface samples, but with triangles cleared it is
	// paired point by point rather than as a surface.
	Cloud source = toSurfaceCloud(sourceObject, sourceToWorld);
	// the moving side is a set of points
	source.triangles.clear();
	Cloud target = isSurface(targetObject) ? toSurfaceCloud(targetObject, targetToWorld)
										   : toCloud(targetObject, targetToWorld, &targetRows);
	const Centring centring(target);
	applyRigid(source, centring.toCentred);
	applyRigid(target, centring.toCentred);

	// the plane-based solves need the target's normals, the angle filter and
	// the features both clouds'
	const bool angleFilter = settings.maxCorrespondenceAngle < 90.0;
	const bool bothNeedNormals = angleFilter || isGlobal(mode);
	// Point-to-plane and projective solves need target normals; the angle filter and the global
	// features need normals on both clouds. Generalized ICP builds its own covariances inside the
	// ICP loop.
	if (bothNeedNormals || (mode != ICP::POINT_TO_POINT_ICP && mode != ICP::GENERALIZED_ICP))
		ensureNormals(target);
	if (bothNeedNormals)
		ensureNormals(source);

	IcpOptions options;
	options.estimation = estimationOf(mode);
	options.maxDistance = settings.maxCorrespondenceDistance;
	options.maxAngle = settings.maxCorrespondenceAngle;
	options.reciprocal = settings.useReciprocalCorrespondences;
	options.overlapRatio = settings.overlapRatio;
	options.maxIterations = settings.maxICPIterations;
	options.tolerance = settings.abortParameterTolerance;
	options.sceneRadius = centring.radius;

	Outcome out;
	// Every later placement, from global registration or ICP, is in centred coordinates, and only
	// the final transform is mapped back with toWorld.
	Eigen::Matrix4d start = centring.toCentredFrame(initial);
	ProjectiveTarget projective;
	if (mode == ICP::PROJECTIVE_POINT_TO_PLANE_ICP)
	{
		// The reference cannot be swapped out in projective mode, and inputError requires every
		// object after the first to be a dense PointCloud, so this cast finds one.
		const auto& dense = dynamic_cast<const PointCloud&>(targetObject);
		// the cloud's own intrinsics when its producer knew them, else fitted
		// from the layout (points in the camera's frame)
		Eigen::Matrix3d K = dense.cameraIntrinsics();
		if (!dense.hasCameraIntrinsics())
		{
			std::string error;
			const std::optional<Eigen::Matrix4d> k =
				PointCloudCalibrationAlgorithm::fitProjection(dense, true, true, &error);
			if (!k)
			{
				out.failure = "the reference's projection could not be fitted: " + error;
				return out;
			}
			K = k->topLeftCorner<3, 3>();
		}
		projective.width = dense.width();
		projective.height = dense.height();
		projective.fx = K(0, 0);
		projective.cx = K(0, 2);
		projective.fy = K(1, 1);
		projective.cy = K(1, 2);
		// From centred solving coordinates back to the object's local frame, then into the
		// camera's frame by the inverse of the cloud's camera transform.
		projective.toCamera = dense.cameraTransform().inverse() * (centring.toCentred * targetToWorld).inverse();
		projective.pixelToRow = std::move(targetRows);
		options.projective = &projective;
		// Only a mesh source is split by side; a point cloud source keeps all its points.
		if (isSurface(sourceObject))
			keepTheSideFacing(source, start, projective.toCamera);
	}
	else if (isGlobal(mode))
	{
		const Eigen::Vector3d extent = source.maxBound().cwiseMax(target.maxBound()) -
									   source.minBound().cwiseMin(target.minBound());
		// Example: an extent of 10 with a voxel size of 1e-6 gives 1e7 voxels per axis, above 2^20
		// (1048576), so the registration is refused.
		if (extent.maxCoeff() / settings.voxelSize > kMaximumVoxelsPerAxis)
		{
			out.failure = "voxel_size is too small for the extent of the clouds";
			return out;
		}
		const Outcome global = globalRegistration(source, target,
													   mode == ICP::RANSAC_GLOBAL_REGISTRATION ? GlobalMethod::Ransac
																							   : GlobalMethod::FastGlobal,
													   settings.voxelSize, settings.useReciprocalCorrespondences);
		if (!global.success)
		{
			out.failure = global.failure;
			return out;
		}
		// The global result replaces the start entirely; ICP then refines it.
		start = global.transform;
		// the refinement starts about a voxel off
		options.maxDistance = std::max(options.maxDistance, 1.5 * settings.voxelSize);
	}

	const IcpResult icp = iterativeClosestPoint(source, target, start, options);
	if (!icp.success)
	{
		out.failure = icp.failure;
		return out;
	}
	out.transform = centring.toWorld(icp.transform);
	// -1 marks the error before alignment as not given for global modes, whose ICP starts from the
	// feature-based placement rather than the given one.
	out.rmsBefore = isGlobal(mode) ? -1.0 : icp.rmsBefore;
	out.rmsAfter = icp.rmsAfter;
	out.success = true;
	return out;
}

}    // namespace

MeshAlignmentAlgorithm::MeshAlignmentAlgorithm(const DataList& data)
	: m_objects(data.items())
{
}

MeshAlignmentAlgorithm::~MeshAlignmentAlgorithm() = default;

// With a null `algorithm` this only tests compatibility; otherwise a new instance is allocated and
// handed back through the pointer.
bool MeshAlignmentAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (!refusal(data).empty())
		return false;
	if (algorithm)
		*algorithm = new MeshAlignmentAlgorithm(data);
	return true;
}

std::string MeshAlignmentAlgorithm::refusal(const DataList& data)
{
	// An empty string means the list is acceptable.
	if (data.size() < 2)
		return "alignment needs at least two objects, got " + std::to_string(data.size()) +
			   ": the last one is the reference the others are moved onto; pass the objects to move followed by "
			   "the reference";
	for (int i = 0; i < data.size(); ++i)
		if (!isAlignable(data[i]))
			return "object " + std::to_string(i) + (data[i] ? " is not a point cloud or mesh" : " is None") +
				   ": only point clouds and meshes can be aligned";
	return "";
}

void MeshAlignmentAlgorithm::setPointCorrespondences(const std::vector<std::vector<Eigen::Vector3d>>& correspondences)
{
	m_correspondences = correspondences;
}

std::string MeshAlignmentAlgorithm::inputError() const
{
	if (m_objects.size() < 2)
		return "alignment needs at least two objects";
	if (std::string error = settingsError(m_settings); !error.empty())
		return error;
	const bool manual = m_settings.icpAlgorithm == ICP::MANUAL_CORRESPONDENCES;
	for (size_t i = 0; i < m_objects.size(); ++i)
	{
		const Data* object = m_objects[i];
		const std::string which = "object " + std::to_string(i);
		if (!isAlignable(object))
			return which + " is not a point cloud or mesh";
		if (!object->matrixToWorld().allFinite())
			return which + " has a world matrix that is not finite";
		// Manual mode uses only the given correspondence points, so the objects' own points are
		// not counted.
		if (!manual && finitePointCount(*object) < 3)
			return which + " has fewer than three finite points";
		const bool isTarget = i > 0;
		// Every object after the first serves as the reference for its predecessor, so each of
		// them must be an organised cloud.
		if (m_settings.icpAlgorithm == ICP::PROJECTIVE_POINT_TO_PLANE_ICP && isTarget)
		{
			const auto* cloud = dynamic_cast<const PointCloud*>(object);
			if (!cloud || !cloud->isDense())
				return "projective point-to-plane ICP needs dense (organised) point clouds as references; " + which +
					   " is not one";
		}
	}
	if (manual)
	{
		if (m_correspondences.size() != m_objects.size())
			return "manual correspondences need one list of points per object (" + std::to_string(m_objects.size()) +
				   " objects, " + std::to_string(m_correspondences.size()) + " lists)";
		// front() exists here because the list count equals the object count, which is at least
		// two.
		const size_t count = m_correspondences.front().size();
		for (size_t i = 0; i < m_correspondences.size(); ++i)
		{
			if (m_correspondences[i].size() != count)
				return "every list of corresponding points must have the same length (list 0 has " + std::to_string(count) +
					   ", list " + std::to_string(i) + " has " + std::to_string(m_correspondences[i].size()) + ")";
			for (const Eigen::Vector3d& p : m_correspondences[i])
				if (!p.allFinite())
					return "corresponding point of list " + std::to_string(i) + " is not finite";
		}
		if (count < 3)
			return "manual correspondences need at least three corresponding points, got " + std::to_string(count);
	}
	return {};
}

void MeshAlignmentAlgorithm::compute()
{
	// Cleared first, so a run that fails reports no errors from an earlier run.
	m_errors.clear();
	try
	{
		if (const std::string error = inputError(); !error.empty())
		{
			fail(InvalidInput, error);
			return;
		}

		const size_t n = m_objects.size();
		// corrections[i] moves object i in world coordinates; the reference stays
		std::vector<Eigen::Matrix4d> corrections(n, Eigen::Matrix4d::Identity());
		std::vector<std::pair<double, double>> errors(n - 1);
		for (size_t step = 0; step + 1 < n; ++step)
		{
			// Runs i from n-2 down to 0, so corrections[i + 1] is final before object i is aligned
			// onto it.
			const size_t i = n - 2 - step;
			const bool manual = m_settings.icpAlgorithm == ICP::MANUAL_CORRESPONDENCES;
			const Outcome outcome = alignPair(*m_objects[i], *m_objects[i + 1], corrections[i + 1], m_settings,
												  manual ? &m_correspondences[i] : nullptr,
												  manual ? &m_correspondences[i + 1] : nullptr);
			if (!outcome.success)
			{
				fail(Error, "the alignment of object " + std::to_string(i) + " to object " + std::to_string(i + 1) +
								" failed: " + outcome.failure);
				return;
			}
			corrections[i] = outcome.transform;
			errors[i] = {outcome.rmsBefore, outcome.rmsAfter};
		}

		// Applied only once every pair has succeeded; the reference, object n-1, is never moved.
		for (size_t i = 0; i + 1 < n; ++i)
			m_objects[i]->setMatrixToWorld(corrections[i] * m_objects[i]->matrixToWorld());
		m_errors = std::move(errors);
		setStatus(Success);
	}
	catch (...)
	{
		failOnException("Alignment");
	}
}

}    // namespace Kestrava
