#pragma once
// Textured test images and their warps by a known homography, made without
// any image library so that the ground truth is the test's own.

#include <kestrava/data/Image.h>
#include <kestrava/data/SharedImageSet.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace Kestrava {
namespace Testing {

struct GreyImage
{
	int width = 0, height = 0;
	std::vector<uint8_t> pixels;
	uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

/// Random rectangles and discs of random grey levels, lightly blurred: many
/// corners and blobs at several scales.
inline GreyImage texturedImage(int width, int height, unsigned seed = 7)
{
	std::mt19937 rng(seed);
	std::vector<float> img(static_cast<size_t>(width * height), 128.f);
	std::uniform_real_distribution<float> ux(0.f, static_cast<float>(width)), uy(0.f, static_cast<float>(height));
	std::uniform_real_distribution<float> size(4.f, 40.f), level(0.f, 255.f);
	const int shapes = width * height / 700;
	for (int s = 0; s < shapes; ++s)
	{
		const float cx = ux(rng), cy = uy(rng), a = size(rng), b = size(rng), v = level(rng);
		const bool disc = s % 3 == 0;
		const int x0 = std::max(0, static_cast<int>(cx - a)), x1 = std::min(width - 1, static_cast<int>(cx + a));
		const int y0 = std::max(0, static_cast<int>(cy - b)), y1 = std::min(height - 1, static_cast<int>(cy + b));
		for (int y = y0; y <= y1; ++y)
			for (int x = x0; x <= x1; ++x)
			{
				if (disc && ((x - cx) * (x - cx) / (a * a) + (y - cy) * (y - cy) / (b * b)) > 1.f)
					continue;
				img[static_cast<size_t>(y * width + x)] = v;
			}
	}
	GreyImage out{width, height, std::vector<uint8_t>(img.size())};
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			float sum = 0;
			int n = 0;
			for (int dy = -1; dy <= 1; ++dy)
				for (int dx = -1; dx <= 1; ++dx)
				{
					const int xx = std::clamp(x + dx, 0, width - 1), yy = std::clamp(y + dy, 0, height - 1);
					sum += img[static_cast<size_t>(yy * width + xx)];
					++n;
				}
			out.pixels[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(std::lround(sum / n));
		}
	return out;
}

/// One tile of texturedImage repeated along x: a texture with a single
/// period of `period` pixels and nothing that tells its copies apart, as
/// bricks or tiles of one kind.
inline GreyImage periodicImage(int width, int height, int period, unsigned seed = 7)
{
	const GreyImage tile = texturedImage(period, height, seed);
	GreyImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height))};
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			out.pixels[static_cast<size_t>(y * width + x)] = tile.at(x % period, y);
	return out;
}

inline Eigen::Vector2d applyHomography(const Eigen::Matrix3d& h, const Eigen::Vector2d& p)
{
	const Eigen::Vector3d v = h * p.homogeneous();
	return v.hnormalized();
}

/// The image seen through `h` (source to target): every target pixel is
/// sampled bilinearly at h^-1 of its position; outside the source is 0.
inline GreyImage warp(const GreyImage& source, const Eigen::Matrix3d& h)
{
	const Eigen::Matrix3d inverse = h.inverse();
	GreyImage out{source.width, source.height, std::vector<uint8_t>(source.pixels.size(), 0)};
	for (int y = 0; y < out.height; ++y)
		for (int x = 0; x < out.width; ++x)
		{
			const Eigen::Vector2d p = applyHomography(inverse, Eigen::Vector2d(x, y));
			const int x0 = static_cast<int>(std::floor(p.x())), y0 = static_cast<int>(std::floor(p.y()));
			if (x0 < 0 || y0 < 0 || x0 + 1 >= source.width || y0 + 1 >= source.height)
				continue;
			const double fx = p.x() - x0, fy = p.y() - y0;
			const double v = (1 - fx) * (1 - fy) * source.at(x0, y0) + fx * (1 - fy) * source.at(x0 + 1, y0) +
							 (1 - fx) * fy * source.at(x0, y0 + 1) + fx * fy * source.at(x0 + 1, y0 + 1);
			out.pixels[static_cast<size_t>(y * out.width + x)] = static_cast<uint8_t>(std::lround(v));
		}
	return out;
}

/// A mild perspective view: rotation, scaling, shift and a little tilt.
inline Eigen::Matrix3d testHomography(int width, int height)
{
	const double angle = 8.0 * M_PI / 180.0, scale = 0.92;
	Eigen::Matrix3d toCentre = Eigen::Matrix3d::Identity(), back = Eigen::Matrix3d::Identity(), similarity = Eigen::Matrix3d::Identity();
	toCentre(0, 2) = -width / 2.0;
	toCentre(1, 2) = -height / 2.0;
	back(0, 2) = width / 2.0 + 6.0;
	back(1, 2) = height / 2.0 - 4.0;
	similarity.topLeftCorner<2, 2>() << scale * std::cos(angle), -scale * std::sin(angle), scale * std::sin(angle), scale * std::cos(angle);
	Eigen::Matrix3d tilt = Eigen::Matrix3d::Identity();
	tilt(2, 0) = 4e-5;
	tilt(2, 1) = -3e-5;
	return back * tilt * similarity * toCentre;
}

