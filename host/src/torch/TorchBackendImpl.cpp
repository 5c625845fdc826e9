// libkestrava_torch.so: loads TorchScript modules and runs them. The only
// code that sees torch; everything it hands back is plain floats.
#include "backends/TorchEngine.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <sched.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

// only the OpenMP runtime's functions: torch's intra-op threads are OpenMP's
#include <omp.h>

namespace Kestrava {
namespace TorchEngine {

namespace {

/// A loaded module and what the file looked like when it was read.
struct Loaded
{
	std::shared_ptr<torch::jit::Module> module;
	long long size = -1;
	long long modified = -1;
};

int usableCores()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return 0;
	return CPU_COUNT(&set);
}

/// The host runs OpenMP regions on the calling thread alone (ThreadPolicy);
/// a model run may use torch's intra-op team, for its duration only. The
/// team's workers sleep after libgomp's short bounded spin.
class ModelThreads
{
public:
	ModelThreads()
		: m_previousLevels(omp_get_max_active_levels())
	{
		omp_set_max_active_levels(1);
	}
	~ModelThreads() { omp_set_max_active_levels(m_previousLevels); }
	ModelThreads(const ModelThreads&) = delete;
	ModelThreads& operator=(const ModelThreads&) = delete;

private:
	int m_previousLevels;
};

Tensor toTensor(const at::Tensor& t, size_t index)
{
	if (t.scalar_type() != at::kFloat && t.scalar_type() != at::kDouble && t.scalar_type() != at::kHalf &&
		t.scalar_type() != at::kBFloat16 && t.scalar_type() != at::kInt && t.scalar_type() != at::kLong &&
		t.scalar_type() != at::kShort && t.scalar_type() != at::kByte && t.scalar_type() != at::kChar)
		throw std::runtime_error("output " + std::to_string(index) + " is a tensor of an unsupported type");
	const at::Tensor values = t.to(at::kCPU).to(at::kFloat).contiguous();
	Tensor out;
	out.shape.assign(values.sizes().begin(), values.sizes().end());
	const float* data = values.data_ptr<float>();
	out.values.assign(data, data + values.numel());
	return out;
}

class TorchBackend : public Backend
{
public:
	TorchBackend()
	{
		// torch's default is the machine's physical cores; never more than
		// the cores this process may run on
		const int cores = usableCores();
		if (cores > 0 && cores < at::get_num_threads())
			at::set_num_threads(cores);
	}

	std::vector<Tensor> run(const std::string& path, std::vector<Tensor>& inputs) const override
	{
		try
		{
			const std::shared_ptr<torch::jit::Module> module = load(path);
			std::vector<torch::jit::IValue> arguments;
			for (Tensor& input : inputs)
				arguments.emplace_back(torch::from_blob(input.values.data(), input.shape, at::kFloat));
			torch::jit::IValue result;
			{
				const c10::InferenceMode inference;
				const ModelThreads threads;
				result = module->forward(arguments);
			}
			return outputs(result);
		}
		catch (const c10::Error& e)
		{
			throw std::runtime_error(e.what_without_backtrace());
		}
		catch (const torch::jit::ErrorReport& e)
		{
			throw std::runtime_error(e.what());
		}
	}

private:
	static std::vector<Tensor> outputs(const torch::jit::IValue& result)
	{
		std::vector<Tensor> out;
		if (result.isTensor())
			out.push_back(toTensor(result.toTensor(), 0));
		else if (result.isTuple())
		{
			const auto& elements = result.toTupleRef().elements();
			for (size_t i = 0; i < elements.size(); ++i)
			{
				if (!elements[i].isTensor())
					throw std::runtime_error("forward() returned a tuple whose element " + std::to_string(i) +
											 " is not a tensor");
				out.push_back(toTensor(elements[i].toTensor(), i));
			}
		}
		else if (result.isTensorList())
		{
			const c10::List<at::Tensor> list = result.toTensorList();
			for (size_t i = 0; i < list.size(); ++i)
				out.push_back(toTensor(list.get(i), i));
		}
		else
			throw std::runtime_error("forward() returned a " + result.tagKind() +
									 ", not a tensor or a tuple of tensors");
		return out;
	}

	std::shared_ptr<torch::jit::Module> load(const std::string& path) const
	{
		struct stat info{};
		if (stat(path.c_str(), &info) != 0)
			throw std::runtime_error("cannot read " + path);
		const long long size = info.st_size, modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
													   info.st_mtim.tv_nsec;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_loaded.find(path);
			if (it != m_loaded.end() && it->second.size == size && it->second.modified == modified)
				return it->second.module;
		}
		std::shared_ptr<torch::jit::Module> module;
		try
		{
			module = std::make_shared<torch::jit::Module>(torch::jit::load(path, torch::kCPU));
		}
		catch (const std::exception& e)
		{
			std::string reason = e.what();
			if (const auto* error = dynamic_cast<const c10::Error*>(&e))
				reason = error->what_without_backtrace();
			throw std::runtime_error(path + " is not a TorchScript module that can be loaded: " + reason);
		}
		module->eval();
		std::lock_guard<std::mutex> lock(m_mutex);
		m_loaded[path] = Loaded{module, size, modified};
		return module;
	}

	mutable std::mutex m_mutex;
	mutable std::map<std::string, Loaded> m_loaded;
};

}    // namespace

}    // namespace TorchEngine
}    // namespace Kestrava

extern "C" const Kestrava::TorchEngine::Backend* kestravaTorchBackend()
{
	static const Kestrava::TorchEngine::TorchBackend backend;
	return &backend;
}
