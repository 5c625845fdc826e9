#include <kestrava/core/ThreadPolicy.h>

// only the OpenMP runtime's functions: the host is not compiled with OpenMP
#include <omp.h>

namespace Kestrava {
namespace ThreadPolicy {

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