/// A textured rectangle in space: the points origin + a * u + b * v with a
/// and b in [0, 1] (u and v orthogonal); (a, b) maps to texture pixel
/// (a * width, b * height).
struct TexturedQuad
{
	Eigen::Vector3d origin, u, v;
	GreyImage texture;
};

/// A pinhole camera: x_camera = rotation * x_world + translation.
struct PinholeView
{
	double focal = 500.0;
	Eigen::Vector2d centre{320.0, 240.0};
	int width = 640, height = 480;
	Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
	Eigen::Vector3d translation = Eigen::Vector3d::Zero();

	Eigen::Vector3d position() const { return -rotation.transpose() * translation; }
	Eigen::Vector3d rayThrough(double x, double y) const
	{
		return rotation.transpose() * Eigen::Vector3d((x - centre.x()) / focal, (y - centre.y()) / focal, 1.0);
	}
	/// False when the point is not in front of the camera.
	bool project(const Eigen::Vector3d& world, Eigen::Vector2d& pixel) const
	{
		const Eigen::Vector3d c = rotation * world + translation;
		if (!(c.z() > 1e-9))
			return false;
		pixel = centre + focal * c.head<2>() / c.z();
		return true;
	}
};

struct RenderedView
{
	GreyImage image;
	std::vector<double> depth;    ///< ray parameter of the nearest surface per pixel, 0 where none
	/// The scene point seen at `pixel`, or false where no surface is.
	bool backProject(const PinholeView& view, const Eigen::Vector2d& pixel, Eigen::Vector3d& world) const
	{
		const int x = static_cast<int>(std::lround(pixel.x())), y = static_cast<int>(std::lround(pixel.y()));
		if (x < 0 || y < 0 || x >= image.width || y >= image.height)
			return false;
		const double s = depth[static_cast<size_t>(y * image.width + x)];
		if (!(s > 0))
			return false;
		world = view.position() + s * view.rayThrough(pixel.x(), pixel.y());
		return true;
	}
};

/// Ray-casts the quads (nearest surface wins, textures sampled bilinearly)
/// and adds sensor noise of the given standard deviation in grey levels.
inline RenderedView render(const std::vector<TexturedQuad>& scene, const PinholeView& view, double noise, unsigned seed = 5)
{
	RenderedView out;
	out.image = GreyImage{view.width, view.height, std::vector<uint8_t>(static_cast<size_t>(view.width * view.height), 0)};
	out.depth.assign(out.image.pixels.size(), 0.0);
	std::mt19937 rng(seed);
	std::normal_distribution<double> sensor(0.0, noise);
	const Eigen::Vector3d from = view.position();
	for (int y = 0; y < view.height; ++y)
		for (int x = 0; x < view.width; ++x)
		{
			const Eigen::Vector3d ray = view.rayThrough(x, y);
			double nearest = std::numeric_limits<double>::infinity(), value = 0.0;
			for (const TexturedQuad& q : scene)
			{
				const Eigen::Vector3d normal = q.u.cross(q.v);
				const double along = normal.dot(ray);
				if (along == 0.0)
					continue;
				const double distance = normal.dot(q.origin - from) / along;
				const Eigen::Vector3d onPlane = from + distance * ray - q.origin;
				const Eigen::Vector3d hit(onPlane.dot(q.u) / q.u.squaredNorm(), onPlane.dot(q.v) / q.v.squaredNorm(), distance);
				if (hit.z() <= 0 || hit.z() >= nearest || hit.x() < 0 || hit.x() > 1 || hit.y() < 0 || hit.y() > 1)
					continue;
				const double tx = hit.x() * (q.texture.width - 1), ty = hit.y() * (q.texture.height - 1);
				const int x0 = std::min(static_cast<int>(tx), q.texture.width - 2), y0 = std::min(static_cast<int>(ty), q.texture.height - 2);
				const double fx = tx - x0, fy = ty - y0;
				value = (1 - fx) * (1 - fy) * q.texture.at(x0, y0) + fx * (1 - fy) * q.texture.at(x0 + 1, y0) +
						(1 - fx) * fy * q.texture.at(x0, y0 + 1) + fx * fy * q.texture.at(x0 + 1, y0 + 1);
				nearest = hit.z();
			}
			const size_t i = static_cast<size_t>(y * view.width + x);
			out.depth[i] = std::isfinite(nearest) ? nearest : 0.0;
			out.image.pixels[i] = static_cast<uint8_t>(std::clamp(std::lround(value + sensor(rng)), 0L, 255L));
		}
	return out;
}

inline std::shared_ptr<SharedImage> toSharedImage(const GreyImage& g)
{
	auto image = std::make_shared<Image>(PixelType::UByte, g.width, g.height, 1, 1);
	std::copy(g.pixels.begin(), g.pixels.end(), static_cast<uint8_t*>(image->data()));
	return std::make_shared<SharedImage>(image);
}

}    // namespace Testing
}    // namespace Kestrava
