#pragma once
// Pose optimisation of data objects: how the poses are solved.
// (The algorithm itself is not part of this host yet.)

namespace Kestrava {

class PoseGraphOptimizationAlgorithm
{
public:
	enum Mode
	{
		MOTION_AVERAGING = 0,
		LEAST_SQUARES = 1,
	};
};

}    // namespace Kestrava
