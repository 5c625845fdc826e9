/*
 * Holds one active marker type plus a stored description for every type, checks the active
 * description, and turns it into 3D reference points. Each valid* helper checks one description,
 * writes the first problem it finds into an optional reason text and returns false; valid() picks
 * the helper for the current marker type. markerPoints() calls valid() first and returns an empty
 * list for an invalid configuration, then lays out points for the active type. The board setters
 * and setMarkerType compare with the stored value and emit signals only when it changes, while the
 * add* methods always notify. ArUco markers are keyed by id, so inserting an id twice keeps the
 * later marker.
 */
#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Kestrava {

using MC = MarkerConfiguration;

namespace {

// Category under which insertArucoMarker logs a replaced id.
constexpr const char* kLogCategory = LogCategory::MarkerConfiguration;

// isfinite refuses +infinity, which v > 0.0 alone would accept; NaN fails either way.
bool isPositive(double v) { return std::isfinite(v) && v > 0.0; }
bool isNonNegative(double v) { return std::isfinite(v) && v >= 0.0; }

// Every validator reports through here, so callers may pass nullptr (as markerPoints does) and
// learn only the verdict.
void setReason(std::string* reason, const std::string& text)
{
	if (reason)
		*reason = text;
}

/// Number of markers in a predefined ArUco dictionary (0 to 16), or 0.
int arucoDictionarySize(int dictionary)
{
	if (dictionary == 16)
		return 1024;    // DICT_ARUCO_ORIGINAL
	if (dictionary < 0 || dictionary > 15)
		return 0;
	// Indices 0 to 15 cycle through these four sizes: dictionary 5 gives 5 % 4 = 1, so 100
	// markers, and 15 gives 3, so 1000.
	static const int sizes[] = {50, 100, 250, 1000};
	return sizes[dictionary % 4];
}

// Only the ranges below are checked, in this order, stopping at the first failure; the other
// fields pass unchecked.
bool validDetectorParameters(const MC::DetectorParameters& p, std::string* reason)
{
	if (p.adaptiveThreshWinSizeMin < 3 || p.adaptiveThreshWinSizeMax < p.adaptiveThreshWinSizeMin ||
		p.adaptiveThreshWinSizeStep <= 0)
	{
		setReason(reason, "the adaptive threshold window sizes need 3 <= min <= max and a positive step");
		return false;
	}
	if (p.cornerRefinementMethod < MC::DetectorParameters::NONE ||
		p.cornerRefinementMethod > MC::DetectorParameters::APRIL_TAG)
	{
		setReason(reason, fmt::format("unknown corner refinement method {}", p.cornerRefinementMethod));
		return false;
	}
	if (p.markerBorderBits < 1 || p.perspectiveRemovePixelPerCell < 1)
	{
		setReason(reason, "marker border bits and pixels per cell must be at least 1");
		return false;
	}
	return true;
}

// Accepts ids firstId to firstId + count - 1 inside the dictionary. For example, a 50-marker
// dictionary with firstId 40 and count 12 needs 52 > 50 and is refused. The long long operands
// keep the sum from overflowing.
bool validDictionaryRange(int dictionary, long long firstId, long long count, std::string* reason)
{
	const int size = arucoDictionarySize(dictionary);
	if (size == 0)
	{
		setReason(reason, fmt::format("unknown ArUco dictionary {}", dictionary));
		return false;
	}
	if (firstId < 0 || count < 0 || firstId + count > size)
	{
		setReason(reason, fmt::format("marker ids {} to {} do not fit dictionary {} ({} markers)", firstId,
									  firstId + count - 1, dictionary, size));
		return false;
	}
	return true;
}

// The minimum differs per board: 1 for ArUco and AprilTag grids, 2 for ChArUco and circle boards,
// 3 for chessboards. The product is taken in long long, so a huge grid is refused rather than
// overflowing.
bool validGrid(const Eigen::Vector2i& grid, int minimum, std::string* reason)
{
	if (grid.x() < minimum || grid.y() < minimum)
	{
		setReason(reason, fmt::format("the grid size must be at least {} in both directions", minimum));
		return false;
	}
	// keeps point lists of sane size and products within int
	if (static_cast<long long>(grid.x()) * grid.y() > static_cast<long long>(MC::kMaxListEntries))
	{
		setReason(reason, fmt::format("the grid holds more than {} elements", MC::kMaxListEntries));
		return false;
	}
	return true;
}

// Only finiteness is checked; a matrix that is not a rigid transform still passes.
bool validTransform(const Eigen::Matrix4d& m, std::string* reason)
{
	if (!m.allFinite())
	{
		setReason(reason, "a marker pose holds values that are not finite");
		return false;
	}
	return true;
}

bool validAprilTagFamily(MC::AprilTagFamily family, std::string* reason)
{
	// Accepts every integer from 0 up to TagStandard52h13's value, so a value cast from a file
	// outside that range is refused.
	const int32_t v = static_cast<int32_t>(family);
	if (v < 0 || v > static_cast<int32_t>(MC::AprilTagFamily::TagStandard52h13))
	{
		setReason(reason, fmt::format("unknown AprilTag family {}", v));
		return false;
	}
	return true;
}

bool validHD(MC::STagInfo::HD hd, std::string* reason)
{
	const int32_t v = static_cast<int32_t>(hd);
	// Only odd values from 11 to 23 pass: HD15 passes, while HD16 and HD25 fail.
	if (v < 11 || v > 23 || v % 2 == 0)
	{
		setReason(reason, fmt::format("unknown STag library HD{}", v));
		return false;
	}
	return true;
}

// The negated form !(step > 0) also refuses a NaN step. With min 50, max 220 and step 10, the
// detector runs (220 - 50) / 10 = 17 steps, and the 4096 bound caps that count.
bool validCircleDetector(const MC::CircleBoardDetectorParameters& p, std::string* reason)
{
	// the blob detector steps from the minimum to the maximum threshold
	if (!(std::isfinite(p.thresholdStep) && p.thresholdStep > 0.0f) || !std::isfinite(p.minThreshold) ||
		!std::isfinite(p.maxThreshold) || p.minThreshold >= p.maxThreshold ||
		!std::isfinite(p.maxThreshold - p.minThreshold) ||
		(p.maxThreshold - p.minThreshold) / p.thresholdStep > 4096.0f)
	{
		setReason(reason, "the blob thresholds need min < max and a positive step giving at most 4096 steps");
		return false;
	}
	// A repeatability of 0 is refused, and any positive count passes.
	if (p.minRepeatability == 0)
	{
		setReason(reason, "the blob repeatability must be at least 1");
		return false;
	}
	return true;
}

// An empty list is refused. Each marker is checked against its own dictionary with a count of 1,
// so only its own id must fit there.
bool validArucoMarkers(const std::vector<MC::ArucoMarkerInfo>& markers, std::string* reason)
{
	if (markers.empty())
	{
		setReason(reason, "the configuration holds no ArUco markers");
		return false;
	}
	for (const MC::ArucoMarkerInfo& m : markers)
	{
		if (!validDictionaryRange(m.dictionary, m.id, 1, reason) || !validTransform(m.transform, reason) ||
			!validDetectorParameters(m.detectorParameters, reason))
			return false;
		if (!isPositive(m.size))
		{
			setReason(reason, fmt::format("ArUco marker {} has a size that is not positive", m.id));
			return false;
		}
	}
	return true;
}

bool validCharucoBoard(const MC::CharucoBoardInfo& b, std::string* reason)
{
	if (!validGrid(b.gridSize, 2, reason))
		return false;
	if (!isPositive(b.cellSize) || !isPositive(b.markerSize) || b.markerSize >= b.cellSize)
	{
		setReason(reason, "the ChArUco board needs 0 < marker size < cell size");
		return false;
	}
	if (b.minAdjacentMarkers < 0)
	{
		setReason(reason, "the minimum of adjacent markers must not be negative");
		return false;
	}
	// requestedMarkers() gives the number of ids checked from startingMarker on.
	return validDictionaryRange(b.dictionary, b.startingMarker, b.requestedMarkers(), reason) &&
		   validDetectorParameters(b.detectorParameters, reason);
}

bool validChessboard(const MC::ChessboardInfo& b, std::string* reason)
{
	if (!validGrid(b.gridSize, 3, reason))
		return false;
	if (!isPositive(b.cellSize.x()) || !isPositive(b.cellSize.y()))
	{
		setReason(reason, "the chessboard cell size must be positive");
		return false;
	}
	if (b.cornerRefinementWinSize < 1)
	{
		setReason(reason, "the corner refinement window must be at least 1");
		return false;
	}
	return true;
}

// The grid layout checks grid, sizes and id range and ignores the custom lists. The custom layout
// checks the lists and ignores grid and sizes. Any other layout value is refused.
bool validArucoBoard(const MC::ArucoBoardInfo& b, std::string* reason)
{
	if (b.layout == MC::ArucoBoardInfo::GridLayout)
	{
		if (!validGrid(b.gridSize, 1, reason))
			return false;
		if (!isPositive(b.cellSize) || !isNonNegative(b.markerSeparation))
		{
			setReason(reason, "the ArUco board needs a positive cell size and a separation of at least 0");
			return false;
		}
		return validDictionaryRange(b.dictionary, b.startingMarker, b.requestedMarkers(), reason) &&
			   validDetectorParameters(b.detectorParameters, reason);
	}
	if (b.layout != MC::ArucoBoardInfo::CustomLayout)
	{
		setReason(reason, fmt::format("unknown ArUco board layout {}", b.layout));
		return false;
	}
	if (b.markerIds.empty() || b.markerIds.size() != b.markerCorners.size())
	{
		setReason(reason, "a custom ArUco board needs one id for each marker and at least one marker");
		return false;
	}
	// Each id is range-checked on its own; this loop does not refuse repeated ids.
	for (size_t i = 0; i < b.markerIds.size(); ++i)
	{
		if (!validDictionaryRange(b.dictionary, b.markerIds[i], 1, reason))
			return false;
		if (!b.markerCorners[i].corners.allFinite())
		{
			setReason(reason, "a board marker has corners that are not finite");
			return false;
		}
	}
	return validDetectorParameters(b.detectorParameters, reason);
}

bool validCircleBoard(const MC::CircleBoardInfo& b, std::string* reason)
{
	if (!validGrid(b.gridSize, 2, reason))
		return false;
	if (!isPositive(b.circleSpacing))
	{
		setReason(reason, "the circle spacing must be positive");
		return false;
	}
	return validCircleDetector(b.detectorParameters, reason);
}

// Ids are only checked for being non-negative, not against the family or for repeats.
bool validAprilTags(const std::vector<MC::AprilTagInfo>& tags, std::string* reason)
{
	if (tags.empty())
	{
		setReason(reason, "the configuration holds no AprilTags");
		return false;
	}
	for (const MC::AprilTagInfo& t : tags)
	{
		if (t.id < 0)
		{
			setReason(reason, fmt::format("AprilTag id {} is negative", t.id));
			return false;
		}
		if (!validAprilTagFamily(t.family, reason) || !validTransform(t.transformation, reason))
			return false;
		if (!isPositive(t.markerSize))
		{
			setReason(reason, fmt::format("AprilTag {} has a size that is not positive", t.id));
			return false;
		}
	}
	return true;
}

bool validAprilTagBoard(const MC::AprilTagBoardInfo& b, std::string* reason)
{
	if (!validGrid(b.gridSize, 1, reason) || !validAprilTagFamily(b.family, reason))
		return false;
	if (!isPositive(b.markerSize) || !isNonNegative(b.markerSeparation))
	{
		setReason(reason, "the AprilTag board needs a positive marker size and a separation of at least 0");
		return false;
	}
	return true;
}

// Same shape as validAprilTags, with the library HD checked in place of a family.
bool validSTags(const std::vector<MC::STagInfo>& tags, std::string* reason)
{
	if (tags.empty())
	{
		setReason(reason, "the configuration holds no STag markers");
		return false;
	}
	for (const MC::STagInfo& t : tags)
	{
		if (t.id < 0)
		{
			setReason(reason, fmt::format("STag id {} is negative", t.id));
			return false;
		}
		if (!validHD(t.libraryHD, reason) || !validTransform(t.transformation, reason))
			return false;
		if (!isPositive(t.diameter))
		{
			setReason(reason, fmt::format("STag {} has a diameter that is not positive", t.id));
			return false;
		}
	}
	return true;
}

/// The corners of a square of side `size` centred at the origin of `pose`.
void appendSquareCorners(double size, const Eigen::Matrix4d& pose, std::vector<Eigen::Vector3d>& points)
{
	// Corners run (-h, h), (h, h), (h, -h), (-h, -h), which is clockwise seen from +z with y up.
	// Each corner is rotated by the pose's 3x3 block and shifted by its translation; a size of 0.1
	// gives h = 0.05.
	const double h = size / 2.0;
	const Eigen::Vector3d local[4] = {{-h, h, 0.0}, {h, h, 0.0}, {h, -h, 0.0}, {-h, -h, 0.0}};
	for (const Eigen::Vector3d& c : local)
		points.push_back(pose.topLeftCorner<3, 3>() * c + pose.topRightCorner<3, 1>());
}

/// Marker corners of a regular grid of markers, row by row, each marker
/// top-left, top-right, bottom-right, bottom-left with y growing downwards,
/// as OpenCV's grid boards lay them out.
void appendGridMarkerCorners(const Eigen::Vector2i& grid, double side, double separation,
							 std::vector<Eigen::Vector3d>& points)
{
	// pitch is the distance between neighbouring top-left corners. With side 0.04 and separation
	// 0.01, marker (2, 1) starts at (0.10, 0.05, 0). Each marker adds four points, so a grid adds
	// 4 * x * y points.
	const double pitch = side + separation;
	for (int y = 0; y < grid.y(); ++y)
		for (int x = 0; x < grid.x(); ++x)
		{
			const Eigen::Vector3d topLeft(x * pitch, y * pitch, 0.0);
			points.push_back(topLeft);
			points.push_back(topLeft + Eigen::Vector3d(side, 0.0, 0.0));
			points.push_back(topLeft + Eigen::Vector3d(side, side, 0.0));
			points.push_back(topLeft + Eigen::Vector3d(0.0, side, 0.0));
		}
}

}    // namespace

