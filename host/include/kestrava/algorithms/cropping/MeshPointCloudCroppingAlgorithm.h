#pragma once
// MeshPointCloudCroppingAlgorithm: cuts point clouds and meshes in place with
// a box.
//
// The box is given by its centre and extent (the full side lengths) in box
// coordinates, and a transform from box coordinates to world coordinates (an
// invertible affine matrix; a rotation turns the box). Each object is compared
// with the box in world coordinates (its matrixToWorld). Points on the box's
// surface count as inside.
//
// By default what lies inside the box is kept; with discard-inside, what lies
// inside is removed. Point clouds lose the removed points (with their normals
// and colours; a dense cloud becomes a sparse one when points go). Meshes lose
// the removed vertices and every triangle that uses one.
//
// Close holes (meshes only): the mesh is cut exactly along the box's faces
// (triangles crossing a face are split there) and the openings the cut leaves
// on the faces are closed with new triangles, so a closed mesh stays closed.
// This needs a closed, consistently oriented mesh (every edge shared by two
// triangles that run through it in opposite directions); other meshes are cut
// the same way but left open, with a warning in the log.
//
// A freshly built algorithm holds the box around its data (the bounding box of
// every finite point in world coordinates, grown by a hair so that the
// points stay inside; a unit box at the origin when there are none), keeps the
// inside and does not close holes, so running it changes nothing. That box
// takes a pass over every point: it is worked out only when cropParam reports
// it or a run uses it, never once setCropParam has given a box.
//
// compute() checks everything before it changes anything: null or other data,
// a box that is not finite or has no volume (a side of zero or less), a
// transform that is not a finite, invertible affine matrix, or an object whose
// matrixToWorld is not, end the run with status InvalidInput and leave every
// object as it was.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>

#include <Eigen/Core>

#include <vector>

namespace Kestrava {

class MeshPointCloudCroppingAlgorithm : public Algorithm
{
public:
	/// The point clouds and meshes to crop; they must outlive the algorithm.
	explicit MeshPointCloudCroppingAlgorithm(const std::vector<Data*>& data);
	~MeshPointCloudCroppingAlgorithm() override;

	/// True when `data` holds at least one entry and every entry is a point
	/// cloud or a mesh (no null). When `algorithm` is not null, a new
	/// algorithm on the data is stored there.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	void cropParam(Eigen::Vector3d& centre, Eigen::Vector3d& extent, bool& discardInside, Eigen::Matrix4d& transform,
				   bool& closeHoles) const;
	/// The transform cropParam reports, without the box around the data.
	const Eigen::Matrix4d& boxTransform() const { return m_transform; }
	void setCropParam(const Eigen::Vector3d& centre, const Eigen::Vector3d& extent, bool discardInside,
					  const Eigen::Matrix4d& transform, bool closeHoles);

	void compute() override;
	std::string name() const override { return "Mesh and Point Cloud Cropping"; }
	const char* logCategory() const override { return LogCategory::Cropping; }

private:
	int run();
	/// Throws std::invalid_argument naming the first setting the run cannot use.
	void checkBox() const;
	void boxAroundData(Eigen::Vector3d& centre, Eigen::Vector3d& extent) const;

	std::vector<Data*> m_data;
	Eigen::Vector3d m_centre = Eigen::Vector3d::Zero();
	Eigen::Vector3d m_extent = Eigen::Vector3d::Ones();
	/// False while the box is the one around the data, not yet worked out.
	bool m_boxGiven = false;
	bool m_discardInside = false;
	Eigen::Matrix4d m_transform = Eigen::Matrix4d::Identity();
	bool m_closeHoles = false;
};

}    // namespace Kestrava
