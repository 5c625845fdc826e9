// Reading and writing a MarkerConfiguration as a Properties tree (the content
// of a marker configuration file). Every description is written, so a file
// holds the whole configuration; the marker type says which one is in force.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/core/String.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace Kestrava {

using MC = MarkerConfiguration;

namespace {

namespace Key {
// Writing and reading share these constants, so changing one changes which entries existing files
// are read from.
constexpr const char* Chessboard = "Chessboard";
constexpr const char* CharucoBoard = "ChArUco board";
constexpr const char* ArucoBoard = "ArUco board";
constexpr const char* CircleBoard = "Circle board";
constexpr const char* AprilTagBoard = "AprilTag board";
constexpr const char* ArucoMarkers = "ArUco markers";
constexpr const char* AprilTags = "AprilTags";
constexpr const char* STags = "STags";
constexpr const char* Marker = "Marker";
constexpr const char* DetectorParameters = "Detector parameters";
constexpr const char* GridSize = "Grid size";
constexpr const char* CellSize = "Cell size";
constexpr const char* Dictionary = "Dictionary";
constexpr const char* StartingMarker = "Starting marker";
constexpr const char* RefineDetectedMarkers = "Refine detected markers";
constexpr const char* MarkerSize = "Marker size";
constexpr const char* MarkerSeparation = "Marker separation";
constexpr const char* Family = "Family";
constexpr const char* Id = "Id";
constexpr const char* Transformation = "Transformation";
}    // namespace Key

/// Reads `key` into `out` when present; an absent entry keeps the value, a
/// malformed one throws Properties::MalformedValue.
template <typename T>
void read(const Properties& p, const char* key, T& out)
{
	p.readParam<T>(key, out);
}

/// Counts the values of a list text without building the list, so that an
/// oversized list is refused before it is allocated.
size_t countValues(const std::string& text)
{
	// A value starts at each non-separator that follows a separator or the start of the text. "1,
	// 2;;3" gives 3, since runs of separators count once, and an empty or all-separator text gives
	// 0.
	size_t n = 0;
	bool inValue = false;
	for (char c : text)
	{
		const bool separator = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';';
		if (!separator && !inValue)
			++n;
		inValue = !separator;
	}
	return n;
}

void refuseLongList(size_t count, const char* what)
{
	// Throws std::length_error above kMaxListEntries. It is called before a list is allocated or a
	// tree is written.
	if (count > MC::kMaxListEntries)
		throw std::length_error(fmt::format("The marker configuration lists {} {}; at most {} are supported", count,
											what, MC::kMaxListEntries));
}

// ---- detector parameters ----------------------------------------------------

#define KESTRAVA_DETECTOR_FIELDS(X)                                                                                     \
	X(adaptiveThreshWinSizeMin)                                                                                        \
	X(adaptiveThreshWinSizeMax)                                                                                        \
	X(adaptiveThreshWinSizeStep)                                                                                       \
	X(adaptiveThreshConstant)                                                                                          \
	X(minMarkerPerimeterRate)                                                                                          \
	X(maxMarkerPerimeterRate)                                                                                          \
	X(polygonalApproxAccuracyRate)                                                                                     \
	X(minCornerDistanceRate)                                                                                           \
	X(minDistanceToBorder)                                                                                             \
	X(minMarkerDistanceRate)                                                                                           \
	X(cornerRefinementMethod)                                                                                          \
	X(cornerRefinementWinSize)                                                                                         \
	X(cornerRefinementMaxIterations)                                                                                   \
	X(cornerRefinementMinAccuracy)                                                                                     \
	X(markerBorderBits)                                                                                                \
	X(perspectiveRemovePixelPerCell)                                                                                   \
	X(perspectiveRemoveIgnoredMarginPerCell)                                                                           \
	X(maxErroneousBitsInBorderRate)                                                                                    \
	X(minOtsuStdDev)                                                                                                   \
	X(errorCorrectionRate)

// Each X(field) names one member. The same list drives writing and reading, so a field added here
// is stored under its member name in both directions.
#define KESTRAVA_CIRCLE_DETECTOR_FIELDS(X)                                                                              \
	X(thresholdStep)                                                                                                   \
	X(minThreshold)                                                                                                    \
	X(maxThreshold)                                                                                                    \
	X(minRepeatability)                                                                                                \
	X(minDistBetweenBlobs)                                                                                             \
	X(filterByColor)                                                                                                   \
	X(blobColor)                                                                                                       \
	X(filterByArea)                                                                                                    \
	X(minArea)                                                                                                         \
	X(maxArea)                                                                                                         \
	X(filterByCircularity)                                                                                             \
	X(minCircularity)                                                                                                  \
	X(maxCircularity)                                                                                                  \
	X(filterByInertia)                                                                                                 \
	X(minInertiaRatio)                                                                                                 \
	X(maxInertiaRatio)                                                                                                 \
	X(filterByConvexity)                                                                                               \
	X(minConvexity)                                                                                                    \
	X(maxConvexity)

// The detector parameters are stored under their field names.
#define KESTRAVA_WRITE_FIELD(field) p.setParam(#field, v.field);
// An absent field keeps v's current value, so a file lacking a field leaves that member as it was.
#define KESTRAVA_READ_FIELD(field) read(p, #field, v.field);

// The detector parameter structs are flat lists of fields, written and read by expanding the field
// lists above.
void write(Properties& p, const MC::DetectorParameters& v) { KESTRAVA_DETECTOR_FIELDS(KESTRAVA_WRITE_FIELD) }
void readInto(const Properties& p, MC::DetectorParameters& v) { KESTRAVA_DETECTOR_FIELDS(KESTRAVA_READ_FIELD) }
void write(Properties& p, const MC::CircleBoardDetectorParameters& v)
{
	KESTRAVA_CIRCLE_DETECTOR_FIELDS(KESTRAVA_WRITE_FIELD)
}
void readInto(const Properties& p, MC::CircleBoardDetectorParameters& v)
{
	KESTRAVA_CIRCLE_DETECTOR_FIELDS(KESTRAVA_READ_FIELD)
}

#undef KESTRAVA_WRITE_FIELD
#undef KESTRAVA_READ_FIELD
#undef KESTRAVA_DETECTOR_FIELDS
#undef KESTRAVA_CIRCLE_DETECTOR_FIELDS

template <typename Parameters>
void writeDetector(Properties& p, const Parameters& v)
{
	// The parameters go into their own sub-block under Key::DetectorParameters, inside the
	// description's block.
	write(p.addSubProperties(Key::DetectorParameters), v);
}

template <typename Parameters>
void readDetector(const Properties& p, Parameters& v)
{
	// Without that sub-block, v keeps all its values.
	if (const Properties* sub = p.subProperties(Key::DetectorParameters))
		readInto(*sub, v);
}

// ---- descriptions -------------------------------------------------------------

/// Custom ArUco board markers: each marker's corners flattened to 12 numbers,
/// then their ids.
void writeCustomMarkers(Properties& p, const MC::ArucoBoardInfo& v)
{
	// Flattened row by row: coordinate c of corner r of marker i sits at index i * 12 + r * 3 + c.
	// For example, marker 1, corner 2, z is at 12 + 6 + 2 = 20.
	std::vector<double> corners;
	corners.reserve(v.markerCorners.size() * 12);
	for (const MC::BoardMarkerCorners& m : v.markerCorners)
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 3; ++c)
				corners.push_back(m.corners(r, c));
	p.setParam("Marker corners", corners);
	p.setParam("Marker ids", v.markerIds);
}

