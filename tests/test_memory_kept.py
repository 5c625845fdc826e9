"""Memory the process keeps between calls: a call made again takes the
memory an earlier call freed instead of mapping it afresh, malloc limits
that the environment sets are left as they are, and KESTRAVA_MALLOC_LIMITS=glibc
leaves malloc with glibc's own.

Each count is taken in a fresh interpreter (page_faults.run_fresh) with
transparent huge pages off, so that neither earlier tests nor the system's
huge-page setting decide it."""
import os
import subprocess
import sys

import numpy as np
import pytest

import board_rendering as br
from calibration_targets import DIST_TRUE, charuco
from page_faults import measures_glibc_allocator, run_fresh

pytestmark = measures_glibc_allocator

CHARUCO_GRID = (7, 5)
SIZE = (1280, 960)

_REPEATED_CALL = """
import os
import pathlib
import sys

# two cores, whatever the machine: each worker then takes several of a call's
# pieces (views, points), the pool's size does not change the counts, and
# two calls leave every worker's memory as large as a call needs
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
import numpy as np
import kestrava
from kestrava import vision

kestrava.set_log_level(4)
filters = vision.point_cloud_filtering
# inputs held to the end, as a user holds them: freeing a block that glibc
# mapped on its own (an array of a megabyte) would itself raise its limits
# for the rest of the process
folder = pathlib.Path(sys.argv[1])
views = np.load(folder / "views.npy")
points, other_points = np.load(folder / "cloud.npy"), np.load(folder / "other.npy")
moved_points = points + [0.3, -0.2, 0.1]


def align():
    moved = kestrava.PointCloud(moved_points)

    def call():
        moved.matrix = np.eye(4)
        vision.align([moved, cloud], icp_algorithm=vision.AlignmentIcpAlgorithm.POINT_TO_POINT_ICP,
                     max_icp_iterations=30, max_correspondence_distance=2.0, abort_parameter_tolerance=0.0)
    return call


def calibration():
    images = kestrava.SharedImageSet(list(views))
    board = vision.marker_configuration.CharucoBoardInfo()
    board.grid_size, board.cell_size, board.marker_size = (%d, %d), 30.0, 20.0
    return lambda: vision.calibrate_camera(images, board)


def image_set_build():
    last = [None]

    def call():
        # as in a session's loop: the last round's set is let go once the new
        # one is made; 20 views, each copied into a buffer of its own
        last[0] = kestrava.SharedImageSet(list(views) * 2)
    return call


name = sys.argv[2]
cloud, other = kestrava.PointCloud(points), kestrava.PointCloud(other_points)
calls = {
    "calibration": calibration,
    "image_set": image_set_build,
    "sor_filter": lambda: lambda: filters.sor_filter([cloud], neighbors=30, std_dev_multiplier=2.0, in_place=False),
    "align": align,
    "compute_overlap": lambda: lambda: vision.PointCloudsOverlap([other, cloud]).compute_overlap(),
}
call = calls[name]()
# the first call maps its memory, and so does the second while the first's
# result is held (the last image set)
for _ in range(2):
    call()
print(*[faults_of(call) for _ in range(5)])
""" % CHARUCO_GRID


def surface(rng, shift=0.0):
    u, v = rng.uniform(0.0, 100.0, (2, 50_000))
    return np.stack([u + shift, v, 4.0 * np.sin(u / 9.0) * np.cos(v / 7.0)], axis=1)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A folder of the calls' inputs, made here: making them in the process
    that counts would leave its allocator otherwise than a user's. 10
    rendered views of a ChArUco board at 1280x960, two clouds of 5 x 10^4
    points on a wavy surface, the second shifted to overlap part of the first."""
    folder = tmp_path_factory.mktemp("inputs")
    K = br.camera_matrix(1220.0, 1210.0, 645.0, 477.0)
    texture = br.board_texture(charuco(CHARUCO_GRID))
    rng = np.random.default_rng(11)
    poses = br.random_views(10, K, DIST_TRUE, texture.extent, rng, size=SIZE)
    np.save(folder / "views.npy", np.stack([br.render(texture, K, DIST_TRUE, R, t, size=SIZE, rng=rng)
                                            for R, t in poses]))
    np.save(folder / "cloud.npy", surface(rng))
    np.save(folder / "other.npy", surface(rng, 30.0))
    return folder


@pytest.mark.parametrize("call", ["calibration", "image_set", "sor_filter", "align", "compute_overlap"])
def test_a_call_made_again_maps_no_fresh_memory(inputs, call):
    # The calls' memory comes in blocks of a megabyte or so (the image set's
    # buffers, the views' copies that detection makes on the workers, the
    # per-point arrays of ICP and of the overlap's search), which glibc by
    # default maps on their own and unmaps when freed: every call faulted
    # them in again (650 to 7,000 faults a call). 300 pages are 1.2 MB.
    faults = [int(f) for f in run_fresh(_REPEATED_CALL, str(inputs), call)]
    assert max(faults) < 300, faults


_MALLOC_LIMITS = """
import ctypes
import sys

