/*
 * Runs marker detection on one image set as an algorithm. The set is first checked to be readable
 * grey or RGB 8-bit 2D images. A TargetDetector built from markerConfiguration finds every target,
 * and the object and image points of each are kept. When the set carries a camera calibration made
 * for images of this size, each detection also gets a camera pose, reprojected points and an
 * error. compute clears all results before and after a failed run, so they come either from one
 * complete run or are empty.
 */
#include <kestrava/algorithms/markers/MarkerDetectionAlgorithm.h>
#include <kestrava/algorithms/camera/StereoCalibration.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>
#include <kestrava/data/SharedImageSet.h>

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>
#include "camera/CameraModel.h"
#include "markers/ViewPlacement.h"

#include <opencv2/core.hpp>

#include <optional>
#include <stdexcept>

namespace Kestrava {

namespace {

/// Why marker detection cannot read `images`, with what to pass instead; ""
/// when it can.
std::string unreadableReason(const SharedImageSet* images)
{
	return imageSetRefusal(images, false, "2D uint8 images with 1 (grey) or 3 (RGB) channels",
						   [](const Image& image) { return TargetDetector::canRead(&image); });
}

/// The camera of the image set's calibration, when it fits these images.
bool intrinsicsOf(const SharedImageSet& images, CameraModel& camera)
{
	// Each of the three ways of lacking intrinsics logs its own warning; detection results are
	// kept, and only the poses are skipped.
	if (!images.components().get<CameraCalibrationDataComponent>())
	{
		KESTRAVA_LOG(Log::Warning, LogCategory::Calibration,
					 "The image set has no camera calibration; markers are detected without poses");
		return false;
	}
	const std::optional<StereoCalibration::Camera> calibrated = StereoCalibration::camera(images);
	if (!calibrated || !CameraModel::fromStored(calibrated->K, calibrated->distortion, calibrated->fisheye, camera))
	{
		KESTRAVA_LOG(Log::Warning, LogCategory::Calibration,
					 "The camera calibration of the image set holds no usable intrinsics; no poses are computed");
		return false;
	}
	// One image of another size is enough to turn off poses for the whole set.
	for (int i = 0; i < images.size(); ++i)
	{
		const Image* image = images.get(i)->img();
		if (calibrated->imageSize != Eigen::Vector2i(image->width(), image->height()))
		{
			KESTRAVA_LOG(Log::Warning, LogCategory::Calibration,
						 "The camera calibration of the image set is for another image size; no poses are computed");
			return false;
		}
	}
	return true;
}

}    // namespace

MarkerDetectionAlgorithm::MarkerDetectionAlgorithm(SharedImageSet* images)
	: m_images(images)
{
}

MarkerDetectionAlgorithm::~MarkerDetectionAlgorithm() = default;

bool MarkerDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	// With a null `algorithm` the call only tests whether the data can be used.
	if (!refusal(data).empty())
		return false;
	if (algorithm)
		*algorithm = new MarkerDetectionAlgorithm(static_cast<SharedImageSet*>(data[0]));
	return true;
}

std::string MarkerDetectionAlgorithm::refusal(const DataList& data)
{
	if (data.size() != 1)
		return "marker detection takes one image set";
	return unreadableReason(dynamic_cast<const SharedImageSet*>(data[0]));
}

void MarkerDetectionAlgorithm::reset()
{
	m_detections.clear();
	m_objectPoints.clear();
	m_imagePoints.clear();
	m_reprojected.clear();
	m_poses.clear();
	m_errors.clear();
}

void MarkerDetectionAlgorithm::compute()
{
	reset();
	// run throws when the images cannot be read. The second reset drops any detections already
	// stored when the status is not Success.
	runGuarded("Marker detection", [this] { run(); });
	if (status() != Success)
		reset();
}

void MarkerDetectionAlgorithm::run()
{
	if (const std::string reason = unreadableReason(m_images); !reason.empty())
		throw std::invalid_argument("Marker detection: " + reason);
	const TargetDetector detector(markerConfiguration);
	m_detections = detector.detectAll(*m_images);
	for (const TargetDetection& d : m_detections)
	{
		m_objectPoints.push_back(d.objectPoints);
		m_imagePoints.push_back(d.imagePoints);
	}

	CameraModel camera;
	if (!intrinsicsOf(*m_images, camera))
	{
		// Without intrinsics, m_reprojected still holds one empty entry per detection, so it stays
		// index-aligned with m_detections, while m_poses and m_errors stay empty.
		m_reprojected.assign(m_detections.size(), {});
		return;
	}
	for (const TargetDetection& d : m_detections)
	{
		ViewPlacement view = placeView(camera, d, false);
		m_poses.push_back(view.pose);
		m_errors.push_back(view.error);
		m_reprojected.push_back(std::move(view.reprojected));
	}
}

// Poses and errors are filled together, one per detection, and both are empty when no usable
// calibration was found.
std::vector<Eigen::Matrix4d> MarkerDetectionAlgorithm::cameraPoses(std::vector<double>* errors) const
{
	if (errors)
		*errors = m_errors;
	return m_poses;
}

}    // namespace Kestrava
