#pragma once
// Hand-eye calibration: the enumerations that select its mode and inputs.
// (The calibration algorithm itself is not part of this host yet.)

namespace Kestrava {

class HandEyeCalibrationAlgorithm
{
public:
	/// How the calibration is solved.
	enum CalibrationMethod
	{
		TSAI_LENZ = 0,
		GLOBAL_MLSL = 1,
	};

	/// Direction of the transforms of an input stream.
	enum StreamInfo
	{
		CALIB_TO_CAM = 0,
		CAM_TO_CALIB = 1,
		HAND_TO_BASE = 2,
		BASE_TO_HAND = 3,
	};

	/// Where the camera is mounted.
	enum class CalibrationType : int
	{
		EYE_IN_HAND = 0,
		EYE_ON_BASE = 1,
	};
};

}    // namespace Kestrava