void readCustomMarkers(const Properties& p, MC::ArucoBoardInfo& v)
{
	// Ids and corners are read independently here; whether their counts match is left to valid().
	if (const Properties::Param* ids = p.findParam("Marker ids"))
	{
		// The values are counted before read builds the vector.
		refuseLongList(countValues(ids->value), "custom board markers");
		read(p, "Marker ids", v.markerIds);
	}
	const Properties::Param* corners = p.findParam("Marker corners");
	if (!corners)
		return;
	const size_t values = countValues(corners->value);
	// The long-list check runs before the remainder check, so 13 numbers pass it (13 / 12 = 1
	// marker) and are then refused as malformed.
	refuseLongList(values / 12, "custom board markers");
	if (values % 12 != 0)
		throw Properties::MalformedValue(p, "Marker corners", corners->value,
										 "12 numbers for each marker (4 corners of 3 coordinates)");
	std::vector<double> flat;
	read(p, "Marker corners", flat);
	// The markers are built apart and moved in at the end, so a throw from read leaves
	// v.markerCorners as it was.
	std::vector<MC::BoardMarkerCorners> markers(flat.size() / 12);
	for (size_t i = 0; i < markers.size(); ++i)
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 3; ++c)
				markers[i].corners(r, c) = flat[i * 12 + static_cast<size_t>(r * 3 + c)];
	v.markerCorners = std::move(markers);
}

