#include "ChessboardSearch.h"

#include "AreaReduction.h"
#include "ChessboardGrid.h"
#include "ChessboardPlaces.h"
#include "SaddleMap.h"
#include "StrongSaddles.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace Kestrava {

namespace {

/// A view at most this long is searched at full size. A longer one is first
/// looked at on a copy halved until its longer side is at most this long,
/// then on each finer copy, the view itself included, while that is at most
/// kFinestLookSide long: the sector-based finder's filters on a larger one
/// would cost more than the classic finder spends on a view without a board.
constexpr int kCoarsestLookSide = 640;
constexpr int kFinestLookSide = 1000;

/// A view longer than kFinestLookSide, up to 3840x2160, is first searched
/// at full size by the classic finder without its adaptive thresholds where
/// the view has little texture. That finder binarises the view as OpenCV's
/// default search first does, so it finds what that search finds at once (a
/// board in a 1920x1080 photograph in 3 to 50 ms, OpenCV's default in 3 to
/// 120 ms; at 3840x2160 13 to 135 ms against 10 to 470 ms), and on
/// board-free photographs of 1600x1200 it gives up in a tenth of the time
/// OpenCV's default search takes (0.02 to 0.24 of it). On a view of dense
/// texture its quad search takes long: 0.2 to 2 s on bricks or a circuit
/// board, 25 s on noise at 3840x2160.
constexpr int kMostPixelsSearchedWhole = 3840 * 2160;
/// Saddles per pixel below which a view has little texture, counted on its
/// coarsest copy (kCoarsestLookSide long) where that is reduced at most
/// kMostTextureReduction times, else on its copy at most kFinestLookSide
/// long: the coarsest copy is the cheaper to count on, but a coarser one
/// blurs bricks into plain walls. On the coarsest copy of a 1920x1080 view,
/// real photographs with a board placed in them hold 5,400 to 7,500 saddles
/// per million pixels, floor tiles 7,400, a house front of bricks and roof
/// tiles 21,500, a circuit board 41,000, text 71,000, blurred noise 89,000.
/// On the copy 960 px long of a 3840x2160 view: 1,100 to 2,100 with a
/// board, tiles 1,900, the house 6,900, circuit board and text 43,000 and
/// more.
constexpr int kMostTextureReduction = 4;
constexpr double kLittleTextureOnCoarsest = 15000e-6;
constexpr double kLittleTextureOnFinest = 5000e-6;

/// OpenCV's classic finder with adaptive thresholds starts from threshold
/// blocks of a tenth of the view's shorter side, which must come to more than
/// one pixel: on a thinner view it fails an assertion instead of finding no
/// board, so such a view gets no look with that finder.
constexpr int kShortestAdaptiveSide = 15;

/// How many times a view of `size` is reduced, a power of two, for its copy
/// to be at most `longest` pixels long.
int reductionTo(const cv::Size& size, int longest)
{
	const int side = std::max(size.width, size.height);
	int reduction = 1;
	while (side / reduction > longest)
		reduction *= 2;
	return reduction;
}

bool fitsAdaptiveThresholds(const cv::Size& size)
{
	return std::min(size.width, size.height) >= kShortestAdaptiveSide;
}

/// The size a part of `size` pixels is seen at, at `scale`.
cv::Size scaledSize(const cv::Size& size, float scale)
{
	if (scale >= 1.f)
		return cv::Size(cvRound(static_cast<float>(size.width) * scale), cvRound(static_cast<float>(size.height) * scale));
	const int reduction = cvRound(1.f / scale);
	return cv::Size(std::max(1, size.width / reduction), std::max(1, size.height / reduction));
}

/// Corners found on `region` of the view seen at `seen` pixels, in the pixels of the view.
void toViewPixels(std::vector<cv::Point2f>& corners, const cv::Rect& region, const cv::Size& seen)
{
	if (seen != region.size())
	{
		const float sx = static_cast<float>(region.width) / static_cast<float>(seen.width);
		const float sy = static_cast<float>(region.height) / static_cast<float>(seen.height);
		for (cv::Point2f& c : corners)
			c = cv::Point2f((c.x + 0.5f) * sx - 0.5f, (c.y + 0.5f) * sy - 0.5f);
	}
	const cv::Point2f offset(static_cast<float>(region.x), static_cast<float>(region.y));
	for (cv::Point2f& c : corners)
		c += offset;
}

/// Three quarters of the shortest distance between neighbouring corners of a
/// board found row by row, in whole pixels: the farthest a refinement window
/// may reach before the next corner draws it off.
int windowWithinSquares(const std::vector<cv::Point2f>& corners, const cv::Size& pattern)
{
	const size_t across = static_cast<size_t>(pattern.width);
	double shortest = HUGE_VAL;
	for (size_t i = 0; i < corners.size(); ++i)
	{
		if (i % across != 0)
			shortest = std::min(shortest, cv::norm(corners[i] - corners[i - 1]));
		if (i >= across)
			shortest = std::min(shortest, cv::norm(corners[i] - corners[i - across]));
	}
	return static_cast<int>(std::min(0.75 * shortest, static_cast<double>(std::numeric_limits<int>::max())));
}

/// The part of the view around a board estimated at `estimate`: its
/// corners' box grown by two squares (the outer squares, and room for the
/// finders' border checks) and the estimate's error.
cv::Rect boardRegion(const std::vector<cv::Point2f>& estimate, const cv::Size& pattern, const cv::Size& view)
{
	const cv::Rect2f box = cv::boundingRect(estimate);
	// the longest side of a square between neighbours in a row (the corners
	// come row by row)
	float square = 0.f;
	for (size_t i = 1; i < estimate.size(); ++i)
		if (i % static_cast<size_t>(pattern.width) != 0)
			square = std::max(square, static_cast<float>(cv::norm(estimate[i] - estimate[i - 1])));
	const float margin = 2.f * square + 16.f;
	const int x0 = std::max(0, static_cast<int>(std::floor(box.x - margin)));
	const int y0 = std::max(0, static_cast<int>(std::floor(box.y - margin)));
	const int x1 = std::min(view.width, static_cast<int>(std::ceil(box.x + box.width + margin)) + 1);
	const int y1 = std::min(view.height, static_cast<int>(std::ceil(box.y + box.height + margin)) + 1);
	return cv::Rect(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0));
}