import numpy as np
import kestrava
from kestrava import vision


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = Mallinfo2
libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.open_memstream.restype = ctypes.c_void_p
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]

# whether a block of `size` is mapped on its own (counted in hblks) rather than taken from the heap
def mapped(size):
    before = libc.mallinfo2().hblks
    block = libc.malloc(size)
    found = libc.mallinfo2().hblks > before
    libc.free(block)
    return found


def kept():
    # 16 MiB in blocks too small to be mapped on their own, freed at the
    # heap's top: kept (the heap as large as with them) or given back?
    # held in an array made before them: a growing list's storage would land among them and hold the
    # heap's top wherever the layout the import left puts it
    blocks = (ctypes.c_void_p * 160)()
    for i in range(160):
        blocks[i] = libc.malloc(100 << 10)
    held = libc.mallinfo2().arena
    for i in reversed(range(160)):
        libc.free(blocks[i])
    return libc.mallinfo2().arena >= held


def arenas():
    # arenas after a call on the workers, each of which takes one unless limited
    cloud = kestrava.PointCloud(np.random.default_rng(1).uniform(0.0, 100.0, (50_000, 3)))
    vision.point_cloud_filtering.sor_filter([cloud], neighbors=30, std_dev_multiplier=2.0, in_place=False)
    text, size = ctypes.c_char_p(), ctypes.c_size_t()
    stream = libc.open_memstream(ctypes.byref(text), ctypes.byref(size))
    libc.malloc_info(0, stream)
    libc.fclose(stream)
    return text.value.count(b"<heap nr=")


# each measure first thing after the import: a block freed before would
# raise glibc's own limits (an 8 MiB block to 8 MiB mapped, 16 MiB kept)
measures = {
    # 8 MiB mapped on its own?
    "mapped": lambda: mapped(8 << 20),
    # glibc's own limit (128 KiB at first) rises to the size of a mapped block
    # freed, so that the next one of that size is not mapped
    "rises": lambda: mapped(8 << 20) and not mapped(8 << 20),
    "kept": kept,
    "arenas": arenas,
}
print(measures[sys.argv[1]]())
"""

LIMIT = str(128 << 10)


GLIBC = {"KESTRAVA_MALLOC_LIMITS": "glibc"}


@pytest.mark.parametrize("environment, measure, expected", [
    # from the import on: 32 MiB blocks taken from the heap, 64 MiB kept free at an arena's top
    ({}, "mapped", "False"),
    ({}, "kept", "True"),
    ({}, "rises", "False"),
    ({"KESTRAVA_MALLOC_LIMITS": "keep"}, "kept", "True"),
    # the switch leaves glibc's limits alone: they start low and rise with the blocks freed
    (GLIBC, "mapped", "True"),
    (GLIBC, "rises", "True"),
    (GLIBC, "kept", "False"),
    ({"MALLOC_MMAP_THRESHOLD_": LIMIT}, "mapped", "True"),
    ({"MALLOC_MMAP_THRESHOLD_": LIMIT}, "rises", "False"),
    ({"GLIBC_TUNABLES": f"glibc.malloc.mmap_threshold={LIMIT}"}, "mapped", "True"),
    ({"MALLOC_TRIM_THRESHOLD_": LIMIT}, "kept", "False"),
    ({"GLIBC_TUNABLES": f"glibc.malloc.trim_threshold={LIMIT}"}, "kept", "False"),
    ({"MALLOC_ARENA_MAX": "1"}, "arenas", "1"),
], ids=["mapped", "kept", "rises", "keep-kept", "glibc-mapped", "glibc-rises", "glibc-kept", "mmap-variable",
        "mmap-variable-rises", "mmap-tunable", "trim-variable", "trim-tunable", "arena-variable"])
def test_malloc_limits_are_set_at_import_unless_the_environment_sets_them(environment, measure, expected):
    assert run_fresh(_MALLOC_LIMITS, measure, environment=environment) == [expected]


def test_an_unknown_malloc_switch_fails_the_import():
    run = subprocess.run([sys.executable, "-c", "import kestrava"], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, KESTRAVA_MALLOC_LIMITS="system"))
    assert run.returncode != 0
    assert "KESTRAVA_MALLOC_LIMITS='system': expected 'keep'" in run.stderr
