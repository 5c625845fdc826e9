/*
 * Host side of the torch engine: it opens the engine library through its exported entry point,
 * finds model files along a ':'-separated folder list, and turns images into 1x3xHxW float
 * tensors. runPairModel drives a model over an image pair. It resizes the pair to the model's size
 * and runs the model once, plus once for each refinement, on the first image and the second warped
 * by the field so far. It adds up the returned displacements, has the shapes checked before any
 * output is copied, and resizes the field and uncertainty back to the images' size.
 */
#include "TorchEngine.h"

#include "backends/LibraryBeside.h"
#include "imaging/PixelRange.h"

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/AfterFork.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/data/Image.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

namespace Kestrava {
namespace TorchEngine {

namespace {

const char* const kLogCategory = LogCategory::ML;
const char* const kEngineLibrary = "libkestrava_torch.so";
const char* const kEntryPoint = "kestravaTorchBackend";
const char* const kModelsVariable = "KESTRAVA_MODELS";

struct LoadedBackend
{
	const Backend* backend = nullptr;
	std::string error;
};

// When no entry point is found, backend stays null and backend() reports the text in out.error.
LoadedBackend openBackend()
{
	LoadedBackend out;
	using Entry = const Backend* (*)();
	const auto entry = reinterpret_cast<Entry>(openEntryPoint(kEngineLibrary, kEntryPoint, out.error));
	if (entry)
		out.backend = entry();
	return out;
}

bool isRegularFile(const std::string& path)
{
	struct stat info{};
	return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Each plane is a CV_32F header over one third of values, so the channel-first 1x3xHxW layout is
// filled in place; for a 2x3 image, plane 1 starts at value 6.
Tensor rgbTensor(const cv::Mat& rgb)
{
	Tensor out;
	out.shape = {1, 3, rgb.rows, rgb.cols};
	out.values.resize(static_cast<size_t>(3) * rgb.rows * rgb.cols);
	std::vector<cv::Mat> planes;
	for (int c = 0; c < 3; ++c)
		planes.emplace_back(rgb.rows, rgb.cols, CV_32F, out.values.data() + static_cast<size_t>(c) * rgb.rows * rgb.cols);
	// writes into the planes' own buffers, which have the right size
	cv::split(rgb, planes);
	return out;
}

/// `field` (h x w, two channels) at `height` x `width`, its vectors scaled to
/// the new size.
cv::Mat resizedField(const cv::Mat& field, int height, int width)
{
	// Same size gives a copy, so the caller can write into the result without touching `field`.
	if (field.rows == height && field.cols == width)
		return field.clone();
	cv::Mat out;
	cv::resize(field, out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
	// Vectors stretch by the size ratio: a field 64 wide resized to 128 turns an x displacement of
	// 3 into 6.
	const double sx = double(width) / field.cols, sy = double(height) / field.rows;
	out.forEach<cv::Vec2f>([sx, sy](cv::Vec2f& v, const int*) {
		v[0] = static_cast<float>(v[0] * sx);
		v[1] = static_cast<float>(v[1] * sy);
	});
	return out;
}

/// `image` sampled at each pixel plus its displacement in `field`.
cv::Mat warped(const cv::Mat& image, const cv::Mat& field)
{
	// map holds absolute source positions: pixel (x, y) with displacement (2, -1) samples `image`
	// at (x+2, y-1), and BORDER_REPLICATE fills positions outside it with the nearest edge pixel.
	cv::Mat map(field.size(), CV_32FC2);
	for (int y = 0; y < field.rows; ++y)
	{
		const auto* f = field.ptr<cv::Vec2f>(y);
		auto* m = map.ptr<cv::Vec2f>(y);
		for (int x = 0; x < field.cols; ++x)
			m[x] = cv::Vec2f(x + f[x][0], y + f[x][1]);
	}
	cv::Mat out;
	cv::remap(image, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
	return out;
}

}    // namespace

std::string Tensor::shapeText() const
{
	std::string text = "[";
	for (size_t i = 0; i < shape.size(); ++i)
		text += (i ? ", " : "") + std::to_string(shape[i]);
	return text + "]";
}

void requireShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& expected, const std::string& what)
{
	// Both shapes are wrapped in Tensors only to reuse shapeText for the message.
	if (shape != expected)
	{
		Tensor got, want;
		got.shape = shape;
		want.shape = expected;
		throw std::runtime_error("the model returned " + what + " of shape " + got.shapeText() + ", expected " +
								 want.shapeText());
	}
}

std::vector<Tensor> runModel(const std::string& path, std::vector<Tensor>& inputs, const ShapeCheck& check)
{
	// Non-finite values across all outputs are only counted and logged; the outputs are returned
	// unchanged.
	std::vector<Tensor> outputs = backend().run(path, inputs, check);
	size_t nonFinite = 0;
	for (const Tensor& t : outputs)
		nonFinite += static_cast<size_t>(
			std::count_if(t.values.begin(), t.values.end(), [](float v) { return !std::isfinite(v); }));
	if (nonFinite > 0)
		KESTRAVA_LOG(Log::Warning, kLogCategory,
					 path + ": the model returned " + std::to_string(nonFinite) + " NaN or infinite values");
	return outputs;
}

bool libraryPresent()
{
	// Only checks for a regular file; a library that is present but cannot be opened is found out
	// by backend().
	return isRegularFile(folderOfHostLibrary() + kEngineLibrary);
}

const Backend& backend()
{
	// a thread that forks while another loads the library waits for the load
	const LoadedBackend& loaded = AfterFork::madeOnce<LoadedBackend, &openBackend>();
	// When the library could not be opened, each call logs the reason and throws IncompatibleError
	// with it.
	if (!loaded.backend)
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, loaded.error);
		throw PySDKDevTools::IncompatibleError(loaded.error.c_str());
	}
	return *loaded.backend;
}

std::string modelPath(const std::string& model, const std::string& file)
{
	const char* folders = std::getenv(kModelsVariable);
	const std::string list = folders ? folders : "";
	size_t start = 0;
	// With the variable unset the list is empty and the loop visits one empty entry, then throws;
	// empty entries such as those in "a::b" or after a final ':' are skipped.
	while (start <= list.size())
	{
		// The last entry has no ':' after it: find gives npos and min clamps end to the list's
		// size, so end+1 then ends the loop.
		const size_t end = std::min(list.find(':', start), list.size());
		const std::string folder = list.substr(start, end - start);
		if (!folder.empty())
		{
			const std::string path = folder + (folder.back() == '/' ? "" : "/") + file;
			if (isRegularFile(path))
				return path;
		}
		start = end + 1;
	}
	const std::string message = "'" + model + "' needs the TorchScript model file '" + file +
								"' in one of the folders listed in the environment variable " + kModelsVariable +
								(folders ? " (" + list + ")" : std::string(" (not set)")) + "; none holds it";
	throw PySDKDevTools::IncompatibleError(message.c_str());
}

Tensor imageTensor(const Image& image)
{
	return rgbTensor(PixelRange::rgb255({&image})[0]);
}

Displacement runPairModel(const std::string& path, const Image& first, const Image& second, bool stereo,
						  bool resize, int modelHeight, int modelWidth, int refinements,
						  const std::vector<float>& initial)
{
	if (refinements < 0)
		throw std::invalid_argument("the number of refinements must not be negative (got " +
									std::to_string(refinements) + ")");
	// the engine first: one that cannot be opened is refused before any work
	backend();
	std::vector<cv::Mat> pair = PixelRange::rgb255({&first, &second});
	cv::Mat &a = pair[0], &b = pair[1];
	if (a.size() != b.size())
		throw std::invalid_argument("the two images differ in size");
	// height and width keep the images' own size; the field and uncertainty are returned at it,
	// whatever size the model ran at.
	const int height = a.rows, width = a.cols;
	if (resize && (height != modelHeight || width != modelWidth))
	{
		cv::resize(a, a, cv::Size(modelWidth, modelHeight), 0, 0, cv::INTER_LINEAR);
		cv::resize(b, b, cv::Size(modelWidth, modelHeight), 0, 0, cv::INTER_LINEAR);
	}
	const int h = a.rows, w = a.cols;
	cv::Mat field(h, w, CV_32FC2, cv::Scalar(0, 0));
	bool started = false;
	// An initial field is used only with exactly height x width x 2 values; any other size is
	// ignored and the field starts at zero.
	if (!initial.empty() && initial.size() == static_cast<size_t>(height) * width * 2)
	{
		// The Mat only wraps initial's data; resizedField copies or resizes into a new matrix, so
		// initial is not written.
		field = resizedField(cv::Mat(height, width, CV_32FC2, const_cast<float*>(initial.data())), h, w);
		started = true;
	}
	const Tensor firstTensor = rgbTensor(a);
	// The first output must be 1x1xhxw (stereo) or 1x2xhxw (flow) at the model's size; a second
	// output with a zero dimension counts as no uncertainty and is not checked.
	const ShapeCheck check = [&](const std::vector<std::vector<int64_t>>& shapes) {
		if (shapes.empty() || shapes.size() > 2)
			throw std::runtime_error("the model returned " + std::to_string(shapes.size()) +
									 " tensors, expected one or two");
		requireShape(shapes[0], {1, stereo ? 1 : 2, h, w}, stereo ? "a disparity" : "a flow");
		const bool emptyUncertainty = shapes.size() < 2 || std::find(shapes[1].begin(), shapes[1].end(), 0) !=
																   shapes[1].end();
		if (!emptyUncertainty)
			requireShape(shapes[1], {1, 1, h, w}, "an uncertainty");
	};
	Tensor uncertainty;
	// Runs refinements+1 times, so 2 refinements give three runs; the second image is warped only
	// once a field exists, from an initial field or an earlier run.
	for (int run = 0; run <= refinements; ++run)
	{
		std::vector<Tensor> inputs{firstTensor, rgbTensor(started ? warped(b, field) : b)};
		std::vector<Tensor> outputs = runModel(path, inputs, check);
		// Output 0 is planar: flow x at index i and flow y at plane+i, or the disparity alone at
		// i.
		const float* delta = outputs[0].values.data();
		const size_t plane = static_cast<size_t>(h) * w;
		for (int y = 0; y < h; ++y)
		{
			auto* f = field.ptr<cv::Vec2f>(y);
			for (int x = 0; x < w; ++x)
			{
				const size_t i = static_cast<size_t>(y) * w + x;
				if (stereo)
					f[x][0] -= delta[i];
				else
				{
					f[x][0] += delta[i];
					f[x][1] += delta[plane + i];
				}
			}
		}
		// Only the last run's uncertainty is kept.
		uncertainty = Tensor();
		if (outputs.size() == 2 && !outputs[1].values.empty())
			uncertainty = std::move(outputs[1]);
		started = true;
	}

	Displacement out;
	// The field returns to the images' size with its vectors rescaled; the uncertainty below is
	// resized only.
	const cv::Mat full = resizedField(field, height, width);
	out.field.assign(full.ptr<float>(0), full.ptr<float>(0) + static_cast<size_t>(height) * width * 2);
	if (!uncertainty.values.empty())
	{
		// u wraps the tensor's storage; at equal sizes the values are copied out from it directly.
		cv::Mat u(h, w, CV_32F, uncertainty.values.data()), back;
		if (h != height || w != width)
			cv::resize(u, back, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
		else
			back = u;
		out.uncertainty.assign(back.ptr<float>(0), back.ptr<float>(0) + static_cast<size_t>(height) * width);
	}
	return out;
}

}    // namespace TorchEngine
}    // namespace Kestrava
