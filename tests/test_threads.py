"""Heavy calls leave the interpreter lock to other Python threads, and calls
from several threads, on one object or on one each, give the single-threaded
results."""
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
import pytest

import kestrava
import kestrava.io
from kestrava import vision
import concurrent_use
from lock_release import python_runs_during
from geometry import cube, plane_cloud, pose, rotation

f = vision.features
mc = vision.marker_configuration

THREADS = 8


# ---------------------------------------------------------------- helpers


def textured(width, height, seed):
    """Blurred noise: corners everywhere, for a detection that takes a while."""
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (height, width), dtype=np.uint8), (5, 5), 1.5)


def repeating_in_background(work):
    """A context that runs work() over and over on a thread of its own (at
    least once, and until the context ends)."""
    class Repeating:
        def __enter__(self):
            self.running, self.stop = threading.Event(), threading.Event()
            self.thread = threading.Thread(target=self._loop)
            self.thread.start()
            self.running.wait()
            return self

        def _loop(self):
            self.running.set()
            work()
            while not self.stop.is_set():
                work()

        def __exit__(self, *exc):
            self.stop.set()
            self.thread.join()

    return Repeating()


def in_threads(call, count=THREADS):
    """call(i) for i in range(count), all started together on their own threads."""
    start = threading.Barrier(count)

    def run(i):
        start.wait()
        return call(i)

    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(run, range(count)))


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    return a == b or (a != a and b != b)


# ---------------------------------------------------- other threads keep running


def fresh_overlap_of(clouds):
    """An overlap computed by a new object on every call: an object keeps
    what it built for its clouds, and its later calls are too short to tell."""
    return lambda: vision.PointCloudsOverlap(clouds).compute_overlap()


@pytest.mark.parametrize("make_work", [
    pytest.param(lambda: vision.features.Detection(kestrava.SharedImageSet([textured(3840, 2160, 1)])).extract_keypoints,
                 id="detection"),
    pytest.param(lambda: fresh_overlap_of([plane_cloud(600), plane_cloud(600, (0.3, 0.3, 0.2))]), id="overlap"),
])
def test_a_python_thread_keeps_running_during_a_long_call(make_work):
    assert python_runs_during(make_work())


def test_the_helper_tells_a_call_that_holds_the_interpreter_lock():
    """sorted() of floats is C code that never lets go of the lock."""
    values = list(np.random.default_rng(3).random(1_000_000))
    assert not python_runs_during(lambda: sorted(values), attempts=2)


def test_a_call_waiting_for_a_busy_object_lets_python_run():
    """A property read on an object another thread computes with waits for
    that run, without holding the interpreter lock meanwhile."""
    overlap = vision.PointCloudsOverlap([plane_cloud(800), plane_cloud(800, (0.3, 0.3, 0.2))])
    with repeating_in_background(overlap.compute_overlap):
        assert python_runs_during(lambda: overlap.compute_rms)
    assert overlap.compute_rms is False


def test_a_data_accessor_waiting_for_a_busy_object_lets_python_run():
    """len() of a cloud another thread filters in place waits for the filter
    without holding the interpreter lock meanwhile."""
    cloud = plane_cloud(600)
    with repeating_in_background(lambda: vision.point_cloud_filtering.denoise([cloud])):
        assert python_runs_during(lambda: len(cloud))
    assert len(cloud) == 600 * 600


@pytest.mark.parametrize("cls", [f.Detection, vision.PointCloudsOverlap, vision.MeshGroupCollisionDetection,
                                 vision.PoseGraphOptimization, vision.PoseGraphOptimization.LeastSquaresSolution])
def test_stateful_classes_say_that_calls_on_one_object_run_one_after_another(cls):
    assert "from several threads run one after another" in cls.__doc__


# ------------------------------------------- concurrent calls, single-threaded results


def keypoint_summary(keypoints):
    return [np.array([(*k.location, k.scale, k.angle, k.response) for k in image]) for image in keypoints]


def match_summary(matches):
    return np.array([(m.sourceIndex, m.targetIndex, m.score) for m in matches])


@pytest.fixture(scope="module")
def image_pair():
    source = textured(480, 360, 2)
    h = pose(rotation(0.1, (0, 0, 1)), (20, -10, 0))[[0, 1, 3]][:, [0, 1, 3]]
    return [source, cv2.warpPerspective(source, h, (480, 360))]


def make_detection(images):
    return f.Detection(kestrava.SharedImageSet(images), pruner=f.HomographyMatchPruner())


def detect_and_match(detection, _path):
    return keypoint_summary(detection.extract_keypoints()), match_summary(detection.detect_matches(0, 1))


def make_matched_detection(images):
    detection = make_detection(images)
    detection.extract_keypoints()
    return detection


def match(detection, _path):
    return match_summary(detection.detect_matches(0, 1)), match_summary(detection.detect_matches(1, 0))


def make_overlap(_images):
    return vision.PointCloudsOverlap([plane_cloud(40), plane_cloud(40, (10.3, 0.2, 0.4))], compute_rms=True)


def overlap(algorithm, _path):
    clouds = algorithm.compute_overlap(True)
    return algorithm.pair_overlap(0, 1), algorithm.pair_overlap(1, 0), [c.points for c in clouds]


