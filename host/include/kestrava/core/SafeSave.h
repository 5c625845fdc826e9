#pragma once
// The one way the system writes a file.
//
// Every writer (images, point clouds, meshes, marker files, stereo sets,
// SVG sheets, ...) goes through safeSave: the new content is produced
// completely beside the target, every write, the close and an fsync are
// checked, and only then does it replace the target. A failed save leaves the
// target as it was, removes what it wrote and throws
// PySDKDevTools::IOError "Cannot write '<path>': <reason>".

#include <functional>
#include <string>

namespace Kestrava {
namespace Filesystem {

/// Produces the complete file at `temporaryPath`, which ends in the target's
/// suffix (for writers that choose the format by it). Returns false, or
/// throws, on failure.
using FileWriter = std::function<bool(const std::string& temporaryPath)>;

/// Saves `path` with `write`; see above.
void safeSave(const std::string& path, const FileWriter& write);

/// Saves `bytes` as the whole content of `path`; see above.
void safeSaveBytes(const std::string& path, const std::string& bytes);

}    // namespace Filesystem
}    // namespace Kestrava
