"""Hand-eye calibration, point-cloud calibration and tracking-sequence comparison.

Ground truth is built here: robot and camera poses from a known hand-eye transform, dense clouds from a known
pinhole camera, and tracking errors computed by hand with NumPy.
"""
import math
import re

import numpy as np
import pytest
from geometry import pose, rotation, rotation_angle

import kestrava
from kestrava import AlgorithmExecutionError, PointCloud, TrackingSequence, vision

T = vision.HandEyeCalibrationType
S = vision.HandEyeCalibrationStreamInfo
M = vision.HandEyeCalibrationMethod


def inv(m):
    return np.linalg.inv(m)


def angle_of(m):
    return math.degrees(rotation_angle(m))


# ------------------------------------------------------------------ hand-eye

X_TRUE = pose(rotation(math.radians(35.0), (0.2, 1.0, 0.4)), (12.0, -40.0, 85.0))       # moving object -> hand
Z_TRUE = pose(rotation(math.radians(120.0), (1.0, -0.3, 0.5)), (600.0, 150.0, -90.0))   # fixed object -> base


def robot_poses(count=12, seed=4):
    rng = np.random.default_rng(seed)
    poses = []
    for _ in range(count):
        axis = rng.normal(size=3)
        r = rotation(math.radians(rng.uniform(10, 50)), axis)
        poses.append(pose(r, rng.uniform(-300, 300, 3) + (500, 0, 400)))
    return poses


def hand_eye_streams(eye_on_base, hand_info, camera_info, count=12):
    """Hand poses (hand->base) and calibration-object poses (calib->cam) for the true X and Z, then given the
    directions asked for."""
    hands = robot_poses(count)
    cameras = []
    for h in hands:
        if eye_on_base:
            cameras.append(inv(Z_TRUE) @ h @ X_TRUE)            # H X C^-1 = Z
        else:
            cameras.append(inv(X_TRUE) @ inv(h) @ Z_TRUE)       # H X C = Z
    hands = [h if hand_info == S.HAND_TO_BASE else inv(h) for h in hands]
    cameras = [c if camera_info == S.CALIB_TO_CAM else inv(c) for c in cameras]
    times = np.arange(count) * 100.0
    return TrackingSequence(times, np.array(hands)), TrackingSequence(times, np.array(cameras))


# (calibration type, hand stream, camera stream, method, non-linear refinement, hand stream given first)
CASES = [
    (T.EYE_IN_HAND, S.HAND_TO_BASE, S.CALIB_TO_CAM, M.TSAI_LENZ, False, True),
    (T.EYE_IN_HAND, S.BASE_TO_HAND, S.CAM_TO_CALIB, M.TSAI_LENZ, True, False),
    (T.EYE_ON_BASE, S.HAND_TO_BASE, S.CALIB_TO_CAM, M.TSAI_LENZ, False, True),
    (T.EYE_ON_BASE, S.BASE_TO_HAND, S.CAM_TO_CALIB, M.TSAI_LENZ, True, False),
    (T.EYE_IN_HAND, S.HAND_TO_BASE, S.CALIB_TO_CAM, M.GLOBAL_MLSL, True, True),
    (T.EYE_ON_BASE, S.BASE_TO_HAND, S.CALIB_TO_CAM, M.GLOBAL_MLSL, True, False),
]


@pytest.mark.parametrize("kind,hand_info,camera_info,method,refine,hand_first", CASES)
def test_hand_eye_recovers_the_known_transforms(kind, hand_info, camera_info, method, refine, hand_first):
    hand, camera = hand_eye_streams(kind == T.EYE_ON_BASE, hand_info, camera_info)
    first, second = (hand, camera) if hand_first else (camera, hand)
    info1, info2 = (hand_info, camera_info) if hand_first else (camera_info, hand_info)
    out1, out2, x, z = vision.hand_eye_calibration(first, second, calibration_type=kind, sequence_direction_1=info1,
                                                   sequence_direction_2=info2, method=method,
                                                   refine_non_linear=refine)
    np.testing.assert_allclose(x, X_TRUE, atol=1e-6)
    np.testing.assert_allclose(z, Z_TRUE, atol=1e-6)
    # every sample is used; the second sequence, calibrated, reproduces the first
    assert out1 is not first and out2 is not second
    assert len(out1) == len(out2) == len(first)
    np.testing.assert_array_equal(out1.poses, first.poses)
    np.testing.assert_array_equal(out2.timestamps, second.timestamps)
    np.testing.assert_allclose(out2.poses, first.poses, atol=1e-6)


