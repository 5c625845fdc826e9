#pragma once
// Textured test images and their warps by a known homography, made without
// any image library so that the ground truth is the test's own.

#include <kestrava/data/Image.h>
#include <kestrava/data/SharedImageSet.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

inline std::shared_ptr<SharedImage> toSharedImage(const GreyImage& g)
{
	auto image = std::make_shared<Image>(PixelType::UByte, g.width, g.height, 1, 1);
	std::copy(g.pixels.begin(), g.pixels.end(), static_cast<uint8_t*>(image->data()));
	return std::make_shared<SharedImage>(image);
}

}    // namespace Testing
}    // namespace Kestrava
