// Whether this process is a child made by fork(), for the rule that a child
// runs no OpenMP team (kestrava/core/ThreadPolicy.h). The record lives in the
// framework library, which `import kestrava` loads before anything else of
// the module, so that the torch engine, opened later, can read it.
#include <kestrava/core/ThreadPolicy.h>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace Kestrava {
namespace ThreadPolicy {

namespace {

std::atomic<bool> g_forkedChild{false};

void recordFork()
{
	g_forkedChild.store(true);
}

struct LoadOrder
{
	const void* ownBase = nullptr;
	bool openMPBeforeOwn = false;
};

/// True when libgomp was loaded before this library: the loader lists the
/// objects in the order it loaded them, a library's new dependencies after
/// it.
bool openMPLoadedFirst()
{
	Dl_info own{};
	if (dladdr(reinterpret_cast<const void*>(&openMPLoadedFirst), &own) == 0)
		return false;
	LoadOrder order{own.dli_fbase, false};
	dl_iterate_phdr(
		[](dl_phdr_info* info, size_t, void* data) {
			auto& seen = *static_cast<LoadOrder*>(data);
			if (reinterpret_cast<const void*>(info->dlpi_addr) == seen.ownBase)
				return 1;
			if (info->dlpi_name && std::strstr(info->dlpi_name, "/libgomp.so"))
				seen.openMPBeforeOwn = true;
			return 0;
		},
		&order);
	return order.openMPBeforeOwn;
}

std::string fileContent(const std::string& path)
{
	std::ifstream file(path, std::ios::binary);
	return file ? std::string(std::istreambuf_iterator<char>(file), {}) : std::string();
}

/// True when this process runs the program image of its parent: a process
/// started afresh gets its own auxiliary vector from the kernel (with the
/// places of its stack and its random bytes), a child made by fork() a copy
/// of its parent's.
bool sharesParentsImage()
{
	const std::string own = fileContent("/proc/self/auxv");
	return !own.empty() && own == fileContent("/proc/" + std::to_string(getppid()) + "/auxv");
}

[[maybe_unused]] const bool g_recording = [] {
	pthread_atfork(nullptr, nullptr, &recordFork);
	if (openMPLoadedFirst() && sharesParentsImage())
		recordFork();
	return true;
}();

}    // namespace

bool forkedChild()
{
	return g_forkedChild.load();
}

}    // namespace ThreadPolicy
}    // namespace Kestrava
