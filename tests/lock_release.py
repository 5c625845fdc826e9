"""Whether a call lets other Python threads run: a thread that ticks every
millisecond counts its ticks while the call runs on this thread."""
import threading


def ticks_during(call):
    """The ticks a counting thread made while `call()` ran; a call that holds
    the interpreter lock throughout leaves it at most one or two."""
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = len(ticks)
        call()
        return len(ticks) - before
    finally:
        done.set()
        counter.join()
