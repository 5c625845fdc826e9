/*
 * Bridges images to a TorchScript engine that lives in a separately loaded library. Images are
 * converted to float RGB in 0..255 and packed as 1 x 3 x h x w planar tensors for backend().run,
 * which checks the output shapes through a caller-supplied callback. backend() loads the engine
 * once per process and throws the cached loading error on every call. runPairModel uses these
 * steps to estimate optical flow or stereo disparity between two images, optionally at a fixed
 * model size and refined by warping the second image with the field found so far. modelPath looks
 * for model files in the colon-separated folders of an environment variable.
 */
#include "TorchEngine.h"

#include "LibraryBeside.h"

#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/data/Image.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

namespace Kestrava {
namespace TorchEngine {

namespace {

const char* const kLogCategory = "Vision.ML";
const char* const kEngineLibrary = "libkestrava_torch.so";
const char* const kEntryPoint = "kestravaTorchBackend";
const char* const kModelsVariable = "KESTRAVA_MODELS";

struct LoadedBackend
{
	const Backend* backend = nullptr;
	std::string error;
};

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
	// stat follows symbolic links, so a link to a regular file counts; directories and missing
	// paths do not.
	return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/// The image as 32-bit float RGB, its values kept.
cv::Mat rgbValues(const Image& image)
{
	if (!TorchEngine::takesImage(image))
		throw std::invalid_argument("a model takes 2D images of 1, 3 or 4 channels of 8-bit, 16-bit or float "
									"values, not this one (" + std::to_string(image.channels()) + " channels)");
	const cv::Mat view = ImageOpenCV::view(image);
	cv::Mat values;
	// Converts to float with the same channel count and no scaling, so a 16-bit value of 40,000
	// becomes 40000.0; the 0..255 range is imposed later by stretching.
	view.convertTo(values, CV_MAKETYPE(CV_32F, view.channels()));
	// Grey is copied into three channels and alpha is dropped; three-channel input is not
	// reordered.
	if (values.channels() == 1)
		cv::cvtColor(values, values, cv::COLOR_GRAY2RGB);
	else if (values.channels() == 4)
		cv::cvtColor(values, values, cv::COLOR_RGBA2RGB);
	return values;
}

/// Values in a row of `image`, counted in size_t: a row of 3-channel floats
/// holds more than an int counts from 715,827,883 pixels on.
size_t valuesPerRow(const cv::Mat& image)
{
	return static_cast<size_t>(image.cols) * static_cast<size_t>(image.channels());
}

/// The smallest and largest finite value of `images`.
std::pair<float, float> finiteRange(const std::vector<cv::Mat*>& images)
{
	// Starts from +inf and -inf, so when no value is finite low stays above high, which
	// stretchTo255 turns into a zero scale.
	float low = std::numeric_limits<float>::infinity(), high = -low;
	for (const cv::Mat* image : images)
		for (int r = 0; r < image->rows; ++r)
		{
			const float* row = image->ptr<float>(r);
			for (size_t i = 0; i < valuesPerRow(*image); ++i)
				if (std::isfinite(row[i]))
				{
					low = std::min(low, row[i]);
					high = std::max(high, row[i]);
				}
		}
	return {low, high};
}

/// `images` (float RGB) from their joint value range to 0..255; non-finite
/// values become 0, as the lowest value does.
void stretchTo255(const std::vector<cv::Mat*>& images)
{
	const auto [low, high] = finiteRange(images);
	// A joint range of 100..1100 gives scale 0.255, so 600 maps to 127.5. Equal or absent finite
	// values give scale 0, which sends everything to 0.
	const float scale = high > low ? 255.f / (high - low) : 0.f;
	for (cv::Mat* image : images)
		for (int r = 0; r < image->rows; ++r)
		{
			float* row = image->ptr<float>(r);
			for (size_t i = 0; i < valuesPerRow(*image); ++i)
				row[i] = std::isfinite(row[i]) ? (row[i] - low) * scale : 0.f;
		}
}

/// `images` as float RGB of values 0..255 (imageTensor); images other than
/// 8-bit are stretched over their joint value range.
std::vector<cv::Mat> rgb255(const std::vector<const Image*>& images)
{
	// The stretch is joint over all non-8-bit images of one call, so the two images in
	// runPairModel share one mapping; 8-bit images keep their values.
	std::vector<cv::Mat> out;
	std::vector<cv::Mat*> toStretch;
	for (const Image* image : images)
		out.push_back(rgbValues(*image));
	// Pointers into out are taken only after every push_back, so no reallocation can invalidate
	// them.
	for (size_t i = 0; i < images.size(); ++i)
		if (images[i]->pixelType() != PixelType::UByte)
			toStretch.push_back(&out[i]);
	if (!toStretch.empty())
		stretchTo255(toStretch);
	return out;
}

Tensor rgbTensor(const cv::Mat& rgb)
{
	// Each plane is a Mat header over a slice of out.values, so split writes R, G and B straight
	// into the tensor at offsets 0, rows·cols and 2·rows·cols. values is sized before the headers
	// are made and never after, which keeps the pointers valid.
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
	// Vectors are in pixels of the grid, so enlarging a 4 x 6 field to 8 x 12 turns a vector (1,
	// 0.5) into (2, 1). Both branches return a new buffer.
	if (field.rows == height && field.cols == width)
		return field.clone();
	cv::Mat out;
	cv::resize(field, out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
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
	// An absolute sampling map: out(x, y) = image(x + dx, y + dy), interpolated bilinearly, with
	// samples outside the image taking the nearest border pixel.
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

// A shape {1, 3, 480, 640} prints as "[1, 3, 480, 640]".
std::string Tensor::shapeText() const
{
	std::string text = "[";
	for (size_t i = 0; i < shape.size(); ++i)
		text += (i ? ", " : "") + std::to_string(shape[i]);
	return text + "]";
}

bool takesImage(const Image& image)
{
	// Signed and unsigned 8- and 16-bit values and float pass; every other pixel type is refused.
	switch (image.pixelType())
	{
	case PixelType::UByte:
	case PixelType::Byte:
	case PixelType::UShort:
	case PixelType::Short:
	case PixelType::Float: break;
	default: return false;
	}
	const int c = image.channels();
	return image.slices() == 1 && image.data() && (c == 1 || c == 3 || c == 4);
}

void requireShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& expected, const std::string& what)
{
	if (shape != expected)
	{
		// These tensors exist only so shapeText can format the message.
		Tensor got, want;
		got.shape = shape;
		want.shape = expected;
		throw std::runtime_error("the model returned " + what + " of shape " + got.shapeText() + ", expected " +
								 want.shapeText());
	}
}

std::vector<Tensor> runModel(const std::string& path, std::vector<Tensor>& inputs, const ShapeCheck& check)
{
	// Non-finite values are only logged as a warning; they are still returned to the caller.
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
	// Only checks that the file exists beside the host library, without loading it, so a present
	// but unloadable library still reports true.
	return isRegularFile(folderOfHostLibrary() + kEngineLibrary);
}

const Backend& backend()
{
	// A function-local static is initialised once, thread-safely. A failed load is kept, so every
	// later call throws the same IncompatibleError without retrying.
	static const LoadedBackend loaded = openBackend();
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
	while (start <= list.size())
	{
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
	// A lone non-8-bit image is stretched over its own value range.
	return rgbTensor(rgb255({&image})[0]);
}

std::shared_ptr<Image> image255(const Image& image)
{
	cv::Mat rgb;
	// Converting to 8-bit rounds and saturates the stretched values.
	rgb255({&image})[0].convertTo(rgb, CV_8UC3);
	return ImageOpenCV::copyToImage(rgb, &image);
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
	// Both images share one stretch, so their values stay comparable.
	std::vector<cv::Mat> pair = rgb255({&first, &second});
	cv::Mat &a = pair[0], &b = pair[1];
	if (a.size() != b.size())
		throw std::invalid_argument("the two images differ in size");
	const int height = a.rows, width = a.cols;
	// Only the working copies are resized; height and width keep the input size, and the field and
	// uncertainty are mapped back to it at the end.
	if (resize && (height != modelHeight || width != modelWidth))
	{
		cv::resize(a, a, cv::Size(modelWidth, modelHeight), 0, 0, cv::INTER_LINEAR);
		cv::resize(b, b, cv::Size(modelWidth, modelHeight), 0, 0, cv::INTER_LINEAR);
	}
	const int h = a.rows, w = a.cols;
	cv::Mat field(h, w, CV_32FC2, cv::Scalar(0, 0));
	bool started = false;
	// An initial field is used only when it holds exactly two interleaved floats (x, y) per input
	// pixel; a 480 x 640 input needs 614,400. Any other size is ignored and the search starts from
	// zero.
	if (!initial.empty() && initial.size() == static_cast<size_t>(height) * width * 2)
	{
		// The header only reads initial, because resizedField always writes to a new buffer.
		field = resizedField(cv::Mat(height, width, CV_32FC2, const_cast<float*>(initial.data())), h, w);
		started = true;
	}
	const Tensor firstTensor = rgbTensor(a);
	// The first output must be 1 x 1 x h x w (disparity) or 1 x 2 x h x w (flow) at the working
	// size. A second, uncertainty output is optional and is checked only when none of its
	// dimensions is zero.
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
	// Runs refinements + 1 times. Once a field exists, the second image is warped by it, and the
	// model's output is added as a residual.
	for (int run = 0; run <= refinements; ++run)
	{
		std::vector<Tensor> inputs{firstTensor, rgbTensor(started ? warped(b, field) : b)};
		std::vector<Tensor> outputs = runModel(path, inputs, check);
		const float* delta = outputs[0].values.data();
		const size_t plane = static_cast<size_t>(h) * w;
		for (int y = 0; y < h; ++y)
		{
			auto* f = field.ptr<cv::Vec2f>(y);
			for (int x = 0; x < w; ++x)
			{
				const size_t i = static_cast<size_t>(y) * w + x;
				// Stereo moves only x, subtracting the disparity: a disparity of 3 moves the
				// sample 3 pixels left. y keeps its initial value.
				if (stereo)
					f[x][0] -= delta[i];
				else
				{
					// Flow comes as planes, x first and y at offset plane.
					f[x][0] += delta[i];
					f[x][1] += delta[plane + i];
				}
			}
		}
		// Only the last run's uncertainty is kept; a run that returns none clears any earlier one.
		uncertainty = Tensor();
		if (outputs.size() == 2 && !outputs[1].values.empty())
			uncertainty = std::move(outputs[1]);
		started = true;
	}

	Displacement out;
	const cv::Mat full = resizedField(field, height, width);
	// full is freshly allocated and so continuous; it is copied row by row as interleaved x, y at
	// the input size.
	out.field.assign(full.ptr<float>(0), full.ptr<float>(0) + static_cast<size_t>(height) * width * 2);
	if (!uncertainty.values.empty())
	{
		// A header over the tensor at the working size. It is resized bilinearly without scaling
		// the values, since uncertainty is not a displacement.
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
