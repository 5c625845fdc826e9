#include "AreaReduction.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <opencv2/core/hal/intrin.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Kestrava {

namespace {

/// Output rows reduced as one piece of parallel work.
constexpr int kRowsPerPiece = 16;
/// The largest factor whose blocks' sums 16 bits hold (255 * 16 * 16).
constexpr int kLargestFactor = 16;

bool powerOfTwo(int n)
{
	return n > 0 && (n & (n - 1)) == 0;
}

int log2Of(int powerOfTwo)
{
	int shift = 0;
	while ((1 << shift) < powerOfTwo)
		++shift;
	return shift;
}

/// The sums down `rows` pixel rows of `grey` from `firstRow`, one a column, into `sums`.
void sumDown(const cv::Mat& grey, int firstRow, int rows, uint16_t* sums)
{
	const int width = grey.cols;
	const uint8_t* first = grey.ptr<uint8_t>(firstRow);
	int x = 0;
#if CV_SIMD
	for (; x <= width - cv::v_uint8::nlanes; x += cv::v_uint8::nlanes)
	{
		cv::v_uint16 low, high;
		cv::v_expand(cv::vx_load(first + x), low, high);
		for (int k = 1; k < rows; ++k)
		{
			cv::v_uint16 rowLow, rowHigh;
			cv::v_expand(cv::vx_load(grey.ptr<uint8_t>(firstRow + k) + x), rowLow, rowHigh);
			low += rowLow;
			high += rowHigh;
		}
		cv::v_store(sums + x, low);
		cv::v_store(sums + x + cv::v_uint16::nlanes, high);
	}
#endif
	for (; x < width; ++x)
	{
		uint16_t sum = first[x];
		for (int k = 1; k < rows; ++k)
			sum = static_cast<uint16_t>(sum + grey.ptr<uint8_t>(firstRow + k)[x]);
		sums[x] = sum;
	}
}

/// Neighbouring pairs of the `width` sums added, in place: `width` / 2 sums.
void sumPairs(uint16_t* sums, int width)
{
	const int half = width / 2;
	int x = 0;
#if CV_SIMD
	// each step reads two vectors ahead of the one it writes
	for (; x <= half - cv::v_uint16::nlanes; x += cv::v_uint16::nlanes)
	{
		cv::v_uint16 even, odd;
		cv::v_load_deinterleave(sums + 2 * x, even, odd);
		cv::v_store(sums + x, even + odd);
	}
#endif
	for (; x < half; ++x)
		sums[x] = static_cast<uint16_t>(sums[2 * x] + sums[2 * x + 1]);
}

/// Block sums of `1 << shift` pixels to their means, rounded as OpenCV's area
/// interpolation rounds them: half up on halving, whose vector code rounds
/// so, else to the nearest even value, as its rounding of a float does.
void toMeans(const uint16_t* sums, int width, int shift, uint8_t* means)
{
	const bool halving = shift == 2;
	const uint16_t below = static_cast<uint16_t>((1 << (shift - 1)) - (halving ? 0 : 1));
	int x = 0;
#if CV_SIMD
	const cv::v_uint16 vBelow = cv::vx_setall_u16(below), one = cv::vx_setall_u16(1);
	for (; x <= width - cv::v_uint8::nlanes; x += cv::v_uint8::nlanes)
	{
		cv::v_uint16 low = cv::vx_load(sums + x), high = cv::vx_load(sums + x + cv::v_uint16::nlanes);
		if (halving)
		{
			low = (low + vBelow) >> 2;
			high = (high + vBelow) >> 2;
		}
		else
		{
			// a remainder of exactly half rounds up where the mean is odd
			low = (low + vBelow + ((low >> shift) & one)) >> shift;
			high = (high + vBelow + ((high >> shift) & one)) >> shift;
		}
		cv::v_store(means + x, cv::v_pack(low, high));
	}
#endif
	for (; x < width; ++x)
	{
		const uint32_t sum = sums[x];
		const uint32_t odd = halving ? 0u : (sum >> shift) & 1u;
		means[x] = static_cast<uint8_t>((sum + below + odd) >> shift);
	}
}

void reduceRows(const cv::Mat& grey, int factor, cv::Mat& out, const cv::Range& rows)
{
	std::vector<uint16_t> sums(static_cast<size_t>(grey.cols));
	const int shift = 2 * log2Of(factor);
	for (int y = rows.start; y < rows.end; ++y)
	{
		sumDown(grey, y * factor, factor, sums.data());
		for (int width = grey.cols; width > out.cols; width /= 2)
			sumPairs(sums.data(), width);
		toMeans(sums.data(), out.cols, shift, out.ptr<uint8_t>(y));
	}
}

}    // namespace

bool reducesByArea(const cv::Size& size, int factor)
{
	return factor >= 2 && factor <= kLargestFactor && powerOfTwo(factor) && size.width % factor == 0 &&
		   size.height % factor == 0;
}

cv::Mat reducedByArea(const cv::Mat& grey, int factor)
{
	CV_Assert(grey.type() == CV_8UC1 && reducesByArea(grey.size(), factor));
	cv::Mat out(grey.rows / factor, grey.cols / factor, CV_8UC1);
	const size_t pieces = static_cast<size_t>((out.rows + kRowsPerPiece - 1) / kRowsPerPiece);
	Parallel::forChunks(pieces, 1, [&](size_t begin, size_t end) {
		const int first = static_cast<int>(begin) * kRowsPerPiece;
		reduceRows(grey, factor, out, cv::Range(first, std::min(out.rows, static_cast<int>(end) * kRowsPerPiece)));
	});
	return out;
}

}    // namespace Kestrava
