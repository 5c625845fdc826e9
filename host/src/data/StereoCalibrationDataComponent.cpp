/*
 * A calibration component with a fixed identifier that carries the left-to-right registration.
 * Assignment copies the configurable base and the registration, while equality compares only the
 * registrations, approximately.
 */
#include <kestrava/data/StereoCalibrationDataComponent.h>

namespace Kestrava {

StereoCalibrationDataComponent::~StereoCalibrationDataComponent() = default;

std::string StereoCalibrationDataComponent::id() const
{
	return "StereoCalibrationDataComponent";
}

void StereoCalibrationDataComponent::assignFrom(const StereoCalibrationDataComponent& other)
{
	Configurable::operator=(other);
	leftToRightRegistration = other.leftToRightRegistration;
}

bool StereoCalibrationDataComponent::isEqual(const StereoCalibrationDataComponent& other) const
{
	return leftToRightRegistration.value().isApprox(other.leftToRightRegistration.value());
}

}    // namespace Kestrava