/// How far, in pixels, a returned corner may lie from the grid through its
/// neighbours (ChessboardGrid.h) beyond what the lens bends the board, and how
/// much a lens bends it over the 3x3 corners around each, as a share of their
/// shortest step: a fisheye lens of 300 px focal length at 640x480 bends a
/// block of 45 px squares by up to 2.4 px, a share of 0.052. The classic
/// finder can join a square's quad to the wrong neighbour under uneven light
/// and put a corner most of a square away (46 px on a 1600x1200 view), and
/// the sector-based finder's own fit on blurred boards tilted 65 degrees can
/// leave a corner 4 to 11 px off (a share of 0.18 to 0.46), which no
/// refinement window brings back.
constexpr double kMostOffGrid = 1.;
constexpr double kLensBendPerStep = 0.08;
/// How far a corner may lie off that grid, lens and all, before the board is
/// refined once more: the sector-based finder's own fit on blurred boards
/// tilted 55 to 70 degrees leaves corners up to 5 px from the truth, and 1 px
/// where they lie within 1 px of the grid; a refinement in a window clear of
/// the neighbouring corners brings them within 0.6 px.
constexpr double kRefineOffGrid = 0.5;

bool oneGreyLevel(const cv::Mat& grey)
{
	double darkest = 0., brightest = 0.;
	cv::minMaxLoc(grey, &darkest, &brightest);
	return darkest == brightest;
}

int classicFlags(ChessboardSearch::Finder finder)
{
	switch (finder)
	{
		case ChessboardSearch::Finder::ClassicGlobal: return cv::CALIB_CB_NORMALIZE_IMAGE;
		case ChessboardSearch::Finder::ClassicQuickChecked:
			return cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK;
		default: return cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE;
	}
}

}    // namespace

/// The parts of one view that looks see, each reduced copy made once: the
/// two looks at the coarsest copy share it, and the look where saddles
/// gather reads the halved copy a look before it may have made.
class ChessboardSearch::Parts
{
public:
	explicit Parts(const cv::Mat& grey)
		: m_grey(grey)
	{
	}

	const cv::Mat& view() const { return m_grey; }

