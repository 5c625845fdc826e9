#include "classes/VisionClassRegistration.h"
#include "classes/VisionClasses.h"
#include "module/Steps.h"

#include <kestrava/core/ML.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindVisionStructs(py::module_& m, py::class_<PoseGraphOptimization> poseGraph)
{
	bindPoseGraphConstraint(poseGraph);
	bindResultRecords(m);
}

void bindVisionClasses(py::module_& m, py::class_<PoseGraphOptimization> poseGraph)
{
	// (a) The temporary point cloud that the overlap class reads its defaults
	//     with is built and released by bindPointCloudsOverlap itself (j).

	// (b)
	bindCameraCalibrationDataComponent(m);

	// (c) LeastSquaresSolution and RobustKernel exist (without members) before
	//     any signature below names them.
	PoseGraphClasses poseGraphClasses(poseGraph);
	// (d)
	poseGraphClasses.bindPoseGraphMembers();
	// (e) the members exist before (f) converts the default RobustKernel.HUBER
	poseGraphClasses.bindRobustKernelValues();
	// (f)
	poseGraphClasses.bindLeastSquaresMembers();

	// (g)
	bindTrackingSequenceStatistics(m);
	// (h)
	bindCameraCalibrationSettings(m);
	// (i) the learned optical-flow models exist only with an engine to run them
	if (ML::Engine::isRegistered(std::string("torch"), true, 0))
		bindOpticalFlowSettings(m);

	// (j)
	bindPointCloudsOverlap(m);
	// (k)
	bindMeshGroupCollisionDetection(m);
}

}    // namespace VisionPython
}    // namespace Kestrava
