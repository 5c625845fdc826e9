"""The vision module itself: import, docstring, registration order, enumerations."""
import subprocess
import sys
import textwrap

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
