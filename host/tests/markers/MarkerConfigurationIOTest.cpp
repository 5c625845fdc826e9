// Marker configurations as Properties trees and XML files: every description
// round-trips, foreign values are kept in a fixed-width type, oversized lists
// are refused, and the file-path builder reports unreadable and unusable files.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/PropertiesIO.h>

#include "marker_configuration/GenerateMarkerConfiguration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <unistd.h>

using namespace Kestrava;
using MC = MarkerConfiguration;
using VisionPython::generateMarkerConfiguration;

namespace {

MC roundTrip(const MC& source)
{
	// Each case goes through text the way a file would. If loading fails, the EXPECT records it
	// and a default configuration is returned, so the comparison fails as well.
	Properties tree;
	source.configuration(&tree);
	const std::string text = PropertiesIO::saveToString(tree, PropertiesIO::Indented, "test");
	const std::unique_ptr<Properties> loaded = PropertiesIO::loadFromString(text);
	EXPECT_TRUE(loaded);
	MC result;
	if (loaded)
		result.configure(loaded.get());
	return result;
}

Eigen::Matrix4d somePose()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// The pose is a quarter turn about z with a translation that includes 1e-7, so small values
	// must survive the text form.
	m.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
	m.topRightCorner<3, 1>() << 0.1, -2.5, 1e-7;
	return m;
}

MC::DetectorParameters someDetectorParameters()
{
	MC::DetectorParameters p;
	p.adaptiveThreshWinSizeMax = 31;
	p.cornerRefinementMethod = MC::DetectorParameters::APRIL_TAG;
	// One third has no short decimal form, so equality after the round trip needs doubles written
	// at full precision.
	p.errorCorrectionRate = 1.0 / 3.0;
	p.minOtsuStdDev = 4.0;
	return p;
}

struct RoundTripCase
{
	const char* name;
	std::function<MC()> build;
};

class MarkerConfigurationRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(MarkerConfigurationRoundTrip, ReadsBackEqual)
{
	const MC source = GetParam().build();
	const MC loaded = roundTrip(source);
	// The marker type is compared on its own first, so a type mismatch shows up apart from the
	// full comparison.
	EXPECT_EQ(loaded.markerType(), source.markerType());
	EXPECT_EQ(loaded, source);
}