// Copies the base, the marker type and every description. Connections of signalMarkerTypeChanged
// are dropped, while signalMarkersChanged is taken over from other.
MarkerConfiguration& MarkerConfiguration::operator=(const MarkerConfiguration& other)
{
	Configurable::operator=(other);
	// connections to the marker type belong to the object, not to its data
	signalMarkerTypeChanged.disconnectAll();
	signalMarkersChanged = other.signalMarkersChanged;
	m_markerType = other.m_markerType;
	if (this == &other)
		return *this;
	m_arucoMarkers = other.m_arucoMarkers;
	m_chessboard = other.m_chessboard;
	m_charucoBoard = other.m_charucoBoard;
	m_arucoBoard = other.m_arucoBoard;
	m_circleBoard = other.m_circleBoard;
	m_aprilTags = other.m_aprilTags;
	m_aprilTagBoard = other.m_aprilTagBoard;
	m_sTags = other.m_sTags;
	return *this;
}

// Compares with a fresh default object before resetting, so signals fire only on a real change.
// Because == includes the marker type, a change of type alone also emits signalMarkersChanged and
// signalChanged. The three lists are cleared rather than copied from defaults.
void MarkerConfiguration::configureDefaults()
{
	MarkerConfiguration defaults;
	const bool changed = !(*this == defaults);
	const bool typeChanged = m_markerType != defaults.m_markerType;
	m_markerType = defaults.m_markerType;
	m_arucoMarkers.clear();
	m_chessboard = defaults.m_chessboard;
	m_charucoBoard = defaults.m_charucoBoard;
	m_arucoBoard = defaults.m_arucoBoard;
	m_circleBoard = defaults.m_circleBoard;
	m_aprilTags.clear();
	m_aprilTagBoard = defaults.m_aprilTagBoard;
	m_sTags.clear();
	// The type signal comes after all members are reset, so its listeners already see the default
	// descriptions.
	if (typeChanged)
		signalMarkerTypeChanged.emitSignal(m_markerType);
	if (changed)
	{
		signalMarkersChanged.emitSignal();
		signalChanged.emitSignal();
	}
}