	/// `region` of the view at `scale`: reduced by area, enlarged cubically.
	cv::Mat seen(const cv::Rect& region, float scale)
	{
		const cv::Mat part = m_grey(region);
		if (scale == 1.f)
			return part;
		cv::Mat out;
		if (scale > 1.f)
		{
			cv::resize(part, out, cv::Size(), scale, scale, cv::INTER_CUBIC);
			return out;
		}
		for (const Reduced& r : m_reduced)
			if (r.region == region && r.scale == scale)
				return r.image;
		const int reduction = cvRound(1.f / scale);
		if (reducesByArea(part.size(), reduction))
			out = reducedByArea(part, reduction);
		else
			cv::resize(part, out, scaledSize(region.size(), scale), 0, 0, cv::INTER_AREA);
		m_reduced.push_back({region, scale, out});
		return out;
	}

	/// Whether the saddles of the halved view gather as densely as the corners
	/// of a board of `pattern` that is too small for it, worked out once.
	bool saddlesGather(const cv::Size& pattern)
	{
		if (!m_saddlesGather)
			m_saddlesGather = saddlesGatherAsOnSmallBoard(seen(cv::Rect(cv::Point(), m_grey.size()), 0.5f), pattern);
		return *m_saddlesGather;
	}

	/// Whether the view holds few saddles for its pixels (kLittleTextureOnCoarsest).
	bool littleTexture()
	{
		const bool onCoarsest = textureReduction() == reductionTo(m_grey.size(), kCoarsestLookSide);
		const double most = onCoarsest ? kLittleTextureOnCoarsest : kLittleTextureOnFinest;
		const cv::Mat& strengths = textureSaddles();
		return cv::countNonZero(strengths) < most * static_cast<double>(strengths.total());
	}

	/// How many times the copy the view's texture is counted on is reduced:
	/// the coarsest copy's, unless that is reduced more than
	/// kMostTextureReduction times, else the finest copy's.
	int textureReduction() const
	{
		const int reduction = reductionTo(m_grey.size(), kCoarsestLookSide);
		return reduction > kMostTextureReduction ? reductionTo(m_grey.size(), kFinestLookSide) : reduction;
	}

	/// The saddle strengths of that copy (saddleStrengths()), worked out once:
	/// the texture's measure and where a board's corners are strongest.
	const cv::Mat& textureSaddles()
	{
		if (m_textureSaddles.empty())
			m_textureSaddles = saddleStrengths(
				seen(cv::Rect(cv::Point(), m_grey.size()), 1.f / static_cast<float>(textureReduction())));
		return m_textureSaddles;
	}

	/// Where that copy's strongest saddles gather most, worked out once.
	const DensestStrongSaddles& densestStrongSaddles()
	{
		if (!m_densestStrongSaddles)
			m_densestStrongSaddles = Kestrava::densestStrongSaddles(textureSaddles(), textureReduction());
		return *m_densestStrongSaddles;
	}

private:
	struct Reduced
	{
		cv::Rect region;
		float scale;
		cv::Mat image;
	};
	const cv::Mat& m_grey;
	std::vector<Reduced> m_reduced;
	std::optional<bool> m_saddlesGather;
	cv::Mat m_textureSaddles;
	std::optional<DensestStrongSaddles> m_densestStrongSaddles;
};

ChessboardSearch::ChessboardSearch(const cv::Size& pattern, int refinementWindow)
	: m_pattern(pattern)
	, m_window(refinementWindow)
{
}

