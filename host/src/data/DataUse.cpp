/*
 * Gives each thread its own list of data requests, created on first use.
 */
#include <kestrava/data/DataUse.h>

namespace Kestrava {

std::vector<DataRequest>& dataHeldByThisThread()
{
	thread_local std::vector<DataRequest> held;
	return held;
}

}    // namespace Kestrava
