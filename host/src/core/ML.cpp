#include <kestrava/core/ML.h>
#include <kestrava/core/AfterFork.h>

#include <algorithm>
#include <mutex>

namespace Kestrava {
namespace ML {

namespace {
struct Registry
{
	std::mutex mutex;
	std::vector<std::string> names;
};
Registry& registry()
{
	return AfterFork::keptWhole<Registry>();
}
}    // namespace

bool Engine::isRegistered(const std::string& name, bool, int)
{
	// every registered engine counts as available: an engine registers only
	// when it can be loaded (torch: when its library is present), and a
	// library that then fails to open is reported by the run that needs it
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	return std::find(r.names.begin(), r.names.end(), name) != r.names.end();
}

void Engine::registerEngine(const std::string& name)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	if (std::find(r.names.begin(), r.names.end(), name) == r.names.end())
		r.names.push_back(name);
}

bool Engine::unregisterEngine(const std::string& name)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	auto it = std::find(r.names.begin(), r.names.end(), name);
	if (it == r.names.end())
		return false;
	r.names.erase(it);
	return true;
}

std::vector<std::string> Engine::registeredEngines()
{
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	return r.names;
}

}    // namespace ML

namespace Vision {
namespace MLHelpers {

std::string modelTypeToString(MLModelType type)
{
	switch (type)
	{
		case MLModelType::Torch: return "torch";
		case MLModelType::OnnxRuntime: return "onnx-runtime";
		case MLModelType::TensorRT: return "tensorrt";
		case MLModelType::OpenVino: return "openvino";
		case MLModelType::TfLite: return "tf-lite";
	}
	return "unknown";
}

}    // namespace MLHelpers
}    // namespace Vision
}    // namespace Kestrava
