#pragma once
// The search for a chessboard's inner corners in one view. A planner lists
// looks from the view's size: each a part of the view, the scale it is seen
// at, the finder that runs there and whether it runs only where the view's
// saddles gather (SaddleMap.h) or only where they do not. They run in order
// until one finds the board; its corners then get one refinement step, which
// the look names. A board whose refined corners lie off the grid through
// their neighbours (ChessboardGrid.h) is refined once more in a window that
// suits its squares, and passed over for the looks after it where that
// leaves it off the grid.
//
// Two kinds of look lead to more looks: the sector-based finder on a reduced
// copy only says where a board is, and is followed by looks at full size
// around it; the look where saddles gather is a few looks of the
// sector-based finder at the places where they do (ChessboardPlaces.h); the
// look at the strongest saddles is a few looks of the classic finder around
// them (StrongSaddles.h).

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

class ChessboardSearch
{
public:
	/// OpenCV's finders, as a look runs them.
	enum class Finder
	{
		/// the classic finder with a threshold from the histogram, then one from
		/// the mean, each grown a step at a time
		ClassicGlobal,
		/// the classic finder with adaptive thresholds, behind OpenCV's quick check
		ClassicQuickChecked,
		/// the classic finder with adaptive thresholds, as a user of OpenCV calls it
		ClassicAdaptive,
		/// the sector-based finder, sub-pixel by itself
		SectorBased,
		/// the sector-based finder where the view's saddles gather, for boards
		/// too small for the look's scale
		SaddlePlaces,
		/// the classic finder at full size on the part of the view where its
		/// strongest saddles gather (StrongSaddles.h): with global thresholds on
		/// each framing of it, then with adaptive ones behind OpenCV's quick check
		ClassicAtStrongSaddles,
	};

	/// What a look's corners get once it has found the board.
	enum class Refinement
	{
		/// nothing: the sector-based finder's corners are sub-pixel already
		None,
		/// OpenCV's corner refinement in the description's window
		Window,
		/// the corner refinement in a window that reaches the error of a pixel of
		/// the reduced copy, then in the description's window
		FromReducedCopy,
		/// the sector-based finder once more, on the board's part of the view
		/// enlarged twice: its own fit is coarse on squares of a few pixels
		EnlargedRefit,
	};

	/// When a look runs: the sector-based finder costs more than OpenCV's
	/// default search on most views without a board, so on views small
	/// enough to search at full size it looks at the view itself only where
	/// a board too small for the halved copy may be.
	enum class Condition
	{
		Always,
		/// where the view's saddles gather as densely as that board's corners
		SaddlesGather,
		/// where they do not
		SaddlesScatter,
		/// where the view's copy the finest look sees holds few saddles for
		/// its pixels: a view of little texture, where OpenCV's classic finder
		/// at full size gives up quickly
		LittleTexture,
		/// where that copy's strongest saddles gather as densely as the corners
		/// of a board too small for the view's reduced copies (StrongSaddles.h)
		StrongSaddlesGather,
	};

	struct Look
	{
		/// the part of the view looked at, in its pixels
		cv::Rect region;
		/// how the region is seen: reduced (1/2, 1/4...), as it is (1) or enlarged (2)
		float scale = 1.f;
		Finder finder = Finder::SectorBased;
		Refinement refinement = Refinement::None;
		Condition when = Condition::Always;
	};

	/// A search for a board of `pattern` inner corners (across, down) whose
	/// corners are refined in a window of `refinementWindow` pixels each way.
	ChessboardSearch(const cv::Size& pattern, int refinementWindow);

	/// The board's inner corners in `grey` (8-bit, one channel), row by row,
	/// in the view's pixels with the first pixel's centre at (0, 0); false
	/// when no look finds the board.
	bool find(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const;

private:
	class Parts;

	/// The looks at a view of `size`, in the order they run.
	std::vector<Look> plan(const cv::Size& size) const;
	bool holds(Parts& parts, Condition condition) const;
	bool runLooks(Parts& parts, const std::vector<Look>& looks, std::vector<cv::Point2f>& corners) const;
	bool runLook(Parts& parts, const Look& look, std::vector<cv::Point2f>& corners) const;
	bool runFinder(Parts& parts, const Look& look, std::vector<cv::Point2f>& corners) const;
	std::vector<Look> looksAround(const std::vector<cv::Point2f>& estimate, const cv::Size& view) const;
	std::vector<Look> looksAtPlaces(Parts& parts, const Look& look) const;
	std::vector<Look> looksAtStrongSaddles(Parts& parts) const;
	void refine(Parts& parts, const Look& look, std::vector<cv::Point2f>& corners) const;
	bool settlesOnGrid(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const;
	void refineInWindow(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const;

	cv::Size m_pattern;
	int m_window = 5;
};

}    // namespace Kestrava
