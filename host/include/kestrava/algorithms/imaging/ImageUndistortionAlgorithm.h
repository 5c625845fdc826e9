#pragma once
// ImageUndistortionAlgorithm: removes the lens distortion of an image set.
//
// The intrinsic matrix K and the distortion come from the set's
// CameraCalibrationDataComponent (standard or fisheye model). Every image is
// resampled so that it shows what a distortion-free camera with the same K
// would see; pixels that have no source are 0. The result is a new image set
// (with a copy of the components) or, in place, the input's own images. In
// both, the calibration afterwards holds zero distortion: it describes the
// undistorted images. A missing calibration, a K that is not finite or not
// invertible, or a calibrated image size other than the images' ends the run
// with status InvalidInput. The GPU switch is kept; this host runs on the CPU.
// The pixel maps of the last few cameras and image sizes are kept in the
// process, so undistorting a stream of images from one camera makes them once.

#include <kestrava/algorithms/imaging/ImageSetAlgorithm.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/data/InterpolationMode.h>

namespace Kestrava {

class ImageUndistortionAlgorithm : public ImageSetAlgorithm
{
public:
	explicit ImageUndistortionAlgorithm(SharedImageSet* images);
	~ImageUndistortionAlgorithm() override;

	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	void compute() override;
	std::string name() const override { return "Image Undistortion"; }

	Parameter<bool> p_inPlace{"inPlace", false, this};
	Parameter<InterpolationMode> p_interpolationMode{"interpolationMode", InterpolationMode::Linear, this};
	Parameter<bool> p_useGPU{"useGPU", false, this};
};

}    // namespace Kestrava
