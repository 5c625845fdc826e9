/*
 * Gives the camera calibration component its identifier, copying and comparison. assignFrom copies
 * the Configurable base and then each stored field. isEqual compares the image size, fisheye flag
 * and serial number exactly, and compares the matrices, the mean error and the deviations
 * relatively.
 */
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>

namespace Kestrava {

namespace {
/// Relative comparison with Eigen's default precision; NaN never agrees.
template <typename M>
bool approximatelyEqual(const M& a, const M& b)
{
	return a.isApprox(b);
}
}    // namespace

CameraCalibrationDataComponent::~CameraCalibrationDataComponent() = default;

std::string CameraCalibrationDataComponent::id() const
{
	return "CameraCalibrationDataComponent";
}

void CameraCalibrationDataComponent::assignFrom(const CameraCalibrationDataComponent& other)
{
	Configurable::operator=(other);
	imageSize = other.imageSize;
	K = other.K;
	distortion = other.distortion;
	registration = other.registration;
	mre = other.mre;
	stdK = other.stdK;
	stdDistortion = other.stdDistortion;
	serialNumber = other.serialNumber;
	fisheye = other.fisheye;
}

bool CameraCalibrationDataComponent::isEqual(const CameraCalibrationDataComponent& other) const
{
	// The scalar mre is wrapped in 1x1 matrices so it follows the same relative rule as the
	// matrices. Under that rule, a value of exactly zero agrees only with zero.
	const Eigen::Matrix<double, 1, 1> mreA(mre.value()), mreB(other.mre.value());
	return imageSize.value() == other.imageSize.value() && fisheye == other.fisheye && serialNumber.value() == other.serialNumber.value() &&
		   approximatelyEqual(K.value(), other.K.value()) &&
		   approximatelyEqual(distortion.value(), other.distortion.value()) &&
		   approximatelyEqual(registration.value(), other.registration.value()) && approximatelyEqual(mreA, mreB) &&
		   approximatelyEqual(stdK.value(), other.stdK.value()) &&
		   approximatelyEqual(stdDistortion.value(), other.stdDistortion.value());
}

}    // namespace Kestrava