def test_ransac_leaves_out_corrupted_samples():
    hand, camera = hand_eye_streams(False, S.HAND_TO_BASE, S.CALIB_TO_CAM, count=15)
    poses = camera.poses
    for k in (2, 7, 11):
        poses[k] = pose(rotation(math.radians(20.0), (1, 1, 0)), (30.0, -20.0, 10.0)) @ poses[k]
    camera = TrackingSequence(camera.timestamps, poses)
    out1, _, x, z = vision.hand_eye_calibration(hand, camera, use_ransac=True, pose_inlier_threshold=1.0)
    np.testing.assert_allclose(x, X_TRUE, atol=1e-6)
    np.testing.assert_allclose(z, Z_TRUE, atol=1e-6)
    assert len(out1) == 12
    assert not set(out1.timestamps) & {200.0, 700.0, 1100.0}


def test_hand_eye_defaults_and_keyword_only_arguments():
    doc = vision.hand_eye_calibration.__doc__
    assert doc.splitlines()[0].startswith("hand_eye_calibration(tracking_sequence1: kestrava.TrackingSequence, "
                                          "tracking_sequence2: kestrava.TrackingSequence, *, calibration_type: "
                                          "kestrava.vision.HandEyeCalibrationType = <HandEyeCalibrationType.EYE_IN_HAND: 0>")
    assert "The hand-eye calibration is used to find the relation between the coordinate system of the moving object" in doc
    hand, camera = hand_eye_streams(False, S.HAND_TO_BASE, S.CALIB_TO_CAM)
    with pytest.raises(TypeError):
        vision.hand_eye_calibration(hand, camera, T.EYE_IN_HAND)
    with pytest.raises(TypeError):
        vision.hand_eye_calibration(hand, camera, method=None)
    with pytest.raises(TypeError):
        vision.hand_eye_calibration(hand, None)


def short(sequence, count):
    return TrackingSequence(sequence.timestamps[:count], sequence.poses[:count])


def scaled(sequence):
    poses = sequence.poses
    poses[1, :3, :3] *= 1.1
    return TrackingSequence(sequence.timestamps, poses)


@pytest.mark.parametrize("change,options,message", [
    (lambda h, c: (h, short(c, 10)), {}, "same number of samples"),
    (lambda h, c: (short(h, 2), short(c, 2)), {}, "at least three samples"),
    (lambda h, c: (h, c), {"sequence_direction_2": S.BASE_TO_HAND}, "one sequence must hold hand poses"),
    (lambda h, c: (h, scaled(c)), {}, "not a finite rigid transform"),
    (lambda h, c: (h, c), {"min_relative_angle": -1.0}, "not negative"),
    (lambda h, c: (h, c), {"use_ransac": True, "ransac_iterations": 0}, "ransac_iterations"),
])
def test_unusable_hand_eye_input_is_refused(change, options, message):
    hand, camera = change(*hand_eye_streams(False, S.HAND_TO_BASE, S.CALIB_TO_CAM))
    with pytest.raises(ValueError, match=message):
        vision.hand_eye_calibration(hand, camera, **options)


def test_motions_about_a_single_axis_are_a_failure():
    hands = [pose(rotation(math.radians(10.0 * k), (0, 0, 1)), (10.0 * k, 0, 0)) for k in range(6)]
    cameras = [inv(X_TRUE) @ inv(h) @ Z_TRUE for h in hands]
    times = np.arange(6.0)
    with pytest.raises(AlgorithmExecutionError, match="error status"):
        vision.hand_eye_calibration(TrackingSequence(times, np.array(hands)), TrackingSequence(times, np.array(cameras)))


def pose_noise(rng, degrees, length):
    """A random pose error: about a random axis by `degrees` (standard deviation), and by `length` (RMS)."""
    axis = rng.normal(size=3)
    return pose(rotation(math.radians(rng.normal() * degrees), axis), rng.normal(size=3) * length / math.sqrt(3))


