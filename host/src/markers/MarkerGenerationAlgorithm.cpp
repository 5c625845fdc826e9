/*
 * Draws printable marker sheets from a marker configuration, with resolution, padding, circle
 * diameter and an optional SVG path as parameters. run() checks the parameters and asks
 * markerSheets for padded sheets in millimetres. It rejects runs whose estimated pixel count is
 * above kMaxPixels, draws each sheet into a one-channel 8-bit image, and, when a path is set, also
 * saves the sheets combined into one SVG.
 */
#include <kestrava/algorithms/markers/MarkerGenerationAlgorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/data/SharedImageSet.h>

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>
#include "MarkerSheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Kestrava {

namespace {

constexpr double kMmPerInch = 25.4;
constexpr double kMmPerCm = 10.0;

/// The sheet drawn straight into the image's pixels.
std::shared_ptr<SharedImage> toImage(const MarkerSheet& sheet, double pixelsPerMm)
{
	// The cv::Mat wraps the image's own buffer, so rasterInto writes the pixels in place;
	// rasterInto checks that the size matches rasterSize.
	const cv::Size size = sheet.rasterSize(pixelsPerMm);
	auto image = std::make_shared<Image>(PixelType::UByte, size.width, size.height, 1, 1, Image::Uninitialized{});
	cv::Mat1b pixels(size.height, size.width, static_cast<uint8_t*>(image->data()));
	sheet.rasterInto(pixelsPerMm, pixels);
	return std::make_shared<SharedImage>(image);
}

}    // namespace

MarkerGenerationAlgorithm::MarkerGenerationAlgorithm()
	: p_markerConfiguration("Marker configuration", this)
	, p_padding("Padding", 10, this)
	, p_dpi("DPI", 300.0, this)
	, p_circleDiameter("Circle diameter", 1.0, this)
	, p_svgPath("SVG path", std::string(), this)
{
}

MarkerGenerationAlgorithm::~MarkerGenerationAlgorithm() = default;

void MarkerGenerationAlgorithm::compute()
{
	// Output is cleared first, so a run that throws leaves no images from an earlier run.
	m_output = OwningDataList();
	runGuarded("Marker generation", [this] { run(); });
}

void MarkerGenerationAlgorithm::run()
{
	const double dpi = p_dpi.value();
	// For example, 300 dpi gives 300 / 25.4 ≈ 11.81 pixels per millimetre.
	const double pixelsPerMm = dpi / kMmPerInch;
	if (!std::isfinite(dpi) || dpi <= 0)
		throw std::invalid_argument(fmt::format("A resolution of {} dpi cannot be drawn", dpi));
	if (p_padding.value() < 0)
		throw std::invalid_argument(fmt::format("A padding of {} mm cannot be drawn", p_padding.value()));

	// The circle diameter parameter is in centimetres and is scaled to millimetres here, so 1.0
	// becomes 10 mm.
	const std::vector<MarkerSheet> sheets =
		markerSheets(p_markerConfiguration.value(), p_padding.value(), p_circleDiameter.value() * kMmPerCm);
	// the images, and the shapes drawn into them, which may overlap
	double pixels = 0.0, shapePixels = 0.0;
	for (const MarkerSheet& sheet : sheets)
	{
		// Rounding each side up after adding 0.5 never gives less than the lround side that
		// rasterSize uses, so this total is never below the images actually allocated.
		pixels += std::ceil(sheet.width * pixelsPerMm + 0.5) * std::ceil(sheet.height * pixelsPerMm + 0.5);
		shapePixels += sheet.shapePixels(pixelsPerMm);
	}
	// The negated comparison also rejects NaN totals.
	if (!(pixels <= kMaxPixels && shapePixels <= kMaxPixels))
		throw std::invalid_argument(fmt::format("Drawing would take {:.0f} pixels, more than the {:.0f} one run "
												"draws; lower the resolution",
												std::max(pixels, shapePixels), kMaxPixels));

	auto images = std::make_unique<SharedImageSet>();
	for (const MarkerSheet& sheet : sheets)
		images->add(toImage(sheet, pixelsPerMm));
	// The SVG is written only when a path is set, and holds every sheet laid out on one grid.
	if (!p_svgPath.value().empty())
		Filesystem::safeSaveBytes(p_svgPath.value(), combineSheets(sheets).svg());
	addOutput(std::move(images));
}

}    // namespace Kestrava
