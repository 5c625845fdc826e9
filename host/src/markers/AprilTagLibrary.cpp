#include <kestrava/algorithms/markers/AprilTagLibrary.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h10.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace Kestrava {
namespace AprilTagLibrary {

namespace {

using F = Family;

/// The decoding table holds every code with each correctable error in each
/// rotation: one corrected bit only where that stays a few MB.
constexpr long long kMaxDecodeEntries = 200000;
/// Codes fewer bits apart than this are read without correcting any: with one
/// bit corrected, a Tag16h5 reading (codes 5 bits apart) decodes one patch in
/// 32 of a random pattern, and views of noise, texture and clutter without any
/// tag gave a false tag in one view of four.
constexpr uint32_t kMinDistanceForCorrection = 7;
/// Where a patch of random cells reads as one of the family's tags, in one of
/// its four turns, with a greater chance than this, the code alone does not
/// tell a tag from texture: one in 550 for Tag16h5, one in 14000 for
/// TagCircle21h7 (views of clutter without any tag gave it a tag without a
/// corrected bit), one in 240000 for Tag25h9 and fewer for the others.
constexpr double kMaxChanceOfRandomTag = 1e-5;
/// No tag fits into fewer pixels across (its square and the ring around it
/// take at least 8 cells); the library crashes or never returns on images
/// of one or two rows.
constexpr int kMinSide = 8;

struct FamilyFunctions
{
	apriltag_family_t* (*create)();
	void (*destroy)(apriltag_family_t*);
};

FamilyFunctions functionsOf(F family)
{
	switch (family)
	{
		case F::Tag16h5: return {tag16h5_create, tag16h5_destroy};
		case F::Tag25h9: return {tag25h9_create, tag25h9_destroy};
		case F::Tag36h10: return {tag36h10_create, tag36h10_destroy};
		case F::Tag36h11: return {tag36h11_create, tag36h11_destroy};
		case F::TagCircle21h7: return {tagCircle21h7_create, tagCircle21h7_destroy};
		case F::TagCircle49h12: return {tagCircle49h12_create, tagCircle49h12_destroy};
		case F::TagCustom48h12: return {tagCustom48h12_create, tagCustom48h12_destroy};
		case F::TagStandard41h12: return {tagStandard41h12_create, tagStandard41h12_destroy};
		case F::TagStandard52h13: return {tagStandard52h13_create, tagStandard52h13_destroy};
	}
	throw std::invalid_argument(fmt::format("Unknown AprilTag family {}", static_cast<int>(family)));
}

/// A family's tables, created once and kept: they are constant data.
struct FamilyHandle
{
	apriltag_family_t* family = nullptr;
	void (*destroy)(apriltag_family_t*) = nullptr;
	explicit FamilyHandle(F f)
	{
		const FamilyFunctions functions = functionsOf(f);
		family = functions.create();
		destroy = functions.destroy;
	}
	FamilyHandle(const FamilyHandle&) = delete;
	FamilyHandle& operator=(const FamilyHandle&) = delete;
	~FamilyHandle() { destroy(family); }
};

const apriltag_family_t& tables(F family)
{
	switch (family)
	{
#define KESTRAVA_APRILTAG_TABLES(name)             \
	case F::name:                                  \
	{                                              \
		static const FamilyHandle handle(F::name); \
		return *handle.family;                     \
	}
		KESTRAVA_APRILTAG_TABLES(Tag16h5)
		KESTRAVA_APRILTAG_TABLES(Tag25h9)
		KESTRAVA_APRILTAG_TABLES(Tag36h10)
		KESTRAVA_APRILTAG_TABLES(Tag36h11)
		KESTRAVA_APRILTAG_TABLES(TagCircle21h7)
		KESTRAVA_APRILTAG_TABLES(TagCircle49h12)
		KESTRAVA_APRILTAG_TABLES(TagCustom48h12)
		KESTRAVA_APRILTAG_TABLES(TagStandard41h12)
		KESTRAVA_APRILTAG_TABLES(TagStandard52h13)
#undef KESTRAVA_APRILTAG_TABLES
	}
	throw std::invalid_argument(fmt::format("Unknown AprilTag family {}", static_cast<int>(family)));
}

/// Drawn turned by half a turn from the library's layout: as OpenCV draws them.
bool halfTurn(F family)
{
	return family == F::Tag16h5 || family == F::Tag25h9 || family == F::Tag36h10 || family == F::Tag36h11;
}

}    // namespace

bool known(Family family)
{
	return static_cast<int>(family) >= static_cast<int>(F::Tag16h5) &&
		   static_cast<int>(family) <= static_cast<int>(F::TagStandard52h13);
}

int codeCount(Family family)
{
	return static_cast<int>(tables(family).ncodes);
}

int squareCells(Family family)
{
	return tables(family).width_at_border;
}

bool reversedBorder(Family family)
{
	return tables(family).reversed_border;
}

ReadingRules readingRules(Family family)
{
	const apriltag_family_t& f = tables(family);
	const long long entries = static_cast<long long>(f.ncodes) * (f.nbits + 1);
	// h: the least number of bits in which two codes differ, in any rotation
	const bool codesFarApart = f.h >= kMinDistanceForCorrection;
	ReadingRules rules;
	rules.correctableBits = entries <= kMaxDecodeEntries && codesFarApart ? 1 : 0;
	rules.confirmEveryReading = 4.0 * f.ncodes / std::ldexp(1.0, static_cast<int>(f.nbits)) > kMaxChanceOfRandomTag;
	return rules;
}

Cells cells(Family family, int id)
{
	const apriltag_family_t& f = tables(family);
	if (id < 0 || id >= static_cast<int>(f.ncodes))
		throw std::invalid_argument(
			fmt::format("AprilTag id {} is outside family {} ({} tags)", id, aprilTagFamilyName(family), f.ncodes));
	// The library lays out total_width cells with the tag's square in the
	// middle: the square's outermost ring is the border (black, or white when
	// reversed), the ring around it the other colour, and bit positions count
	// from the square's first cell. Cells no bit uses are white.
	const int total = f.total_width, square = f.width_at_border, start = (total - square) / 2;
	std::vector<uint8_t> grid(static_cast<size_t>(total) * static_cast<size_t>(total), 255);
	auto at = [&](int x, int y) -> uint8_t& { return grid[static_cast<size_t>(y) * static_cast<size_t>(total) + static_cast<size_t>(x)]; };
	for (int y = 0; y < total; ++y)
		for (int x = 0; x < total; ++x)
		{
			const int ring = std::min({x, y, total - 1 - x, total - 1 - y});
			if (ring == start)
				at(x, y) = f.reversed_border ? 255 : 0;
			else if (ring == start - 1)
				at(x, y) = f.reversed_border ? 0 : 255;
		}
	const uint64_t code = f.codes[id];
	for (uint32_t i = 0; i < f.nbits; ++i)
	{
		const bool white = (code >> (f.nbits - 1 - i)) & 1u;
		at(start + static_cast<int>(f.bit_x[i]), start + static_cast<int>(f.bit_y[i])) = white ? 255 : 0;
	}
	// a classic family's white ring is the paper around it
	const int margin = f.reversed_border ? start : 0;
	Cells out;
	out.margin = margin;
	out.side = square + 2 * margin;
	const int first = start - margin;
	const bool turn = halfTurn(family);
	out.values.reserve(static_cast<size_t>(out.side) * static_cast<size_t>(out.side));
	for (int y = 0; y < out.side; ++y)
		for (int x = 0; x < out.side; ++x)
			out.values.push_back(turn ? at(first + out.side - 1 - x, first + out.side - 1 - y) : at(first + x, first + y));
	return out;
}

/// One detector of the library with a family object of its own (the
/// detector keeps its decoding table in it). A detector keeps state while it
/// runs: each call takes one no other call is using.
struct Instance
{
	apriltag_family_t* tags = nullptr;
	void (*destroy)(apriltag_family_t*) = nullptr;
	apriltag_detector_t* detector = nullptr;

