#pragma once
// Machine-learning runtime: the engine registry and the model runtime types.
// Engines register themselves at load: the algorithm library registers
// "torch" when the engine library libkestrava_torch.so is beside it (which it
// opens only at the first model run).

#include <string>
#include <vector>

namespace Kestrava {
namespace ML {

class Engine
{
public:
	/// True when an engine called `name` is registered. With `requireAvailable`
	/// only engines that can run on this machine count; `deviceIndex` selects
	/// the device to check (0: the default device).
	static bool isRegistered(const std::string& name, bool requireAvailable = true, int deviceIndex = 0);
	/// Registers an engine name (idempotent).
	static void registerEngine(const std::string& name);
	/// Removes an engine name; false when it was not registered.
	static bool unregisterEngine(const std::string& name);
	static std::vector<std::string> registeredEngines();
};

}    // namespace ML

namespace Vision {
namespace MLHelpers {

/// The runtime a learned model runs on.
enum class MLModelType : int
{
	Torch = 0,
	OnnxRuntime = 1,
	TensorRT = 2,
	OpenVino = 3,
	TfLite = 4,
};

/// The runtime's text ("torch", "onnx-runtime", ...); "unknown" for other values.
std::string modelTypeToString(MLModelType type);

}    // namespace MLHelpers
}    // namespace Vision
}    // namespace Kestrava
