#pragma once
// How the host uses threads: no thread waits by spinning, and no more threads
// run than the cores the process may use.
//
// What that means for each library the host calls:
//  - OpenMP (inside Open3D, and inside SuiteSparse's CHOLMOD): idle OpenMP
//    workers spin before they sleep, for as long as the runtime was told when
//    it loaded, and only the runtime's own environment variables can change
//    that. So every OpenMP region the host
//    starts runs on the calling thread alone (SerialOpenMP): no team is
//    formed, nothing spins. Host work run through withoutInterpreterLock
//    (kestrava/bindings/InterpreterLock.h) runs under it.
//  - Ceres: the host uses its cost functions, losses and manifolds on the
//    calling thread; the pose-graph solver is its own, single-threaded one.
//  - Eigen: the host is compiled without OpenMP, so Eigen never starts threads
//    of its own (Eigen inside Open3D follows the OpenMP rule above).
//  - The host's own parallel loops (Parallel::forChunks): std::thread
//    workers that take chunks from a counter and are joined at the end.
//    Loops running at the same time, from several Python threads, share the
//    cores the process may use instead of each starting one thread per core.
//  - OpenCV: its TBB workers block once they find no work, after a short
//    bounded spin, and TBB sizes its pool to the cores the process may use.
//    OpenCV's thread count is a process-wide setting shared with the user's
//    own cv2 calls, so the host leaves it alone.
//  - torch (the "torch" engine's model runs): torch's intra-op OpenMP team,
//    for the model run alone (the one exception to the OpenMP rule above),
//    at most as many threads as the cores the process may use; its workers
//    sleep after libgomp's short bounded spin. A child made by fork() gets
//    none of the threads of the teams its parent formed, torch's or the
//    user's own, yet the thread that called fork() keeps its team and would
//    wait for them at its next one: in a child (forkedChild) every model runs
//    on its calling thread alone.
// The module reads one environment variable of its own, KESTRAVA_MODELS (the
// folders of the learned models' files).

namespace Kestrava {
namespace ThreadPolicy {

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

/// True in a child made by fork(): by a fork after this library loaded, or
/// by one before it when the OpenMP runtime was loaded first (by torch, in
/// a parent that may have formed teams) and the parent that forked this
/// process still runs. A child whose parent has ended by the time this
/// library loads cannot be told from a process started afresh.
bool forkedChild();

}    // namespace ThreadPolicy
}    // namespace Kestrava
