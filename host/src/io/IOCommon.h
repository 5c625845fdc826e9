#pragma once
// Helpers shared by the image and geometry file code.

#include "WorldPlacement.h"

#include <kestrava/core/Exceptions.h>
#include <kestrava/data/Data.h>

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kestrava {
namespace DataIO {
namespace Detail {

[[noreturn]] void fail(const std::string& message);

/// The lower-case text after the last dot of the file name ("" when none).
std::string suffix(const std::string& path);
/// The file name without folder and last suffix.
std::string stem(const std::string& path);

/// Writes a file by way of a temporary file (Filesystem::safeSave; its path
/// need not end in the target's suffix): `write(temporaryPath)` must produce it and
/// return false (or throw) on failure. Only a complete file is renamed over
/// the target; otherwise the temporary file is removed and IOError thrown.
void writeAtomically(const std::string& path, const std::function<bool(const std::string&)>& write);

bool isImageSuffix(const std::string& s);
bool isGeometrySuffix(const std::string& s);

std::unique_ptr<Data> loadImage(const std::string& path);
void saveImage(const Data& data, const std::string& path);
std::unique_ptr<Data> loadGeometry(const std::string& path);
/// Reads the header of a ply file and throws IOError unless the file is long
/// enough to hold what the header declares (the reader sizes its buffers from
/// the header alone). Returns whether the header declares faces.
bool checkPlyHeader(const std::string& path);
/// The same check for a pcd file.
void checkPcdHeader(const std::string& path);
void saveGeometry(const Data& data, const std::string& path);
/// The mesh of an obj file, its numbers read as doubles (ObjReader.cpp).
std::unique_ptr<Data> readObj(const std::string& path);

/// The parts of a point cloud or mesh a geometry file holds, its points and
/// normals read in world coordinates.
struct GeometryView
{
	const std::vector<Eigen::Vector3d>& points;
	const std::vector<Eigen::Vector3d>* normals;      ///< null when there are none
	const std::vector<Eigen::Vector3d>* colors;       ///< null when there are none
	const std::vector<Eigen::Vector3i>* triangles;    ///< null for a point cloud
	const WorldPlacement& placement;

	Eigen::Vector3d point(size_t i) const { return placement.point(points[i]); }
	Eigen::Vector3d normal(size_t i) const { return placement.normal((*normals)[i]); }
	Eigen::Vector3i triangle(size_t i) const { return placement.triangle((*triangles)[i]); }
};
/// Writes `geometry` as a .ply, .pcd or .obj file, as the suffix of `path` says.
void writeGeometry(const GeometryView& geometry, const std::string& path);

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
