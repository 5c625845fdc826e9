// The marker configuration value: defaults, copy assignment and its signals,
// the sub-property that holds one, building from descriptions, validity and
// the target points.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/SubProperty.h>

#include "marker_configuration/GenerateMarkerConfiguration.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>

using namespace Kestrava;
using MC = MarkerConfiguration;
using VisionPython::generateMarkerConfiguration;

namespace {

/// Counts the emissions of an argument-free signal.
struct EmissionCounter
{
	// Starts at zero and is raised by one on each emission, so tests compare it directly with the
	// number of emissions they expect.
	int count = 0;
	// The connection returned by connect is kept here; the lambda captures this, so a copy of the
	// counter would still raise the original's count.
	std::shared_ptr<SignalConnection> connection;
	// The counter connects when it is built, so only emissions after its construction are counted.
	explicit EmissionCounter(const SignalImpl<false>& signal)
		: connection(signal.connect(nullptr, [this] { ++count; }))
	{
	}
};

// Sets only id and dictionary; every other field of the description keeps its default.
MC::ArucoMarkerInfo arucoMarker(int id, int dictionary)
{
	MC::ArucoMarkerInfo m;
	m.id = id;
	m.dictionary = dictionary;
	return m;
}

// The default family matches the AprilTagInfo default that DescriptionDefaults checks, so
// aprilTag(n) differs from a default tag only in its id.
MC::AprilTagInfo aprilTag(int id, MC::AprilTagFamily family = MC::AprilTagFamily::Tag36h11)
{
	MC::AprilTagInfo t;
	t.id = id;
	t.family = family;
	return t;
}

/// A configuration whose every part differs from the defaults.
MC differentConfiguration()
{
	// Each part is set through its own setter on a default configuration; the ArUco, AprilTag and
	// STag lists are filled even though the type chosen at the end is CharucoBoard.
	MC c;
	MC::CharucoBoardInfo charuco;
	charuco.gridSize = {5, 4};
	charuco.dictionary = 2;
	c.setCharucoBoardParameters(charuco);
	MC::ChessboardInfo chess;
	// Only the cell size changes; the default-state test pins the default at 30 by 30.
	chess.cellSize = {12.5, 13.0};
	c.setChessboardParameters(chess);
	MC::ArucoBoardInfo board;
	// Two ids and two corner sets keep the custom board's counts equal, which the validity check
	// requires (see CustomBoardIdsAndCornersDiffer).
	board.layout = MC::ArucoBoardInfo::CustomLayout;
	board.markerIds = {4, 9};
	board.markerCorners.resize(2);
	// Only the second marker's corners are set, so the two corner sets differ from each other as
	// well as from the defaults.
	board.markerCorners[1].corners.setConstant(3.0);
	c.setArucoBoardParameters(board);
	c.addArucoMarker(arucoMarker(7, 1));
	c.addAprilTag(aprilTag(3));
	MC::STagInfo stag;
	stag.id = 2;
	c.addSTag(stag);
	// The type is set last and differs from the default Chessboard, so copying the type is checked
	// too.
	c.setMarkerType(MC::CharucoBoard);
	return c;
}

}    // namespace

TEST(MarkerConfiguration, DefaultStateIsAChessboardWithDefaultDescriptions)
{
	const MC c;
	EXPECT_EQ(c.markerType(), MC::Chessboard);
	// The whole default description is compared first; the next lines pin down the individual
	// values a maintainer is most likely to change.
	EXPECT_EQ(c.chessboardParameters(), MC::ChessboardInfo());
	EXPECT_EQ(c.chessboardParameters().gridSize, Eigen::Vector2i(9, 7));
	EXPECT_EQ(c.chessboardParameters().cellSize, Eigen::Vector2d(30.0, 30.0));
	EXPECT_EQ(c.chessboardParameters().cornerRefinementWinSize, 5);
	EXPECT_EQ(c.arucoBoardParameters(), MC::ArucoBoardInfo());
	EXPECT_TRUE(c.ArucoMarkers().empty());
	EXPECT_TRUE(c.AprilTags().empty());
	EXPECT_TRUE(c.STags().empty());
	// valid accepts a null reason pointer; the default chessboard passes.
	EXPECT_TRUE(c.valid(nullptr));
}

