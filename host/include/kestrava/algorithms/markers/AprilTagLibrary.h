#pragma once
// The AprilTag families as the AprilTag library defines them: each family's
// code table and bit layout (for drawing), and the library's detector (for
// the families OpenCV 4.6 lacks). The library's headers stay in the source.
//
// A tag's square is the square its detector finds: the outer edge of the
// black border for the classic families (Tag16h5 ... Tag36h11), the edge
// between the white border ring and the black ring around it for the
// families whose border is reversed (circle, standard and custom layouts,
// whose data bits reach outside that square). The marker size of a
// description is the side of that square.
//
// The four families OpenCV also reads are drawn as OpenCV draws them (the
// library's layout turned by half a turn), so that sheets printed before read
// the same; the other five as the library's own images. Either way corner 0
// is the top-left corner of the tag as drawn, then top-right, bottom-right
// and bottom-left, as OpenCV gives marker corners.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kestrava {
namespace AprilTagLibrary {

using Family = MarkerConfiguration::AprilTagFamily;

/// True for the nine families of MarkerConfiguration::AprilTagFamily.
bool known(Family family);

/// The number of tags in the family (ids 0 to codeCount - 1).
int codeCount(Family family);

/// Cells across the tag's square, border included.
int squareCells(Family family);

/// True when the border ring inside the tag's square is white and the ring
/// around it black.
bool reversedBorder(Family family);

/// How far a reading of the family is trusted. The detector corrects
/// `correctableBits` bits of a reading (one where the family's codes lie far
/// enough apart and its decoding table stays small, else none). A reading
/// with corrected bits, and with `confirmEveryReading` any reading, counts
/// only once the cells on its refined square agree with its tag's
/// (cellsAgree in markers/MarkerCorners.h): a corrected bit is a cell that
/// disagreed.
struct ReadingRules
{
	int correctableBits = 0;
	bool confirmEveryReading = false;
};
ReadingRules readingRules(Family family);

/// The cells of tag `id` as drawn, row by row (0 black, 255 white): a square
/// of squareCells + 2 * margin cells, the tag's square in the middle and
/// `margin` cells around it holding data bits and the black outer ring of a
/// reversed border (0 for the classic families). Throws std::invalid_argument
/// for an id outside the family.
struct Cells
{
	int side = 0;
	int margin = 0;
	std::vector<uint8_t> values;
};
Cells cells(Family family, int id);

/// One tag the detector found: its id and its four corners (x, y in pixels,
/// the centre of the first pixel at (0, 0)) in the order given above, with
/// how sure the reading is: the bits it corrected and the library's decision
/// margin (larger is surer).
struct Found
{
	int id = -1;
	std::array<std::array<float, 2>, 4> corners{};
	int correctedBits = 0;
	float decisionMargin = 0.0f;
};

/// The library's detector for one family, at full resolution. Safe to call
/// from several threads at once: the library's detector keeps state while it
/// runs, so each call runs one of its own (made when all are in use).
class Detector
{
public:
	explicit Detector(Family family);
	Detector(const Detector&) = delete;
	Detector& operator=(const Detector&) = delete;
	~Detector();

	/// The tags of the family in an 8-bit grey image of `width` x `height`
	/// pixels, rows `stride` bytes apart; none in images under 8 pixels
	/// across, which hold none.
	std::vector<Found> detect(const uint8_t* pixels, int width, int height, size_t stride) const;

private:
	struct Library;
	std::unique_ptr<Library> m_library;
};

}    // namespace AprilTagLibrary
}    // namespace Kestrava
