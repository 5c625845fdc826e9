#pragma once
// The calibrated transformation between the left and the right camera of a
// stereo pair, attached to a stereo image set.

#include <kestrava/core/Parameter.h>
#include <kestrava/data/DataComponent.h>

#include <Eigen/Core>

#include <string>

namespace Kestrava {

class StereoCalibrationDataComponent : public DataComponent<StereoCalibrationDataComponent>
{
public:
	StereoCalibrationDataComponent() = default;
	StereoCalibrationDataComponent(const StereoCalibrationDataComponent& other) = default;
	StereoCalibrationDataComponent& operator=(const StereoCalibrationDataComponent& other) = default;
	~StereoCalibrationDataComponent() override;

	std::string id() const override;

	/// Configurable part, then the transform (the parameter announces the assignment).
	void assignFrom(const StereoCalibrationDataComponent& other);
	/// The transforms agree up to Eigen's default relative precision; NaN never agrees.
	bool isEqual(const StereoCalibrationDataComponent& other) const;

	/// Transformation from the left to the right camera; all zeros until calibrated.
	Parameter<Eigen::Matrix4d> leftToRightRegistration{"leftToRightRegistration", Eigen::Matrix4d::Zero(), this};
};

}    // namespace Kestrava
