#pragma once
// Building a host MarkerConfiguration from what a Python caller describes a
// target with: a board description, a list of single markers, or the path
// of a marker configuration file. Every marker function of the module that
// takes a target goes through these.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>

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

/// A list of the target types a family of overloads takes, in the order the
/// family defines them (which decides the overload an ambiguous argument,
/// such as an empty list, reaches). forEach calls `f(Tag<T>{})` per type.
template <typename... T>
struct TypeList
{
};
template <typename T>
struct Tag
{
	using type = T;
};
template <typename... T, typename F>
void forEach(TypeList<T...>, F&& f)
{
	(f(Tag<T>{}), ...);
}

}    // namespace VisionPython
}    // namespace Kestrava