// An unchanged type emits nothing.
void MarkerConfiguration::setMarkerType(MarkerType type)
{
	if (type == m_markerType)
		return;
	m_markerType = type;
	signalMarkerTypeChanged.emitSignal(type);
	signalChanged.emitSignal();
}

void MarkerConfiguration::notifyMarkersChanged()
{
	signalMarkersChanged.emitSignal();
	signalChanged.emitSignal();
}

// The equality check keeps an unchanged board from emitting signals; the other four board setters
// follow the same pattern.
void MarkerConfiguration::setChessboardParameters(const ChessboardInfo& board)
{
	if (board == m_chessboard)
		return;
	m_chessboard = board;
	notifyMarkersChanged();
}

void MarkerConfiguration::setCharucoBoardParameters(const CharucoBoardInfo& board)
{
	if (board == m_charucoBoard)
		return;
	m_charucoBoard = board;
	notifyMarkersChanged();
}

void MarkerConfiguration::setArucoBoardParameters(const ArucoBoardInfo& board)
{
	if (board == m_arucoBoard)
		return;
	m_arucoBoard = board;
	notifyMarkersChanged();
}

void MarkerConfiguration::setCircleBoardParameters(const CircleBoardInfo& board)
{
	if (board == m_circleBoard)
		return;
	m_circleBoard = board;
	notifyMarkersChanged();
}

