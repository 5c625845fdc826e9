#pragma once
// Host-internal: the "torch" machine-learning engine, the one interface its
// callers use. Learned models are TorchScript files that libkestrava_torch.so
// (TorchBackendImpl.cpp, beside this file), which alone links libtorch, loads
// and runs. That library is opened at the first model run, so that loading
// the algorithms (and `import kestrava.vision`) does not map libtorch and its
// dependencies; the engine counts as registered (ML::Engine) as soon as the
// library is found beside this one. The runners of the flow and depth models
// (TorchRunners.cpp) are made here too.
//
// The models' contracts (what forward() takes and returns) are in the README;
// the checks of what a model returns are made here, in the host.

#include "imaging/PixelRange.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class Image;
class MonocularDepthModelRunner;

namespace TorchEngine {

/// A dense float32 tensor, row-major (the last dimension varies fastest).
struct Tensor
{
	std::vector<int64_t> shape;
	std::vector<float> values;

	int64_t dim(size_t i) const { return i < shape.size() ? shape[i] : 0; }
	/// The shape as text, e.g. "[1, 2, 48, 64]".
	std::string shapeText() const;
};

/// Told the shapes of what forward() returned, before any of it is copied;
/// throws std::runtime_error with the reason when they are not what the
/// caller can use.
using ShapeCheck = std::function<void(const std::vector<std::vector<int64_t>>& shapes)>;

class Backend
{
public:
	virtual ~Backend() = default;
	/// Loads the TorchScript module in the file `path` (kept loaded while the
	/// file is unchanged) and calls its forward() with `inputs`, without
	/// gradients. The result: one tensor for a tensor, the elements in order
	/// for a tuple or list of tensors, copied once `check` (when set) has
	/// accepted their shapes. Throws std::runtime_error with the reason when
	/// the file is no TorchScript module, forward() throws, or it returns
	/// anything else; nothing of torch escapes. Calls of one loaded module run
	/// one after another (models keep per-call state on their module), calls
	/// of different files in parallel.
	virtual std::vector<Tensor> run(const std::string& path, std::vector<Tensor>& inputs,
									const ShapeCheck& check) const = 0;
};

/// The backend, opened at the first call (thread-safe) from beside this
/// library. Throws PySDKDevTools::IncompatibleError naming the library and
/// the loader's reason when it cannot be opened.
const Backend& backend();

/// True when the engine library is present beside this library.
bool libraryPresent();

/// Runs the model in `path` on the engine (backend().run) and logs a warning
/// with their count when its outputs hold NaN or infinite values.
std::vector<Tensor> runModel(const std::string& path, std::vector<Tensor>& inputs, const ShapeCheck& check);

/// Throws std::runtime_error "the model returned <what> of shape <shape>,
/// expected <expected>" unless `shape` is `expected`.
void requireShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& expected, const std::string& what);

/// The path of the model file `file` in the first folder of the environment
/// variable KESTRAVA_MODELS (a ':'-separated list) that holds it. Throws
/// PySDKDevTools::IncompatibleError naming `model`, the file and the variable
/// when none does.
std::string modelPath(const std::string& model, const std::string& file);

/// True for the images a model can take: present 2D images of 1, 3 or 4
/// channels, 8-bit (signed or not), 16-bit (signed or not) or 32-bit float.
using PixelRange::kImagesTaken;
using PixelRange::takesImage;

/// An image as a 1x3xHxW RGB tensor of values 0..255 (PixelRange::rgb255):
/// 8-bit images as they are; other pixel types (16-bit, signed 8-bit, float)
/// stretched from the image's value range to 0..255, non-finite values
/// counted as the lowest. Grey images are repeated to three channels, an
/// alpha channel is dropped. Throws std::invalid_argument for other channel
/// counts or pixel types.
Tensor imageTensor(const Image& image);

/// Calls `model` on two images (1x3xHxW each, as imageTensor gives them but
/// stretched over the value range of both, so that the pair keeps its
/// relative brightness) and returns a two-channel
/// displacement field from the first image to the second at the images' size
/// (x then y, in pixels), and a one-channel uncertainty (empty when the model
/// gives none). With `resize`, both images are resized to `modelHeight` x
/// `modelWidth` first and the field is resized back and scaled to pixels of
/// the images. Each of `refinements` extra runs warps the second image by the
/// field so far and adds what the model finds between the first image and
/// the warped one. `initial` (empty, or the size of the images) is where the
/// field starts; a model that matches along rows only (stereo) returns one
/// channel, the disparity, taken as a displacement of -disparity along x.
struct Displacement
{
	std::vector<float> field;          // H x W x 2
	std::vector<float> uncertainty;    // H x W, or empty
};
Displacement runPairModel(const std::string& path, const Image& first, const Image& second, bool stereo,
						  bool resize, int modelHeight, int modelWidth, int refinements,
						  const std::vector<float>& initial);

/// The engine's runner of the depth model ("Depth Anything V2 Small"), for
/// the depth algorithm to install (the flow runner registers itself).
std::shared_ptr<MonocularDepthModelRunner> depthRunner();

}    // namespace TorchEngine
}    // namespace Kestrava

/// The entry point the engine library exports.
extern "C" const Kestrava::TorchEngine::Backend* kestravaTorchBackend();
