#pragma once
// How the host uses threads: no thread waits by spinning, and no more threads
// run than the cores the process may use.
//
// What that means for each library the host calls:
//  - OpenMP (inside Open3D, and SuiteSparse's CHOLMOD behind Ceres): its idle
//    workers spin before they sleep, for as long as the OpenMP runtime was
//    told when it loaded, and only its own environment can change that. So the
//    host runs every OpenMP region it starts on the calling thread alone
//    (SerialOpenMP): no team, nothing that spins.
//  - Ceres: its thread pool waits on condition variables; a solver asks for
//    at most solverThreads() threads.
//  - Eigen: the host is compiled without OpenMP, so Eigen never starts threads
//    of its own (Eigen inside Open3D follows the OpenMP rule above).
//  - OpenCV: its TBB workers block once they run out of work; TBB sizes its
//    pool to the cores the process may use.
// The module reads no environment setting of its own.

namespace Kestrava {
namespace ThreadPolicy {

/// The number of cores this process may run on (its affinity mask), at least 1.
int availableCores();

/// Threads for a solver whose work splits into `workItems` independent
/// pieces: one per `itemsPerThread` pieces, at least 1 and at most the
/// available cores. Small problems run on the calling thread alone: handing
/// them to woken threads costs more than it saves, and far more when other
/// processes keep the cores busy.
int solverThreads(long long workItems, long long itemsPerThread);

/// For its lifetime, OpenMP regions started on this thread run on this
/// thread alone; the previous setting is restored afterwards. Scopes nest.
class SerialOpenMP
{
public:
	SerialOpenMP();
	~SerialOpenMP();
	SerialOpenMP(const SerialOpenMP&) = delete;
	SerialOpenMP& operator=(const SerialOpenMP&) = delete;

private:
	int m_previousLevels;
};

}    // namespace ThreadPolicy
}    // namespace Kestrava