std::vector<ChessboardSearch::Look> ChessboardSearch::plan(const cv::Size& size) const
{
	const cv::Rect whole(cv::Point(), size);
	const int side = std::max(size.width, size.height);
	// The sector-based finder on the view itself takes 140 to 250 ms on a view
	// without a board from 640x480 to 800x600, up to three times what OpenCV's
	// default search spends there; on its halved copy a quarter of that. Boards
	// whose squares the halved copy is too coarse for (under 10 pixels of the
	// view) are small, and where they are the view's saddles gather: the view
	// itself is searched only where saddles do. A view too thin to halve is
	// searched as it is.
	const bool halvable = size.width >= 2 && size.height >= 2;
	const Condition atFullSize = halvable ? Condition::SaddlesGather : Condition::Always;
	if (side <= kCoarsestLookSide)
	{
		// The classic finder without its adaptive thresholds first. It finds a
		// board that is plainly in view in less time than OpenCV's quick check
		// alone takes (0.5 ms against 0.9 ms at 640x480), and on a textured view
		// without one gives up within tens of milliseconds. Then the adaptive
		// thresholds, which cope with uneven light; their many quad searches take
		// seconds on a textured view, which the quick check turns away. Then the
		// sector-based finder, which copes better with blur and noise: on the
		// view where saddles gather, else on its halved copy.
		//
		// The adaptive thresholds run on the halved copy of a view that has one
		// large enough for them: where OpenCV's quick check lets a textured
		// photograph through at full size, their quad searches there cost as
		// much as OpenCV's whole default search (0.96 to 1.13 of it on real
		// photographs at 640x480), on the halved copy a twentieth of it. A board
		// too small for the halved copy is the global threshold's and the
		// sector-based finder's at full size.
		std::vector<Look> looks{{whole, 1.f, Finder::ClassicGlobal, Refinement::Window}};
		if (halvable && fitsAdaptiveThresholds(scaledSize(size, 0.5f)))
			looks.push_back({whole, 0.5f, Finder::ClassicQuickChecked, Refinement::FromReducedCopy});
		else if (fitsAdaptiveThresholds(size))
			looks.push_back({whole, 1.f, Finder::ClassicQuickChecked, Refinement::Window});
		looks.push_back({whole, 1.f, Finder::SectorBased, Refinement::None, atFullSize});
		if (halvable)
			looks.push_back({whole, 0.5f, Finder::SectorBased, Refinement::None, Condition::SaddlesScatter});
		return looks;
	}
	// A larger view is looked at on reduced copies: at full size, OpenCV's own
	// quick check and its quad search take seconds on textured views without
	// a board, and the sector-based finder's filters grow with the pixels. A
	// board a reduced copy shows is searched for at full size only around it.
	// Only a view of little texture, above the size searched whole by the
	// sector-based finder and up to 3840x2160, is first searched by the
	// classic finder at full size: at 800x600 that finder, as OpenCV's
	// default search, also takes a part of a larger board for the board
	// described, where the looks below do not. It looks first where the
	// view's strongest saddles gather, on that part only (on real and rendered
	// boards placed in photographs of 1920x1080 and 3840x2160, 0.5 to 15 ms
	// against OpenCV's default search's 1.5 to 430 ms over the whole view,
	// where the classic finder's global thresholds over the whole view miss
	// some of them after 40 to 130 ms), then on the whole view its cheapest way.
	const int coarsest = reductionTo(size, kCoarsestLookSide);
	std::vector<Look> looks;
	if (side > kFinestLookSide && size.area() <= kMostPixelsSearchedWhole)
	{
		looks.push_back({whole, 1.f, Finder::ClassicAtStrongSaddles, Refinement::Window, Condition::LittleTexture});
		looks.push_back({whole, 1.f, Finder::ClassicGlobal, Refinement::Window, Condition::LittleTexture});
	}
	// the classic finder on the coarsest copy only: on finer copies of a
	// textured view its quick check alone takes long
	if (fitsAdaptiveThresholds(scaledSize(size, 1.f / static_cast<float>(coarsest))))
		looks.push_back({whole, 1.f / static_cast<float>(coarsest), Finder::ClassicQuickChecked,
						 Refinement::FromReducedCopy});
	int finest = coarsest;
	for (int reduction = coarsest; reduction >= 1 && (reduction == coarsest || side / reduction <= kFinestLookSide);
		 reduction /= 2)
	{
		// Where saddles gather, the view itself is first searched whole by the
		// classic finder's cheapest way: real boards of 13 to 30 px squares
		// before sheet music or a house front at 800x600, which the halved copy
		// blurs into the texture and the sector-based finder misses at either
		// size, it finds for a tenth of what OpenCV's default search spends.
		if (reduction == 1)
			looks.push_back({whole, 1.f, Finder::ClassicGlobal, Refinement::Window, atFullSize});
		looks.push_back({whole, 1.f / static_cast<float>(reduction), Finder::SectorBased, Refinement::None,
						 reduction == 1 ? atFullSize : Condition::Always});
		finest = reduction;
	}
	// a board too small for the finest copy is looked for where saddles
	// gather, on a halved copy, which a view too thin to halve has not. Up to
	// 3840x2160 only where the strongest saddles gather too: a small board's
	// corners are the strongest saddles of most views, and those looks cost
	// board-free photographs of 1600x1200 twice what all the others do (0.3
	// to 0.5 of OpenCV's default search there)
	const Condition smallBoard = side > kFinestLookSide && size.area() <= kMostPixelsSearchedWhole
									 ? Condition::StrongSaddlesGather
									 : Condition::Always;
	if (finest > 1 && halvable)
		looks.push_back(
			{whole, 1.f / static_cast<float>(finest), Finder::SaddlePlaces, Refinement::EnlargedRefit, smallBoard});
	return looks;
}

