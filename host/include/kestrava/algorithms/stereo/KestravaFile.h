#pragma once
// The Kestrava File format for stereo image sets, suffix "ksv".
//
// Layout (integers little-endian; pixel elements in the byte order of the
// machine, which is little-endian on every platform the host builds for):
//
//   offset  bytes  content
//   0       8      magic "\x89KSV\r\n\x1a\n" (the high byte and the line ends
//                  reveal a file mangled as text)
//   8       4      format version, uint32: 1
//   12      4      reserved, 0
//   16      8      D, byte length of the description, uint64
//   24      D      the description: the XML text (PropertiesIO) of a tree
//                  "StereoSharedImageSet", below
//   24 + D         the pixels: every image of the left set in order, then
//                  every image of the right set, each exactly
//                  width * height * slices * channels * element size bytes,
//                  rows contiguous and channels interleaved; nothing follows.
//
// The description tree:
//   name (string), matrixToWorld (4x4): of the stereo set
//   "Components": one sub-tree per data component, named by its id(),
//                 holding the component's configuration() (and, for a
//                 camera calibration, its fisheye flag as "fisheye")
//   "Left", "Right": the two image sets, each with
//       name, matrixToWorld, modality (int), imageCount (int),
//       "Components" as above,
//       "Properties": the set's own property tree as its only sub-tree,
//       "Image" x imageCount, in order: pixelType (the type code), width,
//       height, slices, channels (int), spacing (x y z), metric (bool).
//
// Components are restored for the types the host knows
// (StereoCalibrationDataComponent, CameraCalibrationDataComponent); others
// are skipped with a warning.
//
// Reading treats the file as untrusted: the description is bounded by the
// XML reader's limit and by the file, every image's size is checked against
// the bytes the file really holds before anything is allocated, and any
// malformed, truncated or overlong file is refused with IOError.

#include <memory>
#include <string>

namespace Kestrava {

class StereoSharedImageSet;

namespace KestravaFile {

/// Writes `stereo` to `path` through Filesystem::safeSave: a failed save
/// leaves the file untouched, a killed one as that header describes.
/// Throws PySDKDevTools::IOError.
void save(const StereoSharedImageSet& stereo, const std::string& path);

/// Reads a stereo image set. Throws PySDKDevTools::IOError for a file that
/// cannot be read or is not a well-formed ksv file.
std::unique_ptr<StereoSharedImageSet> load(const std::string& path);

}    // namespace KestravaFile
}    // namespace Kestrava
