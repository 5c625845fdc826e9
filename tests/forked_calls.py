"""Calls run in forked children, each reporting every call as it starts and
ends, so that a call that crashes, exits or hangs is named and the others
still run."""
import os
import re
import select
import signal
import time


def _limit_child(workdir):
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 20, 256 << 20))
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        # room for the interpreter and its libraries plus 3 GiB: more is a
        # huge allocation, which then fails as MemoryError instead of
        # swapping the machine
        with open("/proc/self/status") as status:
            used = int(re.search(r"VmSize:\s+(\d+)", status.read()).group(1)) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + (3 << 30), used + (3 << 30)))
    os.chdir(workdir)


def _child(run_case, cases, indices, write_fd, workdir, log_path):
    """The body of a forked child: runs the cases, reports each on `write_fd`."""
    try:
        log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(log, 2)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.makedirs(workdir, exist_ok=True)
        _limit_child(workdir)
        for i in indices:
            os.write(write_fd, f"S {i}\n".encode())
            outcome = run_case(cases[i]).replace("\n", " ")
            os.write(write_fd, f"D {i} {outcome}\n".encode())
    finally:
        os._exit(0)


class Runner:
    """Runs `run_case` on every case in forked children, `batch` cases a
    child and `workers` children at once; a case that kills or stalls its
    child (no answer within `timeout` seconds) is run again alone, to tell
    its own fault from one an earlier case of the batch left behind."""

    def __init__(self, run_case, cases, workers, timeout, rundir, batch):
        self.run_case, self.cases, self.workers, self.timeout, self.rundir = run_case, cases, workers, timeout, rundir
        self.batch = batch
        self.outcomes, self.failures = {}, []
        self.running = {}    # read fd -> dict(pid, batch, current, deadline, buffer, log)
        self.children = 0
        # calls that died in a batch: index -> (what happened, log tail)
        self.suspects = {}

    def run(self):
        queue = [("batch", list(range(k, min(k + self.batch, len(self.cases))))) for k in range(0, len(self.cases), self.batch)]
        while queue or self.running:
            while queue and len(self.running) < self.workers:
                self.start(*queue.pop(0))
            self.wait(queue)

    def start(self, mode, indices):
        self.children += 1
        read_fd, write_fd = os.pipe()
        log = os.path.join(self.rundir, f"child-{self.children}.log")
        workdir = os.path.join(self.rundir, f"work-{self.children}")
        pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            _child(self.run_case, self.cases, indices, write_fd, workdir, log)
        os.close(write_fd)
        self.running[read_fd] = {"pid": pid, "mode": mode, "indices": indices, "current": None,
                                 "deadline": time.monotonic() + self.timeout, "buffer": b"", "log": log}

    def wait(self, queue):
        now = time.monotonic()
        soonest = min(c["deadline"] for c in self.running.values())
        ready, _, _ = select.select(list(self.running), [], [], max(0.0, soonest - now))
        for fd in ready:
            child = self.running[fd]
            data = os.read(fd, 65536)
            if data:
                child["buffer"] += data
                *lines, child["buffer"] = child["buffer"].split(b"\n")
                for line in lines:
                    kind, _, rest = line.decode().partition(" ")
                    index, _, outcome = rest.partition(" ")
                    child["current"] = int(index) if kind == "S" else None
                    if kind == "D":
                        self.outcomes[int(index)] = outcome
                        if outcome.startswith("bad:"):
                            self.failures.append((self.cases[int(index)].describe(), outcome[4:], ""))
                    child["deadline"] = time.monotonic() + self.timeout
                continue
            self.finish(fd, queue, hung=False)
        for fd, child in list(self.running.items()):
            if time.monotonic() > child["deadline"]:
                os.kill(child["pid"], signal.SIGKILL)
                self.finish(fd, queue, hung=True)

    def finish(self, fd, queue, hung):
        child = self.running.pop(fd)
        os.close(fd)
        _, status = os.waitpid(child["pid"], 0)
        current = child["current"]
        if current is None and not hung and status == 0:
            return
        if current is None:    # died between two calls (at exit, or before the first)
            current = next((i for i in child["indices"] if i not in self.outcomes), None)
            if current is None:
                self.failures.append((f"a child after {self.cases[child['indices'][-1]].describe()}",
                                      _status_text(status, hung, self.timeout), _tail(child["log"])))
                return
        what = _status_text(status, hung, self.timeout)
        rest = [i for i in child["indices"] if i not in self.outcomes and i != current]
        if rest:
            queue.insert(0, ("batch", rest))
        if child["mode"] == "alone":
            self.outcomes[current] = "bad:" + what
            self.failures.append((self.cases[current].describe(), what, _tail(child["log"])))
        else:
            before = [i for i in child["indices"] if i in self.outcomes]
            self.cases[current].after = before
            queue.insert(0, ("alone", [current]))
            self.suspects[current] = (what, _tail(child["log"]))

    def settle(self):
        """Calls that died in a batch but not alone died of an earlier call."""
        for index, (what, tail) in self.suspects.items():
            if not self.outcomes.get(index, "").startswith("bad:"):
                earlier = ", ".join(self.cases[i].describe() for i in self.cases[index].after[-5:])
                self.failures.append((self.cases[index].describe(), f"{what}, only after: {earlier}", tail))


def _status_text(status, hung, timeout):
    if hung:
        return f"hang (no answer within {timeout:g} s)"
    if os.WIFSIGNALED(status):
        return f"crash (signal {signal.Signals(os.WTERMSIG(status)).name})"
    return f"exit status {os.WEXITSTATUS(status)} without a Python exception"


def _tail(path, lines=12):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""