def noisy_eye_in_hand(seed, base, camera_noise_in_camera_frame, count=30, hand_rotation=None):
    """Eye-in-hand streams with robot noise 0.02 degree / 0.1 mm (in the hand's frame) and camera noise 0.1 degree
    / 0.5 mm, applied in the camera's frame or in the calibration object's; the base moved by `base`. The hand
    turns by `hand_rotation(rng)`, by default 10 to 50 degrees about a random axis."""
    rng = np.random.default_rng(seed)
    if hand_rotation is None:
        def hand_rotation(rng):
            axis = rng.normal(size=3)
            return rotation(math.radians(rng.uniform(10, 50)), axis)

    z = pose(Z_TRUE[:3, :3], Z_TRUE[:3, 3] + base)
    hands, cameras = [], []
    for _ in range(count):
        h = pose(hand_rotation(rng), rng.uniform(-300, 300, 3) + (500, 0, 400) + base)
        c = inv(X_TRUE) @ inv(h) @ z
        hands.append(h @ pose_noise(rng, 0.02, 0.1))
        cameras.append(pose_noise(rng, 0.1, 0.5) @ c if camera_noise_in_camera_frame else c @ pose_noise(rng, 0.1, 0.5))
    times = np.arange(float(count))
    return TrackingSequence(times, np.array(hands)), TrackingSequence(times, np.array(cameras))


def scara(seed, tilt=None):
    """Noisy eye-in-hand streams of 20 poses of a robot whose hand turns about the base's vertical only (anywhere
    in -170 to 170 degrees), or is also tilted by `tilt` (low, high degrees) about a random horizontal axis."""
    def hand_rotation(rng):
        turn = rotation(math.radians(rng.uniform(-170, 170)), (0, 0, 1))
        if tilt is None:
            return turn
        return turn @ rotation(math.radians(rng.uniform(*tilt)), (*rng.normal(size=2), 0))

    return noisy_eye_in_hand(seed, np.zeros(3), True, count=20, hand_rotation=hand_rotation)


def test_a_hand_that_turns_about_one_axis_is_refused_whatever_the_noise():
    # noise turns the motions about other axes too, by far less than it disagrees between the two sequences
    for seed in range(4):
        with pytest.raises(AlgorithmExecutionError) as refused:
            vision.hand_eye_calibration(*scara(seed))
        message = str(refused.value)
        assert "tracking sequence 1 (the hand) rotates about fewer than two axes beyond the noise of the data" in message
        spread, noise = (float(v) for v in re.search(r"turn by ([0-9.e-]+) degrees \(RMS\), less than 3 times the "
                                                     r"([0-9.e-]+) degrees", message).groups())
        # the motions' angle noise: sqrt(2 (0.1^2 + 0.02^2) / 3) degrees per component
        assert spread < 3 * noise and 0.04 < noise < 0.15, message
        assert "turn the hand about a second axis" in message


def test_a_hand_tilted_by_a_few_degrees_still_calibrates():
    for seed in range(4):
        x = vision.hand_eye_calibration(*scara(seed, tilt=(2, 5)))[2]
        assert angle_of(inv(x) @ X_TRUE) < 0.15
        assert np.linalg.norm(x[:3, 3] - X_TRUE[:3, 3]) < 4.0


@pytest.mark.parametrize("camera_frame", [True, False])
def test_refinement_improves_on_the_linear_solution_wherever_the_base_is(camera_frame):
    def translation_errors(base, refine):
        errors = []
        for seed in range(8):
            x = vision.hand_eye_calibration(*noisy_eye_in_hand(seed, base, camera_frame), refine_non_linear=refine)[2]
            errors.append(np.linalg.norm(x[:3, 3] - X_TRUE[:3, 3]))
        return np.array(errors)

    linear = translation_errors(np.zeros(3), False)
    refined = translation_errors(np.zeros(3), True)
    # a real gain, not a refinement that leaves the start as it is (20 to 40 % here)
    assert refined.mean() < 0.9 * linear.mean()
    # the data say the same wherever the base is, and so does the result
    far = translation_errors(np.array([1e5, -2e4, 3e4]), True)
    np.testing.assert_allclose(far, refined, atol=1e-3)


def still(sequence):
    """`sequence` with every sample at the first one's pose."""
    return TrackingSequence(sequence.timestamps, np.repeat(sequence.poses[:1], len(sequence), axis=0))


def unrelated(sequence):
    """The poses of another, independent recording."""
    others = [inv(X_TRUE) @ inv(h) @ Z_TRUE for h in robot_poses(len(sequence), seed=99)]
    return TrackingSequence(sequence.timestamps, np.array(others))