bool ChessboardSearch::find(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const
{
	// a view of one grey level shows no board, which the sector-based finder
	// takes 20 ms at 640x480 to see, and longer on a larger view
	if (oneGreyLevel(grey))
		return false;
	Parts parts(grey);
	return runLooks(parts, plan(grey.size()), corners);
}

bool ChessboardSearch::holds(Parts& parts, Condition condition) const
{
	if (condition == Condition::Always)
		return true;
	if (condition == Condition::LittleTexture)
		return parts.littleTexture();
	if (condition == Condition::StrongSaddlesGather)
		return strongSaddlesGather(parts.densestStrongSaddles(), m_pattern);
	const bool gather = parts.saddlesGather(m_pattern);
	return condition == Condition::SaddlesGather ? gather : !gather;
}

bool ChessboardSearch::runLooks(Parts& parts, const std::vector<Look>& looks, std::vector<cv::Point2f>& corners) const
{
	for (const Look& look : looks)
		if (runLook(parts, look, corners))
			return true;
	return false;
}

bool ChessboardSearch::runLook(Parts& parts, const Look& look, std::vector<cv::Point2f>& corners) const
{
	if (!holds(parts, look.when))
		return false;
	if (look.finder == Finder::SaddlePlaces)
		return runLooks(parts, looksAtPlaces(parts, look), corners);
	if (look.finder == Finder::ClassicAtStrongSaddles)
		return runLooks(parts, looksAtStrongSaddles(parts), corners);
	if (!runFinder(parts, look, corners))
		return false;
	// the sector-based finder's board on a reduced copy only says where to
	// look at full size
	if (look.finder == Finder::SectorBased && look.scale < 1.f)
		return runLooks(parts, looksAround(corners, parts.view().size()), corners);
	refine(parts, look, corners);
	return settlesOnGrid(parts.view(), corners);
}

bool ChessboardSearch::settlesOnGrid(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const
{
	const double off = farthestOffGrid(corners, m_pattern);
	if (off <= kRefineOffGrid)
		return true;
	// The look's own corners, or its refinement window, do not suit the board:
	// a window as wide as the neighbouring corners allow sees enough of a
	// blurred corner's edges. A board still off the grid after it, by more
	// than a lens bends it, has a misplaced corner, and is left to the looks
	// after this one.
	const int window = std::min(windowClearOfNeighbours(corners, m_pattern), (std::min(grey.cols, grey.rows) - 5) / 2);
	if (window >= 1)
	{
		std::vector<cv::Point2f> refined = corners;
		cv::cornerSubPix(grey, refined, cv::Size(window, window), cv::Size(-1, -1),
						 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01));
		if (farthestOffGrid(refined, m_pattern) < off)
			corners = std::move(refined);
	}
	return farthestOffGrid(corners, m_pattern, kLensBendPerStep) <= kMostOffGrid;
}

bool ChessboardSearch::runFinder(Parts& parts, const Look& look, std::vector<cv::Point2f>& corners) const
{
	const cv::Mat seen = parts.seen(look.region, look.scale);
	bool found = false;
	switch (look.finder)
	{
		case Finder::ClassicGlobal:
		case Finder::ClassicQuickChecked:
		case Finder::ClassicAdaptive:
			found = cv::findChessboardCorners(seen, m_pattern, corners, classicFlags(look.finder));
			break;
		case Finder::SectorBased:
			found = cv::findChessboardCornersSB(seen, m_pattern, corners, cv::CALIB_CB_NORMALIZE_IMAGE);
			break;
		case Finder::SaddlePlaces:
		case Finder::ClassicAtStrongSaddles: break;    // looks of their own
	}
	if (found)
		toViewPixels(corners, look.region, seen.size());
	return found;
}

std::vector<ChessboardSearch::Look> ChessboardSearch::looksAround(const std::vector<cv::Point2f>& estimate,
																  const cv::Size& view) const
{
	const cv::Rect region = boardRegion(estimate, m_pattern, view);
	std::vector<Look> looks;
	// a view small enough to search whole gets the sector-based finder on all
	// of it, which fits the board there at least as closely as in a part
	// around it (0.32 px from the truth against 0.46 px on a blurred, noisy
	// board at 320x240)
	if (std::max(view.width, view.height) <= kCoarsestLookSide)
		looks.push_back({cv::Rect(cv::Point(), view), 1.f, Finder::SectorBased, Refinement::None});
	// the classic finder with its default flags, as a user of OpenCV calls it;
	// then the sector-based finder, which copes better with blur, noise and
	// uneven light
	if (fitsAdaptiveThresholds(region.size()))
		looks.push_back({region, 1.f, Finder::ClassicAdaptive, Refinement::Window});
	looks.push_back({region, 1.f, Finder::SectorBased, Refinement::None});
	return looks;
}

std::vector<ChessboardSearch::Look> ChessboardSearch::looksAtPlaces(Parts& parts, const Look& look) const
{
	// only the sector-based finder: on a textured part, the classic finder's
	// quad search costs more than the places are worth
	const cv::Size view = parts.view().size();
	const float reduction = static_cast<float>(view.width) /
							static_cast<float>(scaledSize(look.region.size(), look.scale).width);
	std::vector<Look> looks;
	for (const PlaceCrop& place : smallBoardCrops(parts.seen(look.region, 0.5f), view, reduction, m_pattern))
		looks.push_back({place.crop, static_cast<float>(place.enlargement), Finder::SectorBased, look.refinement});
	return looks;
}

std::vector<ChessboardSearch::Look> ChessboardSearch::looksAtStrongSaddles(Parts& parts) const
{
	const cv::Size view = parts.view().size();
	const std::vector<cv::Rect> framings = strongSaddlesRegions(parts.densestStrongSaddles(), m_pattern, view);
	// the global thresholds first, which find most boards there at least as
	// quickly, on each framing; then the adaptive ones behind the quick check
	// on the widest, which turns a textured part away before their quad
	// searches, which cost more there than OpenCV's default search spends on
	// the whole view
	std::vector<Look> looks;
	for (const cv::Rect& region : framings)
		looks.push_back({region, 1.f, Finder::ClassicGlobal, Refinement::Window});
	if (!framings.empty() && fitsAdaptiveThresholds(framings.back().size()))
		looks.push_back({framings.back(), 1.f, Finder::ClassicQuickChecked, Refinement::Window});
	return looks;
}

void ChessboardSearch::refine(Parts& parts, const Look& look, std::vector<cv::Point2f>& corners) const
{
	const cv::Mat& grey = parts.view();
	switch (look.refinement)
	{
		case Refinement::None: return;
		case Refinement::Window: refineInWindow(grey, corners); return;
		case Refinement::FromReducedCopy:
		{
			const int reach = std::min(grey.cols / scaledSize(look.region.size(), look.scale).width + 1,
									   windowWithinSquares(corners, m_pattern));
			if (reach >= 1)
				cv::cornerSubPix(grey, corners, cv::Size(reach, reach), cv::Size(-1, -1),
								 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.1));
			refineInWindow(grey, corners);
			return;
		}
		case Refinement::EnlargedRefit:
		{
			// the finder's own sub-pixel fit is coarse on squares this small (0.18 px
			// from the truth on degraded boards of 8 to 14 px squares); on the
			// board's part of the view enlarged twice it is 0.14 px
			const Look refit{boardRegion(corners, m_pattern, grey.size()), 2.f, Finder::SectorBased, Refinement::None};
			std::vector<cv::Point2f> refitted;
			if (runFinder(parts, refit, refitted))
				corners = std::move(refitted);
			return;
		}
	}
}

void ChessboardSearch::refineInWindow(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const
{
	// The refinement window must fit into the image. One that reaches the next
	// corner pulls both onto one (squares of 6 px under a window of 5 px: two
	// corners 0.1 px apart, the board 1.3 px from the truth on average; squares
	// of 13 px under a window of 11 px: the board 3 px off), so it is kept
	// shorter on small squares, whichever look found them; on rendered boards
	// of 6 to 12 px squares that leaves none farther than 0.5 px from the
	// truth, and none less precise.
	const int window =
		std::min({m_window, windowWithinSquares(corners, m_pattern), (std::min(grey.cols, grey.rows) - 5) / 2});
	if (window >= 1)
		cv::cornerSubPix(grey, corners, cv::Size(window, window), cv::Size(-1, -1),
						 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01));
}

}    // namespace Kestrava
