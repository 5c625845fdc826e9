#pragma once
// How image values between pixel centres are computed when an image is
// resampled (undistortion, rectification, resizing).

namespace Kestrava {

enum class InterpolationMode : int
{
	Nearest = 0,
	Linear = 1,
	Cubic = 2,
};

}    // namespace Kestrava
