// libkestrava_torch.so: loads TorchScript modules and runs them. The only
// code that sees torch; everything it hands back is plain floats.
#include "TorchEngine.h"

#include <kestrava/core/ThreadPolicy.h>

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

// only the OpenMP runtime's functions: torch's intra-op threads are OpenMP's
#include <omp.h>

namespace Kestrava {
namespace TorchEngine {

namespace {

/// A loaded module and what the file looked like when it was read. Models
/// keep per-call state on their module (torchvision's RAFT keeps its
/// correlation pyramid there), so one module runs one call at a time: `runs`
/// is held for the whole of each. Modules of different files run in parallel.
struct Loaded
{
	std::shared_ptr<torch::jit::Module> module;
	std::shared_ptr<std::mutex> runs;
	long long size = -1;
	long long modified = -1;
};

/// The modules loaded in this process.
struct LoadedModules
{
	std::mutex mutex;
	std::map<std::string, Loaded> byPath;
};

// A child made by fork() inherits the parent's modules and locks in whatever
// state the parent's other threads left them: it gets modules of its own.
std::atomic<LoadedModules*> g_modules{new LoadedModules};

void afterForkInChild()
{
	// the child has one thread here; the parent's modules are left as they
	// are, their locks may be held by threads that do not exist in it
	g_modules.store(new LoadedModules);
}

[[maybe_unused]] const bool g_forkHandlerRegistered = pthread_atfork(nullptr, nullptr, &afterForkInChild) == 0;

int usableCores()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return 0;
	return CPU_COUNT(&set);
}

/// In a child made by fork() (ThreadPolicy::forkedChild) the thread that
/// forked keeps the parent's OpenMP team, whose threads the child lacks: a
/// team asked of it waits for them forever, or faults. There torch runs on
/// the calling thread alone, for every call of a run (loading, forward(),
/// the conversion of the outputs). torch's thread count is each thread's
/// own OpenMP setting: it is set on every thread that runs a model.
void keepTorchOnCallingThreadInChild()
{
	if (ThreadPolicy::forkedChild() && at::get_num_threads() != 1)
		at::set_num_threads(1);
}

/// The host runs OpenMP regions on the calling thread alone (ThreadPolicy);
/// a model run may use torch's intra-op team, for its duration only. The
/// team's workers sleep after libgomp's short bounded spin. In a forked
/// child a region started by a library under torch forms no team either.
class ModelThreads
{
public:
	ModelThreads()
		: m_previousLevels(omp_get_max_active_levels())
	{
		omp_set_max_active_levels(ThreadPolicy::forkedChild() ? 0 : 1);
	}
	~ModelThreads() { omp_set_max_active_levels(m_previousLevels); }
	ModelThreads(const ModelThreads&) = delete;
	ModelThreads& operator=(const ModelThreads&) = delete;

private:
	int m_previousLevels;
};

void requireNumeric(const at::Tensor& t, size_t index)
{
	if (t.scalar_type() != at::kFloat && t.scalar_type() != at::kDouble && t.scalar_type() != at::kHalf &&
		t.scalar_type() != at::kBFloat16 && t.scalar_type() != at::kInt && t.scalar_type() != at::kLong &&
		t.scalar_type() != at::kShort && t.scalar_type() != at::kByte && t.scalar_type() != at::kChar)
		throw std::runtime_error("output " + std::to_string(index) + " is a tensor of an unsupported type");
}

Tensor toTensor(const at::Tensor& t)
{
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
		// the cores this process may run on, and one in a forked child
		const int cores = ThreadPolicy::forkedChild() ? 1 : usableCores();
		if (cores > 0 && cores < at::get_num_threads())
			at::set_num_threads(cores);
	}

	std::vector<Tensor> run(const std::string& path, std::vector<Tensor>& inputs,
							const ShapeCheck& check) const override
	{
		try
		{
			keepTorchOnCallingThreadInChild();
			const Loaded loaded = load(path);
			std::vector<torch::jit::IValue> arguments;
			for (Tensor& input : inputs)
				arguments.emplace_back(torch::from_blob(input.values.data(), input.shape, at::kFloat));
			const std::lock_guard<std::mutex> oneRunAtATime(*loaded.runs);
			torch::jit::IValue result;
			{
				const c10::InferenceMode inference;
				const ModelThreads threads;
				result = loaded.module->forward(arguments);
			}
			const std::vector<at::Tensor> tensors = outputs(result);
			// nothing is copied before the shapes are known to be right
			std::vector<std::vector<int64_t>> shapes;
			for (const at::Tensor& t : tensors)
				shapes.emplace_back(t.sizes().begin(), t.sizes().end());
			if (check)
				check(shapes);
			std::vector<Tensor> out;
			for (const at::Tensor& t : tensors)
				out.push_back(toTensor(t));
			return out;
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
	static std::vector<at::Tensor> outputs(const torch::jit::IValue& result)
	{
		std::vector<at::Tensor> out;
		if (result.isTensor())
			out.push_back(result.toTensor());
		else if (result.isTuple())
		{
			const auto& elements = result.toTupleRef().elements();
			for (size_t i = 0; i < elements.size(); ++i)
			{
				if (!elements[i].isTensor())
					throw std::runtime_error("forward() returned a tuple whose element " + std::to_string(i) +
											 " is not a tensor");
				out.push_back(elements[i].toTensor());
			}
		}
		else if (result.isTensorList())
		{
			const c10::List<at::Tensor> list = result.toTensorList();
			for (size_t i = 0; i < list.size(); ++i)
				out.push_back(list.get(i));
		}
		else
			throw std::runtime_error("forward() returned a " + result.tagKind() +
									 ", not a tensor or a tuple of tensors");
		for (size_t i = 0; i < out.size(); ++i)
			requireNumeric(out[i], i);
		return out;
	}

	static Loaded load(const std::string& path)
	{
		struct stat info{};
		if (stat(path.c_str(), &info) != 0)
			throw std::runtime_error("cannot read " + path);
		const long long size = info.st_size, modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
													   info.st_mtim.tv_nsec;
		LoadedModules& modules = *g_modules.load();
		{
			std::lock_guard<std::mutex> lock(modules.mutex);
			auto it = modules.byPath.find(path);
			if (it != modules.byPath.end() && it->second.size == size && it->second.modified == modified)
				return it->second;
		}
		Loaded loaded{nullptr, std::make_shared<std::mutex>(), size, modified};
		try
		{
			loaded.module = std::make_shared<torch::jit::Module>(torch::jit::load(path, torch::kCPU));
		}
		catch (const std::exception& e)
		{
			std::string reason = e.what();
			if (const auto* error = dynamic_cast<const c10::Error*>(&e))
				reason = error->what_without_backtrace();
			throw std::runtime_error(path + " is not a TorchScript module that can be loaded: " + reason);
		}
		loaded.module->eval();
		std::lock_guard<std::mutex> lock(modules.mutex);
		// two first calls may load the file at once: all use the first module
		auto inserted = modules.byPath.emplace(path, loaded);
		auto& entry = inserted.first->second;
		if (!inserted.second && (entry.size != size || entry.modified != modified))
			entry = loaded;
		return entry;
	}
};

}    // namespace

}    // namespace TorchEngine
}    // namespace Kestrava

extern "C" const Kestrava::TorchEngine::Backend* kestravaTorchBackend()
{
	static const Kestrava::TorchEngine::TorchBackend backend;
	return &backend;
}
