#pragma once
// Detection of a calibration target (board or markers) in every image of a
// set, with the camera pose of each image.
//
// compute() finds the target of `markerConfiguration` in every image
// (TargetDetector). When the image set carries a usable camera calibration
// (StereoCalibration::camera) whose image size all the images have, it also
// places the camera for every image that shows the target (PnP with the
// calibration's lens model, standard or fisheye) and reprojects the target. Without such intrinsics the detection still
// runs; there are then no poses and no reprojections (a warning is logged).
//
// Status: InvalidInput for an image set createCompatible refuses or a
// configuration that is not valid; Error when OpenCV fails. Markers no
// library here reads throw PySDKDevTools::IncompatibleError.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/algorithms/markers/TargetDetector.h>

#include <Eigen/Core>

#include <vector>

namespace Kestrava {

class SharedImageSet;

class MarkerDetectionAlgorithm : public Algorithm
{
public:
	/// Works on `images` without owning them; they must outlive the algorithm.
	explicit MarkerDetectionAlgorithm(SharedImageSet* images);
	MarkerDetectionAlgorithm(const MarkerDetectionAlgorithm&) = delete;
	MarkerDetectionAlgorithm& operator=(const MarkerDetectionAlgorithm&) = delete;
	~MarkerDetectionAlgorithm() override;

	/// True for exactly one non-null, non-empty image set whose images are all
	/// present 2-D 8-bit grey or RGB images. With `algorithm` not null, a new
	/// algorithm on that set is put there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; "" when
	/// it takes it.
	static std::string refusal(const DataList& data);

	std::string name() const override { return "Marker Detection"; }
	const char* logCategory() const override { return LogCategory::Calibration; }
	void compute() override;

	/// With intrinsics: one pose (world = target to camera) per image, NaN for
	/// an image that does not show the target; without: none. With `errors`
	/// given, it receives the mean reprojection error of each posed image.
	std::vector<Eigen::Matrix4d> cameraPoses(std::vector<double>* errors) const;
	/// Per image: the target points found (empty lists when not found).
	const std::vector<std::vector<Eigen::Vector3d>>& objectPoints() const { return m_objectPoints; }
	const std::vector<std::vector<Eigen::Vector2d>>& imagePoints() const { return m_imagePoints; }
	/// Per image: the found points reprojected from the pose (empty without one).
	const std::vector<std::vector<Eigen::Vector2d>>& reprojectedImagePoints() const { return m_reprojected; }
	/// Per image: the full detection (point indices, marker ids).
	const std::vector<TargetDetection>& detections() const { return m_detections; }

	MarkerConfiguration markerConfiguration;

private:
	void reset();
	void run();

	SharedImageSet* m_images;
	std::vector<TargetDetection> m_detections;
	std::vector<std::vector<Eigen::Vector3d>> m_objectPoints;
	std::vector<std::vector<Eigen::Vector2d>> m_imagePoints;
	std::vector<std::vector<Eigen::Vector2d>> m_reprojected;
	std::vector<Eigen::Matrix4d> m_poses;
	std::vector<double> m_errors;
};

}    // namespace Kestrava