/// Writes each field it is shown under its key.
struct FieldWriter
{
	// FieldWriter and FieldReader offer the same calls to visitFields: operator() for plain
	// fields, detector() for the parameter sub-block, and customMarkers() for the flattened custom
	// board lists.
	Properties& p;
	template <typename T>
	void operator()(const char* key, const T& value)
	{
		p.setParam(key, value);
	}
	template <typename Parameters>
	void detector(const Parameters& v)
	{
		writeDetector(p, v);
	}
	void customMarkers(const MC::ArucoBoardInfo& v) { writeCustomMarkers(p, v); }
};

/// Reads each field it is shown from its key, when present.
struct FieldReader
{
	const Properties& p;
	template <typename T>
	void operator()(const char* key, T& value)
	{
		read(p, key, value);
	}
	template <typename Parameters>
	void detector(Parameters& v)
	{
		readDetector(p, v);
	}
	void customMarkers(MC::ArucoBoardInfo& v) { readCustomMarkers(p, v); }
};

// Always false but dependent on T, so the static_assert in visitFields fires only when a type
// without a branch is instantiated.
template <typename T>
constexpr bool kIsDescription = false;

/// The stored fields of each description, in file order: the one list both
/// writing (Info const) and reading go through.
template <typename Fields, typename Info>
void visitFields(Fields& field, Info& v)
{
	using T = std::remove_const_t<Info>;
	// Info is const when writing and non-const when reading; remove_const lets one branch serve
	// both.
	if constexpr (std::is_same_v<T, MC::ChessboardInfo>)
	{
		field(Key::GridSize, v.gridSize);
		field(Key::CellSize, v.cellSize);
		field("Corner refinement window size", v.cornerRefinementWinSize);
	}
	else if constexpr (std::is_same_v<T, MC::CharucoBoardInfo>)
	{
		field(Key::GridSize, v.gridSize);
		field(Key::CellSize, v.cellSize);
		field(Key::MarkerSize, v.markerSize);
		field(Key::Dictionary, v.dictionary);
		field(Key::StartingMarker, v.startingMarker);
		field("Min adjacent markers", v.minAdjacentMarkers);
		field(Key::RefineDetectedMarkers, v.refineDetectedMarkers);
		field.detector(v.detectorParameters);
	}
	else if constexpr (std::is_same_v<T, MC::ArucoBoardInfo>)
	{
		// The custom lists are stored in every ArUco board block whatever its layout, so both
		// layouts' data survive a round trip.
		field("Layout", v.layout);
		field.customMarkers(v);
		field(Key::GridSize, v.gridSize);
		field(Key::CellSize, v.cellSize);
		field(Key::MarkerSeparation, v.markerSeparation);
		field(Key::Dictionary, v.dictionary);
		field(Key::StartingMarker, v.startingMarker);
		field(Key::RefineDetectedMarkers, v.refineDetectedMarkers);
		field.detector(v.detectorParameters);
	}
	else if constexpr (std::is_same_v<T, MC::CircleBoardInfo>)
	{
		field(Key::GridSize, v.gridSize);
		field("Circle spacing", v.circleSpacing);
		field("Symmetric grid", v.symmetricGrid);
		field.detector(v.detectorParameters);
	}
	else if constexpr (std::is_same_v<T, MC::AprilTagBoardInfo>)
	{
		field(Key::GridSize, v.gridSize);
		field(Key::MarkerSize, v.markerSize);
		field(Key::MarkerSeparation, v.markerSeparation);
		field(Key::Family, v.family);
	}
	else if constexpr (std::is_same_v<T, MC::ArucoMarkerInfo>)
	{
		field(Key::Id, v.id);
		field(Key::Dictionary, v.dictionary);
		field("Size", v.size);
		field("Transform", v.transform);
		// Each ArUco marker carries its own detector parameters sub-block inside its Marker entry.
		field.detector(v.detectorParameters);
	}
	else if constexpr (std::is_same_v<T, MC::AprilTagInfo>)
	{
		field(Key::Id, v.id);
		field(Key::Family, v.family);
		field(Key::MarkerSize, v.markerSize);
		field(Key::Transformation, v.transformation);
	}
	else if constexpr (std::is_same_v<T, MC::STagInfo>)
	{
		field(Key::Id, v.id);
		field("Library HD", v.libraryHD);
		field("Diameter", v.diameter);
		field(Key::Transformation, v.transformation);
	}
	else
		static_assert(kIsDescription<T>, "a description without a field list");
}