@pytest.mark.parametrize("hand_first", [True, False])
@pytest.mark.parametrize("change,message", [
    (lambda h, c: (still(h), c), "(the hand) rotates about fewer than two axes"),
    (lambda h, c: (h, still(c)), "(the camera) rotates about fewer than two axes"),
    (lambda h, c: (h, unrelated(c)), "the two sequences do not move together"),
])
def test_sequences_that_do_not_move_together_are_a_failure(change, message, hand_first):
    hand, camera = change(*hand_eye_streams(False, S.HAND_TO_BASE, S.CALIB_TO_CAM))
    first, second = (hand, camera) if hand_first else (camera, hand)
    info = (S.HAND_TO_BASE, S.CALIB_TO_CAM) if hand_first else (S.CALIB_TO_CAM, S.HAND_TO_BASE)
    with kestrava.capture_log() as log:
        with pytest.raises(AlgorithmExecutionError, match="error status"):
            vision.hand_eye_calibration(first, second, sequence_direction_1=info[0], sequence_direction_2=info[1])
    assert any(message in text for _, _, text in log.messages)


def test_a_solution_far_beyond_the_noise_of_the_data_is_reported():
    hand, camera = noisy_eye_in_hand(3, np.zeros(3), True)
    with kestrava.capture_log() as log:
        vision.hand_eye_calibration(hand, camera)
    assert not [text for _, _, text in log.messages if "far beyond" in text]
    # the camera slipped on the hand half-way: every motion still turns both sides alike, but no one transform
    # explains all samples
    slipped = pose(rotation(math.radians(8.0), (1.0, 0.0, 0.3)), (5.0, 2.0, 0.0))
    poses = camera.poses
    poses[15:] = np.array([inv(slipped) @ p for p in poses[15:]])
    with kestrava.capture_log() as log:
        vision.hand_eye_calibration(hand, TrackingSequence(camera.timestamps, poses))
    assert [text for level, _, text in log.messages if level == 3 and "far beyond the noise of the data" in text]


# ------------------------------------------------------------------ point-cloud calibration

def dense_cloud(fx=520.0, fy=515.0, cx=63.7, cy=47.2, width=128, height=96):
    """A depth camera's view of a tilted plane with a bump, a few pixels missing."""
    u, v = np.meshgrid(np.arange(width, dtype=float), np.arange(height, dtype=float))
    depth = 800.0 + 0.8 * u - 0.5 * v + 40.0 * np.exp(-((u - 70) ** 2 + (v - 40) ** 2) / 300.0)
    points = np.stack([(u - cx) / fx * depth, (v - cy) / fy * depth, depth], -1).reshape(-1, 3)
    points[::37] = np.nan
    points[5::53] = 0.0                     # zero depth: no measurement either
    expected = np.eye(4)
    expected[0, 0], expected[0, 2], expected[1, 1], expected[1, 2] = fx, cx, fy, cy
    return PointCloud(points, width=width, height=height), expected


@pytest.mark.parametrize("use_all_points", [False, True])
def test_point_cloud_calibration_recovers_the_projection(use_all_points):
    cloud, expected = dense_cloud()
    result = vision.point_cloud_calibration(cloud, use_all_points=use_all_points)
    np.testing.assert_allclose(result, expected, rtol=1e-9, atol=1e-9)
    result[0, 0] = 0.0
    np.testing.assert_allclose(vision.point_cloud_calibration(cloud), expected, rtol=1e-9, atol=1e-9)


def test_point_cloud_calibration_needs_a_dense_cloud():
    cloud, _ = dense_cloud()
    with pytest.raises(AlgorithmExecutionError, match="error status"):
        vision.point_cloud_calibration(PointCloud(cloud.points))
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        vision.point_cloud_calibration(None)
    assert "use_all_points: bool = False" in vision.point_cloud_calibration.__doc__


# ------------------------------------------------------------------ tracking comparison

def trajectory(times):
    """A camera turning about a fixed axis at a constant rate while moving on a straight line."""
    return np.array([pose(rotation(math.radians(0.05 * t), (0.3, 1.0, 0.2)), (0.4 * t, -0.1 * t, 20.0 + 0.2 * t)) for t in times])


def statistics(values):
    values = np.asarray(values, float)
    return {"mean": values.mean(0), "rmse": np.sqrt((values ** 2).mean(0)), "median": np.median(values, 0),
            "std": values.std(0), "min": values.min(0), "max": values.max(0)}


def assert_statistics(result, expected):
    for name, value in expected.items():
        np.testing.assert_allclose(getattr(result, name), value, rtol=1e-9, atol=1e-9)


