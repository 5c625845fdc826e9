#pragma once
// The images that calibration and marker detection read, as OpenCV sees them.

#include <kestrava/data/Image.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace Kestrava {
namespace CalibrationImages {

/// A present 2-D image of 8-bit values with 1 (grey) or 3 (RGB) channels.
inline bool isGreyOrRGB8(const Image* image)
{
	return image && image->data() && image->pixelType() == PixelType::UByte && image->slices() == 1 &&
		   image->width() > 0 && image->height() > 0 && (image->channels() == 1 || image->channels() == 3);
}

/// The image as 8-bit grey: a view of a grey image, a converted copy of RGB.
inline cv::Mat grey(const Image& image)
{
	cv::Mat view(image.height(), image.width(), CV_8UC(image.channels()), const_cast<void*>(image.data()));
	if (image.channels() == 1)
		return view;
	cv::Mat out;
	cv::cvtColor(view, out, cv::COLOR_RGB2GRAY);
	return out;
}

}    // namespace CalibrationImages
}    // namespace Kestrava