template <typename Info>
void write(Properties& p, const Info& v)
{
	FieldWriter writer{p};
	visitFields(writer, v);
}

template <typename Info>
void readInto(const Properties& p, Info& v)
{
	FieldReader reader{p};
	visitFields(reader, v);
}

template <typename Info>
void writeBlock(Properties& p, const char* name, const Info& v)
{
	// Any block of this name is removed first, so the written block holds only what this write
	// puts in.
	p.removeSubProperties(name);
	write(p.addSubProperties(name), v);
}

template <typename Info>
void readBlock(const Properties& p, const char* name, Info& v)
{
	if (const Properties* sub = p.subProperties(name))
		readInto(*sub, v);
}

template <typename Info>
void writeList(Properties& p, const char* name, const std::vector<Info>& list)
{
	// As in writeBlock, the old list is removed first; each element then becomes one Marker
	// sub-block, in list order.
	p.removeSubProperties(name);
	Properties& block = p.addSubProperties(name);
	for (const Info& v : list)
		write(block.addSubProperties(Key::Marker), v);
}

/// The list stored under `name`, or nothing when the tree has no such list.
template <typename Info>
std::optional<std::vector<Info>> readList(const Properties& p, const char* name)
{
	// An absent list yields nullopt, which configure treats as keeping the current list. A present
	// but empty list yields an empty vector and clears it.
	const Properties* block = p.subProperties(name);
	if (!block)
		return std::nullopt;
	const std::vector<const Properties*> entries = block->subPropertiesList(Key::Marker);
	// The entry count is refused before allocation. Entries are default-constructed and then read,
	// so a field missing from an entry keeps its default.
	refuseLongList(entries.size(), name);
	std::vector<Info> list(entries.size());
	for (size_t i = 0; i < entries.size(); ++i)
		readInto(*entries[i], list[i]);
	return list;
}

}    // namespace

