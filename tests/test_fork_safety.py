"""Children made by fork() while the parent's threads run the module's calls:
every child, and every worker of a fork-start pool, finishes its own call
with the right result, whatever lock a parent thread held at the fork."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

from page_faults import SANITIZED

# The sanitizer's allocator, preloaded by scripts/sanitize, is itself not safe
# across fork(): a child forked while a parent thread allocates can wait for
# good on the allocator's own lock, whatever this library does.
pytestmark = pytest.mark.skipif(SANITIZED, reason="the preloaded sanitizer runtime's allocator is not fork-safe")

# Runs in a fresh interpreter (this one's threads stay out of its forks).
# `work(n)` is what the parent's three threads repeat and each child runs
# once (n: a number no other call uses); it returns an error text or None.
SCENE = textwrap.dedent("""
    import json, multiprocessing, os, select, signal, sys, threading, time
    import cv2
    import numpy as np
    import kestrava
    from kestrava import vision

    WIDTH, HEIGHT = 800, 600
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    VIEW = (((xx // 40 + yy // 40) % 2) * 200 + 30).astype(np.uint8)
    DISTORTION = np.array([-0.28, 0.09, 0.0015, -0.001, -0.012])

    def camera(n):
        # a camera never seen before: its maps are new
        f = 600.0 + 1e-4 * n
        return np.array([[f, 0, 400.5], [0, f, 299.5], [0, 0, 1]])

    def undistortion(n):
        K = camera(n)
        images = kestrava.SharedImageSet(VIEW[None])
        component = vision.CameraCalibrationDataComponent()
        component.intrinsic_matrix, component.distortion = K, DISTORTION
        component.image_size = np.array([WIDTH, HEIGHT])
        images.components.add(component)
        got = vision.undistort_images(images)[0].numpy()
        if n > 0:
            return None    # the parent's threads: as many calls as they can make
        map_x, map_y = cv2.initUndistortRectifyMap(K, DISTORTION, None, K, (WIDTH, HEIGHT), cv2.CV_32FC1)
        expected = cv2.remap(VIEW, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        return None if np.array_equal(got, expected) else "undistorted view differs from OpenCV's"

    CAPTURE = kestrava.capture_log().__enter__()
    UNCALIBRATED = kestrava.SharedImageSet(VIEW[None, :16, :16].copy())

    def refusal(n):
        # refused (no calibration) off the interpreter's lock, with a warning
        # to the console and the capture; a child checks its own capture
        if n < 0 or n % 1000 == 0:
            CAPTURE.clear()
        try:
            vision.undistort_images(UNCALIBRATED)
            return "an uncalibrated view was undistorted"
        except kestrava.AlgorithmExecutionError:
            pass
        logged = any("no camera calibration" in text for _, _, text in CAPTURE.messages)
        return None if n > 0 or logged else "the refusal logged nothing"

    work = {"undistortion": undistortion, "refusal": refusal}[sys.argv[1]]
    forks, bound = int(sys.argv[2]), float(sys.argv[3])

    stop = threading.Event()
    def repeat(k):
        n = 0
        while not stop.is_set():
            n += 1
            work(k * 10**7 + n)
    threads = [threading.Thread(target=repeat, args=(k + 1,)) for k in range(3)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)

    def forked_children():
        pids = []
        for i in range(forks):
            pid = os.fork()
            if pid == 0:
                try:
                    os._exit(0 if work(-1 - i) is None else 3)
                finally:
                    os._exit(4)
            pids.append(pid)
            time.sleep(0.01)
        # every child has `bound` seconds after the last fork; a child that
        # has not ended then waits for good
        deadline = time.monotonic() + bound
        hung, failed = 0, 0
        for pid in pids:
            fd = os.pidfd_open(pid)
            ended = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]
            os.close(fd)
            if not ended:
                hung += 1
                os.kill(pid, signal.SIGKILL)
            status = os.waitpid(pid, 0)[1]
            failed += bool(ended) and status != 0
        return dict(children=forks, hung=hung, failed=failed)

    def in_worker(n):
        return work(n)

    def fork_pools():
        hung, failed = 0, 0
        for round in range(forks):
            pool = multiprocessing.get_context("fork").Pool(2)
            try:
                results = pool.map_async(in_worker, range(-4 * round - 4, -4 * round)).get(bound)
                failed += any(r is not None for r in results)
                pool.close()
            except multiprocessing.TimeoutError:
                hung += 1
            finally:
                pool.terminate()
                pool.join()
        return dict(pools=forks, hung=hung, failed=failed)

    out = {"os.fork": forked_children, "fork pool": fork_pools}[sys.argv[4]]()
    stop.set()
    for thread in threads:
        thread.join()
    print(json.dumps(out))
""")


def run_scene(scene, args, timeout):
    """What `scene` printed last, as JSON; the scene runs in a process group
    of its own, killed whole should it outlast `timeout` seconds."""
    with tempfile.TemporaryFile("w+") as errors:
        with subprocess.Popen([sys.executable, "-c", scene, *map(str, args)],
                              stdout=subprocess.PIPE, stderr=errors, text=True, start_new_session=True) as process:
            try:
                out, _ = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
                pytest.fail(f"the scene {args} did not end")
        errors.seek(0)
        assert process.returncode == 0, errors.read()[-3000:]
    return json.loads(out.strip().splitlines()[-1])


# The parent's threads run `work` while the main thread forks; each child
# runs it once. Undistortion takes the maps' cache and memory (and the
# settings' registry); a refusal, the log's lock and a capture's.
@pytest.mark.parametrize("work", ["undistortion", "refusal"])
@pytest.mark.parametrize("how, forks", [("os.fork", 100), ("fork pool", 25)])
def test_children_forked_while_threads_work_finish_their_own_call(work, how, forks):
    bound = 20.0
    counts = run_scene(SCENE, [work, forks, bound, how], timeout=forks * bound + 120)
    assert counts["hung"] == 0 and counts["failed"] == 0, counts


# A thread makes the process's first call that needs Open3D, which loads
# the library behind it, and the main thread forks `delay` seconds after it
# started; the child's own call needs the library too. Two clouds of a 1 m
# grid, the second moved by half its width: half of each lies on the other.
FIRST_LOAD = textwrap.dedent("""
    import json, os, select, signal, sys, threading, time
    import numpy as np
    import kestrava
    from kestrava import vision

    x, y = np.meshgrid(np.arange(20.0), np.arange(20.0))
    GRID = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], axis=1)
    NORMALS = np.tile([0.0, 0.0, 1.0], (x.size, 1))

    def half_overlap():
        clouds = [kestrava.PointCloud(GRID, NORMALS), kestrava.PointCloud(GRID + [10.0, 0, 0], NORMALS)]
        overlap = vision.PointCloudsOverlap(clouds, matching_distance_threshold=0.5)
        overlap.compute_overlap()
        return overlap.pair_overlap(0, 1)[0] == 0.5

    delay, bound = float(sys.argv[1]), float(sys.argv[2])
    thread = threading.Thread(target=half_overlap)
    thread.start()
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if half_overlap() else 3)
        finally:
            os._exit(4)
    fd = os.pidfd_open(pid)
    ended = bool(select.select([fd], [], [], bound)[0])
    if not ended:
        os.kill(pid, signal.SIGKILL)
    status = os.waitpid(pid, 0)[1]
    thread.join()
    print(json.dumps(dict(hung=not ended, status=status)))
""")


@pytest.mark.parametrize("delay", [0.05, 0.15])
def test_a_child_forked_while_a_thread_loads_a_library_gets_it_loaded(delay):
    bound = 20.0
    outcome = run_scene(FIRST_LOAD, [delay, bound], timeout=bound + 120)
    assert outcome == dict(hung=False, status=0)
