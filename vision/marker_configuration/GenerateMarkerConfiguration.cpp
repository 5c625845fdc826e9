/*
 * Turns a Python caller's target description into a host MarkerConfiguration. Board descriptions
 * go through configured, which applies one setter to a fresh default configuration. Single-marker
 * lists go through listed, which adds each marker in list order. Both set the marker type only
 * after the data. The path overload instead loads a properties tree from XML with the interpreter
 * lock released, requires a stored marker type, configures from the tree and rejects a result that
 * valid() refuses.
 */
#include "marker_configuration/GenerateMarkerConfiguration.h"

#include <kestrava/core/Exceptions.h>
#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/core/SafeSave.h>

#include <fmt/format.h>

namespace Kestrava {
namespace VisionPython {

using MC = MarkerConfiguration;

namespace {

// A description is applied to a default configuration; the marker type is set
// last, since applying a board's parameters does not choose the type.
template <typename Description>
MC configured(const Description& description, void (MC::*apply)(const Description&), MC::MarkerType type)
{
	MC configuration;
	(configuration.*apply)(description);
	configuration.setMarkerType(type);
	return configuration;
}

template <typename Marker>
MC listed(const std::vector<Marker>& markers, void (MC::*add)(const Marker&), MC::MarkerType type)
{
	MC configuration;
	// Markers are added in list order. An empty list adds none and still yields a configuration of
	// the list's type; for example, an empty AprilTag list gives an AprilTagList with no tags.
	for (const Marker& marker : markers)
		(configuration.*add)(marker);
	configuration.setMarkerType(type);
	return configuration;
}

}    // namespace

MC generateMarkerConfiguration(const std::vector<MC::ArucoMarkerInfo>& markers)
{
	// Example: two ArucoMarkerInfo entries lead to two addArucoMarker calls, and then the type is
	// set to ArucoMarkerList.
	return listed(markers, &MC::addArucoMarker, MC::ArucoMarkerList);
}
MC generateMarkerConfiguration(const MC::CharucoBoardInfo& board)
{
	return configured(board, &MC::setCharucoBoardParameters, MC::CharucoBoard);
}
MC generateMarkerConfiguration(const MC::ChessboardInfo& board)
{
	return configured(board, &MC::setChessboardParameters, MC::Chessboard);
}
MC generateMarkerConfiguration(const MC::ArucoBoardInfo& board)
{
	return configured(board, &MC::setArucoBoardParameters, MC::ArucoBoard);
}
MC generateMarkerConfiguration(const MC::CircleBoardInfo& board)
{
	return configured(board, &MC::setCircleBoardParameters, MC::CircleBoard);
}
MC generateMarkerConfiguration(const std::vector<MC::AprilTagInfo>& tags)
{
	return listed(tags, &MC::addAprilTag, MC::AprilTagList);
}
MC generateMarkerConfiguration(const MC::AprilTagBoardInfo& board)
{
	return configured(board, &MC::setAprilTagBoardParameters, MC::AprilTagBoard);
}
MC generateMarkerConfiguration(const std::vector<MC::STagInfo>& tags)
{
	return listed(tags, &MC::addSTag, MC::STagList);
}

MC generateMarkerConfiguration(const std::string& path)
{
	MC configuration;
	// the reader refuses unreadable, malformed and NUL-holding paths alike
	const std::unique_ptr<Properties> tree =
		withoutInterpreterLock([&path] { return PropertiesIO::loadFromXML(Filesystem::Path(path)); });
	// A null tree means the load itself failed, so nothing is configured.
	if (!tree)
		throw PySDKDevTools::IOError(
			fmt::format("Could not load configuration from: {}", Filesystem::printablePath(path)).c_str());
	// a file without a readable marker type describes no target (it would
	// otherwise pass as the default chessboard)
	int32_t storedType = 0;
	// The stored type is read straight from the tree before configure runs, so its presence is
	// checked apart from whatever type configure settles on.
	const bool hasType = tree->param<int32_t>(MC::kMarkerTypeKey, storedType);
	PropertiesIO::readValues(Filesystem::Path(path), [&] { configuration.configure(tree.get()); });
	// Both conditions are needed: a file that has a type can still describe a target that valid()
	// refuses.
	if (!hasType || !configuration.valid(nullptr))
		throw PySDKDevTools::IOError(
			fmt::format("Invalid marker configuration, loaded from: {}", Filesystem::printablePath(path)).c_str());
	return configuration;
}

}    // namespace VisionPython
}    // namespace Kestrava