	explicit Instance(Family family)
	{
		const FamilyFunctions functions = functionsOf(family);
		destroy = functions.destroy;
		tags = functions.create();
		detector = apriltag_detector_create();
		if (!tags || !detector)
		{
			release();
			throw std::runtime_error("The AprilTag detector could not be created");
		}
		// full resolution, no blur, one thread: corners as exact as the
		// library gives them, and parallel work left to the callers
		detector->quad_decimate = 1.0f;
		detector->quad_sigma = 0.0f;
		detector->refine_edges = true;
		detector->nthreads = 1;
		apriltag_detector_add_family_bits(detector, tags, readingRules(family).correctableBits);
	}
	Instance(const Instance&) = delete;
	Instance& operator=(const Instance&) = delete;
	~Instance() { release(); }

private:
	void release()
	{
		if (detector)
			apriltag_detector_destroy(detector);
		if (tags)
			destroy(tags);
	}
};

struct Detector::Library
{
	Family family;
	std::mutex mutex;
	/// Instances no call is using; as many are made as calls run at once.
	std::vector<std::unique_ptr<Instance>> idle;
};

Detector::Detector(Family family)
	: m_library(std::make_unique<Library>())
{
	m_library->family = family;
	m_library->idle.push_back(std::make_unique<Instance>(family));
}

Detector::~Detector() = default;

std::vector<Found> Detector::detect(const uint8_t* pixels, int width, int height, size_t stride) const
{
	std::vector<Found> out;
	if (!pixels || width < kMinSide || height < kMinSide || stride < static_cast<size_t>(width) ||
		stride > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
		return out;
	image_u8_t image{width, height, static_cast<int32_t>(stride), const_cast<uint8_t*>(pixels)};
	std::unique_ptr<Instance> instance;
	{
		std::lock_guard<std::mutex> lock(m_library->mutex);
		if (!m_library->idle.empty())
		{
			instance = std::move(m_library->idle.back());
			m_library->idle.pop_back();
		}
	}
	if (!instance)
		instance = std::make_unique<Instance>(m_library->family);
	zarray_t* detections = apriltag_detector_detect(instance->detector, &image);
	{
		std::lock_guard<std::mutex> lock(m_library->mutex);
		m_library->idle.push_back(std::move(instance));
	}
	if (!detections)
		return out;
	// The library's corners go around from its (-1, 1) corner, the bottom-left
	// of its own image, with the centre of the first pixel at (0.5, 0.5).
	const bool turn = halfTurn(m_library->family);
	static constexpr int kFromLibrary[4] = {3, 2, 1, 0};
	static constexpr int kFromLibraryTurned[4] = {1, 0, 3, 2};
	for (int i = 0; i < zarray_size(detections); ++i)
	{
		apriltag_detection_t* d = nullptr;
		zarray_get(detections, i, &d);
		Found found;
		found.id = d->id;
		found.correctedBits = d->hamming;
		found.decisionMargin = d->decision_margin;
		for (int c = 0; c < 4; ++c)
		{
			const int k = turn ? kFromLibraryTurned[c] : kFromLibrary[c];
			found.corners[static_cast<size_t>(c)] = {static_cast<float>(d->p[k][0] - 0.5),
													 static_cast<float>(d->p[k][1] - 0.5)};
		}
		out.push_back(found);
	}
	apriltag_detections_destroy(detections);
	return out;
}

}    // namespace AprilTagLibrary
}    // namespace Kestrava