def jitter(rng):
    """A small random motion: about an axis by up to 2 degrees, and about 1 apart."""
    axis = rng.normal(size=3)
    r = rotation(math.radians(rng.uniform(0, 2)), axis)
    return pose(r, rng.normal(0, 1, 3))


def test_comparison_matches_a_hand_computation():
    times = np.arange(12) * 100.0
    reference = trajectory(times)
    rng = np.random.default_rng(5)
    estimated = np.array([p @ jitter(rng) for p in reference])
    ate, rpe = vision.compare_tracking_sequences(TrackingSequence(times, reference), TrackingSequence(times, estimated),
                                                 use_auto_alignment=False, iter_delta_rpe=2)
    assert isinstance(ate, vision.TrackingSequenceStatisticsFloat)
    assert isinstance(rpe, vision.TrackingSequenceStatisticsArray2)
    assert_statistics(ate, statistics(np.linalg.norm(estimated[:, :3, 3] - reference[:, :3, 3], axis=1)))
    errors = []
    for k in range(len(times) - 2):
        e = inv(inv(reference[k]) @ reference[k + 2]) @ (inv(estimated[k]) @ estimated[k + 2])
        errors.append((angle_of(e), np.linalg.norm(e[:3, 3])))
    assert_statistics(rpe, statistics(errors))


def test_auto_alignment_removes_a_global_offset():
    times = np.arange(10) * 100.0
    reference = trajectory(times)
    offset = pose(rotation(math.radians(30.0), (1, 0, 0)), (100.0, -50.0, 20.0))
    moved = TrackingSequence(times, np.array([offset @ p for p in reference]))
    ate, rpe = vision.compare_tracking_sequences(TrackingSequence(times, reference), moved)
    assert ate.max < 1e-9 and rpe.max[0] < 1e-5 and rpe.max[1] < 1e-9
    ate, _ = vision.compare_tracking_sequences(TrackingSequence(times, reference), moved, use_auto_alignment=False)
    assert ate.min > 10.0


def test_interpolation_and_nearest_samples():
    times = np.arange(8) * 100.0
    reference = TrackingSequence(times, trajectory(times))
    halfway = times[:-1] + 50.0
    estimated = TrackingSequence(halfway, trajectory(halfway))
    ate, _ = vision.compare_tracking_sequences(reference, estimated, use_auto_alignment=False,
                                               use_timestamp_filtering_ate=False, use_timestamp_filtering_rpe=False)
    assert ate.max < 1e-9
    # without interpolation each sample meets the earlier of its two neighbours, half a step away
    ate, _ = vision.compare_tracking_sequences(reference, estimated, use_auto_alignment=False, use_interpolation=False,
                                               allow_duplicates=True, use_timestamp_filtering_ate=False,
                                               use_timestamp_filtering_rpe=False)
    step = np.linalg.norm(np.array([0.4, -0.1, 0.2]) * 50.0)
    assert ate.min == pytest.approx(step) and ate.max == pytest.approx(step)


def test_timestamp_filtering_drops_samples_far_from_the_reference():
    times = np.arange(8) * 100.0
    reference = trajectory(times)
    late = np.concatenate([times, [2000.0]])
    poses = np.concatenate([reference, [pose(np.eye(3), (1e4, 0, 0))]])
    kwargs = dict(use_auto_alignment=False, use_interpolation=False, allow_duplicates=True)
    ate, _ = vision.compare_tracking_sequences(TrackingSequence(times, reference), TrackingSequence(late, poses), **kwargs)
    assert ate.max < 1e-9
    ate, _ = vision.compare_tracking_sequences(TrackingSequence(times, reference), TrackingSequence(late, poses),
                                               use_timestamp_filtering_ate=False, **kwargs)
    assert ate.max > 1e3


def test_comparison_refuses_unusable_input():
    times = np.arange(4) * 100.0
    sequence = TrackingSequence(times, trajectory(times))
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        vision.compare_tracking_sequences(sequence, None)
    with pytest.raises(ValueError, match="must hold samples"):
        vision.compare_tracking_sequences(sequence, TrackingSequence())
    with pytest.raises(ValueError, match="iter_delta_rpe"):
        vision.compare_tracking_sequences(sequence, sequence, iter_delta_rpe=0)
    with pytest.raises(AlgorithmExecutionError, match="error status"):
        vision.compare_tracking_sequences(sequence, sequence, iter_delta_rpe=4)
    doc = vision.compare_tracking_sequences.__doc__
    assert "iter_delta_rpe: int = 1" in doc and "timestamp_filtering_ate_max_distance: float = 20," in doc
