#include <kestrava/core/ThreadPolicy.h>

// only the OpenMP runtime's functions: the host is not compiled with OpenMP
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace Kestrava {
namespace ThreadPolicy {

int availableCores()
{
	cpu_set_t mask;
	CPU_ZERO(&mask);
	if (sched_getaffinity(0, sizeof(mask), &mask) == 0)
		return std::max(1, CPU_COUNT(&mask));
	return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int solverThreads(long long workItems, long long itemsPerThread)
{
	const long long wanted = itemsPerThread > 0 ? workItems / itemsPerThread : 1;
	return static_cast<int>(std::clamp<long long>(wanted, 1, availableCores()));
}

// With no active level allowed, every region runs on the thread that meets
// it, even one that names its own thread count (CHOLMOD's do).
SerialOpenMP::SerialOpenMP()
	: m_previousLevels(omp_get_max_active_levels())
{
	omp_set_max_active_levels(0);
}

SerialOpenMP::~SerialOpenMP()
{
	omp_set_max_active_levels(m_previousLevels);
}

}    // namespace ThreadPolicy
}    // namespace Kestrava