void MarkerConfiguration::setAprilTagBoardParameters(const AprilTagBoardInfo& board)
{
	if (board == m_aprilTagBoard)
		return;
	m_aprilTagBoard = board;
	notifyMarkersChanged();
}

// Emits no signal itself; addArucoMarker and configure notify after calling it. On a repeated id,
// the stored marker is overwritten and an Info line is logged, so the later marker wins.
void MarkerConfiguration::insertArucoMarker(const ArucoMarkerInfo& marker)
{
	auto [it, inserted] = m_arucoMarkers.emplace(marker.id, marker);
	if (inserted)
		return;
	// the map keeps one marker per id: say so rather than drop one silently
	KESTRAVA_LOG(Log::Info, kLogCategory,
				 fmt::format("ArUco marker with id {} (dictionary {}) replaces an earlier marker with the same id "
							 "(dictionary {})",
							 marker.id, marker.dictionary, it->second.dictionary));
	it->second = marker;
}

void MarkerConfiguration::addArucoMarker(const ArucoMarkerInfo& marker)
{
	insertArucoMarker(marker);
	notifyMarkersChanged();
}

void MarkerConfiguration::addAprilTag(const AprilTagInfo& tag)
{
	m_aprilTags.push_back(tag);
	notifyMarkersChanged();
}

