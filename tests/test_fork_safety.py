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


def run_scene(work, how, forks, bound):
    """The scene's counts; the scene runs in a process group of its own,
    killed whole should it outlast every child's bound."""
    with tempfile.TemporaryFile("w+") as errors:
        with subprocess.Popen([sys.executable, "-c", SCENE, work, str(forks), str(bound), how],
                              stdout=subprocess.PIPE, stderr=errors, text=True, start_new_session=True) as scene:
            try:
                out, _ = scene.communicate(timeout=forks * bound + 120)
            except subprocess.TimeoutExpired:
                os.killpg(scene.pid, signal.SIGKILL)
                scene.communicate()
                pytest.fail(f"the scene of {work} and {how} did not end")
        errors.seek(0)
        assert scene.returncode == 0, errors.read()[-3000:]
    return json.loads(out.strip().splitlines()[-1])


# The parent's threads run `work` while the main thread forks; each child
# runs it once. Undistortion takes the maps' cache and memory (and the
# settings' registry); a refusal, the log's lock and a capture's.
@pytest.mark.parametrize("work", ["undistortion", "refusal"])
@pytest.mark.parametrize("how, forks", [("os.fork", 100), ("fork pool", 25)])
def test_children_forked_while_threads_work_finish_their_own_call(work, how, forks):
    counts = run_scene(work, how, forks, bound=20.0)
    assert counts["hung"] == 0 and counts["failed"] == 0, counts
