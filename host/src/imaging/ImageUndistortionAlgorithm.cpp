#include <kestrava/algorithms/imaging/ImageUndistortionAlgorithm.h>

#include <kestrava/data/CameraCalibrationDataComponent.h>
#include <kestrava/data/ImageOpenCV.h>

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
	if (!(K(0, 0) != 0.0 && K(1, 1) != 0.0) || std::abs(K.determinant()) < 1e-12)
		return "the intrinsic matrix of the camera calibration is not invertible";
	const Eigen::Vector2i calibrated = calibration->imageSize.value();
	if (calibrated != Eigen::Vector2i::Zero() && (calibrated.x() != size.width || calibrated.y() != size.height))
		return "the camera was calibrated for " + std::to_string(calibrated.x()) + "x" + std::to_string(calibrated.y()) +
			   " images, not " + std::to_string(size.width) + "x" + std::to_string(size.height);
	return {};
}

/// Maps from undistorted to distorted pixel positions for images of `size`.
void undistortionMaps(const CameraCalibrationDataComponent& calibration, const cv::Size& size, cv::Mat& mapX,
					  cv::Mat& mapY)
{
	cv::Mat K;
	cv::eigen2cv(calibration.K.value(), K);
	const Eigen::Matrix<double, 5, 1>& d = calibration.distortion.value();
	if (calibration.fisheye)
	{
		const cv::Mat D = (cv::Mat_<double>(4, 1) << d[0], d[1], d[2], d[3]);
		cv::fisheye::initUndistortRectifyMap(K, D, cv::Mat::eye(3, 3, CV_64F), K, size, CV_32FC1, mapX, mapY);
	}
	else
	{
		const cv::Mat D = (cv::Mat_<double>(5, 1) << d[0], d[1], d[2], d[3], d[4]);
		cv::initUndistortRectifyMap(K, D, cv::Mat::eye(3, 3, CV_64F), K, size, CV_32FC1, mapX, mapY);
	}
}

/// The undistorted images are those of a pinhole camera without distortion
/// (also after a fisheye calibration: the maps are rectilinear).
void markDistortionFree(CameraCalibrationDataComponent& calibration)
{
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
		cv::Mat mapX, mapY;
		for (int i = 0; i < m_images->size(); ++i)
		{
			const Image& image = *m_images->get(i)->img();
			const cv::Size size(image.width(), image.height());
			if (mapX.size() != size)
				undistortionMaps(*calibration, size, mapX, mapY);
			cv::Mat result;
			cv::remap(ImageOpenCV::view(image), result, mapX, mapY, openCVInterpolation(p_interpolationMode),
					  cv::BORDER_CONSTANT, cv::Scalar::all(0));
			undistorted.push_back(ImageOpenCV::copyToImage(result, &image));
		}
		if (p_inPlace)
		{
			for (int i = 0; i < m_images->size(); ++i)
				ImageOpenCV::view(*undistorted[i]).copyTo(ImageOpenCV::view(*m_images->get(i)->img()));
			markDistortionFree(*calibration);
		}
		else
		{
			auto output = std::make_unique<SharedImageSet>(*m_images);
			output->clear();
			for (auto& image : undistorted)
				output->add(std::make_shared<SharedImage>(std::move(image)));
			markDistortionFree(*output->components().get<CameraCalibrationDataComponent>());
			addOutput(std::move(output));
		}
		setStatus(Success);
	}
	catch (...)
	{
		m_output = OwningDataList();
		failOnException(name());
	}
}

}    // namespace Kestrava
