#pragma once
// Mesh and point-cloud alignment: the registration methods.
// (The alignment algorithm itself is not part of this host yet.)

namespace Kestrava {

class MeshAlignmentAlgorithm
{
public:
	enum class ICPAlgorithm : int
	{
		PROJECTIVE_POINT_TO_PLANE_ICP = 1,
		POINT_TO_POINT_ICP = 2,
		POINT_TO_PLANE_ICP = 3,
		GENERALIZED_ICP = 4,
		RANSAC_GLOBAL_REGISTRATION = 10,
		FAST_GLOBAL_REGISTRATION = 11,
		MANUAL_CORRESPONDENCES = 12,
	};
};

}    // namespace Kestrava
