#pragma once
// Building a host MarkerConfiguration from what a Python caller describes a
// target with: a board description, a list of single markers, or the path
// of a marker configuration file. Every marker function of the module that
// takes a target goes through these.

#include <kestrava/algorithms/MarkerConfiguration.h>

#include <string>
#include <vector>

namespace Kestrava {
namespace VisionPython {

// Each overload starts from a default configuration, applies the input in
// order and sets the marker type last (the number in the comment).
MarkerConfiguration generateMarkerConfiguration(const std::vector<MarkerConfiguration::ArucoMarkerInfo>& markers);  // 0
MarkerConfiguration generateMarkerConfiguration(const MarkerConfiguration::CharucoBoardInfo& board);                 // 1
MarkerConfiguration generateMarkerConfiguration(const MarkerConfiguration::ChessboardInfo& board);                   // 2
MarkerConfiguration generateMarkerConfiguration(const MarkerConfiguration::ArucoBoardInfo& board);                   // 3
MarkerConfiguration generateMarkerConfiguration(const MarkerConfiguration::CircleBoardInfo& board);                  // 4
MarkerConfiguration generateMarkerConfiguration(const std::vector<MarkerConfiguration::AprilTagInfo>& tags);         // 5
MarkerConfiguration generateMarkerConfiguration(const MarkerConfiguration::AprilTagBoardInfo& board);                // 6
MarkerConfiguration generateMarkerConfiguration(const std::vector<MarkerConfiguration::STagInfo>& tags);             // 7

/// Reads the configuration of a marker configuration file (any file name).
/// Throws PySDKDevTools::IOError "Could not load configuration from: <path>"
/// when the file cannot be read and "Invalid marker configuration, loaded
/// from: <path>" when it holds no marker type or what it describes is not
/// usable.
MarkerConfiguration generateMarkerConfiguration(const std::string& path);

}    // namespace VisionPython
}    // namespace Kestrava
