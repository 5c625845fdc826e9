// Undistortion with the fisheye lens model (the standard model is covered
// through Python): a board rendered through a known fisheye lens comes back
// where a distortion-free camera would see it.

#include <kestrava/algorithms/imaging/ImageUndistortionAlgorithm.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

using namespace Kestrava;

namespace {

// kK has focal lengths 150 and 152 and principal point (158.5, 121.5). The same kK and kFisheye
// both render the distorted image and form the calibration given to the algorithm, so a correct
// undistortion should recover the ideal board.
const cv::Size kSize(320, 240);
const cv::Matx33d kK(150, 0, 158.5, 0, 152, 121.5, 0, 0, 1);
const cv::Vec4d kFisheye(0.05, -0.02, 0.004, -0.001);

cv::Mat boardImage()
{
	cv::Mat board(kSize, CV_8U, cv::Scalar(230));
	// Twelve by eight squares of 20 pixels cover 240 x 160, so left = (320 - 240) / 2 = 40 and top
	// = (240 - 160) / 2 = 40. That leaves 11 x 7 inner corners for findChessboardCorners.
	const int square = 20, left = (kSize.width - 12 * square) / 2, top = (kSize.height - 8 * square) / 2;
	for (int r = 0; r < 8; ++r)
		for (int c = 0; c < 12; ++c)
			if ((r + c) % 2 == 0)
				board(cv::Rect(left + c * square, top + r * square, square, square)).setTo(30);
	// A blur with sigma 0.7 gives each square edge a gradient, which cornerSubPix refines against.
	cv::GaussianBlur(board, board, cv::Size(0, 0), 0.7);
	return board;
}

/// What the fisheye lens shows of `ideal`.
cv::Mat throughFisheye(const cv::Mat& ideal)
{
	std::vector<cv::Point2f> pixels;
	for (int y = 0; y < kSize.height; ++y)
		for (int x = 0; x < kSize.width; ++x)
			pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
	std::vector<cv::Point2f> sources;
	// Because kK is passed as the new camera matrix, each distorted pixel comes back as the
	// ideal-camera pixel that sees the same ray. These points become the coordinates remap samples
	// the ideal image at.
	cv::fisheye::undistortPoints(pixels, sources, kK, kFisheye, cv::noArray(), kK);
	cv::Mat mapX(kSize, CV_32F), mapY(kSize, CV_32F);
	for (int i = 0; i < static_cast<int>(sources.size()); ++i)
	{
		// The pixels were pushed row by row, so index i is row i / width, column i % width. For
		// example, 321 gives row 1, column 1.
		mapX.at<float>(i / kSize.width, i % kSize.width) = sources[i].x;
		mapY.at<float>(i / kSize.width, i % kSize.width) = sources[i].y;
	}
	cv::Mat seen;
	cv::remap(ideal, seen, mapX, mapY, cv::INTER_LINEAR);
	return seen;
}

std::vector<cv::Point2f> corners(const cv::Mat& image)
{
	std::vector<cv::Point2f> points;
	EXPECT_TRUE(cv::findChessboardCorners(image, cv::Size(11, 7), points));
	cv::cornerSubPix(image, points, cv::Size(5, 5), cv::Size(-1, -1),
					 cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-4));
	return points;
}

}    // namespace

TEST(Undistortion, FisheyeBoardComesBackDistortionFree)
{
	const cv::Mat ideal = boardImage();
	SharedImageSet images;
	images.add(std::make_shared<SharedImage>(ImageOpenCV::copyToImage(throughFisheye(ideal))));
	auto calibration = std::make_unique<CameraCalibrationDataComponent>();
	Eigen::Matrix3d K;
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 3; ++c)
			K(r, c) = kK(r, c);
	calibration->K.setValue(K);
	Eigen::Matrix<double, 5, 1> distortion;
	// The fisheye model takes four coefficients, so the fifth slot of the five-element vector is
	// 0.
	distortion << kFisheye[0], kFisheye[1], kFisheye[2], kFisheye[3], 0.0;
	calibration->distortion.setValue(distortion);
	calibration->fisheye = true;
	images.components().add(std::move(calibration));

	ImageUndistortionAlgorithm algorithm(&images);
	// In place, the undistorted image replaces the one in the set, which is where the corners are
	// read back from.
	algorithm.p_inPlace = true;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);

	const std::vector<cv::Point2f> expected = corners(ideal);
	const std::vector<cv::Point2f> found = corners(ImageOpenCV::view(*images.get(0)->img()).clone());
	ASSERT_EQ(found.size(), expected.size());
	double worst = 0.0;
	for (size_t i = 0; i < found.size(); ++i)
		worst = std::max(worst, cv::norm(found[i] - expected[i]));
	EXPECT_LT(worst, 0.5);
	const auto* after = images.components().get<CameraCalibrationDataComponent>();
	// After undistortion the component must describe a distortion-free camera.
	EXPECT_FALSE(after->fisheye);
	EXPECT_TRUE(after->distortion.value().isZero());
}
