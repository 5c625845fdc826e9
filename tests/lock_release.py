"""Whether a call lets other Python threads run while it computes."""
import mmap
import sys
import threading
import time


def python_runs_during(call, attempts=20, switch_interval=0.0005):
    """Runs call() on a worker thread, up to `attempts` times, while this
    thread steps through a pure-Python loop; True as soon as this thread took
    a step in the middle half of a call that lasted long enough to tell.

    A call that held the interpreter lock throughout would allow no such
    step: this thread could run only before the call reached C++ (for one
    switch interval at most) or after it returned. A short switch interval
    keeps "long enough" short, so a fast machine still has calls to judge;
    calls shorter than that (a wait that found the object free) are tried
    again. The test asserts no rate, so a slow or loaded machine only
    lengthens it. The call must last 8 switch intervals (4 ms) by its own
    work; a model run is judged by steps_during, which needs no length."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    try:
        shortest = 8 * switch_interval
        for _ in range(attempts):
            span = []

            def timed():
                start = time.perf_counter()
                call()
                span.extend((start, time.perf_counter()))

            worker = threading.Thread(target=timed)
            steps, last = [], 0.0
            worker.start()
            while worker.is_alive():
                now = time.perf_counter()
                if now - last >= switch_interval / 4:
                    steps.append(now)
                    last = now
            worker.join()
            start, end = span
            if end - start < shortest:
                continue
            quarter = (end - start) / 4
            if any(start + quarter < step < end - quarter for step in steps):
                return True
        return False
    finally:
        sys.setswitchinterval(previous)


def steps_during(call, path):
    """Runs call() on a worker thread while this thread steps through a
    pure-Python loop, writing its count of steps as an int64 at the start of
    the file `path` (16 bytes, made here) at every step; returns what call()
    returned.

    A model that watches the file (torch_models.PythonWatchingFlow) returns
    only once the count has grown while it ran, so the call ends only if it
    let go of the interpreter lock, however fast the machine: no length of
    the call is needed to tell. One that held the lock would never end: run
    this in a process of its own, with a timeout."""
    with open(path, "wb") as file:
        file.write(bytes(16))
    with open(path, "r+b") as file, mmap.mmap(file.fileno(), 16) as count:
        outcome = {}

        def run():
            try:
                outcome["result"] = call()
            except Exception as error:    # noqa: BLE001 - raised below, on this thread
                outcome["error"] = error

        worker = threading.Thread(target=run)
        steps = 0
        worker.start()
        while worker.is_alive():
            steps += 1
            count[:8] = steps.to_bytes(8, "little")
        worker.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]
