#pragma once
// MarkerConfiguration: the description of a calibration or tracking target.
//
// A configuration holds a description of every kind of target at all times;
// the marker type says which one is in force. The descriptions are plain
// values. Geometry (markerPoints; all lengths in one unit, usually mm; points
// in the target plane z = 0, laid out as OpenCV 4.6 lays out its targets):
//  - chessboard: grid size counts the inner corners per row and column; the
//    corners are (x * cell x, y * cell y), row by row;
//  - ChArUco board: grid size counts the squares; markers sit in the squares
//    where x + y is odd, numbered from the starting marker; the points are the
//    inner chessboard corners ((x + 1) * cell, (y + 1) * cell), row by row;
//  - ArUco board: with the grid layout a grid of markers of side `cellSize`
//    placed `markerSeparation` apart, ids from the starting marker; with the
//    custom layout the markers of `markerCorners` with the ids of `markerIds`;
//  - AprilTag board: a grid of markers of side `markerSize` as the ArUco grid;
//  - grid boards list their markers row by row, four corners each: (x, y),
//    (x + s, y), (x + s, y + s), (x, y + s) with x, y = column, row * (s + sep);
//  - circle board: grid size counts the circles per row and column, centres
//    (x * spacing, y * spacing); with `symmetricGrid` false the grid is
//    asymmetric, centres ((2x + y % 2) * spacing, y * spacing);
//  - single markers: the corners of a square of the marker's size (an STag's
//    diameter) around the origin of the marker's pose, (-s/2, s/2),
//    (s/2, s/2), (s/2, -s/2), (-s/2, -s/2) in that order.

