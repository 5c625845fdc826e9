"""Races on one shared data object, run by test_threads.py in a child process
each (`python concurrent_use.py <scenario>`), so that a crash or a hang fails
one test instead of the test run.

A scenario runs a call that works on the object with the interpreter lock
released on one thread while another thread changes the object, for a
bounded number of rounds. Every result must equal a single-threaded result
taken before or after a change: a torn read or a half-made change shows up
as a result that matches neither. The child exits 0 when all rounds pass.
"""
import os
import sys
import tempfile
import threading

import cv2
import numpy as np

import kestrava
import kestrava.io
from kestrava import vision

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
from geometry import cube, plane_cloud  # noqa: E402

filters = vision.point_cloud_filtering


def textured(side, seed):
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (side, side), dtype=np.uint8), (5, 5), 1.0 + seed % 3)


def grid_mesh(side):
    """A flat side x side grid of vertices 1 apart, two triangles per cell."""
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    vertices = np.c_[x.ravel(), y.ravel(), np.zeros(side * side)]
    i = np.arange(side - 1)
    corner = (i[None, :] + side * i[:, None]).ravel()
    triangles = np.r_[np.c_[corner, corner + 1, corner + side], np.c_[corner + 1, corner + side + 1, corner + side]]
    return kestrava.Mesh(vertices, triangles.astype(np.int32))


def shifted(x):
    m = np.eye(4)
    m[0, 3] = x
    return m


def race(call, change, rounds):
    """Runs call() `rounds` times on this thread while another thread runs
    change() until the calls are done (at least once); returns call()'s results."""
    done = threading.Event()
    changes = 0
    errors = []

    def changing():
        nonlocal changes
        try:
            while not done.is_set() or changes == 0:
                change()
                changes += 1
        except BaseException as error:    # reported by the caller
            errors.append(error)

    worker = threading.Thread(target=changing)
    worker.start()
    try:
        results = [call() for _ in range(rounds)]
    finally:
        done.set()
        worker.join()
    if errors:
        raise errors[0]
    return results


def check(results, allowed, what):
    for r in results:
        assert any(np.array_equal(r, a) for a in allowed), f"{what}: a result equal to no single-threaded one"


# ---------------------------------------------------------------- scenarios


def growing_set(pool, start, most):
    """A set of pool[:start] and a change that appends the next pool image
    (image i of the set is always pool[i % len(pool)]), `most` times at most."""
    images = kestrava.SharedImageSet(pool[:start])
    appended = 0

    def append():
        nonlocal appended
        if appended < most:
            images.append(pool[(start + appended) % len(pool)])
            appended += 1

    return images, append


def sharpness_while_appending():
    pool = [textured(96, s) for s in range(6)]
    reference = vision.estimate_image_sharpness(kestrava.SharedImageSet(pool))
    images, append = growing_set(pool, 2, 400)
    for result in race(lambda: vision.estimate_image_sharpness(images), append, 40):
        assert result == [reference[i % len(pool)] for i in range(len(result))], "sharpness of a half-appended set"


def detection_while_appending():
    pool = [textured(160, s) for s in range(4)]
    reference = [[(k.location[0], k.location[1]) for k in image]
                 for image in vision.features.Detection(kestrava.SharedImageSet(pool)).extract_keypoints()]
    images, append = growing_set(pool, 1, 60)
    detection = vision.features.Detection(images)
    for result in race(detection.extract_keypoints, append, 12):
        found = [[(k.location[0], k.location[1]) for k in image] for image in result]
        assert found == [reference[i % len(pool)] for i in range(len(found))], "keypoints of a half-appended set"


def reads_during(work, read):
    """Runs work() on another thread and read() on this one until it ends."""
    worker = threading.Thread(target=work)
    reads = []
    worker.start()
    while worker.is_alive():
        reads.append(read())
    worker.join()
    return reads


def filtering_in_place_while_reading():
    cloud = plane_cloud(300)
    up = np.tile([0.0, 0.0, 1.0], (len(cloud), 1))
    reads = reads_during(lambda: [filters.invert_normals([cloud]) for _ in range(40)], lambda: cloud.normals)
    check(reads, [up, -up], "normals read during in-place filtering")


def two_in_place_filterings():
    cloud = plane_cloud(300)
    original = cloud.normals
    rounds = 30

    def flip():
        filters.invert_normals([cloud])

    threads = [threading.Thread(target=lambda: [flip() for _ in range(rounds)]) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # an even number of flips in all: the original normals, every one of them
    assert np.array_equal(cloud.normals, original), "normals after two in-place filterings at once"
    assert len(cloud) == 300 * 300


def cropping_while_reading():
    for _ in range(10):
        mesh = grid_mesh(250)
        before = mesh.vertices
        reads = reads_during(lambda: vision.crop_meshes([mesh], discard_inside=True, box_center=np.array([60.0, 125.0, 0.0]),
                                                        box_extent=np.array([120.0, 400.0, 2.0])),
                             lambda: (mesh.vertices, mesh.number_of_vertices))
        after = mesh.vertices
        assert len(after) < len(before)
        for vertices, count in reads:
            assert np.array_equal(vertices, before) or np.array_equal(vertices, after), "vertices read during cropping"
            assert count in (len(before), len(after))


def overlap_while_moving_a_cloud():
    fixed, moving = plane_cloud(150), plane_cloud(150)
    overlap = vision.PointCloudsOverlap([fixed, moving], matching_distance_threshold=0.5)
    poses = [shifted(0.0), shifted(75.0)]
    expected = []
    for m in poses:
        moving.set_matrix_to_world(m)
        overlap.compute_overlap()
        expected.append(overlap.pair_overlap(1, 0)[0])
    k = 0

    def move():
        nonlocal k
        k += 1
        moving.set_matrix_to_world(poses[k % 2])

    def run():
        overlap.compute_overlap()
        return overlap.pair_overlap(1, 0)[0]

    check(race(run, move, 20), expected, "overlap while a cloud moves")


def collision_while_moving_a_mesh():
    fixed, moving = cube(1.0), cube(1.0)
    detection = vision.MeshGroupCollisionDetection()
    detection.add_mesh_to_group(fixed, 0)
    detection.add_mesh_to_group(moving, 1)
    poses = [shifted(5.0), shifted(9.0)]
    expected = []
    for m in poses:
        moving.set_matrix_to_world(m)
        expected.append(detection.mesh_min_distance(1, 0))
    k = 0

    def move():
        nonlocal k
        k += 1
        moving.set_matrix_to_world(poses[k % 2])

    check(race(lambda: detection.mesh_min_distance(1, 0), move, 3000), expected, "distance while a mesh moves")


def saving_while_filtering():
    cloud = plane_cloud(200)
    up = np.tile([0.0, 0.0, 1.0], (len(cloud), 1))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "cloud.ply")

        def save_and_load():
            kestrava.io.save(cloud, path)
            return kestrava.io.load(path)[0].normals

        check(race(save_and_load, lambda: filters.invert_normals([cloud]), 15), [up, -up], "a cloud saved during filtering")


SCENARIOS = {f.__name__: f for f in [
    sharpness_while_appending, detection_while_appending, filtering_in_place_while_reading, two_in_place_filterings,
    cropping_while_reading, overlap_while_moving_a_cloud, collision_while_moving_a_mesh, saving_while_filtering,
]}

if __name__ == "__main__":
    cv2.setNumThreads(1)
    SCENARIOS[sys.argv[1]]()