// A null target writes nothing.
void MarkerConfiguration::configuration(Properties* properties) const
{
	if (!properties)
		return;
	// what configure would refuse is not written
	refuseLongList(std::max(m_arucoBoard.markerCorners.size(), m_arucoBoard.markerIds.size()), "custom board markers");
	// These checks, together with the custom board check above, throw before anything is written,
	// so a refused configuration leaves the tree untouched.
	refuseLongList(m_arucoMarkers.size(), Key::ArucoMarkers);
	refuseLongList(m_aprilTags.size(), Key::AprilTags);
	refuseLongList(m_sTags.size(), Key::STags);

	Properties& p = *properties;
	// The type is stored as its int32_t value; configure reads it back the same way.
	p.setParam(kMarkerTypeKey, static_cast<int32_t>(m_markerType));
	writeBlock(p, Key::Chessboard, m_chessboard);
	writeBlock(p, Key::CharucoBoard, m_charucoBoard);
	writeBlock(p, Key::ArucoBoard, m_arucoBoard);
	writeBlock(p, Key::CircleBoard, m_circleBoard);
	writeBlock(p, Key::AprilTagBoard, m_aprilTagBoard);
	// ArUco markers are written in id order via ArucoMarkers(), whatever the map's order.
	writeList(p, Key::ArucoMarkers, this->ArucoMarkers());
	writeList(p, Key::AprilTags, m_aprilTags);
	writeList(p, Key::STags, m_sTags);
}

void MarkerConfiguration::configure(const Properties* properties)
{
	if (!properties)
		return;
	const Properties& p = *properties;

	// Read everything first, so that a refused list or value leaves this
	// object as it was.
	int32_t type = static_cast<int32_t>(m_markerType);
	// an unreadable marker type is not taken: the callers refuse such a file
	// as one that describes no supported marker
	p.param(kMarkerTypeKey, type);
	// Each description is read into a copy of the current one, so blocks or fields absent from the
	// file keep their present values.
	ChessboardInfo chessboard = m_chessboard;
	readBlock(p, Key::Chessboard, chessboard);
	CharucoBoardInfo charucoBoard = m_charucoBoard;
	readBlock(p, Key::CharucoBoard, charucoBoard);
	ArucoBoardInfo arucoBoard = m_arucoBoard;
	readBlock(p, Key::ArucoBoard, arucoBoard);
	CircleBoardInfo circleBoard = m_circleBoard;
	readBlock(p, Key::CircleBoard, circleBoard);
	AprilTagBoardInfo aprilTagBoard = m_aprilTagBoard;
	readBlock(p, Key::AprilTagBoard, aprilTagBoard);
	// readList may throw std::length_error, and the reads may throw Properties::MalformedValue;
	// all of these run before any member changes.
	const auto arucoMarkers = readList<ArucoMarkerInfo>(p, Key::ArucoMarkers);
	const auto aprilTags = readList<AprilTagInfo>(p, Key::AprilTags);
	const auto sTags = readList<STagInfo>(p, Key::STags);

	// Snapshot taken before any assignment, to tell afterwards whether stored data changed.
	MarkerConfiguration before(*this);
	m_chessboard = chessboard;
	m_charucoBoard = charucoBoard;
	m_arucoBoard = arucoBoard;
	m_circleBoard = circleBoard;
	m_aprilTagBoard = aprilTagBoard;
	if (arucoMarkers)
	{
		m_arucoMarkers.clear();
		// A file listing an id twice keeps the later marker, with the Info line from
		// insertArucoMarker.
		for (const ArucoMarkerInfo& m : *arucoMarkers)
			insertArucoMarker(m);
	}
	if (aprilTags)
		m_aprilTags = *aprilTags;
	if (sTags)
		m_sTags = *sTags;
	// Compared before m_markerType is assigned, so this flag covers the descriptions only, and a
	// type-only change emits no signalMarkersChanged.
	const bool markersChanged = !(before == *this);
	// the value is kept as read: valid() judges it
	const bool typeChanged = type != static_cast<int32_t>(m_markerType);
	m_markerType = static_cast<MarkerType>(type);

	// The type signal comes first, then the markers signal, then a single signalChanged for
	// either.
	if (typeChanged)
		signalMarkerTypeChanged.emitSignal(m_markerType);
	if (markersChanged)
		signalMarkersChanged.emitSignal();
	if (typeChanged || markersChanged)
		signalChanged.emitSignal();
}

}    // namespace Kestrava
