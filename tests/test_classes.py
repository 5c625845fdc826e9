"""Result records, calibration component and settings, tracking statistics and
the optical-flow settings of kestrava.vision."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrava
from kestrava import vision

try:
    import _vision_test_support as support
except ImportError:  # built with the tests; without it the record and engine tests cannot run
    support = None

needs_support = pytest.mark.skipif(support is None, reason="the _vision_test_support extension is not built")


# --- result records ---------------------------------------------------------------------

CALIBRATION_FIELDS = ["intrinsic_matrix", "distortion_vector", "camera_poses", "image_points",
                      "reprojected_image_points", "marker_points", "reprojection_errors", "selected_boards",
                      "mre", "std_intrinsic", "std_distortion"]
DETECTION_FIELDS = ["poses", "object_points", "image_points", "reprojected_image_points"]


def property_names(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def test_records_are_read_only_classes_without_constructor():
    for cls, fields, doc in [
        (vision.CameraCalibrationResult, CALIBRATION_FIELDS, "Holds camera calibration results. Cannot be modified."),
        (vision.MarkerDetectionResult, DETECTION_FIELDS, "Holds results of marker detection. Cannot be modified."),
    ]:
        assert cls.__doc__ == doc
        assert property_names(cls) == fields
        assert all(getattr(cls, f).fset is None for f in fields)
        with pytest.raises(TypeError):
            cls()
    assert vision.CameraCalibrationResult.image_points.__doc__ == "Markers detected corner points on the image."
    assert vision.MarkerDetectionResult.object_points.__doc__ == "object points for each image."
    assert vision.CameraCalibrationResult.mre.__doc__ == "Mean projection errors for calibration."


@needs_support
def test_calibration_result_values_and_types():
    r = support.camera_calibration_result()
    np.testing.assert_array_equal(r.intrinsic_matrix, [[800, 0, 320], [0, 810, 240], [0, 0, 1]])
    np.testing.assert_array_equal(r.distortion_vector, [0.1, -0.2, 0.001, 0.002, 0.05])
    assert len(r.camera_poses) == 2 and r.camera_poses[1][0, 3] == 2.0
    assert [len(points) for points in r.image_points] == [3, 3]
    assert r.image_points[1][2].shape == (2,)
    np.testing.assert_array_equal(r.image_points[1][2], [10, 3])
    assert [len(points) for points in r.reprojected_image_points] == [2, 2]
    assert [p.shape for p in r.marker_points] == [(3,)] * 3
    assert r.reprojection_errors == [0.25, 0.5] and all(type(e) is float for e in r.reprojection_errors)
    assert r.selected_boards == [0, 1] and all(type(i) is int for i in r.selected_boards)
    assert type(r.mre) is float and r.mre == 0.375
    np.testing.assert_array_equal(r.std_intrinsic, [1, 2, 3, 4])
    assert r.std_distortion.shape == (5,)


@needs_support
@pytest.mark.parametrize("make, field", [
    ("camera_calibration_result", "intrinsic_matrix"),
    ("camera_calibration_result", "camera_poses"),
    ("camera_calibration_result", "image_points"),
    ("camera_calibration_result", "std_distortion"),
    ("camera_calibration_result", "selected_boards"),
    ("marker_detection_result", "poses"),
    ("marker_detection_result", "object_points"),
])
def test_record_getters_return_new_writable_copies(make, field):
    record = getattr(support, make)()
    first = getattr(record, field)
    before = json.dumps(np.asarray(first, dtype=object).tolist(), default=lambda a: a.tolist())
    # change what was returned in every way a caller could
    if isinstance(first, np.ndarray):
        first[...] = -1.0
    else:
        if first and isinstance(first[0], np.ndarray):
            first[0][...] = -1.0
        if first and isinstance(first[0], list):
            first[0][0][...] = -1.0
            first[0].append(np.zeros(2))
        first.append(first[0] if first else None)
    again = getattr(record, field)
    assert json.dumps(np.asarray(again, dtype=object).tolist(), default=lambda a: a.tolist()) == before
    with pytest.raises(AttributeError):
        setattr(record, field, again)


@needs_support
def test_empty_records_give_empty_lists_and_fixed_size_arrays():
    r = support.empty_camera_calibration_result()
    for field in ["camera_poses", "image_points", "reprojected_image_points", "marker_points",
                  "reprojection_errors", "selected_boards"]:
        assert getattr(r, field) == []
    assert r.intrinsic_matrix.shape == (3, 3)
    assert r.std_intrinsic.shape == (4,)
    d = support.empty_marker_detection_result()
    assert [getattr(d, f) for f in DETECTION_FIELDS] == [[], [], [], []]
    m = support.marker_detection_result()
    np.testing.assert_allclose(m.reprojected_image_points[0][1], [3.1, 4.1])


# --- camera calibration data component ---------------------------------------------------------

COMPONENT_DEFAULTS = {
    "image_size": (np.zeros(2), np.int32),
    "intrinsic_matrix": (np.zeros((3, 3)), np.float64),
    "distortion": (np.zeros(5), np.float64),
    "registration": (np.eye(4), np.float64),
    "stdK": (np.zeros(4), np.float64),
    "stdDistortion": (np.zeros(5), np.float64),
}


def test_component_class_defaults_and_docs():
    cls = vision.CameraCalibrationDataComponent
    assert issubclass(cls, kestrava.DataComponentBase)
    assert cls.__doc__ == "A data component storing the intrinsic calibration of a pinhole camera."
    assert property_names(cls) == ["image_size", "intrinsic_matrix", "distortion", "registration", "mre",
                                   "stdK", "stdDistortion"]
    assert cls.distortion.__doc__ == (
        "Distortion coefficients for the distortion model in OpenCV "
        "``<https://docs.opencv.org/4.x/dc/dbb/tutorial_py_calibration.html>``  [k1, k2, p1, p2, k3].")
    assert cls.mre.__doc__ == "mean reprojection errors."
    assert cls.stdDistortion.__doc__ == "standard deviations estimated for camera distortion k1, k2, p1, p2, k3."

    c = cls()
    for name, (value, dtype) in COMPONENT_DEFAULTS.items():
        got = getattr(c, name)
        assert got.dtype == dtype, name
        np.testing.assert_array_equal(got, value, err_msg=name)
    assert c.mre == 0.0 and type(c.mre) is float


@pytest.mark.parametrize("name, value", [
    ("image_size", np.array([640, 480])),
    ("intrinsic_matrix", np.arange(9.0).reshape(3, 3)),
    ("distortion", np.arange(5.0)),
    ("registration", np.arange(16.0).reshape(4, 4)),
    ("stdK", np.arange(4.0)),
    ("stdDistortion", np.arange(5.0) / 10),
])
def test_component_properties_store_values_and_return_copies(name, value):
    c = vision.CameraCalibrationDataComponent()
    setattr(c, name, value)
    got = getattr(c, name)
    np.testing.assert_array_equal(got.reshape(value.shape), value)
    got[...] = 0
    np.testing.assert_array_equal(getattr(c, name).reshape(value.shape), value)
    with pytest.raises(TypeError):
        setattr(c, name, np.zeros(value.size + 1))
    np.testing.assert_array_equal(getattr(c, name).reshape(value.shape), value)


@pytest.mark.parametrize("value, error", [
    (np.array([2**40, 5]), TypeError),
    ([2**32 + 640, 480], TypeError),
    (np.uint64([2**63, 1]), TypeError),
    ([-2**31 - 1, 0], TypeError),
    ([float("nan"), 1.0], TypeError),
    (np.array([np.inf, 1.0]), TypeError),
    ([640.5, 480], TypeError),
])
def test_image_size_refuses_values_that_do_not_fit_an_int(value, error):
    # the plain conversion would wrap them round to some other size
    c = vision.CameraCalibrationDataComponent()
    c.image_size = np.array([640, 480])
    with pytest.raises(error):
        c.image_size = value
    np.testing.assert_array_equal(c.image_size, [640, 480])
    c.image_size = [2**31 - 1, -2**31]
    np.testing.assert_array_equal(c.image_size, [2**31 - 1, -2**31])


def test_component_list_holds_a_copy_under_camera_calibration():
    images = kestrava.SharedImageSet(np.zeros((1, 4, 5), np.uint8))
    components = images.components
    assert components.camera_calibration is None

    c = vision.CameraCalibrationDataComponent()
    c.mre = 0.5
    held = components.add(c)
    assert isinstance(held, vision.CameraCalibrationDataComponent)
    assert held is not c
    c.mre = 0.75
    assert held.mre == 0.5 and components.camera_calibration.mre == 0.5

    # a second component of the same type takes the place of the first
    c.image_size = np.array([64, 48])
    again = components.add(c)
    assert len(components) == 1
    assert again.mre == 0.75
    np.testing.assert_array_equal(components.camera_calibration.image_size.ravel(), [64, 48])
    assert components.camera_calibration == c
    assert components.add.__doc__.count(
        "Adds a copy of the component to the component list and returns a reference to the copy.") >= 2


# --- camera calibration settings ------------------------------------------------------------

SETTINGS_ORDER = ["lens_model", "fix_principal_point", "fix_aspect_ratio", "zero_radial_distortion",
                  "fix_radial_distortion", "zero_tangential_distortion", "recalibrate_with_inliers",
                  "stereo_same_focal_length", "use_auto_selection", "reprojection_error_threshold",
                  "min_detections", "max_selection"]


def test_settings_defaults_and_base():
    s = vision.CameraCalibrationSettings()
    assert isinstance(s, kestrava.Configurable)
    assert vision.CameraCalibrationSettings.__doc__ is None
    assert property_names(vision.CameraCalibrationSettings) == SETTINGS_ORDER
    assert [getattr(s, name) for name in SETTINGS_ORDER] == [
        vision.CameraCalibrationLensModel.STANDARD, False, False, False, (False, False, False), False, True,
        False, True, 2.0, 8, 50]


def test_settings_constructor_is_keyword_only_and_sets_every_field():
    with pytest.raises(TypeError):
        vision.CameraCalibrationSettings(vision.CameraCalibrationLensModel.FISHEYE)
    values = {
        "lens_model": vision.CameraCalibrationLensModel.FISHEYE, "fix_principal_point": True,
        "fix_aspect_ratio": True, "zero_radial_distortion": True, "fix_radial_distortion": (True, False, True),
        "zero_tangential_distortion": True, "recalibrate_with_inliers": False, "stereo_same_focal_length": True,
        "use_auto_selection": False, "reprojection_error_threshold": -1.5, "min_detections": -3,
        "max_selection": 0,
    }
    s = vision.CameraCalibrationSettings(**values)
    # stored as given: no validation
    assert {name: getattr(s, name) for name in SETTINGS_ORDER} == values


def test_settings_flags_are_independent():
    s = vision.CameraCalibrationSettings()
    s.zero_tangential_distortion = True
    assert s.zero_radial_distortion is False
    s.zero_radial_distortion = True
    s.zero_tangential_distortion = False
    assert s.zero_radial_distortion is True


@pytest.mark.parametrize("value, expected", [
    ([True, False, True], (True, False, True)),
    ((False, True, False), (False, True, False)),
    (np.array([True, True, False]), (True, True, False)),
    ([1, 0, 1], (True, False, True)),
])
def test_fix_radial_distortion_accepts_three_booleans(value, expected):
    assert vision.CameraCalibrationSettings(fix_radial_distortion=value).fix_radial_distortion == expected
    s = vision.CameraCalibrationSettings()
    s.fix_radial_distortion = value
    assert s.fix_radial_distortion == expected


@pytest.mark.parametrize("value", [[True, False], [True, False, True, False], "abc", b"\x00\x01\x01", None, True])
def test_fix_radial_distortion_refuses_anything_else(value):
    s = vision.CameraCalibrationSettings(fix_radial_distortion=[True, False, True])
    with pytest.raises(TypeError):
        s.fix_radial_distortion = value
    assert s.fix_radial_distortion == (True, False, True)
    with pytest.raises(TypeError):
        vision.CameraCalibrationSettings(fix_radial_distortion=value)


def test_settings_constructor_doc_fills_each_slot_with_its_property_doc():
    cls = vision.CameraCalibrationSettings
    doc = cls.__init__.__doc__
    assert "Specifies parameters for camera calibration." in doc
    assert "fix_radial_distortion: Annotated" in doc or "fix_radial_distortion: List[bool[3]]" in doc
    lines = [line.strip() for line in doc.splitlines()]
    for name in SETTINGS_ORDER:
        assert f"{name}: {getattr(cls, name).__doc__}" in lines, name
    assert "{" not in doc.split("Specifies parameters", 1)[1]


# --- tracking sequence statistics --------------------------------------------------------------

STAT_FIELDS = ["mean", "rmse", "median", "std", "min", "max"]


def test_statistics_classes_docs_and_defaults():
    f, a = vision.TrackingSequenceStatisticsFloat, vision.TrackingSequenceStatisticsArray2
    assert f.__doc__ == "Basic tracking sequence comparison statistic measures."
    assert a.__doc__ == "Rotation and translation tracking sequence comparison statistic measures."
    assert [getattr(f(), name) for name in STAT_FIELDS] == [0.0] * 6
    for name in STAT_FIELDS:
        np.testing.assert_array_equal(getattr(a(), name), [0.0, 0.0])
    assert "mean: float = 0.0" in f.__init__.__doc__
    assert "array([0., 0.])" in a.__init__.__doc__
    with pytest.raises(TypeError):
        f(1.0)


def test_statistics_arithmetic_order_and_text():
    f = vision.TrackingSequenceStatisticsFloat
    a = f(mean=1.0, rmse=2.0, median=-3.0, std=4.0, min=-5.0, max=6.0)
    b = f(mean=0.5, rmse=1.0, median=1.0, std=1.0, min=1.0, max=1.0)
    assert [getattr(a + b, n) for n in STAT_FIELDS] == [1.5, 3.0, -2.0, 5.0, -4.0, 7.0]
    assert [getattr(a - b, n) for n in STAT_FIELDS] == [0.5, 1.0, -4.0, 3.0, -6.0, 5.0]
    assert [getattr(abs(a), n) for n in STAT_FIELDS] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert [getattr(a.abs_values(), n) for n in STAT_FIELDS] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert b < a and not a < b and a > b
    assert str(a) == a.to_string() == "mean: 1, rmse: 2, median: -3, std: 4, min: -5, max: 6"
    # value equality is not defined: only identity
    assert f() != f() and a == a
    for bad in (lambda: a + 1, lambda: a - "x", lambda: a < 1.0):
        with pytest.raises(TypeError):
            bad()


def test_array2_statistics_members_are_read_only_views():
    s = vision.TrackingSequenceStatisticsArray2(mean=[1.0, 2.0])
    np.testing.assert_array_equal(s.mean, [1.0, 2.0])
    np.testing.assert_array_equal(s.rmse, [0.0, 0.0])
    view = s.mean
    with pytest.raises(ValueError):
        view[0] = 5.0
    s.mean = [5.0, 0.0]
    np.testing.assert_array_equal(view, [5.0, 0.0])  # the view follows the object
    with pytest.raises(TypeError):
        s.mean = [1.0, 2.0, 3.0]
    t = vision.TrackingSequenceStatisticsArray2(mean=[1.0, -2.0], rmse=[0.5, 0.5])
    np.testing.assert_array_equal((s + t).mean, [6.0, -2.0])
    np.testing.assert_array_equal(abs(t).mean, [1.0, 2.0])
    assert str(t) == "mean: [1, -2], rmse: [0.5, 0.5], median: [0, 0], std: [0, 0], min: [0, 0], max: [0, 0]"
    with pytest.raises(TypeError):
        s + vision.TrackingSequenceStatisticsFloat()


# --- optical-flow settings ---------------------------------------------------------------------


# Runs in a fresh interpreter that registers a stand-in "torch" engine with the
# host before kestrava.vision is imported, and reports what it sees.
OPTICAL_FLOW_PROBE = textwrap.dedent("""
    import json
    import _vision_test_support
    _vision_test_support.register_engine("torch")
    from kestrava import vision

    def props(cls):
        return [n for n, v in vars(cls).items() if isinstance(v, property)]

    raft, sea = vision.OpticalFlowRAFTSettings, vision.OpticalFlowSEARAFTSettings
    r = raft()
    out = {
        "raft_props": props(raft), "sea_props": props(sea),
        "raft_defaults": [r.initialize_from_previous_computation, r.num_refinements,
                          r.resize_to_default_resolution, r.has_uncertainty],
        "raft_positional": (lambda s: [s.initialize_from_previous_computation, s.num_refinements,
                                       s.resize_to_default_resolution])(raft(True, 3, False)),
        "sea_keyword": (lambda s: [s.use_larger_model, s.resize_to_default_resolution, s.has_uncertainty])(
            sea(use_larger_model=True)),
        "raft_doc": raft.__init__.__doc__, "sea_doc": sea.__init__.__doc__,
        "prop_docs": {n: getattr(raft, n).__doc__ for n in props(raft)},
        "sea_resize_doc": sea.resize_to_default_resolution.__doc__,
        "class_docs": [raft.__doc__, sea.__doc__],
        "bases": [raft.__bases__[0].__name__, sea.__bases__[0].__name__],
    }
    r.num_refinements = -2
    r.resize_to_default_resolution = False
    out["after_set"] = [r.num_refinements, r.resize_to_default_resolution]
    errors = []
    for attempt in (lambda: setattr(r, "has_uncertainty", True), lambda: raft(num_refinements="3")):
        try:
            attempt()
        except Exception as e:
            errors.append(type(e).__name__)
    out["errors"] = errors
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def optical_flow():
    if support is None:
        pytest.skip("the _vision_test_support extension is not built")
    run = subprocess.run([sys.executable, "-c", OPTICAL_FLOW_PROBE], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_optical_flow_settings_members_and_values(optical_flow):
    assert optical_flow["raft_props"] == ["initialize_from_previous_computation", "num_refinements",
                                          "resize_to_default_resolution", "has_uncertainty"]
    assert optical_flow["sea_props"] == ["use_larger_model", "resize_to_default_resolution", "has_uncertainty"]
    assert optical_flow["raft_defaults"] == [False, 0, True, False]
    assert optical_flow["raft_positional"] == [True, 3, False]
    assert optical_flow["sea_keyword"] == [True, True, True]
    assert optical_flow["after_set"] == [-2, False]
    assert optical_flow["errors"] == ["AttributeError", "TypeError"]
    assert optical_flow["class_docs"] == [None, None]
    assert optical_flow["bases"] == ["pybind11_object", "pybind11_object"]


def test_optical_flow_constructor_docs_are_filled(optical_flow):
    raft_doc, sea_doc = optical_flow["raft_doc"], optical_flow["sea_doc"]
    docs = optical_flow["prop_docs"]
    assert "initialize_from_previous_computation: bool = False, num_refinements: int = 0, " \
           "resize_to_default_resolution: bool = True" in raft_doc
    assert "Implementation of a learning based optical flow algorithm based on" in raft_doc
    assert "https://arxiv.org/abs/2003.12039" in raft_doc and "https://arxiv.org/abs/2405.14793" in sea_doc
    for name in ["initialize_from_previous_computation", "num_refinements", "resize_to_default_resolution"]:
        assert f"\t{name}: {docs[name]}" in raft_doc
    assert "\tuse_larger_model: Use large models if available." in sea_doc
    assert f"\tresize_to_default_resolution: {docs['resize_to_default_resolution']}" in sea_doc
    assert optical_flow["sea_resize_doc"] == docs["resize_to_default_resolution"]
    assert docs["has_uncertainty"] == "If ``True``. Then optical flow estimation will return an uncertainty map."
    assert "{" not in raft_doc and "{" not in sea_doc
