/*
 * Undistorts every image of an image set with the set's camera calibration, either back into the
 * input images or into a new output set. compute first checks the calibration against every image
 * size, then remaps each image into a fresh buffer through maps from undistortionMaps. Only after
 * all images are done are the results copied over the inputs or wrapped in a copy of the set, and
 * the calibration of whichever set receives them is reset to distortion-free. An exception leaves
 * no output.
 */
#include "UndistortionMaps.h"

#include <kestrava/algorithms/imaging/ImageUndistortionAlgorithm.h>

#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

namespace Kestrava {

namespace {

int openCVInterpolation(InterpolationMode mode)
{
	switch (mode)
	{
	case InterpolationMode::Nearest: return cv::INTER_NEAREST;
	case InterpolationMode::Cubic: return cv::INTER_CUBIC;
	// Every other mode, linear included, becomes bilinear.
	default: return cv::INTER_LINEAR;
	}
}

/// Why `calibration` cannot undistort images of `size`; empty when it can.
std::string unusable(const CameraCalibrationDataComponent* calibration, const cv::Size& size)
{
	if (!calibration)
		return "the image set has no camera calibration";
	const Eigen::Matrix3d& K = calibration->K.value();
	if (!K.allFinite() || !calibration->distortion.value().allFinite())
		return "the camera calibration holds values that are not finite";
	// Zero focal lengths, or a determinant whose magnitude is below 1e-12, are refused.
	if (!(K(0, 0) != 0.0 && K(1, 1) != 0.0) || std::abs(K.determinant()) < 1e-12)
		return "the intrinsic matrix of the camera calibration is not invertible";
	const Eigen::Vector2i calibrated = calibration->imageSize.value();
	// A zero calibrated size is accepted for any image; otherwise both sides must match, e.g. a
	// 1920x1080 calibration refuses a 1280x720 image.
	if (calibrated != Eigen::Vector2i::Zero() && (calibrated.x() != size.width || calibrated.y() != size.height))
		return "the camera was calibrated for " + std::to_string(calibrated.x()) + "x" + std::to_string(calibrated.y()) +
			   " images, not " + std::to_string(size.width) + "x" + std::to_string(size.height);
	return {};
}

/// Maps from undistorted to distorted pixel positions for images of `size`
/// (kept for the next call on the same camera, see UndistortionMaps.h).
std::shared_ptr<const UndistortionMaps::Maps> undistortionMaps(const CameraCalibrationDataComponent& calibration,
																 const cv::Size& size)
{
	const Eigen::Matrix3d& K = calibration.K.value();
	// The new projection is [K | 0] with an identity rotation, so undistorted images keep the
	// calibrated intrinsics.
	Eigen::Matrix<double, 3, 4> P = Eigen::Matrix<double, 3, 4>::Zero();
	P.leftCols<3>() = K;
	return UndistortionMaps::get(K, calibration.distortion.value(), calibration.fisheye, Eigen::Matrix3d::Identity(), P,
								 size);
}

/// The undistorted images are those of a pinhole camera without distortion
/// (also after a fisheye calibration: the maps are rectilinear).
void markDistortionFree(CameraCalibrationDataComponent& calibration)
{
	// All five distortion coefficients become zero.
	calibration.distortion.setValue(Eigen::Matrix<double, 5, 1>::Zero());
	calibration.fisheye = false;
}

}    // namespace

ImageUndistortionAlgorithm::ImageUndistortionAlgorithm(SharedImageSet* images)
	: ImageSetAlgorithm(images)
{
}

ImageUndistortionAlgorithm::~ImageUndistortionAlgorithm() = default;

bool ImageUndistortionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return createCompatibleFor<ImageUndistortionAlgorithm>(data, algorithm);
}

void ImageUndistortionAlgorithm::compute()
{
	m_output = OwningDataList();
	if (!acceptsImageSet(DataList{m_images}))
		return fail(InvalidInput, "the image set is empty or holds images this algorithm cannot read");
	// May be null; the size check below then refuses the set.
	auto* calibration = m_images->components().get<CameraCalibrationDataComponent>();
	for (int i = 0; i < m_images->size(); ++i)
	{
		const Image& image = *m_images->get(i)->img();
		const std::string reason = unusable(calibration, cv::Size(image.width(), image.height()));
		if (!reason.empty())
			return fail(InvalidInput, reason);
	}
	try
	{
		// every result is made before the first input image is overwritten
		std::vector<std::shared_ptr<Image>> undistorted;
		std::shared_ptr<const UndistortionMaps::Maps> maps;
		for (int i = 0; i < m_images->size(); ++i)
		{
			const Image& image = *m_images->get(i)->img();
			const cv::Size size(image.width(), image.height());
			// Maps are rebuilt only when the size differs from the previous image, so a run of
			// same-sized images shares one set of maps.
			if (!maps || maps->size() != size)
				maps = undistortionMaps(*calibration, size);
			// remapped straight into the result's own buffer
			auto result = std::make_shared<Image>(image.pixelType(), image.width(), image.height(), 1, image.channels(),
												  Image::Uninitialized{});
			result->setSpacing(image.spacing());
			result->setMetric(image.isMetric());
			cv::Mat target = ImageOpenCV::view(*result);
			maps->remap(ImageOpenCV::view(image), target, openCVInterpolation(p_interpolationMode));
			undistorted.push_back(std::move(result));
		}
		if (p_inPlace)
		{
			for (int i = 0; i < m_images->size(); ++i)
				ImageOpenCV::view(*undistorted[i]).copyTo(ImageOpenCV::view(*m_images->get(i)->img()));
			// The input set's own calibration changes, so a later run on it sees no distortion.
			markDistortionFree(*calibration);
		}
		else
		{
			// The copy is emptied of images and given the undistorted ones.
			auto output = std::make_unique<SharedImageSet>(*m_images);
			output->clear();
			for (auto& image : undistorted)
				output->add(std::make_shared<SharedImage>(std::move(image)));
			// Only the output's calibration is reset; the input set keeps its distortion.
			markDistortionFree(*output->components().get<CameraCalibrationDataComponent>());
			addOutput(std::move(output));
		}
		setStatus(Success);
	}
	catch (...)
	{
		// Outputs added before the exception are dropped.
		m_output = OwningDataList();
		failOnException(name());
	}
}

}    // namespace Kestrava