#include <kestrava/core/Configurable.h>
#include <kestrava/core/Signal.h>

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrava {

class MarkerConfiguration : public Configurable
{
public:
	/// Which kind of target is in force. Values read from files are kept as
	/// they are (the underlying type is fixed), valid() judges them.
	enum MarkerType : int32_t
	{
		ArucoMarkerList = 0,
		CharucoBoard = 1,
		Chessboard = 2,
		ArucoBoard = 3,
		CircleBoard = 4,
		AprilTagList = 5,
		AprilTagBoard = 6,
		STagList = 7,
	};

	/// Settings of square-marker detection; the fields and their meaning follow
	/// the usual ArUco detector parameters.
	struct DetectorParameters
	{
		enum CornerRefineMethod : int    // a fixed type: every int Python may pass is a value
		{
			NONE = 0,
			SUBPIXEL = 1,
			CONTOUR = 2,
			APRIL_TAG = 3,
		};

		int adaptiveThreshWinSizeMin = 3;
		int adaptiveThreshWinSizeMax = 23;
		int adaptiveThreshWinSizeStep = 10;
		double adaptiveThreshConstant = 7.0;
		double minMarkerPerimeterRate = 0.03;
		double maxMarkerPerimeterRate = 4.0;
		double polygonalApproxAccuracyRate = 0.03;
		double minCornerDistanceRate = 0.05;
		int minDistanceToBorder = 3;
		double minMarkerDistanceRate = 0.05;
		int cornerRefinementMethod = SUBPIXEL;
		int cornerRefinementWinSize = 5;
		int cornerRefinementMaxIterations = 30;
		double cornerRefinementMinAccuracy = 0.1;
		int markerBorderBits = 1;
		int perspectiveRemovePixelPerCell = 4;
		double perspectiveRemoveIgnoredMarginPerCell = 0.13;
		double maxErroneousBitsInBorderRate = 0.35;
		double minOtsuStdDev = 5.0;
		double errorCorrectionRate = 0.6;

		bool operator==(const DetectorParameters& other) const;
		bool operator!=(const DetectorParameters& other) const { return !(*this == other); }
	};

	/// Settings of the blob detection that finds the circles of a circle board.
	struct CircleBoardDetectorParameters
	{
		float thresholdStep = 10.0f;
		float minThreshold = 50.0f;
		float maxThreshold = 220.0f;
		size_t minRepeatability = 2;
		float minDistBetweenBlobs = 10.0f;
		bool filterByColor = true;
		unsigned char blobColor = 0;
		bool filterByArea = true;
		float minArea = 25.0f;
		float maxArea = 5000.0f;
		bool filterByCircularity = false;
		float minCircularity = 0.8f;
		float maxCircularity = std::numeric_limits<float>::max();
		bool filterByInertia = true;
		float minInertiaRatio = 0.1f;
		float maxInertiaRatio = std::numeric_limits<float>::max();
		bool filterByConvexity = true;
		float minConvexity = 0.95f;
		float maxConvexity = std::numeric_limits<float>::max();

		bool operator==(const CircleBoardDetectorParameters& other) const;
		bool operator!=(const CircleBoardDetectorParameters& other) const { return !(*this == other); }
	};

	/// AprilTag families, numbered as the files store them.
	enum class AprilTagFamily : int32_t
	{
		Tag16h5 = 0,
		Tag25h9 = 1,
		Tag36h10 = 2,
		Tag36h11 = 3,
		TagCircle21h7 = 4,
		TagCircle49h12 = 5,
		TagCustom48h12 = 6,
		TagStandard41h12 = 7,
		TagStandard52h13 = 8,
	};

	/// A single ArUco marker; `dictionary` is a predefined-dictionary number
	/// (0 to 16: DICT_4X4_50 ... DICT_ARUCO_ORIGINAL).
	struct ArucoMarkerInfo
	{
		int id = 0;
		int dictionary = 0;
		double size = 30.0;
		Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
		DetectorParameters detectorParameters;

		bool operator==(const ArucoMarkerInfo& other) const;
		bool operator!=(const ArucoMarkerInfo& other) const { return !(*this == other); }
	};

	/// One marker of a custom ArUco board: its four corners (rows) in board
	/// coordinates, in the corner order of the single markers.
	struct BoardMarkerCorners
	{
		Eigen::Matrix<double, 4, 3> corners = Eigen::Matrix<double, 4, 3>::Zero();

		bool operator==(const BoardMarkerCorners& other) const;
		bool operator!=(const BoardMarkerCorners& other) const { return !(*this == other); }
	};

	struct ArucoBoardInfo
	{
		enum Layout : int32_t
		{
			CustomLayout = 0,    ///< markers from markerCorners and markerIds
			GridLayout = 1,      ///< a regular grid from the grid fields
		};
		int32_t layout = GridLayout;
		std::vector<BoardMarkerCorners> markerCorners;
		std::vector<int32_t> markerIds;
		Eigen::Vector2i gridSize = Eigen::Vector2i(9, 7);
		double cellSize = 30.0;    ///< side length of one marker
		double markerSeparation = 5.0;
		int dictionary = 3;
		int startingMarker = 0;
		/// Whether detection looks again for board markers it missed.
		bool refineDetectedMarkers = true;
		DetectorParameters detectorParameters;

		/// Number of marker ids the board uses.
		int requestedMarkers() const;

		bool operator==(const ArucoBoardInfo& other) const;
		bool operator!=(const ArucoBoardInfo& other) const { return !(*this == other); }
	};

	struct CharucoBoardInfo
	{
		Eigen::Vector2i gridSize = Eigen::Vector2i(9, 7);    ///< squares in x and y
		double cellSize = 30.0;                              ///< side length of one square
		double markerSize = 10.0;
		int dictionary = 0;
		int startingMarker = 0;
		int minAdjacentMarkers = 2;
		/// Whether detection looks again for board markers it missed.
		bool refineDetectedMarkers = true;
		DetectorParameters detectorParameters;

		/// Number of markers on the board (one in every other square).
		int requestedMarkers() const;

		bool operator==(const CharucoBoardInfo& other) const;
		bool operator!=(const CharucoBoardInfo& other) const { return !(*this == other); }
	};

	struct ChessboardInfo
	{
		Eigen::Vector2i gridSize = Eigen::Vector2i(9, 7);    ///< inner corners in x and y
		Eigen::Vector2d cellSize = Eigen::Vector2d(30.0, 30.0);
		int cornerRefinementWinSize = 5;

		bool operator==(const ChessboardInfo& other) const;
		bool operator!=(const ChessboardInfo& other) const { return !(*this == other); }
	};

	struct CircleBoardInfo
	{
		Eigen::Vector2i gridSize = Eigen::Vector2i(9, 7);    ///< circles in x and y
		double circleSpacing = 20.0;
		bool symmetricGrid = true;
		CircleBoardDetectorParameters detectorParameters;

		bool operator==(const CircleBoardInfo& other) const;
		bool operator!=(const CircleBoardInfo& other) const { return !(*this == other); }
	};

	struct AprilTagInfo
	{
		int32_t id = -1;
		AprilTagFamily family = AprilTagFamily::Tag36h11;
		double markerSize = 30.0;
		Eigen::Matrix4d transformation = Eigen::Matrix4d::Identity();

		bool operator==(const AprilTagInfo& other) const;
		bool operator!=(const AprilTagInfo& other) const { return !(*this == other); }
	};

	struct AprilTagBoardInfo
	{
		Eigen::Vector2i gridSize = Eigen::Vector2i(9, 7);
		double markerSize = 30.0;
		double markerSeparation = 5.0;
		AprilTagFamily family = AprilTagFamily::Tag36h11;

		bool operator==(const AprilTagBoardInfo& other) const;
		bool operator!=(const AprilTagBoardInfo& other) const { return !(*this == other); }
	};

	struct STagInfo
	{
		/// Minimum Hamming distance of the marker library.
		enum class HD : int32_t
		{
			HD11 = 11,
			HD13 = 13,
			HD15 = 15,
			HD17 = 17,
			HD19 = 19,
			HD21 = 21,
			HD23 = 23,
		};
		int32_t id = -1;
		HD libraryHD = HD::HD15;
		double diameter = 30.0;
		Eigen::Matrix4d transformation = Eigen::Matrix4d::Identity();

		bool operator==(const STagInfo& other) const;
		bool operator!=(const STagInfo& other) const { return !(*this == other); }
	};

	/// Largest number of entries a configuration reads for one list (single
	/// markers of a kind, custom board markers). Longer lists are refused.
	static constexpr size_t kMaxListEntries = 65536;
	/// Key of the marker type in a configuration tree.
	static constexpr const char* kMarkerTypeKey = "Marker type";

	MarkerConfiguration() = default;
	MarkerConfiguration(const MarkerConfiguration& other) = default;
	/// Copies the data of `other`. Emits nothing; the target's marker-type
	/// signal loses all its connections (also on self-assignment).
	MarkerConfiguration& operator=(const MarkerConfiguration& other);
	~MarkerConfiguration() override = default;

	/// Reads a whole configuration (marker type included). Absent entries keep
	/// their values; a list that is present replaces the current list. Throws
	/// std::length_error for a list longer than kMaxListEntries and
	/// Properties::MalformedValue for a value that cannot be read (an
	/// unreadable marker type is not taken), leaving the configuration as it was.
	void configure(const Properties* properties) override;
	/// Writes the whole configuration. Throws std::length_error, before
	/// writing anything, for a list that configure would refuse.
	void configuration(Properties* properties) const override;
	void configureDefaults() override;

	MarkerType markerType() const { return m_markerType; }
	/// Emits signalMarkerTypeChanged and signalChanged when the type changes.
	void setMarkerType(MarkerType type);

	void setChessboardParameters(const ChessboardInfo& board);
	void setCharucoBoardParameters(const CharucoBoardInfo& board);
	void setArucoBoardParameters(const ArucoBoardInfo& board);
	void setCircleBoardParameters(const CircleBoardInfo& board);
	void setAprilTagBoardParameters(const AprilTagBoardInfo& board);

	/// Files the marker under its id; a marker with the same id is replaced
	/// (with a notice in the log).
	void addArucoMarker(const ArucoMarkerInfo& marker);
	void addAprilTag(const AprilTagInfo& tag);
	void addSTag(const STagInfo& tag);

	const ChessboardInfo& chessboardParameters() const { return m_chessboard; }
	const CharucoBoardInfo& charucoBoardParameters() const { return m_charucoBoard; }
	const ArucoBoardInfo& arucoBoardParameters() const { return m_arucoBoard; }
	const CircleBoardInfo& circleBoardParameters() const { return m_circleBoard; }
	const AprilTagBoardInfo& aprilTagBoardParameters() const { return m_aprilTagBoard; }

	/// The single ArUco markers, ordered by id.
	std::vector<ArucoMarkerInfo> ArucoMarkers() const;
	/// The single AprilTags, in the order they were added.
	std::vector<AprilTagInfo> AprilTags() const { return m_aprilTags; }
	/// The single STag markers, in the order they were added.
	std::vector<STagInfo> STags() const { return m_sTags; }

	/// True when the description in force is usable: a known marker type and
	/// sizes, counts and ids that make sense. Otherwise `reason` (if given)
	/// says why. Whether this build can detect or draw the markers is a
	/// separate question (see MarkerOpenCV::canDetectOrDraw).
	bool valid(std::string* reason) const;

	/// The 3D points of the target in force, in target coordinates: board
	/// corners (inner corners, circle centres or marker corners, four per
	/// marker in the corner order of the single markers).
	std::vector<Eigen::Vector3d> markerPoints() const;

	/// Equal marker type and data (signals and base part aside).
	bool operator==(const MarkerConfiguration& other) const;
	bool operator!=(const MarkerConfiguration& other) const { return !(*this == other); }

	/// Emitted with the new type when the marker type changes.
	SignalImpl<false, MarkerType> signalMarkerTypeChanged;
	/// Emitted when a description or marker list changes.
	SignalImpl<false> signalMarkersChanged;

private:
	void notifyMarkersChanged();
	void insertArucoMarker(const ArucoMarkerInfo& marker);

	MarkerType m_markerType = Chessboard;
	std::unordered_map<int32_t, ArucoMarkerInfo> m_arucoMarkers;
	ChessboardInfo m_chessboard;
	CharucoBoardInfo m_charucoBoard;
	ArucoBoardInfo m_arucoBoard;
	CircleBoardInfo m_circleBoard;
	std::vector<AprilTagInfo> m_aprilTags;
	AprilTagBoardInfo m_aprilTagBoard;
	std::vector<STagInfo> m_sTags;
};

/// Name of an AprilTag family ("Tag36h11"); "unknown" for other values.
const char* aprilTagFamilyName(MarkerConfiguration::AprilTagFamily family);

}    // namespace Kestrava
