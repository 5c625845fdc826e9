/*
 * Recovers pinhole intrinsics from a dense point cloud that is laid out as an image. Each valid
 * point is moved into the camera frame, and its projection x/z, y/z is paired with its pixel
 * column and row. Two independent straight-line fits then give fx, cx from the columns and fy, cy
 * from the rows. fitProjection can thin the pixels by a fixed stride and, when asked, refit once
 * without the pixels whose reprojection error is far above the median. compute() resets the result
 * to identity before each run, so a failed run leaves identity rather than an earlier projection.
 */
#include <kestrava/algorithms/alignment/PointCloudCalibrationAlgorithm.h>

#include <Eigen/LU>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <exception>

namespace Kestrava {

namespace {

/// A valid pixel: where it is and what the point projects to, x/z and y/z.
struct Pixel
{
	double u, v, a, b;
};

// The grid position comes from the point's index in row-major order: with width 640, the point at
// index 1300 sits at u = 20, v = 2.
std::vector<Pixel> validPixels(const PointCloud& cloud)
{
	std::vector<Pixel> out;
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	const int width = cloud.width();
	// the projection is the camera's: fit it to the points in its frame
	const Eigen::Matrix4d toCamera = cloud.cameraTransform().inverse();
	for (size_t k = 0; k < points.size(); ++k)
	{
		if (!cloud.isValidPoint(points[k]))
			continue;
		// Applies only the upper 3 x 4 of the inverse transform, as a rotation or linear part plus
		// a translation.
		const Eigen::Vector3d p = toCamera.topLeftCorner<3, 3>() * points[k] + toCamera.topRightCorner<3, 1>();
		// Written as !(z > 0) so that NaN depths are dropped too; the divisions below never see a
		// zero or negative z.
		if (!(p.z() > 0.0))
			continue;
		const auto index = static_cast<int>(k);
		out.push_back({static_cast<double>(index % width), static_cast<double>(index / width), p.x() / p.z(), p.y() / p.z()});
	}
	return out;
}

/// Least squares of value = slope * ratio + offset; false when the ratios do
/// not vary.
bool fitLine(const std::vector<Pixel>& pixels, bool horizontal, double& slope, double& offset)
{
	// One row per pixel of [ratio, 1] against the pixel coordinate. Rank below 2 means every ratio
	// is equal, so slope and offset cannot be separated; the outputs are then left untouched.
	Eigen::MatrixXd a(static_cast<Eigen::Index>(pixels.size()), 2);
	Eigen::VectorXd value(static_cast<Eigen::Index>(pixels.size()));
	for (size_t k = 0; k < pixels.size(); ++k)
	{
		const auto row = static_cast<Eigen::Index>(k);
		a(row, 0) = horizontal ? pixels[k].a : pixels[k].b;
		a(row, 1) = 1.0;
		value(row) = horizontal ? pixels[k].u : pixels[k].v;
	}
	// Column-pivoting QR reports the numerical rank and solves the overdetermined system in the
	// least-squares sense.
	const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
	if (qr.rank() < 2)
		return false;
	const Eigen::Vector2d solution = qr.solve(value);
	slope = solution(0);
	offset = solution(1);
	return true;
}

// The pinhole parameters, each axis fitted on its own. error is the pixel distance between the
// predicted and the actual position: with fx = 500, cx = 320 and a = 0.1, u is predicted at 370,
// so a pixel at 373 with no row error scores 3.
struct Intrinsics
{
	double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;

