"""Page faults of calls made again, counted in a fresh interpreter.

The ordinary allocator's state, which earlier calls of a process decide,
says whether a call's memory is mapped afresh: a fresh interpreter starts it
from the same state every time. Transparent huge pages are off in it: with
them a fresh 2 MiB faults once, so memory mapped afresh would hardly show,
and the counts would depend on the system's setting; with 4 KiB pages alone
every page touched afresh is one fault."""
import os
import subprocess
import sys

import pytest

# scripts/sanitize preloads the sanitizer's runtime, whose allocator replaces
# glibc's in the whole process: what these counts and glibc's malloc settings
# measure is then not there to measure.
SANITIZED = any("libasan" in os.path.basename(library) for library in os.environ.get("LD_PRELOAD", "").split())
measures_glibc_allocator = pytest.mark.skipif(
    SANITIZED, reason="measures glibc's allocator, which the preloaded sanitizer runtime replaces")

_PREAMBLE = """
import ctypes
import resource

# PR_SET_THP_DISABLE: no memory of this process is backed by huge pages
ctypes.CDLL(None, use_errno=True).prctl(41, 1, 0, 0, 0)


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def faults_of(call):
    before = minor_faults()
    call()
    return minor_faults() - before
"""


def run_fresh(script, *args, environment=None):
    """Runs `script` (which may use minor_faults() and faults_of(call)) in a
    fresh interpreter with `args` as sys.argv[1:] and `environment` added to
    this one's; the words it printed."""
    env = dict(os.environ, **(environment or {}))
    run = subprocess.run([sys.executable, "-c", _PREAMBLE + script, *args], capture_output=True, text=True,
                         timeout=600, env=env)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()
