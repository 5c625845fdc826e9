"""Whether a call lets other Python threads run while it computes."""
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
    lengthens it."""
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
