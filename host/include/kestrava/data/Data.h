#pragma once
// Data: base of every data object (image sets, point clouds, meshes, ...):
// a kind, a name, data components and the transform to world coordinates.
//
// A data object may be read by several threads at once and changed by one
// alone: its use lock (SharedUse, held through DataUse in DataUse.h) covers
// the object and its data components.

#include <kestrava/core/SerialUse.h>

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Kestrava {

class DataComponentList;

class Data : public SharedUse
{
public:
	/// What a data object is; 0 means "any kind" wherever a kind is asked for.
	enum Kind : int
	{
		Any = 0,
		Image = 1,
		ImageSet = 2,
		StereoImageSet = 3,
		Mesh = 4,
		TrackingSequence = 5,
		Volume = 6,
		PointCloud = 7,
	};

	/// What the values of an image mean; 0 means "any modality" in queries.
	enum Modality : int
	{
		Undefined = 0,
		Color = 1,
		Greyscale = 2,
		Depth = 3,
		Disparity = 4,
		Label = 5,
	};

	Data();
	/// Copies name, transform and (cloned) components.
	Data(const Data& other);
	Data& operator=(const Data& other);
	virtual ~Data();

	virtual Kind kind() const = 0;

	const std::string& name() const { return m_name; }
	void setName(const std::string& name) { m_name = name; }

	DataComponentList& components() { return *m_components; }
	const DataComponentList& components() const { return *m_components; }

	/// Transform from this object's coordinates to world coordinates.
	const Eigen::Matrix4d& matrixToWorld() const { return m_matrixToWorld; }
	void setMatrixToWorld(const Eigen::Matrix4d& m) { m_matrixToWorld = m; }
	/// Inverse of matrixToWorld.
	Eigen::Matrix4d matrixFromWorld() const;
	void setMatrixFromWorld(const Eigen::Matrix4d& m);

private:
	std::string m_name;
	std::unique_ptr<DataComponentList> m_components;
	Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
};

}    // namespace Kestrava
