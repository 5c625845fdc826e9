#pragma once
// Splitting images that hold both views of a stereo camera.
//
// Both algorithms take one set of 2D images (1 to 4 channels of 8-bit,
// 16-bit, float or double pixels) and output, by p_createStereoImageSet,
// one StereoSharedImageSet or two image sets (left, then right). Each output
// set copies the input's name, transform, properties and components; a
// camera calibration is carried over with its intrinsics and image size
// changed to describe the new images, and the pixel spacing is changed
// along the axis that was split.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Parameter.h>

#include <string>

namespace Kestrava {

class SharedImageSet;

/// Line-interlaced images: the even rows hold one view, the odd rows the
/// other. An odd last row has no partner and is dropped, so both views have
/// floor(height / 2) rows (or the input height when resampled).
class InterlacedToStereoAlgorithm : public Algorithm
{
public:
	/// The algorithm reads the set without owning it; it must outlive it.
	explicit InterlacedToStereoAlgorithm(SharedImageSet* images);
	~InterlacedToStereoAlgorithm() override;

	/// True for one image set, never null, with at least one image, every
	/// image present, of a handled type and at least 2 rows high.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	std::string name() const override { return "Interlaced To Stereo"; }
	const char* logCategory() const override { return LogCategory::Stereo; }

	/// Status 0 on success; InvalidInput when the input no longer fits.
	void compute() override;

	/// True: the first row goes to the left view; false: to the right view.
	Parameter<bool> p_firstLineIsLeft{"firstLineIsLeft", false, this};
	/// True: each view is resized back to the input height (bilinear).
	Parameter<bool> p_resampleToOriginalSize{"resampleToOriginalSize", false, this};
	/// True: one StereoSharedImageSet; false: two image sets, left first.
	Parameter<bool> p_createStereoImageSet{"createStereoImageSet", true, this};

private:
	SharedImageSet* m_images;
};

/// Side-by-side images: the left half of each image holds the left view and
/// the right half the right view. An odd last column has no partner and is
/// dropped, so both views are floor(width / 2) wide.
class SideBySideToStereoAlgorithm : public Algorithm
{
public:
	/// The algorithm reads the set without owning it; it must outlive it.
	explicit SideBySideToStereoAlgorithm(SharedImageSet* images);
	~SideBySideToStereoAlgorithm() override;

	/// True for one image set, never null, with at least one image, every
	/// image present, of a handled type and at least 2 columns wide.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	std::string name() const override { return "Side By Side To Stereo"; }
	const char* logCategory() const override { return LogCategory::Stereo; }

	/// Status 0 on success; InvalidInput when the input no longer fits.
	void compute() override;

	/// True: the left half is the right camera's view and the other way round.
	Parameter<bool> p_swapLeftAndRight{"swapLeftAndRight", false, this};
	/// True: one StereoSharedImageSet; false: two image sets, left first.
	Parameter<bool> p_createStereoImageSet{"createStereoImageSet", true, this};

private:
	SharedImageSet* m_images;
};

}    // namespace Kestrava