def make_collision(_images):
    detection = vision.MeshGroupCollisionDetection()
    stretched = cube(1.0)
    # a matrix that scales makes each query place the mesh anew in world coordinates
    stretched.set_matrix_to_world(np.diag([1.5, 1.0, 1.0, 1.0]) @ pose(t=(3.2, 0, 0)))
    detection.add_mesh_to_group(cube(1.0), 0)
    detection.add_mesh_to_group(stretched, 1)
    detection.add_mesh_to_group(cube(0.5), 1)
    return detection


def collide(detection, _path):
    return (detection.do_groups_collide(0, 1, 0.0), detection.do_groups_collide(0, 1, 3.0),
            detection.do_meshes_collide(0, 1, 2.9), detection.mesh_min_distance(0, 1), detection.mesh_min_distance(1, 0))


def make_pose_graph(_images):
    graph = vision.PoseGraphOptimization.LeastSquaresSolution()
    truth = [pose(rotation(0.5 * i, (0, 0, 1)), (4 * np.cos(0.5 * i), 4 * np.sin(0.5 * i), 0.1 * i)) for i in range(12)]
    rng = np.random.default_rng(3)
    for i, p in enumerate(truth):
        graph.add_pose(i, p @ pose(rotation(rng.normal(0, 0.05), (1, 0, 0)), rng.normal(0, 0.2, 3)), i == 0)
    for i in range(12):
        j = (i + 1) % 12
        graph.add_constraint(i, j, np.linalg.inv(truth[i]) @ truth[j], np.eye(6))
    return graph


def optimize(graph, _path):
    return graph.optimize()


def make_marker(_images):
    board = mc.CharucoBoardInfo()
    board.grid_size = (7, 5)
    board.cell_size = 30.0
    board.marker_size = 22.0
    return board


def save_and_load_marker(board, path):
    mc.save_marker(board, str(path.with_suffix(".xml")))
    loaded = mc.load_marker(str(path.with_suffix(".xml")))
    return [np.asarray(getattr(loaded, name)) for name in ("grid_size", "cell_size", "marker_size", "starting_marker")]


def make_cloud(_images):
    cloud = plane_cloud(50, (0.5, 0.25, 2.0))
    return cloud


def save_and_load_cloud(cloud, path):
    kestrava.io.save(cloud, path.with_suffix(".ply"))
    [loaded] = kestrava.io.load(path.with_suffix(".ply"))
    return loaded.points, loaded.normals


CASES = {
    "detection": (make_detection, detect_and_match),
    "matching": (make_matched_detection, match),
    "overlap": (make_overlap, overlap),
    "collision": (make_collision, collide),
    "pose graph": (make_pose_graph, optimize),
    "marker files": (make_marker, save_and_load_marker),
    "point-cloud files": (make_cloud, save_and_load_cloud),
}


@pytest.mark.parametrize("sharing", ["shared", "separate"])
@pytest.mark.parametrize("case", list(CASES))
def test_eight_threads_give_the_single_threaded_results(case, sharing, image_pair, tmp_path):
    make, run = CASES[case]
    reference = run(make(image_pair), tmp_path / "reference")
    if sharing == "shared":
        shared = make(image_pair)
        results = in_threads(lambda i: run(shared, tmp_path / str(i)))
    else:
        objects = [make(image_pair) for _ in range(THREADS)]
        results = in_threads(lambda i: run(objects[i], tmp_path / str(i)))
    for result in results:
        assert same(result, reference)


@pytest.mark.parametrize("linked", [False, True], ids=["replaced", "rewritten-in-place"])
def test_concurrent_saves_to_one_path_leave_one_whole_file(tmp_path, linked):
    clouds = [plane_cloud(40, (i, 0.0, 0.0)) for i in range(THREADS)]
    path = tmp_path / "cloud.ply"
    names = ["cloud.ply"]
    if linked:  # a second hard link: every save rewrites the file in place
        kestrava.io.save(plane_cloud(40, (-1.0, 0.0, 0.0)), path)
        os.link(path, tmp_path / "link.ply")
        names.append("link.ply")
    in_threads(lambda i: kestrava.io.save(clouds[i], path))
    [loaded] = kestrava.io.load(path)
    assert any(np.array_equal(loaded.points, c.points) for c in clouds)
    assert sorted(p.name for p in tmp_path.iterdir()) == names


# ------------------------------------------------ one data object, two threads


@pytest.mark.parametrize("scenario", list(concurrent_use.SCENARIOS))
def test_a_data_object_changed_during_a_call_gives_a_before_or_after_result(scenario):
    """Each race runs in a child process of its own: a crash or a deadlock
    fails this case only."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    try:
        child = subprocess.run([sys.executable, os.path.join(here, "concurrent_use.py"), scenario], env=env,
                               capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{scenario} hung")
    assert child.returncode == 0, f"{scenario} ended with {child.returncode}: {child.stderr[-2000:]}"


@pytest.mark.parametrize("cls", [kestrava.SharedImageSet, kestrava.PointCloud, kestrava.Mesh, kestrava.TrackingSequence,
                                 vision.stereo.StereoSharedImageSet])
def test_data_classes_say_how_calls_from_several_threads_share_an_object(cls):
    assert "from several threads wait for each other" in cls.__doc__