	double error(const Pixel& p) const { return std::hypot(fx * p.a + cx - p.u, fy * p.b + cy - p.v); }
};

bool fit(const std::vector<Pixel>& pixels, Intrinsics& out)
{
	// Short-circuits, so fy and cy are not fitted when the horizontal fit fails, and out may then
	// hold partial values.
	return pixels.size() >= 3 && fitLine(pixels, true, out.fx, out.cx) && fitLine(pixels, false, out.fy, out.cy);
}

// Called only after a successful fit, so there are at least three pixels and index size/2 is in
// range. The limit is floored at one pixel: a median error of 0.2 gives a limit of 1.0, and a
// median of 2 gives 6.
std::vector<Pixel> withoutOutliers(const std::vector<Pixel>& pixels, const Intrinsics& k)
{
	std::vector<double> errors(pixels.size());
	std::transform(pixels.begin(), pixels.end(), errors.begin(), [&k](const Pixel& p) { return k.error(p); });
	std::vector<double> sorted = errors;
	// nth_element works on a copy, which puts the median (the upper one for even counts) at size/2
	// without a full sort; errors keeps the order that matches pixels.
	std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
	const double limit = std::max(3.0 * sorted[sorted.size() / 2], 1.0);
	std::vector<Pixel> kept;
	for (size_t i = 0; i < pixels.size(); ++i)
		if (errors[i] <= limit)
			kept.push_back(pixels[i]);
	return kept;
}

void setError(std::string* error, const std::string& text)
{
	if (error)
		*error = text;
}

}    // namespace

PointCloudCalibrationAlgorithm::PointCloudCalibrationAlgorithm(PointCloud* cloud)
	: m_cloud(cloud)
{
}

PointCloudCalibrationAlgorithm::~PointCloudCalibrationAlgorithm() = default;

// Accepts exactly one input, and it must be a PointCloud. With a null algorithm it only answers
// whether the data fits; otherwise it hands the caller a newly allocated algorithm over that
// cloud.
bool PointCloudCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	auto* cloud = dynamic_cast<PointCloud*>(data[0]);
	if (!cloud)
		return false;
	if (algorithm)
		*algorithm = new PointCloudCalibrationAlgorithm(cloud);
	return true;
}

// Only useAllPoints is read here, on top of the base settings; rejectOutliers is not touched.
void PointCloudCalibrationAlgorithm::configure(const Properties* properties)
{
	Algorithm::configure(properties);
	if (properties)
		properties->param<bool>("useAllPoints", useAllPoints);
}

// Writes the same key that configure reads.
void PointCloudCalibrationAlgorithm::configuration(Properties* properties) const
{
	Algorithm::configuration(properties);
	if (properties)
		properties->setParam<bool>("useAllPoints", useAllPoints);
}

std::optional<Eigen::Matrix4d> PointCloudCalibrationAlgorithm::fitProjection(const PointCloud& cloud, bool useAllPoints,
																			 bool rejectOutliers, std::string* error)
{
	// Pixel positions are derived from point indices, so a cloud without an image layout cannot be
	// used.
	if (!cloud.isDense())
	{
		setError(error, "the cloud is not dense (it has no image layout)");
		return std::nullopt;
	}
	std::vector<Pixel> pixels = validPixels(cloud);
	if (!useAllPoints && pixels.size() > static_cast<size_t>(kSubsampleSize))
	{
		// Stride is rounded down. If kSubsampleSize were 1,000, then 10,000 pixels give stride 10
		// and keep indices 0, 10, ..., 9990, while 1,999 pixels give stride 1 and keep all of
		// them.
		const size_t stride = pixels.size() / static_cast<size_t>(kSubsampleSize);
		std::vector<Pixel> subsample;
		for (size_t i = 0; i < pixels.size(); i += stride)
			subsample.push_back(pixels[i]);
		pixels = std::move(subsample);
	}

	Intrinsics k;
	bool solved = fit(pixels, k);
	if (solved && rejectOutliers)
		solved = fit(withoutOutliers(pixels, k), k);
	// A negative or zero focal length, or any non-finite value, is refused.
	const bool usable = solved && std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) && std::isfinite(k.cy) &&
						k.fx > 0.0 && k.fy > 0.0;
	if (!usable)
	{
		// The count reported is the count after subsampling, before any outlier removal.
		setError(error, "the valid pixels (" + std::to_string(pixels.size()) + ") determine no pinhole projection");
		return std::nullopt;
	}
	// Multiplying [x, y, z, 1] gives [fx·x + cx·z, fy·y + cy·z, z, 1], which is the pixel position
	// after division by z.
	Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
	projection(0, 0) = k.fx;
	projection(0, 2) = k.cx;
	projection(1, 1) = k.fy;
	projection(1, 2) = k.cy;
	return projection;
}

void PointCloudCalibrationAlgorithm::compute()
{
	try
	{
		// Reset first, so every failure path below leaves identity.
		m_projection = Eigen::Matrix4d::Identity();
		if (!m_cloud)
		{
			setStatus(InvalidInput);
			return;
		}
		std::string error;
		const std::optional<Eigen::Matrix4d> projection = fitProjection(*m_cloud, useAllPoints, rejectOutliers, &error);
		if (!projection)
		{
			fail(InvalidInput, error);
			return;
		}
		m_projection = *projection;
		setStatus(Success);
	}
	catch (...)
	{
		// Any exception from the fit becomes a failed status instead of escaping compute().
		failOnException("Point cloud calibration");
	}
}

}    // namespace Kestrava
