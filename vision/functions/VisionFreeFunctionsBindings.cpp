#include "functions/FunctionSteps.h"
#include "module/Steps.h"

#include <kestrava/core/ML.h>
#include <kestrava/data/Image.h>

#include <memory>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

/// A 128x72 RGB image of 8-bit values.
std::shared_ptr<SharedImage> placeholderImage()
{
	auto image = std::make_shared<Image>(PixelType::UByte, 128, 72, 1, 3);
	image->setSpacing(Eigen::Vector3d::Ones());
	image->setMetric(false);
	return std::make_shared<SharedImage>(image);
}

}    // namespace

Placeholders::Placeholders()
	: cloud({{1, 0, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {-1, 0, 0}}, 0, 0, "")
	, sequence("")
{
	images.add(placeholderImage());
}

void bindVisionFreeFunctions(py::module_& m)
{
	// Each step builds its temporary host algorithm, reads the defaults and
	// destroys it before the next one; the placeholders outlive them all.
	auto placeholders = std::make_unique<Placeholders>();
	bindBallPivoting(m);
	bindCropping(m, *placeholders);
	bindImageSharpness(m, *placeholders);
	bindFiducialExtraction(m, *placeholders);
	bindTrackingComparison(m, *placeholders);
	bindTriangulation(m, *placeholders);
	bindPoissonReconstruction(m, *placeholders);
	bindHandEyeCalibration(m, *placeholders);
	bindPointCloudCalibration(m, *placeholders);
	bindCameraCalibrationFunctions(m);
	bindMarkerDetectionFunctions(m);
	bindUndistortion(m, *placeholders);
	bindMarkerGenerationFunctions(m);
	if (ML::Engine::isRegistered("torch", true, 0))
		bindOpticalFlowFunctions(m);
	bindAlignment(m, *placeholders);
	bindPoseOptimization(m);
	bindMeshCollision(m);
	placeholders.reset();
}

}    // namespace VisionPython
}    // namespace Kestrava