INSTANTIATE_TEST_SUITE_P(
	Descriptions, MarkerConfigurationRoundTrip,
	::testing::Values(
		RoundTripCase{"ArucoMarkers",
					  [] {
						  std::vector<MC::ArucoMarkerInfo> markers(2);
						  markers[0].id = 12;
						  markers[0].dictionary = 16;
						  markers[0].size = 0.1;
						  markers[0].transform = somePose();
						  markers[0].detectorParameters = someDetectorParameters();
						  // The second marker keeps every default but its id, so defaults must
						  // round-trip too.
						  markers[1].id = 3;
						  return generateMarkerConfiguration(markers);
					  }},
		RoundTripCase{"CharucoBoard",
					  [] {
						  MC::CharucoBoardInfo b;
						  b.gridSize = {11, 8};
						  b.cellSize = 0.035;
						  b.markerSize = 0.026;
						  b.dictionary = 10;
						  b.startingMarker = 17;
						  b.minAdjacentMarkers = 1;
						  b.refineDetectedMarkers = false;
						  b.detectorParameters = someDetectorParameters();
						  return generateMarkerConfiguration(b);
					  }},
		RoundTripCase{"Chessboard",
					  [] {
						  MC::ChessboardInfo b;
						  b.gridSize = {6, 4};
						  b.cellSize = {24.5, 25.25};
						  b.cornerRefinementWinSize = 11;
						  return generateMarkerConfiguration(b);
					  }},
		RoundTripCase{"ArucoBoardWithItsHiddenParts",
					  [] {
						  MC::ArucoBoardInfo b;
						  b.layout = MC::ArucoBoardInfo::CustomLayout;
						  b.markerIds = {5, 6, 70};
						  b.markerCorners.resize(3);
						  for (int i = 0; i < 3; ++i)
							  b.markerCorners[static_cast<size_t>(i)].corners.setConstant(i + 0.125);
						  b.gridSize = {3, 1};
						  b.markerSeparation = 0.0;
						  b.dictionary = 7;
						  b.startingMarker = 5;
						  b.refineDetectedMarkers = false;
						  b.detectorParameters = someDetectorParameters();
						  return generateMarkerConfiguration(b);
					  }},
		RoundTripCase{"CircleBoard",
					  [] {
						  MC::CircleBoardInfo b;
						  b.gridSize = {4, 11};
						  b.circleSpacing = 0.02;
						  b.symmetricGrid = false;
						  b.detectorParameters.minCircularity = 0.3f;
						  b.detectorParameters.blobColor = 255;
						  b.detectorParameters.minRepeatability = 7;
						  b.detectorParameters.filterByArea = false;
						  return generateMarkerConfiguration(b);
					  }},
		RoundTripCase{"CircleBoardExtremeValues",
					  [] {
						  // counts above the signed 64-bit range and the largest floats
						  MC::CircleBoardInfo b;
						  // size_t max lies beyond the signed 64-bit range; denorm_min is the
						  // smallest positive float.
						  b.detectorParameters.minRepeatability = std::numeric_limits<size_t>::max();
						  b.detectorParameters.maxArea = std::numeric_limits<float>::max();
						  b.detectorParameters.minArea = std::numeric_limits<float>::denorm_min();
						  b.detectorParameters.blobColor = 255;
						  return generateMarkerConfiguration(b);
					  }},
		RoundTripCase{"AprilTags",
					  [] {
						  std::vector<MC::AprilTagInfo> tags(3);
						  tags[0].id = 4;
						  tags[0].family = MC::AprilTagFamily::TagStandard52h13;
						  tags[0].transformation = somePose();
						  tags[1].id = 4;    // lists keep duplicates
						  tags[2].markerSize = 1e-3;
						  return generateMarkerConfiguration(tags);
					  }},
		RoundTripCase{"AprilTagBoard",
					  [] {
						  MC::AprilTagBoardInfo b;
						  b.gridSize = {2, 3};
						  b.markerSize = 40.0;
						  b.markerSeparation = 8.0;
						  b.family = MC::AprilTagFamily::TagCircle21h7;
						  return generateMarkerConfiguration(b);
					  }},
		RoundTripCase{"STags",
					  [] {
						  std::vector<MC::STagInfo> tags(2);
						  tags[0].id = 1;
						  tags[0].libraryHD = MC::STagInfo::HD::HD23;
						  tags[1].diameter = 12.0;
						  tags[1].transformation = somePose();
						  return generateMarkerConfiguration(tags);
					  }},
		RoundTripCase{"EmptyArucoList", [] { return generateMarkerConfiguration(std::vector<MC::ArucoMarkerInfo>{}); }},
		RoundTripCase{"Everything",
					  [] {
						  // a list read back must replace what the reader held before
						  MC c = generateMarkerConfiguration(std::vector<MC::STagInfo>(1));
						  // A chessboard block and an AprilTag are added to an STag configuration,
						  // and all of it must read back into a default configuration.
						  c.setChessboardParameters([] {
							  MC::ChessboardInfo b;
							  b.gridSize = {3, 3};
							  return b;
						  }());
						  c.addAprilTag(MC::AprilTagInfo());
						  return c;
					  }}),
	[](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST(MarkerConfigurationIO, ListsInTheTreeReplaceTheReadersLists)
{
	// The reader starts with four AprilTags, and configuring from a tree with an empty list must
	// leave it with none.
	MC reader = generateMarkerConfiguration(std::vector<MC::AprilTagInfo>(4));
	const MC empty = generateMarkerConfiguration(std::vector<MC::AprilTagInfo>{});
	Properties tree;
	empty.configuration(&tree);
	reader.configure(&tree);
	EXPECT_TRUE(reader.AprilTags().empty());
}

TEST(MarkerConfigurationIO, MarkerTypeIsKeptAsReadInA32BitType)
{
	// These values fit in int32 but are not accepted types. They are kept as read, and valid()
	// names the number in its reason.
	for (const char* text : {"99", "-5", "2147483647", "-2147483648"})
	{
		Properties tree;
		tree.setParam(MC::kMarkerTypeKey, std::string(text));
		MC c;
		c.configure(&tree);
		EXPECT_EQ(std::to_string(static_cast<int32_t>(c.markerType())), text);
		std::string reason;
		EXPECT_FALSE(c.valid(&reason));
		EXPECT_EQ(reason, std::string("unknown marker type ") + text);
	}
	// beyond 32 bits the value is not a marker type at all and is not taken
	Properties tree;
	// 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits. Instead it is not taken, and
	// the default type stays.
	tree.setParam(MC::kMarkerTypeKey, std::string("4294967297"));
	MC c;
	c.configure(&tree);
	EXPECT_EQ(c.markerType(), MC::Chessboard);
}

TEST(MarkerConfigurationIO, MalformedValuesAreRefusedByNameAndLeaveTheConfigurationAlone)
{
	// Each text is refused: a negative number, 2^64 (one past size_t max for a 64-bit size_t), a
	// fraction, an empty string, hex notation and a word.
	for (const char* text : {"-1", "18446744073709551616", "3.5", "", "0x10", "two"})
	{
		Properties tree;
		tree.setParam(MC::kMarkerTypeKey, 4);
		tree.addSubProperties("Circle board").addSubProperties("Detector parameters").setParam("minRepeatability",
																								std::string(text));
		MC c;
		try
		{
			c.configure(&tree);
			ADD_FAILURE() << "taken: " << text;
		}
		catch (const Properties::MalformedValue& e)
		{
			EXPECT_EQ(e.reason(), std::string("malformed value '") + text +
									  "' of 'Circle board/Detector parameters/minRepeatability': expected an integer "
									  "from 0 to " + std::to_string(std::numeric_limits<size_t>::max()));
		}
		// After the throw, c still equals a default configuration, so none of the values read
		// before the bad one are applied.
		EXPECT_EQ(c, MC()) << text;
	}
	// wrong lengths, and entries of a list named by their number
	Properties tree;
	// Three numbers are given where a grid size takes two.
	tree.addSubProperties("Chessboard").setParam("Grid size", std::string("4 3 2"));
	EXPECT_THROW(MC().configure(&tree), Properties::MalformedValue);
	Properties tags;
	Properties& list = tags.addSubProperties("AprilTags");
	list.addSubProperties("Marker");
	// List entries are numbered from 0, so the second Marker is Marker[1]. It gives four values
	// where a transformation takes sixteen.
	list.addSubProperties("Marker").setParam("Transformation", std::string("1 0 0 1"));
	try
	{
		MC().configure(&tags);
		ADD_FAILURE() << "a 2x2 matrix taken as a 4x4 one";
	}
	catch (const Properties::MalformedValue& e)
	{
		EXPECT_NE(e.reason().find("of 'AprilTags/Marker[1]/Transformation': expected 16 values, each a number"),
				  std::string::npos)
			<< e.reason();
	}
	Properties board;
	board.addSubProperties("ArUco board").setParam("Marker corners", std::vector<double>(13, 1.0));
	EXPECT_THROW(MC().configure(&board), Properties::MalformedValue);
}

TEST(MarkerConfigurationIO, ConfigureSignalsOnceAndOnlyOnChange)
{
	const MC source = generateMarkerConfiguration(std::vector<MC::AprilTagInfo>(2));
	Properties tree;
	source.configuration(&tree);
	MC target;
	int changed = 0;
	int typeChanged = 0;
	// The first configure must raise each signal once. Configuring again from the same tree
	// changes nothing, so signalChanged must stay at one.
	target.signalChanged.connect(nullptr, [&] { ++changed; });
	target.signalMarkerTypeChanged.connect(nullptr, [&](MC::MarkerType) { ++typeChanged; });
	target.configure(&tree);
	EXPECT_EQ(changed, 1);
	EXPECT_EQ(typeChanged, 1);
	target.configure(&tree);
	EXPECT_EQ(changed, 1);
}

TEST(MarkerConfigurationIO, OversizedListsAreRefusedAndLeaveTheConfigurationAlone)
{
	Properties tree;
	tree.setParam(MC::kMarkerTypeKey, 5);
	Properties& tags = tree.addSubProperties("AprilTags");
	// Counting from 0 through kMaxListEntries inclusive makes kMaxListEntries + 1 entries, one
	// past the limit.
	for (size_t i = 0; i <= MC::kMaxListEntries; ++i)
		tags.addSubProperties("Marker");
	MC c;
	EXPECT_THROW(c.configure(&tree), std::length_error);
	// The oversized list is refused before anything is applied.
	EXPECT_EQ(c, MC());

	Properties board;
	Properties& block = board.addSubProperties("ArUco board");
	std::string ids;
	// The same limit holds for a list of numbers in one value, here kMaxListEntries + 1 ids.
	for (size_t i = 0; i <= MC::kMaxListEntries; ++i)
		ids += "1 ";
	block.setParam("Marker ids", ids);
	EXPECT_THROW(c.configure(&board), std::length_error);
}

// ---- the file-path builder -------------------------------------------------

class MarkerFiles : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so dir then holds the name of the created
		// directory.
		char dir[] = "/tmp/kestrava-markers-XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		m_dir = dir;
	}
	void TearDown() override
	{
		// Only files registered through path() are removed. rmdir then fails if anything else is
		// left in the directory.
		for (const std::string& f : m_files)
			std::remove(f.c_str());
		rmdir(m_dir.c_str());
	}
	std::string path(const std::string& name)
	{
		// Every name is recorded when it is made, so TearDown removes it whether or not it was
		// ever written.
		m_files.push_back(m_dir + "/" + name);
		return m_files.back();
	}
	// The temporary stream closes at the end of the statement, so the text is on disk before it is
	// read.
	void writeText(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
	static void save(const MC& c, const std::string& file)
	{
		Properties tree;
		c.configuration(&tree);
		// An ASSERT in this helper returns only from save, not from the test, though the failure
		// is still recorded.
		ASSERT_TRUE(PropertiesIO::saveToXML(tree, file, PropertiesIO::Indented, "test"));
	}

	std::string m_dir;
	std::vector<std::string> m_files;
};

TEST_F(MarkerFiles, PathBuilderReadsAnyFileName)
{
	MC::CharucoBoardInfo board;
	board.gridSize = {5, 5};
	const MC source = generateMarkerConfiguration(board);
	// The name has no .xml suffix, and the builder must still read it.
	const std::string file = path("board.config");    // no suffix test here
	save(source, file);
	EXPECT_EQ(generateMarkerConfiguration(file), source);
}

TEST_F(MarkerFiles, PathBuilderErrors)
{
	const std::string missing = path("missing.xml");
	const std::string malformed = path("malformed.xml");
	// The inner param is never closed, so the XML does not parse.
	writeText(malformed, "<propertyfile><property name=''><param name='Marker type' value='1'></property>");
	const std::string entity = path("entity.xml");
	// The document declares an external entity and uses it as the marker type's value.
	writeText(entity, "<?xml version='1.0'?><!DOCTYPE p [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>"
					  "<propertyfile><property><param name='Marker type' value='&e;'/></property></propertyfile>");
	const std::string invalid = path("invalid.xml");
	save(generateMarkerConfiguration(std::vector<MC::AprilTagInfo>{MC::AprilTagInfo()}), invalid);
	const std::string unknownType = path("type.xml");
	writeText(unknownType,
			  "<propertyfile><property><param name='Marker type' value='8'/></property></propertyfile>");

	// Returns the IOError text, or "no IOError" when the call returns normally; any other
	// exception leaves the lambda.
	const auto message = [](const std::string& file) {
		try
		{
			generateMarkerConfiguration(file);
		}
		catch (const PySDKDevTools::IOError& e)
		{
			return std::string(e.what());
		}
		return std::string("no IOError");
	};
	EXPECT_EQ(message(missing), "Could not load configuration from: " + missing);
	EXPECT_EQ(message(malformed), "Could not load configuration from: " + malformed);
	// The directory itself cannot be loaded as a configuration.
	EXPECT_EQ(message(m_dir), "Could not load configuration from: " + m_dir);
	// a NUL would cut the path short and name another, readable file
	const std::string readable = path("readable");
	save(generateMarkerConfiguration(MC::ChessboardInfo()), readable);
	// The reported path shows the NUL as \0 and keeps the rest, rather than loading the readable
	// file named before it.
	EXPECT_EQ(message(readable + std::string(1, '\0') + ".xml"),
			  "Could not load configuration from: " + readable + "\\0.xml");
	// the entity is neither expanded nor resolved: the type stays unreadable
	EXPECT_EQ(message(entity), "Invalid marker configuration, loaded from: " + entity);
	const std::string noType = path("other.xml");
	// This file has no marker type at all, only an unrelated param.
	writeText(noType, "<propertyfile><property><param name='Threshold' value='3'/></property></propertyfile>");
	EXPECT_EQ(message(noType), "Invalid marker configuration, loaded from: " + noType);
	EXPECT_EQ(message(invalid), "Invalid marker configuration, loaded from: " + invalid);
	EXPECT_EQ(message(unknownType), "Invalid marker configuration, loaded from: " + unknownType);
	const std::string malformedValue = path("value.xml");
	writeText(malformedValue, "<propertyfile><property><param name='Marker type' value='2'/><property name='Chessboard'>"
							  "<param name='Cell size' value='30 thirty'/></property></property></propertyfile>");
	// A malformed value is reported with the file name, the key path inside the tree and the form
	// that was expected.
	EXPECT_EQ(message(malformedValue), "Cannot read '" + malformedValue +
										   "': malformed value '30 thirty' of 'Chessboard/Cell size': expected 2 "
										   "values, each a number");
}

}    // namespace