TEST(MarkerConfiguration, DescriptionDefaults)
{
	// the one default that differs from the usual ArUco detector defaults
	EXPECT_EQ(MC::DetectorParameters().cornerRefinementMethod, MC::DetectorParameters::SUBPIXEL);
	EXPECT_EQ(MC::CircleBoardDetectorParameters().maxConvexity, FLT_MAX);
	EXPECT_EQ(MC::CircleBoardDetectorParameters().minInertiaRatio, 0.1f);

	const MC::ArucoBoardInfo board;
	EXPECT_EQ(board.layout, 1);
	EXPECT_TRUE(board.markerCorners.empty());
	EXPECT_TRUE(board.markerIds.empty());
	EXPECT_EQ(board.dictionary, 3);
	EXPECT_TRUE(board.refineDetectedMarkers);
	// A default ArUco board asks for 63 markers, more than the 50 of dictionary 0, which the
	// BoardLargerThanDictionary case relies on.
	EXPECT_EQ(board.requestedMarkers(), 63);
	// 9 × 7 = 63 squares; half of them, rounded down, is 31.
	EXPECT_EQ(MC::CharucoBoardInfo().requestedMarkers(), 31);    // 9 x 7 squares, every other one

	// An id of -1 makes a default AprilTag invalid; the DefaultAprilTagHasNoId case relies on it.
	EXPECT_EQ(MC::AprilTagInfo().id, -1);
	EXPECT_EQ(MC::AprilTagInfo().family, MC::AprilTagFamily::Tag36h11);
	EXPECT_EQ(MC::STagInfo().libraryHD, MC::STagInfo::HD::HD15);
	EXPECT_TRUE(MC::CircleBoardInfo().symmetricGrid);
}

TEST(MarkerConfiguration, CopyAssignmentCopiesDataWithoutAnySignal)
{
	// Because every part of the source differs from the defaults, equality after assignment shows
	// that every part was copied.
	const MC source = differentConfiguration();
	MC target;
	int typeEmissions = 0;
	target.signalMarkerTypeChanged.connect(nullptr, [&](MC::MarkerType) { ++typeEmissions; });
	EmissionCounter changed(target.signalChanged);
	EmissionCounter markersChanged(target.signalMarkersChanged);

	// A default target receives a source that differs in every part, yet no connected handler may
	// run.
	target = source;

	EXPECT_EQ(target, source);
	EXPECT_EQ(target.markerType(), MC::CharucoBoard);
	EXPECT_EQ(target.arucoBoardParameters().markerIds, (std::vector<int32_t>{4, 9}));
	EXPECT_EQ(typeEmissions, 0);
	EXPECT_EQ(changed.count, 0);
	EXPECT_EQ(markersChanged.count, 0);
	// the marker-type signal loses its connections; the other signals keep theirs
	EXPECT_EQ(target.signalMarkerTypeChanged.connectionCount(), 0u);
	// The one connection left on each of these two signals is the counter's own.
	EXPECT_EQ(target.signalMarkersChanged.connectionCount(), 1u);
	EXPECT_EQ(target.signalChanged.connectionCount(), 1u);
}

TEST(MarkerConfiguration, SelfAssignmentKeepsDataAndDropsMarkerTypeConnections)
{
	MC c = differentConfiguration();
	// The copy is taken before the connection is made, so only data is compared afterwards.
	const MC copy = c;
	c.signalMarkerTypeChanged.connect(nullptr, [](MC::MarkerType) {});
	// Assigning through a reference to the same object exercises self-assignment.
	MC& alias = c;
	c = alias;
	EXPECT_EQ(c, copy);
	// Even assigning an object to itself clears the marker-type connections.
	EXPECT_EQ(c.signalMarkerTypeChanged.connectionCount(), 0u);
}

TEST(MarkerConfiguration, SettersSignalOnlyChanges)
{
	MC c;
	std::vector<MC::MarkerType> types;
	c.signalMarkerTypeChanged.connect(nullptr, [&](MC::MarkerType t) { types.push_back(t); });
	EmissionCounter changed(c.signalChanged);

	c.setMarkerType(MC::Chessboard);    // already the type
	// Storing parameters equal to the current ones is not a change and emits nothing.
	c.setChessboardParameters(MC::ChessboardInfo());
	EXPECT_TRUE(types.empty());
	EXPECT_EQ(changed.count, 0);

	// A real change emits the type signal with the new type and one general change.
	c.setMarkerType(MC::CircleBoard);
	EXPECT_EQ(types, std::vector<MC::MarkerType>{MC::CircleBoard});
	EXPECT_EQ(changed.count, 1);
	// Adding a tag counts as a general change too; the type signal is not checked here.
	c.addAprilTag(aprilTag(1));
	EXPECT_EQ(changed.count, 2);
}