void MarkerConfiguration::addSTag(const STagInfo& tag)
{
	m_sTags.push_back(tag);
	notifyMarkersChanged();
}

// The map values are copied and sorted by id, so callers get id order whatever the map's iteration
// order. Since keys are unique, that order is fully determined.
std::vector<MarkerConfiguration::ArucoMarkerInfo> MarkerConfiguration::ArucoMarkers() const
{
	std::vector<ArucoMarkerInfo> markers;
	markers.reserve(m_arucoMarkers.size());
	for (const auto& entry : m_arucoMarkers)
		markers.push_back(entry.second);
	std::sort(markers.begin(), markers.end(),
			  [](const ArucoMarkerInfo& a, const ArucoMarkerInfo& b) { return a.id < b.id; });
	return markers;
}

// Switching on the int32_t value lets a type read from a file that matches no enumerator reach the
// default branch and be refused.
bool MarkerConfiguration::valid(std::string* reason) const
{
	switch (static_cast<int32_t>(m_markerType))
	{
		case ArucoMarkerList: return validArucoMarkers(this->ArucoMarkers(), reason);
		case CharucoBoard: return validCharucoBoard(m_charucoBoard, reason);
		case Chessboard: return validChessboard(m_chessboard, reason);
		case ArucoBoard: return validArucoBoard(m_arucoBoard, reason);
		case CircleBoard: return validCircleBoard(m_circleBoard, reason);
		case AprilTagList: return validAprilTags(m_aprilTags, reason);
		case AprilTagBoard: return validAprilTagBoard(m_aprilTagBoard, reason);
		case STagList: return validSTags(m_sTags, reason);
		default: break;
	}
	setReason(reason, fmt::format("unknown marker type {}", static_cast<int32_t>(m_markerType)));
	return false;
}

