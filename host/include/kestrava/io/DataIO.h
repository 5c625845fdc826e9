#pragma once
// Reading and writing data objects as files, chosen by the file suffix
// (case-insensitive):
//  - images: png, jpg/jpeg, tif/tiff. A file loads as a SharedImageSet with
//    one image; colour images are RGB(A) in memory. Saving takes a set of
//    exactly one image of a pixel type and channel count the format can hold
//    (png: uint8/uint16 with 1, 3 or 4 channels; jpeg: uint8 with 1 or 3
//    channels; tiff: one channel of every pixel type but half floats, or 3
//    or 4 channels of uint8, uint16 or float32, stored losslessly).
//  - point clouds and meshes: ply, obj, pcd. A ply file with faces loads as a
//    Mesh, without faces as a PointCloud; obj always as a Mesh, pcd always as
//    a PointCloud. Point clouds save as ply or pcd, meshes as ply or obj.
//  - stereo image sets: ksv (algorithms/stereo/KestravaFile.h), both ways.
//    Points and normals are written in world coordinates, placed by the
//    object's matrix to world (normals by the inverse transpose, each keeping
//    its length), so that any reader finds them where they are; the file
//    holds no matrix, and loads with the identity. A matrix that is not
//    finite and affine, or has no inverse while there are normals, is refused.
// The name of a loaded object is the file name without its suffix.
//
// Every failure (unknown suffix, unreadable or malformed file, unsupported
// content, failed write) throws PySDKDevTools::IOError. A save first writes a
// temporary file beside the target and renames it over the target only when
// it is complete, so a failed save never leaves a partial file.

#include <kestrava/data/Data.h>

#include <memory>
#include <string>

namespace Kestrava {
namespace DataIO {

std::unique_ptr<Data> load(const std::string& path);
void save(const Data& data, const std::string& path);

}    // namespace DataIO
}    // namespace Kestrava