TEST(MarkerConfiguration, DuplicateArucoIdsReplaceWithANoticeAndStaySorted)
{
	std::vector<std::pair<int, std::string>> messages;
	// The sink records level and text; the middle argument is ignored.
	const int sink = Log::addSink([&](int level, const std::string&, const std::string& text) {
		messages.emplace_back(level, text);
	});
	// The previous level is saved so it can be restored after the call; Info lets the duplicate
	// notice reach the sink.
	const int oldLevel = Log::g_globalLevel;
	Log::g_globalLevel = Log::Info;
	Log::setConsoleOutput(false);

	// Id 5 appears twice, first with dictionary 0 and then with dictionary 7.
	const MC c = generateMarkerConfiguration(
		std::vector<MC::ArucoMarkerInfo>{arucoMarker(5, 0), arucoMarker(2, 0), arucoMarker(5, 7), arucoMarker(9, 0)});

	Log::setConsoleOutput(true);
	Log::g_globalLevel = oldLevel;
	Log::removeSink(sink);

	const std::vector<MC::ArucoMarkerInfo> markers = c.ArucoMarkers();
	// Four inputs give three markers, because the second id 5 replaces the first.
	ASSERT_EQ(markers.size(), 3u);
	// The result is sorted by id (2, 5, 9), not kept in input order, unlike the AprilTag and STag
	// lists in ListsKeepTheirOrder.
	EXPECT_EQ(markers[0].id, 2);
	EXPECT_EQ(markers[1].id, 5);
	EXPECT_EQ(markers[1].dictionary, 7);    // the later marker wins
	EXPECT_EQ(markers[2].id, 9);
	// One duplicate gives exactly one notice, and its text names the id.
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].first, Log::Info);
	EXPECT_NE(messages[0].second.find("id 5"), std::string::npos);
}

// ---- the sub-property an algorithm holds its configuration in --------------

TEST(MarkerConfigurationSubProperty, EveryStoreEmitsExactlyOnceAfterTheCopy)
{
	// The owner's signalChanged receives the property's forwarded emissions.
	Configurable owner;
	SubProperty<MC> property("Marker configuration", &owner);
	EmissionCounter ownerChanged(owner.signalChanged);
	std::vector<MC::MarkerType> typesSeenAtEmission;
	// The handler reads the stored value at emission time, which shows the copy is complete before
	// the signal fires.
	property.signalChanged.connect(nullptr,
								   [&] { typesSeenAtEmission.push_back(property.value().markerType()); });

	MC configuration = differentConfiguration();
	property.setValue(configuration);
	EXPECT_EQ(property.value(), configuration);
	property.setValue(configuration);    // equal value: still announced

	// Both stores emit once, and each emission already sees the new type.
	EXPECT_EQ(typesSeenAtEmission, (std::vector<MC::MarkerType>{MC::CharucoBoard, MC::CharucoBoard}));
	EXPECT_EQ(ownerChanged.count, 2);
	// Two stores still leave one connection from the held value to the property, so connections do
	// not pile up.
	EXPECT_EQ(property.value().signalChanged.connectionCount(), 1u);
	EXPECT_TRUE(property.value().signalChanged.isConnectedTo(&property));
	// Neither signal is left blocked after a store.
	EXPECT_FALSE(property.value().signalChanged.isBlocked());
	EXPECT_FALSE(property.signalChanged.isBlocked());
}

TEST(MarkerConfigurationSubProperty, StoreDropsMarkerTypeConnectionsAndForwardsLaterChanges)
{
	// A property with no owner still stores and forwards.
	SubProperty<MC> property("Marker configuration", nullptr);
	// This connection is made on the held value before the store, so the store's assignment must
	// remove it.
	property.value().signalMarkerTypeChanged.connect(nullptr, [](MC::MarkerType) {});
	MC configuration = generateMarkerConfiguration(MC::CircleBoardInfo());
	property.setValue(configuration);
	EXPECT_EQ(property.value().signalMarkerTypeChanged.connectionCount(), 0u);

	EmissionCounter changed(property.signalChanged);
	// A change made through value() reaches property.signalChanged through the held value's
	// connection to the property.
	property.value().setMarkerType(MC::AprilTagBoard);
	EXPECT_EQ(changed.count, 1);
	// the source is a separate value
	EXPECT_EQ(configuration.markerType(), MC::CircleBoard);
}