// The branches below rely on the checks in valid(), such as grid sizes bounded by kMaxListEntries.
std::vector<Eigen::Vector3d> MarkerConfiguration::markerPoints() const
{
	std::vector<Eigen::Vector3d> points;
	// sizes and counts of an invalid configuration are not to be trusted
	if (!valid(nullptr))
		return points;
	switch (m_markerType)
	{
		case ArucoMarkerList:
			for (const ArucoMarkerInfo& m : this->ArucoMarkers())
				appendSquareCorners(m.size, m.transform, points);
			break;
		case CharucoBoard:
		{
			const CharucoBoardInfo& b = m_charucoBoard;
			// ChArUco points are the inner corners only. A 5 x 4 grid with cell 0.03 gives 4 * 3 =
			// 12 points, the first at (0.03, 0.03, 0).
			for (int y = 1; y < b.gridSize.y(); ++y)
				for (int x = 1; x < b.gridSize.x(); ++x)
					points.emplace_back(x * b.cellSize, y * b.cellSize, 0.0);
			break;
		}
		case Chessboard:
		{
			const ChessboardInfo& b = m_chessboard;
			// Chessboard points start at the origin, gridSize corners in each direction, with
			// separate x and y cell sizes.
			for (int y = 0; y < b.gridSize.y(); ++y)
				for (int x = 0; x < b.gridSize.x(); ++x)
					points.emplace_back(x * b.cellSize.x(), y * b.cellSize.y(), 0.0);
			break;
		}
		case ArucoBoard:
		{
			const ArucoBoardInfo& b = m_arucoBoard;
			// The grid layout uses cellSize as the marker side. The custom layout copies each
			// marker's four corner rows in stored order.
			if (b.layout == ArucoBoardInfo::GridLayout)
				appendGridMarkerCorners(b.gridSize, b.cellSize, b.markerSeparation, points);
			else
				for (const BoardMarkerCorners& m : b.markerCorners)
					for (int c = 0; c < 4; ++c)
						points.push_back(m.corners.row(c).transpose());
			break;
		}
		case CircleBoard:
		{
			const CircleBoardInfo& b = m_circleBoard;
			// Asymmetric example: row y = 1, x = 2 gives cx = 2 * 2 + 1 = 5, so the point lies at
			// 5 * circleSpacing.
			for (int y = 0; y < b.gridSize.y(); ++y)
				for (int x = 0; x < b.gridSize.x(); ++x)
				{
					// asymmetric grids shift every other row by half a step
					const double cx = b.symmetricGrid ? x : 2 * x + y % 2;
					points.emplace_back(cx * b.circleSpacing, y * b.circleSpacing, 0.0);
				}
			break;
		}
		case AprilTagList:
			for (const AprilTagInfo& t : m_aprilTags)
				appendSquareCorners(t.markerSize, t.transformation, points);
			break;
		case AprilTagBoard:
			// The AprilTag board is laid out like an ArUco grid board, with markerSize as the
			// side.
			appendGridMarkerCorners(m_aprilTagBoard.gridSize, m_aprilTagBoard.markerSize,
									m_aprilTagBoard.markerSeparation, points);
			break;
		case STagList:
			for (const STagInfo& t : m_sTags)
				appendSquareCorners(t.diameter, t.transformation, points);
			break;
	}
	return points;
}

// Compares the marker type and every stored description, but neither the signals nor the
// Configurable base.
bool MarkerConfiguration::operator==(const MarkerConfiguration& o) const
{
	return m_markerType == o.m_markerType && m_arucoMarkers == o.m_arucoMarkers && m_chessboard == o.m_chessboard &&
		   m_charucoBoard == o.m_charucoBoard && m_arucoBoard == o.m_arucoBoard && m_circleBoard == o.m_circleBoard &&
		   m_aprilTags == o.m_aprilTags && m_aprilTagBoard == o.m_aprilTagBoard && m_sTags == o.m_sTags;
}

}    // namespace Kestrava
