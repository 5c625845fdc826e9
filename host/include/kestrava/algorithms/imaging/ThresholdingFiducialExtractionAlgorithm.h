#pragma once
// ThresholdingFiducialExtractionAlgorithm: bright fiducials (e.g. retro-
// reflective markers in infrared images) found by thresholding.
//
// Per image (grey): pixels above the threshold form connected components
// (8-neighbourhood); each component of at least minBlobSize pixels is one
// fiducial, placed at the centroid of its pixels weighted by their intensity
// above the threshold. Pixel
// centres have integer coordinates (x right, y down). The threshold is
// `threshold` times the image's maximum (useAutoThreshold) or times the
// pixel type's maximum (1 for floating-point images). With useBlobDetector,
// OpenCV's multi-level blob detector finds light blobs of at least
// minBlobSize pixels instead, and the threshold is not used.
//
// With exportCCImages (thresholding only), an image set named
// "ConnectedComponents" of 32-bit label images (0: background, fiducials
// numbered from 1 in the order of fiducials()) is among the outputs.

#include <kestrava/algorithms/imaging/ImageSetAlgorithm.h>

#include <Eigen/Core>

#include <vector>

namespace Kestrava {

class ThresholdingFiducialExtractionAlgorithm : public ImageSetAlgorithm
{
public:
	explicit ThresholdingFiducialExtractionAlgorithm(SharedImageSet* images);
	~ThresholdingFiducialExtractionAlgorithm() override;

	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	void compute() override;
	std::string name() const override { return "Thresholding Fiducial Extraction"; }

	/// Per image, the fiducial positions in pixels, after a successful run.
	const std::vector<std::vector<Eigen::Vector2d>>& fiducials() const { return m_fiducials; }

	bool useBlobDetector = false;
	bool useAutoThreshold = true;
	/// In [0, 1]; values outside end the run with status InvalidInput.
	double threshold = 0.5;
	/// Components smaller than this (in pixels) are discarded.
	int minBlobSize = 4;
	bool exportCCImages = false;

private:
	std::vector<std::vector<Eigen::Vector2d>> m_fiducials;
};

}    // namespace Kestrava
