#include "marker_configuration/GenerateMarkerConfiguration.h"

#include <kestrava/core/Exceptions.h>
#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/core/SafeSave.h>

#include <fmt/format.h>

namespace Kestrava {
namespace VisionPython {

using MC = MarkerConfiguration;

MC generateMarkerConfiguration(const std::vector<MC::ArucoMarkerInfo>& markers)
{
	MC configuration;
	for (const MC::ArucoMarkerInfo& marker : markers)
		configuration.addArucoMarker(marker);
	configuration.setMarkerType(MC::ArucoMarkerList);
	return configuration;
}

MC generateMarkerConfiguration(const MC::CharucoBoardInfo& board)
{
	MC configuration;
	configuration.setCharucoBoardParameters(board);
	configuration.setMarkerType(MC::CharucoBoard);
	return configuration;
}

MC generateMarkerConfiguration(const MC::ChessboardInfo& board)
{
	MC configuration;
	configuration.setChessboardParameters(board);
	configuration.setMarkerType(MC::Chessboard);
	return configuration;
}

MC generateMarkerConfiguration(const MC::ArucoBoardInfo& board)
{
	MC configuration;
	configuration.setArucoBoardParameters(board);
	configuration.setMarkerType(MC::ArucoBoard);
	return configuration;
}

MC generateMarkerConfiguration(const MC::CircleBoardInfo& board)
{
	MC configuration;
	configuration.setCircleBoardParameters(board);
	configuration.setMarkerType(MC::CircleBoard);
	return configuration;
}

MC generateMarkerConfiguration(const std::vector<MC::AprilTagInfo>& tags)
{
	MC configuration;
	for (const MC::AprilTagInfo& tag : tags)
		configuration.addAprilTag(tag);
	configuration.setMarkerType(MC::AprilTagList);
	return configuration;
}

MC generateMarkerConfiguration(const MC::AprilTagBoardInfo& board)
{
	MC configuration;
	configuration.setAprilTagBoardParameters(board);
	configuration.setMarkerType(MC::AprilTagBoard);
	return configuration;
}

MC generateMarkerConfiguration(const std::vector<MC::STagInfo>& tags)
{
	MC configuration;
	for (const MC::STagInfo& tag : tags)
		configuration.addSTag(tag);
	configuration.setMarkerType(MC::STagList);
	return configuration;
}

MC generateMarkerConfiguration(const std::string& path)
{
	MC configuration;
	// the reader refuses unreadable, malformed and NUL-holding paths alike
	const std::unique_ptr<Properties> tree =
		withoutInterpreterLock([&path] { return PropertiesIO::loadFromXML(Filesystem::Path(path)); });
	if (!tree)
		throw PySDKDevTools::IOError(
			fmt::format("Could not load configuration from: {}", Filesystem::printablePath(path)).c_str());
	// a file without a readable marker type describes no target (it would
	// otherwise pass as the default chessboard)
	int32_t storedType = 0;
	const bool hasType = tree->param<int32_t>(MC::kMarkerTypeKey, storedType);
	PropertiesIO::readValues(Filesystem::Path(path), [&] { configuration.configure(tree.get()); });
	if (!hasType || !configuration.valid(nullptr))
		throw PySDKDevTools::IOError(
			fmt::format("Invalid marker configuration, loaded from: {}", Filesystem::printablePath(path)).c_str());
	return configuration;
}

}    // namespace VisionPython
}    // namespace Kestrava
