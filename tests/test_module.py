"""The vision module itself: import, docstring, registration order, enumerations."""
import subprocess
import sys
import textwrap
import warnings
from decimal import Decimal

import numpy as np
import pytest

import kestrava
from kestrava import vision


def run_python(code):
    """Runs `code` in a fresh interpreter (a failed import cannot be retried in-process)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_module_identity_and_docstring():
    assert vision.__name__ == "kestrava.vision"
    first = "The vision module provides methods used for acquiring, processing, analyzing and understanding digital images."
    assert vision.__doc__.startswith(first)
    for section in ("Camera Calibration", "Mesh Alignment (ICP)", "Ball Pivoting Surface Reconstruction"):
        assert section + "\n" + "-" * len(section) in vision.__doc__
    assert "\t" not in vision.__doc__


def test_pose_graph_class_is_created_first_and_kept():
    assert isinstance(vision.PoseGraphOptimization, type)
    assert vision.PoseGraphOptimization.__module__ == "kestrava.vision"


def test_submodules_exist():
    for name in ("marker_configuration", "features", "stereo", "monocular_depth", "point_cloud_filtering"):
        assert getattr(vision, name).__name__ == "kestrava.vision." + name


ENUMS = [
    ("HandEyeCalibrationMethod", {"TSAI_LENZ": 0, "GLOBAL_MLSL": 1}, False),
    ("HandEyeCalibrationStreamInfo", {"CALIB_TO_CAM": 0, "CAM_TO_CALIB": 1, "HAND_TO_BASE": 2, "BASE_TO_HAND": 3}, False),
    ("HandEyeCalibrationType", {"EYE_IN_HAND": 0, "EYE_ON_BASE": 1}, True),
    ("PoissonReconstructionDensityThresholdMode",
     {"NONE": 0, "QUANTILE_DENSITY": 1, "MEDIAN_DENSITY": 2, "ABSOLUTE_DENSITY": 3}, False),
    ("PoissonReconstructionColorSource", {"COLOR": 0, "NO_COLOR": 1, "DENSITY": 2}, False),
    ("CameraCalibrationLensModel", {"STANDARD": 0, "FISHEYE": 1}, False),
    ("AlignmentIcpAlgorithm", {"PROJECTIVE_POINT_TO_PLANE_ICP": 1, "POINT_TO_POINT_ICP": 2, "POINT_TO_PLANE_ICP": 3,
                               "GENERALIZED_ICP": 4, "RANSAC_GLOBAL_REGISTRATION": 10, "FAST_GLOBAL_REGISTRATION": 11,
                               "MANUAL_CORRESPONDENCES": 12}, True),
    ("PoseGraphOptimizationMode", {"MOTION_AVERAGING": 0, "LEAST_SQUARES": 1}, False),
]


@pytest.mark.parametrize("name, members, scoped", ENUMS, ids=[e[0] for e in ENUMS])
def test_enumerations(name, members, scoped):
    enum = getattr(vision, name)
    assert {k: int(v) for k, v in enum.__members__.items()} == members
    for member, value in members.items():
        item = getattr(enum, member)
        assert item.value == value and enum(value) == item
        # scoped host enumerations compare equal only to their own members
        assert (item == value) is (not scoped)
        assert not hasattr(vision, member)
    with pytest.raises(TypeError):
        getattr(enum, next(iter(members))) < getattr(enum, next(iter(members)))


def test_ml_model_type_names_follow_the_host_texts():
    names = list(vision.MLModelType.__members__)
    assert [int(v) for v in vision.MLModelType.__members__.values()] == [0, 1, 2, 3, 4]
    assert len(set(names)) == 5
    assert all(n == n.upper() and "-" not in n for n in names)
    assert "ONNX_RUNTIME" in names  # from the hyphenated host text "onnx-runtime"
    assert vision.MLModelType.__doc__.startswith("The type of the runtime Machine Learning model, used in the vision module.")
    assert vision.MLModelType.TORCH != 0


def test_enumeration_member_docstrings():
    doc = vision.PoissonReconstructionDensityThresholdMode.__doc__
    assert "NONE : No thresholding is applied on the vertices, all contribute to the final mesh." in doc
    assert "``PoissonParams.densityThreshold``" in doc
    assert "``PoissonParams.medianDensityPercentageThreshold``" in doc
    assert " `PoissonParams.absoluteDensityThreshold`." in doc
    assert "DENSITY : Colormap the density information." in vision.PoissonReconstructionColorSource.__doc__


def test_exceptions_are_runtime_errors():
    for name in ("AlgorithmExecutionError", "IncompatibleError", "IOError"):
        assert issubclass(getattr(kestrava, name), RuntimeError)
    assert issubclass(kestrava.IOError, OSError)


def test_base_package_does_not_import_vision_eagerly():
    result = run_python("""
        import sys, kestrava
        print("kestrava.vision" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize("sabotage, message, cause", [
    # a Python error during registration: ImportError "initialization failed", chained to it
    ("del kestrava.DataComponentList", "initialization failed", AttributeError.__name__),
    # another exception during registration: ImportError carrying its text
    ("kestrava.DataComponentList = 5", "Object of type 'int' is not an instance of 'generic_type'", None),
])
def test_registration_failure_fails_the_import(sabotage, message, cause):
    result = run_python(f"""
        import kestrava
        {sabotage}
        try:
            from kestrava import vision
        except ImportError as e:
            print(repr(str(e)))
            print(type(e.__cause__).__name__ if e.__cause__ is not None else None)
            print(e.__cause__ is e.__context__)
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == repr(message)
    assert lines[1] == str(cause)
    if cause:
        assert lines[2] == "True"


# ------------------------------------------------ integer properties

def _textured_pair():
    rng = np.random.default_rng(3)
    image = (rng.random((96, 128)) * 255).astype(np.uint8)
    image = np.kron(image[::4, ::4], np.ones((4, 4), np.uint8))    # blocks: corners for every detector
    return kestrava.SharedImageSet([image, np.roll(image, 3, axis=1)])


def _keypoints_and_matches():
    detection = vision.features.Detection(_textured_pair())
    keypoint = detection.extract_keypoints()[0][0]
    return keypoint, detection.detect_matches(0, 1)[0]


def _constraint():
    graph = vision.PoseGraphOptimization.LeastSquaresSolution()
    graph.add_pose(0, np.eye(4))
    graph.add_pose(1, np.eye(4))
    graph.add_constraint(0, 1, np.eye(4), np.eye(6))
    return graph.constraints[0]


# classes without a constructor of their own
INSTANCES = {
    "Keypoint": lambda: _keypoints_and_matches()[0],
    "FeatureMatch": lambda: _keypoints_and_matches()[1],
    "Constraint": _constraint,
}


def _classes(module, seen):
    for value in vars(module).values():
        if isinstance(value, type(vision)) and value.__name__.startswith("kestrava") and value not in seen:
            seen.add(value)
            yield from _classes(value, seen)
        elif isinstance(value, type) and value.__module__.startswith("kestrava") and value not in seen:
            seen.add(value)
            yield value
            yield from _classes(value, seen)


def _instance(cls):
    if cls.__name__ in INSTANCES:
        return INSTANCES[cls.__name__]()
    try:
        return cls()
    except TypeError:    # an abstract base: any concrete subclass will do
        for sub in cls.__subclasses__():
            try:
                return _instance(sub)
            except TypeError:
                pass
        raise


def _integer_properties():
    """(class, property, is a vector) for every writable integer property."""
    found = []
    for cls in _classes(kestrava, {kestrava}):
        for name, attribute in vars(cls).items():
            if not isinstance(attribute, property) or attribute.fset is None:
                continue
            returned = (attribute.fget.__doc__ or "").split("\n")[0].rpartition("->")[2].strip()
            if returned == "int" or returned.startswith("numpy.ndarray[numpy.int"):
                found.append((cls, name, returned != "int"))
    return found


INTEGER_PROPERTIES = _integer_properties()

# (value for an int, value for an integer vector, what must happen): an error
# type, or None for "refused as out of range or stored exactly" (the refusal,
# kestrava.IntegerRangeError, is a TypeError and an OverflowError); an array
# of objects is no integer vector whatever it holds
INTEGER_VALUES = [
    (4.7, [4.7, 3.2], TypeError),
    (float("nan"), [float("nan"), 1], TypeError),
    (float("inf"), np.array([1.0, -np.inf]), TypeError),
    (np.float32(4.7), np.float32([4.7, 1]), TypeError),
    (Decimal("4.5"), [Decimal("4.5"), 1], TypeError),
    (2**64 + 3, [2**64 + 3, 1], kestrava.IntegerRangeError),
    (-2**64, np.array([-2**64, 1], dtype=object), TypeError),
    (2**32 + 3, [2**32 + 3, 1], None),
    (-1, np.int64([-2**31 - 1, 1]), None),
    (2**31 - 1, np.uint64([2**31 - 1, 0]), None),
]


def test_every_integer_property_is_found():
    names = {f"{cls.__name__}.{name}" for cls, name, _ in INTEGER_PROPERTIES}
    assert {"ChessboardInfo.grid_size", "CameraCalibrationDataComponent.image_size", "ORB.max_features",
            "DetectorParameters.marker_border_bits", "Constraint.from", "PoseGraphOptimization.max_iter"} <= names


@pytest.mark.parametrize("cls, name, vector", INTEGER_PROPERTIES,
                         ids=[f"{c.__name__}.{n}" for c, n, _ in INTEGER_PROPERTIES])
def test_integer_properties_never_truncate_or_wrap(cls, name, vector):
    obj = _instance(cls)
    for scalar, array, error in INTEGER_VALUES:
        value = array if vector else scalar
        before = np.array(getattr(obj, name))
        try:
            setattr(obj, name, value)
        except (TypeError, OverflowError) as refusal:
            assert isinstance(refusal, error or OverflowError), f"{value!r}: {refusal!r}"
            np.testing.assert_array_equal(getattr(obj, name), before, err_msg=repr(value))
            continue
        assert error is None, f"{value!r} was stored as {getattr(obj, name)!r}"
        expected = [int(v) for v in np.ravel(np.asarray(value, dtype=object))]
        assert [int(v) for v in np.ravel(getattr(obj, name))] == expected, repr(value)


# Refusals that say why: integers out of range, complex and object arrays,
# and settings a run cannot use.

def _circle_parameters():
    return vision.marker_configuration.CircleBoardDetectorParameters()


def _block_matching():
    return vision.stereo.BlockMatchingParameters()


# (make the object, field, value, the range the message names)
OUT_OF_RANGE_FIELDS = [
    (_circle_parameters, "blob_color", 256, "0 to 255"),
    (_circle_parameters, "blob_color", -1, "0 to 255"),
    (_block_matching, "num_disparities", 2**31, "-2147483648 to 2147483647"),
    (_block_matching, "block_size", -2**31 - 1, "-2147483648 to 2147483647"),
    (lambda: vision.marker_configuration.DetectorParameters(), "min_distance_to_border", 2**40,
     "-2147483648 to 2147483647"),
    (vision.CameraCalibrationDataComponent, "image_size", [2**32 + 640, 480], "-2147483648 to 2147483647"),
]


@pytest.mark.parametrize("make, name, value, bounds", OUT_OF_RANGE_FIELDS,
                         ids=[f"{n}={v!r}" for _, n, v, _ in OUT_OF_RANGE_FIELDS])
def test_an_integer_out_of_range_is_a_type_error_naming_value_and_range(make, name, value, bounds):
    obj = make()
    before = np.array(getattr(obj, name))
    with pytest.raises(TypeError) as refused:
        setattr(obj, name, value)
    # one class, shared by both packages, that is also an OverflowError
    assert isinstance(refused.value, kestrava.IntegerRangeError)
    assert isinstance(refused.value, OverflowError)
    shown = str(np.ravel(value)[0]) if isinstance(value, list) else str(value)
    assert shown in str(refused.value) and bounds in str(refused.value)
    np.testing.assert_array_equal(getattr(obj, name), before)


def _cloud():
    return kestrava.PointCloud(np.array([[0.0, 0.0, 0.0], [0.4, 0.0, 0.0], [2.0, 0.0, 0.0]]))


def _triangle():
    return kestrava.Mesh(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]), np.array([[0, 1, 2]], np.int32))


def _dense_cloud():
    h, w = 6, 8
    y, x = np.mgrid[0:h, 0:w].astype(float)
    return kestrava.PointCloud(np.stack([x.ravel(), y.ravel(), np.full(h * w, 5.0)], axis=1), width=w, height=h)


# (name, call on a cloud): each passes one complex or object array where a
# real matrix or vector is expected
NOT_REAL_ARRAYS = [
    ("box_center complex", lambda c: vision.crop_point_clouds([c], box_center=np.ones(3) * (1 + 5j),
                                                               box_extent=np.ones(3))),
    ("box_center complex list", lambda c: vision.crop_point_clouds([c], box_center=[1 + 5j, 0, 0],
                                                                    box_extent=np.ones(3))),
    ("box_extent object", lambda c: vision.crop_point_clouds([c], box_center=np.zeros(3),
                                                              box_extent=np.ones(3, object))),
    ("box_transform complex", lambda c: vision.crop_point_clouds([c], box_center=np.zeros(3), box_extent=np.ones(3),
                                                                  box_transform=np.eye(4, dtype=complex))),
    ("border_crop object", lambda c: vision.point_cloud_filtering.remove_borders([c], border_crop=np.ones(4, object))),
    ("border_crop complex", lambda c: vision.point_cloud_filtering.remove_borders(
        [c], border_crop=np.ones(4, complex))),
    ("intrinsic_matrix complex", lambda c: setattr(vision.CameraCalibrationDataComponent(), "intrinsic_matrix",
                                                   np.eye(3) * (1 + 1j))),
    ("image_size object", lambda c: setattr(vision.CameraCalibrationDataComponent(), "image_size",
                                            np.array([640, 480], object))),
    ("set_matrix_to_world complex", lambda c: c.set_matrix_to_world(np.eye(4, dtype=complex))),
    ("set_matrix_to_world object", lambda c: c.set_matrix_to_world(np.eye(4).astype(object))),
    ("spacing complex", lambda c: setattr(kestrava.SharedImage(np.zeros((4, 5), np.uint8)), "spacing",
                                          [1 + 1j, 1, 1])),
    ("points complex", lambda c: kestrava.PointCloud(np.ones((4, 3), complex))),
    ("points object", lambda c: kestrava.PointCloud(np.ones((4, 3), object))),
    ("timestamps complex", lambda c: kestrava.TrackingSequence(np.arange(2) + 1j, np.stack([np.eye(4)] * 2))),
    ("timestamps complex list", lambda c: kestrava.TrackingSequence([0, 1j], np.stack([np.eye(4)] * 2))),
    ("poses object", lambda c: kestrava.TrackingSequence(np.arange(2.0), np.stack([np.eye(4)] * 2).astype(object))),
    ("poses complex", lambda c: kestrava.TrackingSequence(np.arange(2.0), np.stack([np.eye(4)] * 2) * (1 + 1j))),
]


@pytest.mark.parametrize("call", [c for _, c in NOT_REAL_ARRAYS], ids=[n for n, _ in NOT_REAL_ARRAYS])
def test_complex_and_object_arrays_are_refused_as_matrices(call):
    cloud = _dense_cloud()
    points, matrix = cloud.points.copy(), np.array(cloud.matrix_to_world)
    # recorded, not raised: NumPy's ComplexWarning raised as an error would
    # refuse the array by itself
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        with pytest.raises(TypeError):
            call(cloud)
    assert not warned, [str(w.message) for w in warned]
    np.testing.assert_array_equal(cloud.points, points)
    np.testing.assert_array_equal(cloud.matrix_to_world, matrix)


def _normals_cloud():
    n = 400
    rng = np.random.default_rng(3)
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return kestrava.PointCloud(d * 10.0, d)


STATUS_2 = "Algorithm returned with error status: 2: "

SURFACE, CROPPING = "Vision.SurfaceReconstruction", "Vision.Cropping"

# (name, call, the reason the message gives after the fixed start, the log category of the failure)
REFUSED_SETTINGS = [
    ("poisson level", lambda: vision.poisson_reconstruction(_normals_cloud(), level=16),
     "the level must be between 2 and 12, not 16", SURFACE),
    # the solver needs two levels: refused before it is reached
    ("poisson level 1", lambda: vision.poisson_reconstruction(_normals_cloud(), level=1),
     "the level must be between 2 and 12, not 1", SURFACE),
    ("poisson spacing", lambda: vision.poisson_reconstruction(_normals_cloud(), spacing=-1.0),
     "the spacing must be a finite, non-negative number", SURFACE),
    # the cloud is 20 across, its octree cube 22: cells of 8 leave only one level
    ("poisson spacing of one level", lambda: vision.poisson_reconstruction(_normals_cloud(), spacing=8.0),
     "a spacing of 8 leaves fewer than 2 octree levels", SURFACE),
    ("poisson distances", lambda: vision.poisson_reconstruction(_normals_cloud(), surface_dist_r1=5.0,
                                                                 surface_dist_r2=1.0),
     "the surface distances must satisfy 0 <= r1 <= r2", SURFACE),
    ("triangulation radius", lambda: vision.triangulate_point_cloud(_normals_cloud(), search_radius=-1.0),
     "the search radius must be a finite, positive number", SURFACE),
    ("triangulation neighbours", lambda: vision.triangulate_point_cloud(_normals_cloud(), max_nn=2),
     "the number of neighbours must be between 3 and", SURFACE),
    ("default mesh crop box", lambda: vision.crop_meshes([_triangle()]), "the box has no volume", CROPPING),
    ("negative crop extent", lambda: vision.crop_point_clouds([_cloud()], box_center=np.zeros(3),
                                                              box_extent=np.array([-1.0, 1.0, 1.0])),
     "the box has no volume", CROPPING),
    ("drawing too large", lambda: vision.generate_markers(vision.marker_configuration.ChessboardInfo(), dpi=10000),
     "Drawing would take", "Vision.Markers"),
]


@pytest.mark.parametrize("call, reason, category", [row[1:] for row in REFUSED_SETTINGS],
                         ids=[row[0] for row in REFUSED_SETTINGS])
def test_a_refused_setting_says_why_after_the_status(call, reason, category):
    with kestrava.capture_log() as log:
        with pytest.raises(kestrava.AlgorithmExecutionError) as refused:
            call()
    message = str(refused.value)
    assert message.startswith(STATUS_2), message
    assert reason in message[len(STATUS_2):], message
    # the module's own words: no terminal colours or backend signatures
    assert "\x1b" not in message and "Open3D" not in message, message
    # the failure is logged under the algorithm's category, as its other messages are
    [(level, logged_category, text)] = [m for m in log.messages if reason in m[2]]
    assert (level, logged_category) == (3, category), text
