#pragma once
// Drawing calibration targets for printing: the target of the marker
// configuration as 8-bit grey images and, when a path is set, as one SVG sheet.
//
// A board gives one image; a list of markers one image per marker (single
// ArUco markers by id, AprilTags in the order of the list), upright. Sizes
// come from the description in millimetres; an image has `dpi` / 25.4 pixels
// per millimetre and `padding` millimetres of white on every side. The circles
// of a circle board are `circle diameter` centimetres across. The SVG sheet
// (sized in millimetres, independent of the resolution) holds the board, or
// every marker of a list on a grid; it is saved through the safe-save path.
//
// Status: InvalidInput for a configuration that is not valid, a resolution or
// padding that is not positive and finite (padding may be 0), a circle
// diameter that is not, or images (or shapes drawn into them) of more than
// kMaxPixels pixels in all.
// Markers no library here draws throw PySDKDevTools::IncompatibleError; an
// SVG sheet that cannot be written throws PySDKDevTools::IOError.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/core/SubProperty.h>

#include <string>

namespace Kestrava {

class MarkerGenerationAlgorithm : public Algorithm
{
public:
	/// Largest number of pixels one run draws, over all its images (and over
	/// all the shapes drawn into them).
	static constexpr double kMaxPixels = 2.0e8;

	MarkerGenerationAlgorithm();
	MarkerGenerationAlgorithm(const MarkerGenerationAlgorithm&) = delete;
	MarkerGenerationAlgorithm& operator=(const MarkerGenerationAlgorithm&) = delete;
	~MarkerGenerationAlgorithm() override;

	std::string name() const override { return "Marker Generation"; }
	const char* logCategory() const override { return LogCategory::Markers; }
	/// Adds one SharedImageSet of the drawn images to the outputs.
	void compute() override;

	SubProperty<MarkerConfiguration> p_markerConfiguration;
	Parameter<int> p_padding;               ///< millimetres
	Parameter<double> p_dpi;                ///< dots per inch
	Parameter<double> p_circleDiameter;     ///< centimetres
	Parameter<std::string> p_svgPath;       ///< empty: no SVG sheet

private:
	void run();
};

}    // namespace Kestrava
