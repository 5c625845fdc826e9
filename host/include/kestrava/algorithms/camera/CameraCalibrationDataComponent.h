#pragma once
// The intrinsic calibration of a pinhole camera, attached to the image set it
// was computed from: image size, intrinsic matrix, distortion, the camera's
// placement in the world and the error statistics of the calibration.

#include <kestrava/core/Parameter.h>
#include <kestrava/data/DataComponent.h>

#include <Eigen/Core>

#include <string>

namespace Kestrava {

class CameraCalibrationDataComponent : public DataComponent<CameraCalibrationDataComponent>
{
public:
	/// Every parameter registers with the component as it is built, in
	/// declaration order; a failure unwinds the ones already built.
	CameraCalibrationDataComponent() = default;
	/// The Configurable part, then each parameter copied in declaration order.
	CameraCalibrationDataComponent(const CameraCalibrationDataComponent& other) = default;
	CameraCalibrationDataComponent& operator=(const CameraCalibrationDataComponent& other) = default;
	~CameraCalibrationDataComponent() override;

	std::string id() const override;

	/// The Configurable part, then all eight parameters (each announces the assignment).
	void assignFrom(const CameraCalibrationDataComponent& other);
	/// Equal image size and serial number; the other values agree up to Eigen's
	/// default relative precision (NaN never agrees).
	bool isEqual(const CameraCalibrationDataComponent& other) const;

	/// Image size [width, height] in pixels.
	Parameter<Eigen::Matrix<int, 2, 1>> imageSize{"imageSize", Eigen::Matrix<int, 2, 1>::Zero(), this};
	/// Intrinsic matrix [fx 0 cx; 0 fy cy; 0 0 1]; all zeros until calibrated.
	Parameter<Eigen::Matrix3d> K{"K", Eigen::Matrix3d::Zero(), this};
	/// Distortion coefficients k1, k2, p1, p2, k3.
	Parameter<Eigen::Matrix<double, 5, 1>> distortion{"distortion", Eigen::Matrix<double, 5, 1>::Zero(), this};
	/// Transformation from the camera to the world coordinate system.
	Parameter<Eigen::Matrix4d> registration{"registration", Eigen::Matrix4d::Identity(), this};
	/// Mean reprojection error of the calibration, in pixels.
	Parameter<double> mre{"mre", 0.0, this};
	/// Standard deviations of fx, fy, cx, cy.
	Parameter<Eigen::Vector4d> stdK{"stdK", Eigen::Vector4d::Zero(), this};
	/// Standard deviations of k1, k2, p1, p2, k3.
	Parameter<Eigen::Matrix<double, 5, 1>> stdDistortion{"stdDistortion", Eigen::Matrix<double, 5, 1>::Zero(), this};
	/// Serial number of the camera, when known.
	Parameter<std::string> serialNumber{"serialNumber", std::string(), this};

	/// The distortion follows the fisheye model (k1..k4 in the first four
	/// entries, the fifth 0) instead of the standard one. Set by a fisheye
	/// calibration; read by the algorithms that remove distortion.
	bool fisheye = false;
};

}    // namespace Kestrava