TEST(MarkerConfigurationSubProperty, ConfigurationRoundTripsThroughItsBlock)
{
	SubProperty<MC> property("Marker configuration", nullptr);
	MC configuration = differentConfiguration();
	property.setValue(configuration);
	Properties tree;
	// The property writes its value into the tree; a second property of the same name then reads
	// it back.
	property.configuration(&tree);
	SubProperty<MC> other("Marker configuration", nullptr);
	other.configure(&tree);
	EXPECT_EQ(other.value(), configuration);
}

// ---- building from descriptions -------------------------------------------

TEST(GenerateMarkerConfiguration, EachDescriptionSetsItsTypeAfterTheDescription)
{
	// default descriptions still give their own type
	EXPECT_EQ(generateMarkerConfiguration(std::vector<MC::ArucoMarkerInfo>{}).markerType(), MC::ArucoMarkerList);
	// Each default description still sets its own type.
	EXPECT_EQ(generateMarkerConfiguration(MC::CharucoBoardInfo()).markerType(), MC::CharucoBoard);
	EXPECT_EQ(generateMarkerConfiguration(MC::ChessboardInfo()).markerType(), MC::Chessboard);
	EXPECT_EQ(generateMarkerConfiguration(MC::ArucoBoardInfo()).markerType(), MC::ArucoBoard);
	EXPECT_EQ(generateMarkerConfiguration(MC::CircleBoardInfo()).markerType(), MC::CircleBoard);
	EXPECT_EQ(generateMarkerConfiguration(std::vector<MC::AprilTagInfo>{}).markerType(), MC::AprilTagList);
	EXPECT_EQ(generateMarkerConfiguration(MC::AprilTagBoardInfo()).markerType(), MC::AprilTagBoard);
	EXPECT_EQ(generateMarkerConfiguration(std::vector<MC::STagInfo>{}).markerType(), MC::STagList);

	MC::CircleBoardInfo circles;
	circles.gridSize = {4, 11};
	circles.symmetricGrid = false;
	// The circle-board description comes back exactly as given.
	EXPECT_EQ(generateMarkerConfiguration(circles).circleBoardParameters(), circles);
}

TEST(GenerateMarkerConfiguration, ListsKeepTheirOrder)
{
	// Id 8 appears twice with different families; unlike ArUco duplicates, both are kept and the
	// order stays as given.
	const std::vector<MC::AprilTagInfo> tags{aprilTag(8), aprilTag(1), aprilTag(8, MC::AprilTagFamily::Tag16h5)};
	EXPECT_EQ(generateMarkerConfiguration(tags).AprilTags(), tags);
	std::vector<MC::STagInfo> stags(2);
	stags[0].id = 4;
	// The ids 4 then 0 stay in that order; STag lists are not sorted.
	stags[1].id = 0;
	EXPECT_EQ(generateMarkerConfiguration(stags).STags(), stags);
}

// ---- validity and points -----------------------------------------------------

struct InvalidCase
{
	// Used by the instantiation's naming lambda as the test name, so it must be a valid gtest
	// identifier and unique.
	const char* name;
	// Building is deferred to the test body, so each run gets a fresh configuration.
	std::function<MC()> build;
	// Only a substring of the reason is required, so the wording around it may change.
	const char* reasonPart;
};

class MarkerConfigurationInvalid : public ::testing::TestWithParam<InvalidCase>
{
};

