/*
 * Compares marker configuration structures for exact equality, field by field, and answers two
 * small questions about them: how many markers a board asks for and what text names an AprilTag
 * family. Nested detector parameters are compared through their own operators, and Eigen matrices
 * through sameMatrix, so equality of a whole marker or board description rests on these functions
 * together. Floating-point fields are compared with ==, with no tolerance.
 */
#include <kestrava/algorithms/markers/MarkerConfiguration.h>

namespace Kestrava {

namespace {
// True only when every coefficient of `a` equals the one of `b` exactly; a NaN coefficient makes a
// matrix unequal even to itself, as IEEE comparison gives.
template <typename M>
bool sameMatrix(const M& a, const M& b)
{
	return (a.array() == b.array()).all();
}
}    // namespace

using MC = MarkerConfiguration;

// A parameter left out of this chain has no effect on equality, so a field added to the structure
// must be added here as well.
bool MC::DetectorParameters::operator==(const DetectorParameters& o) const
{
	return adaptiveThreshWinSizeMin == o.adaptiveThreshWinSizeMin &&
		   adaptiveThreshWinSizeMax == o.adaptiveThreshWinSizeMax &&
		   adaptiveThreshWinSizeStep == o.adaptiveThreshWinSizeStep &&
		   adaptiveThreshConstant == o.adaptiveThreshConstant && minMarkerPerimeterRate == o.minMarkerPerimeterRate &&
		   maxMarkerPerimeterRate == o.maxMarkerPerimeterRate &&
		   polygonalApproxAccuracyRate == o.polygonalApproxAccuracyRate &&
		   minCornerDistanceRate == o.minCornerDistanceRate && minDistanceToBorder == o.minDistanceToBorder &&
		   minMarkerDistanceRate == o.minMarkerDistanceRate && cornerRefinementMethod == o.cornerRefinementMethod &&
		   cornerRefinementWinSize == o.cornerRefinementWinSize &&
		   cornerRefinementMaxIterations == o.cornerRefinementMaxIterations &&
		   cornerRefinementMinAccuracy == o.cornerRefinementMinAccuracy && markerBorderBits == o.markerBorderBits &&
		   perspectiveRemovePixelPerCell == o.perspectiveRemovePixelPerCell &&
		   perspectiveRemoveIgnoredMarginPerCell == o.perspectiveRemoveIgnoredMarginPerCell &&
		   maxErroneousBitsInBorderRate == o.maxErroneousBitsInBorderRate && minOtsuStdDev == o.minOtsuStdDev &&
		   errorCorrectionRate == o.errorCorrectionRate;
}

bool MC::CircleBoardDetectorParameters::operator==(const CircleBoardDetectorParameters& o) const
{
	return thresholdStep == o.thresholdStep && minThreshold == o.minThreshold && maxThreshold == o.maxThreshold &&
		   minRepeatability == o.minRepeatability && minDistBetweenBlobs == o.minDistBetweenBlobs &&
		   filterByColor == o.filterByColor && blobColor == o.blobColor && filterByArea == o.filterByArea &&
		   minArea == o.minArea && maxArea == o.maxArea && filterByCircularity == o.filterByCircularity &&
		   minCircularity == o.minCircularity && maxCircularity == o.maxCircularity &&
		   filterByInertia == o.filterByInertia && minInertiaRatio == o.minInertiaRatio &&
		   maxInertiaRatio == o.maxInertiaRatio && filterByConvexity == o.filterByConvexity &&
		   minConvexity == o.minConvexity && maxConvexity == o.maxConvexity;
}

// Marker equality includes its detector parameters, so two markers with the same id and size still
// differ when any detection setting differs.
bool MC::ArucoMarkerInfo::operator==(const ArucoMarkerInfo& o) const
{
	return id == o.id && dictionary == o.dictionary && size == o.size && sameMatrix(transform, o.transform) &&
		   detectorParameters == o.detectorParameters;
}

bool MC::BoardMarkerCorners::operator==(const BoardMarkerCorners& o) const { return sameMatrix(corners, o.corners); }

bool MC::ArucoBoardInfo::operator==(const ArucoBoardInfo& o) const
{
	return layout == o.layout && markerCorners == o.markerCorners && markerIds == o.markerIds &&
		   gridSize == o.gridSize && cellSize == o.cellSize && markerSeparation == o.markerSeparation &&
		   dictionary == o.dictionary && startingMarker == o.startingMarker &&
		   refineDetectedMarkers == o.refineDetectedMarkers && detectorParameters == o.detectorParameters;
}

// A custom layout asks for one marker per listed id, duplicates included. A grid asks for x times
// y markers, and none when either count is zero or negative.
int MC::ArucoBoardInfo::requestedMarkers() const
{
	if (layout == CustomLayout)
		return static_cast<int>(markerIds.size());
	if (gridSize.x() <= 0 || gridSize.y() <= 0)
		return 0;
	// The product is taken in long long and capped. For example, 50000 by 50000 gives 2500000000,
	// which is returned as the largest int.
	const long long n = static_cast<long long>(gridSize.x()) * gridSize.y();
	return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

bool MC::CharucoBoardInfo::operator==(const CharucoBoardInfo& o) const
{
	return gridSize == o.gridSize && cellSize == o.cellSize && markerSize == o.markerSize &&
		   dictionary == o.dictionary && startingMarker == o.startingMarker &&
		   minAdjacentMarkers == o.minAdjacentMarkers && refineDetectedMarkers == o.refineDetectedMarkers &&
		   detectorParameters == o.detectorParameters;
}

// Markers sit on half of a checkerboard's squares; integer division rounds down. For example, a 5
// by 7 grid has 35 squares and gives 17 markers, the number of squares where x + y is odd.
int MC::CharucoBoardInfo::requestedMarkers() const
{
	if (gridSize.x() <= 0 || gridSize.y() <= 0)
		return 0;
	// markers fill the squares where x + y is odd
	const long long n = static_cast<long long>(gridSize.x()) * gridSize.y() / 2;
	return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

bool MC::ChessboardInfo::operator==(const ChessboardInfo& o) const
{
	return gridSize == o.gridSize && sameMatrix(cellSize, o.cellSize) &&
		   cornerRefinementWinSize == o.cornerRefinementWinSize;
}

bool MC::CircleBoardInfo::operator==(const CircleBoardInfo& o) const
{
	return gridSize == o.gridSize && circleSpacing == o.circleSpacing && symmetricGrid == o.symmetricGrid &&
		   detectorParameters == o.detectorParameters;
}

bool MC::AprilTagInfo::operator==(const AprilTagInfo& o) const
{
	return id == o.id && family == o.family && markerSize == o.markerSize &&
		   sameMatrix(transformation, o.transformation);
}

bool MC::AprilTagBoardInfo::operator==(const AprilTagBoardInfo& o) const
{
	return gridSize == o.gridSize && markerSize == o.markerSize && markerSeparation == o.markerSeparation &&
		   family == o.family;
}

bool MC::STagInfo::operator==(const STagInfo& o) const
{
	return id == o.id && libraryHD == o.libraryHD && diameter == o.diameter &&
		   sameMatrix(transformation, o.transformation);
}

// Each listed family has its own name. A value outside the enumeration falls past the switch and
// gives "unknown", so the result is never null.
const char* aprilTagFamilyName(MarkerConfiguration::AprilTagFamily family)
{
	using F = MarkerConfiguration::AprilTagFamily;
	switch (family)
	{
		case F::Tag16h5: return "Tag16h5";
		case F::Tag25h9: return "Tag25h9";
		case F::Tag36h10: return "Tag36h10";
		case F::Tag36h11: return "Tag36h11";
		case F::TagCircle21h7: return "TagCircle21h7";
		case F::TagCircle49h12: return "TagCircle49h12";
		case F::TagCustom48h12: return "TagCustom48h12";
		case F::TagStandard41h12: return "TagStandard41h12";
		case F::TagStandard52h13: return "TagStandard52h13";
	}
	return "unknown";
}

}    // namespace Kestrava
