#pragma once
// ImageSharpnessEstimationAlgorithm: a no-reference blur measure per image.
//
// The image is blurred again along each axis with a box of 2h+1 pixels (h:
// the blur kernel half size). A sharp image loses much of its neighbour-to-
// neighbour variation by that, a blurred one little. Per axis, the blur
// annoyance is the share of the variation that survives the re-blur:
// (sum D_F - sum max(0, D_F - D_B)) / sum D_F, with D_F and D_B the absolute
// neighbour differences of the image and of its re-blurred copy. The
// coefficient is the larger of the two axes: 0 is sharpest, 1 most blurred
// (an image without any variation counts as 1).

#include <kestrava/algorithms/imaging/ImageSetAlgorithm.h>

#include <vector>

namespace Kestrava {

class ImageSharpnessEstimationAlgorithm : public ImageSetAlgorithm
{
public:
	explicit ImageSharpnessEstimationAlgorithm(SharedImageSet* images);
	~ImageSharpnessEstimationAlgorithm() override;

	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	int blurKernelHalfSize() const { return m_blurKernelHalfSize; }
	/// Not checked here: a half size below 1, or a kernel longer than the
	/// image's larger side, ends the run with status InvalidInput.
	void setBlurKernelHalfSize(int halfSize) { m_blurKernelHalfSize = halfSize; }

	void compute() override;
	std::string name() const override { return "Image Sharpness Estimation"; }

	/// One coefficient per image, after a successful run.
	const std::vector<double>& blurAnnoyanceCoefficients() const { return m_coefficients; }

private:
	int m_blurKernelHalfSize = 4;
	std::vector<double> m_coefficients;
};

}    // namespace Kestrava