TEST_P(MarkerConfigurationInvalid, IsRefusedWithAReason)
{
	std::string reason;
	EXPECT_FALSE(GetParam().build().valid(&reason));
	// The full reason is printed when the substring is missing.
	EXPECT_NE(reason.find(GetParam().reasonPart), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, MarkerConfigurationInvalid,
	::testing::Values(
		InvalidCase{"UnknownType",
					[] {
						MC c;
						// 8 names no marker type, and the expected reason quotes that number.
						c.setMarkerType(static_cast<MC::MarkerType>(8));
						return c;
					},
					"unknown marker type 8"},
		InvalidCase{"EmptyArucoList", [] { return generateMarkerConfiguration(std::vector<MC::ArucoMarkerInfo>{}); },
					"no ArUco markers"},
		InvalidCase{"ArucoIdOutsideDictionary",
					[] { return generateMarkerConfiguration(std::vector<MC::ArucoMarkerInfo>{arucoMarker(50, 0)}); },
					"do not fit dictionary 0"},
		InvalidCase{"BoardLargerThanDictionary",
					[] {
						MC::ArucoBoardInfo b;
						b.dictionary = 0;    // 50 markers, the board needs 63
						return generateMarkerConfiguration(b);
					},
					"do not fit dictionary 0"},
		InvalidCase{"CharucoMarkerAsLargeAsCell",
					[] {
						MC::CharucoBoardInfo b;
						// Equal sizes fail the strict "marker size < cell size" rule.
						b.markerSize = b.cellSize;
						return generateMarkerConfiguration(b);
					},
					"marker size < cell size"},
		InvalidCase{"ChessboardTooSmall",
					[] {
						MC::ChessboardInfo b;
						// One side of 2 is enough for the board to be refused.
						b.gridSize = {2, 7};
						return generateMarkerConfiguration(b);
					},
					"at least 3"},
		InvalidCase{"BlobStepZero",
					[] {
						MC::CircleBoardInfo b;
						// The validity check refuses the same zero step that
						// MarkerOpenCV::blobDetector throws on.
						b.detectorParameters.thresholdStep = 0.0f;
						return generateMarkerConfiguration(b);
					},
					"positive step"},
		InvalidCase{"DefaultAprilTagHasNoId",
					[] { return generateMarkerConfiguration(std::vector<MC::AprilTagInfo>{MC::AprilTagInfo()}); },
					"AprilTag id -1"},
		InvalidCase{"UnknownHD",
					[] {
						MC::STagInfo t;
						t.id = 1;
						// 12 is no HD value, and the reason quotes it as HD12.
						t.libraryHD = static_cast<MC::STagInfo::HD>(12);
						return generateMarkerConfiguration(std::vector<MC::STagInfo>{t});
					},
					"HD12"},
		InvalidCase{"CustomBoardIdsAndCornersDiffer",
					[] {
						MC::ArucoBoardInfo b;
						b.layout = MC::ArucoBoardInfo::CustomLayout;
						b.markerIds = {1, 2};
						// Two ids and one corner set break the one-to-one rule.
						b.markerCorners.resize(1);
						return generateMarkerConfiguration(b);
					},
					"one id for each marker"}),
	[](const ::testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

TEST(MarkerConfiguration, PointsFollowTheBoardGeometry)
{
	MC::ChessboardInfo chess;
	// 4 × 3 corners give 12 points, x fastest: point 1 is one cell along x at (10, 0), and the
	// last is (3·10, 2·20) = (30, 40).
	chess.gridSize = {4, 3};
	chess.cellSize = {10.0, 20.0};
	const auto chessPoints = generateMarkerConfiguration(chess).markerPoints();
	ASSERT_EQ(chessPoints.size(), 12u);
	EXPECT_EQ(chessPoints[1], Eigen::Vector3d(10.0, 0.0, 0.0));
	EXPECT_EQ(chessPoints.back(), Eigen::Vector3d(30.0, 40.0, 0.0));

	MC::CircleBoardInfo circles;
	circles.gridSize = {2, 2};
	// In the shifted grid, neighbours in the second row are 10 apart (twice the spacing), and that
	// row lies at y = 5 with x starting at 5.
	circles.circleSpacing = 5.0;
	circles.symmetricGrid = false;
	const auto circlePoints = generateMarkerConfiguration(circles).markerPoints();
	ASSERT_EQ(circlePoints.size(), 4u);
	EXPECT_EQ(circlePoints[2], Eigen::Vector3d(5.0, 5.0, 0.0));    // second row shifted
	EXPECT_EQ(circlePoints[3], Eigen::Vector3d(15.0, 5.0, 0.0));

	MC::ArucoMarkerInfo marker = arucoMarker(3, 0);
	marker.size = 2.0;
	// The translation moves the marker's centre to x = 100.
	marker.transform(0, 3) = 100.0;
	const auto markerPoints = generateMarkerConfiguration(std::vector<MC::ArucoMarkerInfo>{marker}).markerPoints();
	ASSERT_EQ(markerPoints.size(), 4u);
	// The corners lie at ±size/2 = ±1 around (100, 0): the first is (-1, +1) from the centre and
	// the third is (+1, -1).
	EXPECT_EQ(markerPoints[0], Eigen::Vector3d(99.0, 1.0, 0.0));
	EXPECT_EQ(markerPoints[2], Eigen::Vector3d(101.0, -1.0, 0.0));

	// an invalid target has no points to offer
	EXPECT_TRUE(generateMarkerConfiguration(std::vector<MC::STagInfo>{}).markerPoints().empty());
}
