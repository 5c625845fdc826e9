#pragma once
// PointCloudCalibrationAlgorithm: the pinhole projection of a dense point
// cloud, recovered from its image layout.
//
// Point k of a dense cloud of width w sits at pixel (u, v) = (k mod w, k div w)
// (pixel centres at whole numbers). For a cloud made from a depth image in
// camera coordinates, every valid point (x, y, z) satisfies
//   u * z = fx * x + cx * z   and   v * z = fy * y + cy * z,
// which a linear least-squares fit solves for fx, fy, cx, cy. Points that
// are not finite or have z <= 0 are invalid pixels and are skipped.
//
// The result is the 4x4 matrix P = [fx 0 cx 0; 0 fy cy 0; 0 0 1 0; 0 0 0 1]:
// applied to a point it gives (u*z, v*z, z, 1), the transformation applied to
// points when a cloud is converted to a depth image and back.
//
// A sparse cloud, fewer than three valid pixels in two different rows and
// columns, or a fit whose focal lengths are not positive and finite end the
// run with a non-zero status.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Core>

#include <optional>
#include <string>

namespace Kestrava {

class PointCloudCalibrationAlgorithm : public Algorithm
{
public:
	/// Number of valid pixels a fit uses when not told to use all of them
	/// (spread evenly over the image).
	static constexpr int kSubsampleSize = 20000;

	/// The cloud must outlive the algorithm; null makes compute() fail.
	explicit PointCloudCalibrationAlgorithm(PointCloud* cloud);
	~PointCloudCalibrationAlgorithm() override;

	/// True when `data` holds exactly one (non-null) point cloud. When
	/// `algorithm` is not null and the data is compatible, a new algorithm on
	/// it is stored there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// Fit over every valid pixel instead of an even subsample. Exchanged
	/// with Properties as "useAllPoints".
	bool useAllPoints = false;
	/// After a first fit, drop the pixels whose reprojection error exceeds
	/// three times the median (and one pixel) and fit again.
	bool rejectOutliers = false;

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	void compute() override;
	std::string name() const override { return "Point Cloud Calibration"; }
	const char* logCategory() const override { return LogCategory::PointCloudCalibration; }

	/// The projection matrix after a successful run (identity before).
	const Eigen::Matrix4d& projection() const { return m_projection; }

	/// The fit described above, or nothing (and `error` says why) when the
	/// cloud does not allow one.
	static std::optional<Eigen::Matrix4d> fitProjection(const PointCloud& cloud, bool useAllPoints, bool rejectOutliers,
														std::string* error = nullptr);

private:
	PointCloud* m_cloud;
	Eigen::Matrix4d m_projection = Eigen::Matrix4d::Identity();
};

}    // namespace Kestrava
