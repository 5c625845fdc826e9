"""Timing two ways of doing the same work side by side, for the benchmarks."""
import math
import statistics
import time


def timed(work, repeats):
    """Run times of `repeats` calls of `work`, after one warm-up call
    (first-call allocations, thread pool start)."""
    work()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        samples.append(time.perf_counter() - start)
    return samples


def best_time(work, repeats):
    """The shortest of `repeats` run times of `work`, and its last result."""
    best, result = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - start)
    return best, result


def compare(ours, theirs, repeats, rounds=3):
    """Median run times of both, alternating in `rounds` so that both see
    the same machine load: (ours, theirs, samples per side)."""
    our_times, their_times = [], []
    for _ in range(rounds):
        our_times += timed(ours, max(1, repeats // rounds))
        their_times += timed(theirs, max(1, repeats // rounds))
    return statistics.median(our_times), statistics.median(their_times), len(our_times)


def report(ours_label, theirs_label, ours, theirs, samples, target, unit=1e3, digits=2, against="OpenCV"):
    """Prints both times (ms) and the ratio against the target."""
    ratio_label = f"ratio kestrava / {against}"
    width = max(len(ours_label), len(theirs_label), len(ratio_label)) + 1
    print(f"{ours_label + ':':{width}} {ours * unit:8.{digits}f} ms (median of {samples})")
    print(f"{theirs_label + ':':{width}} {theirs * unit:8.{digits}f} ms (median of {samples})")
    ratio = ours / theirs
    verdict = "within" if ratio <= target else "OVER"
    print(f"{ratio_label + ':':{width}} {ratio:8.3f} ({verdict} the target of {target})")


def minor_faults():
    """Page faults of this process so far that mapped a page without I/O."""
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def faults_per_call(work, repeats=3):
    """The fewest page faults one call of `work` takes once it has run
    before: memory mapped afresh on every call shows here."""
    work()
    fewest = math.inf
    for _ in range(repeats):
        before = minor_faults()
        work()
        fewest = min(fewest, minor_faults() - before)
    return fewest
