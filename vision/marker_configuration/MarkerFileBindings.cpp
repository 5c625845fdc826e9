// Marker configuration files: save_marker writes a description as XML through
// the host configuration, load_marker reads one back as a new description.
// The files are written and read with the interpreter lock released.

#include "marker_configuration/GenerateMarkerConfiguration.h"
#include "marker_configuration/MarkerFileBindings.h"

#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/core/String.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <chrono>
#include <variant>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using MC = MarkerConfiguration;

using LoadedMarker =
	std::variant<MC::ChessboardInfo, std::vector<MC::ArucoMarkerInfo>, MC::CharucoBoardInfo, MC::ArucoBoardInfo,
				 MC::CircleBoardInfo, std::vector<MC::AprilTagInfo>, MC::AprilTagBoardInfo, std::vector<MC::STagInfo>>;

constexpr const char* kSaveMarkerDoc = R"doc(
	Save a marker configuration to the specified file path as a xml file.
	Parameters:
	    marker_configuration: specifies parameters for different types of single markers or marker boards.
	    file_path: Path to output file. File path must end with `.xml`.
)doc";

// The documented errors match readMarker: an IOError for a rejected extension or a failed load,
// and a ValueError (py::value_error) from throwUnparsable.
constexpr const char* kLoadMarkerDoc = R"doc(
	Loads a marker configuration from the specified xml file.

	Raises:
	    IOError: if the file cannot be opened
	    ValueError: if the loaded configuration does not represent any supported marker type.
	Parameters:
	    file_path: Path to input file. File path must end with `.xml`.
)doc";

// The comment written into each saved file is fixed text plus the current time, formatted with "%F
// %T" (the date, then the time of day to the second).
std::string saveComment()
{
	const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
	return "Written by KestravaLib Python binding, " +
		   DateTime::formatTimePoint(static_cast<long long>(now), "%F %T");
}

template <typename T>
void saveMarker(const T& description, const std::string& filePath)
{
	// nothing is built or touched for a name we will not write
	const std::string extension = Filesystem::Path(filePath).fullExtension();
	if (!String::endsWith(filePath, "xml"))
		throw PySDKDevTools::IOError(
			fmt::format("Saving failed due to unknown file extension {}. Only 'xml' extension is supported for now.",
						Filesystem::printablePath(extension))
				.c_str());

	// the description (which Python may change meanwhile) is copied first
	const MC configuration = generateMarkerConfiguration(description);
	std::string why;
	// Both filling the tree from the configuration and writing it run with the interpreter lock
	// released. The writer fills why when saved comes back false.
	const bool saved = withoutInterpreterLock([&] {
		Properties tree;
		configuration.configuration(&tree);
		// the writer replaces the file only once the new one is complete
		return PropertiesIO::saveToXML(tree, Filesystem::Path(filePath), PropertiesIO::Format(1), saveComment(), &why);
	});
	// a failed write already says "Cannot write '<path>': <what the system said>", as every save does
	if (!saved)
		throw PySDKDevTools::IOError(
			(String::startsWith(why, "Cannot write ")
				 ? why
				 : fmt::format("Could not save properties to file {}: {}", Filesystem::printablePath(filePath), why))
				.c_str());
}

template <typename T>
void bindSaveMarkerConfiguration(py::module_* m, bool withDocstring)
{
	// Each instantiation registers one overload that takes exactly T, so pybind11 picks the
	// overload by the argument's Python class.
	const auto save = [](const T& description, const std::string& filePath) { saveMarker(description, filePath); };
	// Only the last registration passes the docstring. pybind11 merges all the overloads into a
	// single save_marker, so the text appears once.
	if (withDocstring)
		m->def("save_marker", save, py::arg("marker_configuration"), py::arg("file_path"),
			   PySDKDevTools::dedent(kSaveMarkerDoc, true).c_str());
	else
		m->def("save_marker", save, py::arg("marker_configuration"), py::arg("file_path"));
}

// Being noreturn lets the default branch of readMarker's switch end here without returning a
// value.
[[noreturn]] void throwUnparsable(const std::string& filePath)
{
	throw py::value_error(
		fmt::format("Could not properly parse marker configuration from file: {}", Filesystem::printablePath(filePath)));
}

// The whole function runs without the interpreter lock (see loadMarker), so it builds only C++
// values. pybind11 converts the variant after the call returns.
LoadedMarker readMarker(const std::string& filePath)
{
	const std::string extension = Filesystem::Path(filePath).fullExtension();
	if (!String::endsWith(filePath, "xml"))
		throw PySDKDevTools::IOError(
			fmt::format("Loading failed due to unknown file extension {}. Only 'xml' extension is supported for now.",
						Filesystem::printablePath(extension))
				.c_str());

	const std::unique_ptr<Properties> tree = PropertiesIO::loadFromXML(Filesystem::Path(filePath));
	if (!tree)
		throw PySDKDevTools::IOError(
			fmt::format("Failed to load data from xml file. Path: {}", Filesystem::printablePath(filePath)).c_str());

	// A file without a marker type (another kind of properties file) would
	// otherwise come back as the default chessboard.
	int32_t storedType = 0;
	if (!tree->param<int32_t>(MC::kMarkerTypeKey, storedType))
		throwUnparsable(filePath);

	MC configuration;
	PropertiesIO::readValues(Filesystem::Path(filePath), [&] { configuration.configure(tree.get()); });
	// The branch follows the markerType() that configure settled on. For example, a CharucoBoard
	// type returns charucoBoardParameters(), which Python receives as a CharucoBoardInfo. Any
	// unknown type ends in a ValueError.
	switch (static_cast<int32_t>(configuration.markerType()))
	{
		case MC::ArucoMarkerList: return configuration.ArucoMarkers();
		case MC::CharucoBoard: return configuration.charucoBoardParameters();
		case MC::Chessboard: return configuration.chessboardParameters();
		case MC::ArucoBoard: return configuration.arucoBoardParameters();
		case MC::CircleBoard: return configuration.circleBoardParameters();
		case MC::AprilTagList: return configuration.AprilTags();
		case MC::AprilTagBoard: return configuration.aprilTagBoardParameters();
		case MC::STagList: return configuration.STags();
		default: throwUnparsable(filePath);
	}
}

LoadedMarker loadMarker(const std::string& filePath)
{
	return withoutInterpreterLock([&filePath] { return readMarker(filePath); });
}

}    // namespace

void bindMarkerFiles(py::module_& m)
{
	// pybind11 tries the overloads in this order. A Python list is first tried as an
	// ArucoMarkerInfo list, so an empty list is saved as an ArucoMarkerList.
	bindSaveMarkerConfiguration<MC::ChessboardInfo>(&m, false);
	bindSaveMarkerConfiguration<std::vector<MC::ArucoMarkerInfo>>(&m, false);
	bindSaveMarkerConfiguration<MC::CharucoBoardInfo>(&m, false);
	bindSaveMarkerConfiguration<MC::ArucoBoardInfo>(&m, false);
	bindSaveMarkerConfiguration<MC::CircleBoardInfo>(&m, false);
	bindSaveMarkerConfiguration<std::vector<MC::AprilTagInfo>>(&m, false);
	bindSaveMarkerConfiguration<MC::AprilTagBoardInfo>(&m, false);
	bindSaveMarkerConfiguration<std::vector<MC::STagInfo>>(&m, true);

	// load_marker gives Python either a single board description or a list of single-marker
	// descriptions, depending on the variant alternative readMarker returned.
	m.def("load_marker", &loadMarker, py::arg("file_path"), PySDKDevTools::dedent(kLoadMarkerDoc, true).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
