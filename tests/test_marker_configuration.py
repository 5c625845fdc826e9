"""kestrava.vision.marker_configuration: descriptions, detector parameters,
enumerations, and marker configuration files."""
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

import kestrava
from kestrava import vision

mc = vision.marker_configuration
FLT_MAX = 3.4028234663852886e38

DESCRIPTIONS = [mc.ArucoMarkerInfo, mc.ArucoBoardInfo, mc.CharucoBoardInfo, mc.ChessboardInfo,
                mc.CircleBoardInfo, mc.AprilTagInfo, mc.AprilTagBoardInfo, mc.STagInfo]
PARAMETER_CLASSES = [mc.DetectorParameters, mc.CircleBoardDetectorParameters]


def properties_of(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


# ------------------------------------------------------------------ defaults

DETECTOR_DEFAULTS = {
    "adaptive_thresh_win_size_min": 3, "adaptive_thresh_win_size_max": 23, "adaptive_thresh_win_size_step": 10,
    "adaptive_thresh_constant": 7.0, "min_marker_perimeter_rate": 0.03, "max_marker_perimeter_rate": 4.0,
    "polygonal_approx_accuracy_rate": 0.03, "min_corner_distance_rate": 0.05, "min_distance_to_border": 3,
    "min_marker_distance_rate": 0.05, "corner_refinement_method": 1, "corner_refinement_win_size": 5,
    "corner_refinement_max_iterations": 30, "corner_refinement_min_accuracy": 0.1, "marker_border_bits": 1,
    "perspective_remove_pixel_per_cell": 4, "perspective_remove_ignored_margin_per_cell": 0.13,
    "max_erroneous_bits_in_border_rate": 0.35, "min_otsu_std_dev": 5.0, "error_correction_rate": 0.6,
}

CIRCLE_DETECTOR_DEFAULTS = {
    "threshold_step": 10.0, "min_threshold": 50.0, "max_threshold": 220.0, "min_repeatability": 2,
    "min_dist_between_blobs": 10.0, "filter_by_color": True, "blob_color": 0, "filterByArea": True,
    "min_area": 25.0, "max_area": 5000.0, "filter_by_circularity": False, "min_circularity": 0.800000011920929,
    "max_circularity": FLT_MAX, "filter_by_inertia": True, "min_inertia_ratio": 0.10000000149011612,
    "max_inertia_ratio": FLT_MAX, "filter_by_convexity": True, "min_convexity": 0.949999988079071,
    "max_convexity": FLT_MAX,
}

IDENTITY = np.eye(4)
DESCRIPTION_DEFAULTS = {
    mc.ArucoMarkerInfo: {"id": 0, "dictionary": mc.ArucoDictionary.DICT_4X4_50, "size": 30.0,
                         "transform": IDENTITY, "detectorParams": DETECTOR_DEFAULTS},
    mc.ArucoBoardInfo: {"grid_size": [9, 7], "cell_size": 30.0, "marker_separation": 5.0,
                        "dictionary": mc.ArucoDictionary.DICT_4X4_1000, "starting_marker": 0,
                        "detector_params": DETECTOR_DEFAULTS},
    mc.CharucoBoardInfo: {"grid_size": [9, 7], "cell_size": 30.0, "marker_size": 10.0,
                          "dictionary": mc.ArucoDictionary.DICT_4X4_50, "starting_marker": 0,
                          "min_adjacent_markers": 2, "detector_params": DETECTOR_DEFAULTS},
    mc.ChessboardInfo: {"grid_size": [9, 7], "cell_size": [30.0, 30.0], "corner_refinement_win_size": 5},
    mc.CircleBoardInfo: {"grid_size": [9, 7], "circle_spacing": 20.0, "diameter": True,
                         "detector_params": CIRCLE_DETECTOR_DEFAULTS},
    mc.AprilTagInfo: {"transformation": IDENTITY, "id": -1, "family": mc.AprilTagFamily.Tag36h11,
                      "marker_size": 30.0},
    mc.AprilTagBoardInfo: {"grid_size": [9, 7], "marker_size": 30.0, "marker_separation": 5.0,
                           "family": mc.AprilTagFamily.Tag36h11},
    mc.STagInfo: {"transformation": IDENTITY, "id": -1, "diameter": 30.0, "library_hd": mc.STagInfo.HD.HD15},
    mc.DetectorParameters: DETECTOR_DEFAULTS,
    mc.CircleBoardDetectorParameters: CIRCLE_DETECTOR_DEFAULTS,
}


def check_values(obj, expected):
    for name, want in expected.items():
        got = getattr(obj, name)
        if isinstance(want, dict):
            check_values(got, want)
        elif isinstance(got, np.ndarray):
            np.testing.assert_array_equal(got, want, err_msg=name)
        else:
            assert got == want and type(got) is type(want), name


@pytest.mark.parametrize("cls", list(DESCRIPTION_DEFAULTS), ids=lambda c: c.__name__)
def test_defaults_and_the_exact_property_set(cls):
    expected = DESCRIPTION_DEFAULTS[cls]
    check_values(cls(), expected)
    # the properties in registration order, nothing else
    assert properties_of(cls) == list(expected)


def test_submodule_layout():
    assert mc.__name__ == "kestrava.vision.marker_configuration"
    assert mc.__doc__ == "Specifies parameters for different types of single markers or marker boards."
    for cls in DESCRIPTIONS + PARAMETER_CLASSES:
        assert cls.__module__ == mc.__name__
        assert cls.__doc__ is None
    assert mc.STagInfo.HD.__qualname__ == "STagInfo.HD"
    assert mc.DetectorParameters.CornerRefineMethod.__qualname__ == "DetectorParameters.CornerRefineMethod"
    methods = {cls: [n for n, v in vars(cls).items()
                     if callable(v) and not isinstance(v, type) and not n.startswith("__")]
               for cls in DESCRIPTIONS + PARAMETER_CLASSES}
    assert methods.pop(mc.ArucoBoardInfo) == ["requested_markers"]
    assert methods.pop(mc.CharucoBoardInfo) == ["requested_markers"]
    assert not any(methods.values())
    assert mc.ArucoBoardInfo().requested_markers() == 63
    assert mc.CharucoBoardInfo().requested_markers() == 31


@pytest.mark.parametrize("cls", DESCRIPTIONS + PARAMETER_CLASSES, ids=lambda c: c.__name__)
def test_plain_values_without_extras(cls):
    obj = cls()
    assert type(obj).__repr__ is object.__repr__
    assert type(obj).__eq__ is object.__eq__
    with pytest.raises(AttributeError):
        obj.unknown_attribute = 1
    with pytest.raises(TypeError):
        pickle.dumps(obj)


# ------------------------------------------------------------ enumerations

def test_enumerations():
    crm = mc.DetectorParameters.CornerRefineMethod
    assert list(crm.__members__) == ["APRIL_TAG", "CONTOUR", "NONE", "SUBPIXEL"]
    assert [int(m) for m in crm.__members__.values()] == [3, 2, 0, 1]
    assert crm.SUBPIXEL == 1  # unscoped: compares with int
    assert {n: int(v) for n, v in mc.ArucoDictionary.__members__.items()} == {
        f"DICT_{s}X{s}_{n}": 4 * (s - 4) + i for s in (4, 5, 6, 7) for i, n in enumerate((50, 100, 250, 1000))
    } | {"DICT_ARUCO_ORIGINAL": 16}
    assert list(mc.ArucoDictionary.__members__)[-1] == "DICT_ARUCO_ORIGINAL"
    assert {n: int(v) for n, v in mc.AprilTagFamily.__members__.items()} == {
        "Tag16h5": 0, "Tag25h9": 1, "Tag36h10": 2, "Tag36h11": 3, "TagCircle21h7": 4, "TagCircle49h12": 5,
        "TagCustom48h12": 6, "TagStandard41h12": 7, "TagStandard52h13": 8}
    assert {n: int(v) for n, v in mc.STagInfo.HD.__members__.items()} == {f"HD{v}": v for v in range(11, 24, 2)}
    # scoped: no equality with int
    assert mc.AprilTagFamily.Tag36h11 != 3
    assert mc.STagInfo.HD.HD15 != 15
    assert mc.ArucoDictionary.DICT_4X4_1000 != 3
    # nothing exported into the enclosing scopes
    assert not hasattr(mc.DetectorParameters, "SUBPIXEL")
    assert not hasattr(mc.STagInfo, "HD15")
    assert not hasattr(mc, "DICT_4X4_50") and not hasattr(mc, "Tag36h11")


# ------------------------------------------------------------ property kinds

@pytest.mark.parametrize("cls, name, dtype", [
    (mc.ArucoBoardInfo, "grid_size", np.int32), (mc.CharucoBoardInfo, "grid_size", np.int32),
    (mc.ChessboardInfo, "grid_size", np.int32), (mc.CircleBoardInfo, "grid_size", np.int32),
    (mc.AprilTagBoardInfo, "grid_size", np.int32), (mc.ChessboardInfo, "cell_size", np.float64),
    (mc.AprilTagInfo, "transformation", np.float64), (mc.STagInfo, "transformation", np.float64),
])
def test_converted_properties_return_copies(cls, name, dtype):
    info = cls()
    value = getattr(info, name)
    assert value.dtype == dtype
    before = value.copy()
    value.flat[0] = 4
    np.testing.assert_array_equal(getattr(info, name), before)
    setattr(info, name, value)
    assert getattr(info, name).flat[0] == 4
    with pytest.raises(TypeError):
        setattr(info, name, np.zeros(5))
    np.testing.assert_array_equal(getattr(info, name), value)


def test_transform_is_a_read_only_view_kept_alive():
    info = mc.ArucoMarkerInfo()
    view = info.transform
    with pytest.raises(ValueError):
        view[0, 0] = 2.0
    pose = np.eye(4)
    pose[:3, 3] = [1, 2, 3]
    info.transform = pose
    np.testing.assert_array_equal(view, pose)  # refers into the description
    del info
    np.testing.assert_array_equal(view, pose)


@pytest.mark.parametrize("cls, name, params", [
    (mc.ArucoMarkerInfo, "detectorParams", mc.DetectorParameters),
    (mc.ArucoBoardInfo, "detector_params", mc.DetectorParameters),
    (mc.CharucoBoardInfo, "detector_params", mc.DetectorParameters),
    (mc.CircleBoardInfo, "detector_params", mc.CircleBoardDetectorParameters),
])
def test_nested_parameters_refer_into_the_description(cls, name, params):
    info = cls()
    field = "min_otsu_std_dev" if params is mc.DetectorParameters else "min_area"
    nested = getattr(info, name)
    setattr(nested, field, 4.0)
    assert getattr(getattr(info, name), field) == 4.0
    del info
    assert getattr(nested, field) == 4.0  # the view keeps the description alive

    info = cls()
    replacement = params()
    setattr(replacement, field, 7.0)
    setattr(info, name, replacement)  # copies
    setattr(replacement, field, 9.0)
    assert getattr(getattr(info, name), field) == 7.0


def test_dictionary_takes_only_the_enumeration():
    info = mc.ArucoBoardInfo()
    with pytest.raises(TypeError):
        info.dictionary = 3
    info.dictionary = mc.ArucoDictionary.DICT_6X6_250
    assert info.dictionary == mc.ArucoDictionary.DICT_6X6_250
    assert info.dictionary is not info.dictionary  # a new member object per read


def test_corner_refinement_method_is_an_int_field():
    p = mc.DetectorParameters()
    p.corner_refinement_method = mc.DetectorParameters.CornerRefineMethod.CONTOUR
    assert p.corner_refinement_method == 2 and type(p.corner_refinement_method) is int


def test_family_and_library_are_plain_enum_fields():
    tag = mc.AprilTagInfo()
    tag.family = mc.AprilTagFamily.Tag16h5
    assert tag.family == mc.AprilTagFamily.Tag16h5
    with pytest.raises(TypeError):
        tag.family = 0
    stag = mc.STagInfo()
    stag.library_hd = mc.STagInfo.HD.HD23
    assert stag.library_hd == mc.STagInfo.HD.HD23


@pytest.mark.parametrize("obj, name, value, error", [
    (mc.CircleBoardDetectorParameters(), "blob_color", 256, TypeError),
    (mc.CircleBoardDetectorParameters(), "blob_color", -1, TypeError),
    (mc.CircleBoardDetectorParameters(), "min_repeatability", -1, TypeError),
    (mc.DetectorParameters(), "min_distance_to_border", 2 ** 31, TypeError),
    (mc.ArucoMarkerInfo(), "id", 1.5, TypeError),
    (mc.AprilTagInfo(), "id", "3", TypeError),
])
def test_values_the_field_cannot_hold_are_refused(obj, name, value, error):
    before = getattr(obj, name)
    with pytest.raises(error):
        setattr(obj, name, value)
    assert getattr(obj, name) == before


def test_value_conversions():
    params = mc.CircleBoardDetectorParameters()
    params.min_circularity = 0.8
    assert params.min_circularity == 0.800000011920929  # single precision
    params.blob_color = 255
    assert params.blob_color == 255
    board = mc.CircleBoardInfo()
    board.diameter = 5.0  # a flag, not a length
    assert board.diameter is True
    board.diameter = 0
    assert board.diameter is False


def test_signatures_name_the_python_classes():
    assert "-> kestrava.vision.marker_configuration.DetectorParameters" in mc.ArucoBoardInfo.detector_params.fget.__doc__
    doc = mc.save_marker.__doc__
    for i, kind in enumerate(["ChessboardInfo", "List[kestrava.vision.marker_configuration.ArucoMarkerInfo]",
                              "CharucoBoardInfo", "ArucoBoardInfo", "CircleBoardInfo",
                              "List[kestrava.vision.marker_configuration.AprilTagInfo]", "AprilTagBoardInfo",
                              "List[kestrava.vision.marker_configuration.STagInfo]"], start=1):
        if not kind.startswith("List"):
            kind = "kestrava.vision.marker_configuration." + kind
        assert f"{i}. save_marker(marker_configuration: {kind}, file_path: str) -> None" in doc
    # the docstring belongs to the last overload only
    assert doc.count("Save a marker configuration") == 1
    assert doc.index("8. save_marker") < doc.index("Save a marker configuration")
    assert "    file_path: Path to output file. File path must end with `.xml`." in doc
    load_doc = mc.load_marker.__doc__
    assert load_doc.startswith("load_marker(file_path: str) -> Union[kestrava.vision.marker_configuration.ChessboardInfo, "
                               "List[kestrava.vision.marker_configuration.ArucoMarkerInfo], ")
    assert "Loads a marker configuration from the specified xml file.\n\nRaises:\n" in load_doc
    assert "    ValueError: if the loaded configuration does not represent any supported marker type." in load_doc


# ---------------------------------------------------------------- files

def with_values(obj, values):
    for name, value in values.items():
        if isinstance(value, dict):
            nested = getattr(obj, name)
            with_values(nested, value)
        else:
            setattr(obj, name, value)
    return obj


def assert_same_fields(a, b):
    assert type(a) is type(b)
    for name in properties_of(type(a)):
        x, y = getattr(a, name), getattr(b, name)
        if isinstance(x, np.ndarray):
            assert x.dtype == y.dtype
            np.testing.assert_array_equal(x, y, err_msg=name)
        elif type(x) in PARAMETER_CLASSES:
            assert_same_fields(x, y)
        else:
            assert x == y and type(x) is type(y), name


POSE = np.array([[0, -1, 0, 10.5], [1, 0, 0, -2.25], [0, 0, 1, 1e-7], [0, 0, 0, 1]], dtype=float)
DETECTOR = {"adaptive_thresh_win_size_max": 31, "adaptive_thresh_constant": 9.25, "corner_refinement_method": 3,
            "min_otsu_std_dev": 1.0 / 3.0, "error_correction_rate": 0.1}
CIRCLE_DETECTOR = {"threshold_step": 5.0, "min_repeatability": 3, "blob_color": 255, "filterByArea": False,
                   "min_circularity": 0.25, "max_convexity": 2.5, "filter_by_circularity": True}

ROUND_TRIP = {
    "chessboard": lambda: with_values(mc.ChessboardInfo(), {
        "grid_size": [6, 4], "cell_size": [24.5, 0.1], "corner_refinement_win_size": 11}),
    "aruco markers": lambda: [
        with_values(mc.ArucoMarkerInfo(), {"id": 3, "dictionary": mc.ArucoDictionary.DICT_ARUCO_ORIGINAL,
                                           "size": 0.05, "transform": POSE, "detectorParams": DETECTOR}),
        with_values(mc.ArucoMarkerInfo(), {"id": 11}),
    ],
    "charuco board": lambda: with_values(mc.CharucoBoardInfo(), {
        "grid_size": [11, 8], "cell_size": 0.035, "marker_size": 0.026,
        "dictionary": mc.ArucoDictionary.DICT_6X6_250, "starting_marker": 17, "min_adjacent_markers": 1,
        "detector_params": DETECTOR}),
    "aruco board": lambda: with_values(mc.ArucoBoardInfo(), {
        "grid_size": [3, 1], "cell_size": 12.0, "marker_separation": 0.0,
        "dictionary": mc.ArucoDictionary.DICT_5X5_1000, "starting_marker": 5, "detector_params": DETECTOR}),
    "circle board": lambda: with_values(mc.CircleBoardInfo(), {
        "grid_size": [4, 11], "circle_spacing": 0.02, "diameter": False, "detector_params": CIRCLE_DETECTOR}),
    "circle board extremes": lambda: with_values(mc.CircleBoardInfo(), {
        "detector_params": {"min_repeatability": 2 ** 64 - 1, "max_area": FLT_MAX, "blob_color": 255}}),
    "apriltags": lambda: [
        with_values(mc.AprilTagInfo(), {"id": 4, "family": mc.AprilTagFamily.TagStandard52h13,
                                        "marker_size": 0.5, "transformation": POSE}),
        with_values(mc.AprilTagInfo(), {"id": 4}),  # lists keep duplicates and order
        with_values(mc.AprilTagInfo(), {"id": 0, "family": mc.AprilTagFamily.Tag16h5}),
    ],
    "apriltag board": lambda: with_values(mc.AprilTagBoardInfo(), {
        "grid_size": [2, 3], "marker_size": 40.0, "marker_separation": 8.0,
        "family": mc.AprilTagFamily.TagCircle21h7}),
    "stags": lambda: [
        with_values(mc.STagInfo(), {"id": 1, "library_hd": mc.STagInfo.HD.HD23, "diameter": 12.0,
                                    "transformation": POSE}),
        with_values(mc.STagInfo(), {"id": 0}),
    ],
}


@pytest.mark.parametrize("kind", list(ROUND_TRIP))
def test_save_and_load_round_trip_field_by_field(tmp_path, kind):
    saved = ROUND_TRIP[kind]()
    path = str(tmp_path / "marker.xml")
    assert mc.save_marker(saved, path) is None
    loaded = mc.load_marker(path)
    if isinstance(saved, list):
        assert isinstance(loaded, list) and len(loaded) == len(saved)
        pairs = zip(saved, loaded)
    else:
        assert loaded is not saved
        pairs = [(saved, loaded)]
    for a, b in pairs:
        assert_same_fields(a, b)


def test_save_writes_a_dated_comment(tmp_path):
    path = tmp_path / "board.xml"
    mc.save_marker(mc.ChessboardInfo(), str(path))
    text = path.read_text()
    assert re.search(r"<!--\s*Written by KestravaLib Python binding, \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\s*-->", text)
    assert [p.name for p in tmp_path.iterdir()] == ["board.xml"]  # no temporary left behind


_SAVE_AND_SAY = """
import sys
from kestrava.vision import marker_configuration as mc
try:
    mc.save_marker(mc.ChessboardInfo(), sys.argv[1])
except Exception as e:
    print(type(e).__name__, e)
"""


def test_a_save_the_system_refuses_says_why(tmp_path):
    # a folder the user may not write (root may write any: then the save runs as nobody)
    folder = tempfile.mkdtemp(prefix="kestrava-marker-")
    try:
        os.chmod(folder, 0o555)
        user = {"user": "nobody"} if os.geteuid() == 0 else {}
        run = subprocess.run([sys.executable, "-c", _SAVE_AND_SAY, os.path.join(folder, "board.xml")],
                             capture_output=True, text=True, timeout=120, **user)
        assert run.stdout.strip() == f"IOError Cannot write '{folder}/board.xml': Permission denied", run.stderr
        assert os.listdir(folder) == []
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)
    # a folder that is a file
    (tmp_path / "plain").write_text("")
    with pytest.raises(kestrava.IOError, match=f"^Cannot write '{tmp_path}/plain/board.xml': Not a directory$"):
        mc.save_marker(mc.ChessboardInfo(), str(tmp_path / "plain" / "board.xml"))


def test_empty_list_is_a_list_of_aruco_markers(tmp_path):
    path = str(tmp_path / "empty.xml")
    mc.save_marker([], path)
    assert mc.load_marker(path) == []
    mc.save_marker((), path)  # any sequence
    assert mc.load_marker(path) == []


def test_aruco_markers_with_the_same_id_keep_the_last_in_id_order(tmp_path):
    markers = [with_values(mc.ArucoMarkerInfo(), {"id": i, "dictionary": d})
               for i, d in [(9, mc.ArucoDictionary.DICT_4X4_50), (5, mc.ArucoDictionary.DICT_4X4_50),
                            (5, mc.ArucoDictionary.DICT_7X7_50)]]
    path = str(tmp_path / "markers.xml")
    mc.save_marker(markers, path)
    loaded = mc.load_marker(path)
    assert [(m.id, m.dictionary) for m in loaded] == [(5, mc.ArucoDictionary.DICT_7X7_50),
                                                      (9, mc.ArucoDictionary.DICT_4X4_50)]


def test_suffix_test_is_on_the_last_three_letters(tmp_path):
    path = str(tmp_path / "boardxml")
    mc.save_marker(mc.CharucoBoardInfo(), path)
    assert isinstance(mc.load_marker(path), mc.CharucoBoardInfo)


@pytest.mark.parametrize("name, extension", [("board.xml.bak", "xml.bak"), ("board.json", "json"),
                                              ("board", ""), ("", ""), ("dir.v2/board.XML", "XML")])
def test_wrong_suffix_is_refused_before_touching_the_file(tmp_path, name, extension):
    path = os.path.join(str(tmp_path), name) if name else ""
    with pytest.raises(kestrava.IOError) as saving:
        mc.save_marker(mc.ChessboardInfo(), path)
    assert str(saving.value) == (f"Saving failed due to unknown file extension {extension}. "
                                 "Only 'xml' extension is supported for now.")
    assert list(tmp_path.iterdir()) == []
    if name:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mc.save_marker(mc.ChessboardInfo(), str(tmp_path / "good.xml"))
        os.replace(str(tmp_path / "good.xml"), path)  # a readable file under the wrong name
    with pytest.raises(kestrava.IOError) as loading:
        mc.load_marker(path)
    assert str(loading.value) == (f"Loading failed due to unknown file extension {extension}. "
                                  "Only 'xml' extension is supported for now.")


def test_io_error_is_the_package_exception():
    assert issubclass(kestrava.IOError, OSError) or issubclass(kestrava.IOError, RuntimeError)


UNREADABLE = {
    "missing": None,
    "malformed": "<propertyfile><property><param name='Marker type' value='2'></property>",
    "empty": "",
    "not properties": "<?xml version='1.0'?><html><body/></html>",
}


@pytest.mark.parametrize("kind", list(UNREADABLE))
def test_unreadable_files(tmp_path, kind):
    path = tmp_path / "marker.xml"
    if UNREADABLE[kind] is not None:
        path.write_text(UNREADABLE[kind])
    with pytest.raises(kestrava.IOError) as error:
        mc.load_marker(str(path))
    assert str(error.value) == f"Failed to load data from xml file. Path: {path}"


def test_a_folder_is_not_a_file(tmp_path):
    folder = tmp_path / "folder.xml"
    folder.mkdir()
    with pytest.raises(kestrava.IOError, match="Failed to load data from xml file"):
        mc.load_marker(str(folder))


def marker_file(path, type_text):
    path.write_text("<?xml version='1.0'?><propertyfile version='1'><property name=''>"
                    + (f"<param name='Marker type' value='{type_text}'/>" if type_text is not None else "")
                    + "</property></propertyfile>")
    return str(path)


@pytest.mark.parametrize("type_text", ["8", "-1", "2147483647", "-2147483648", "4294967298", "two", None])
def test_marker_types_outside_the_known_ones(tmp_path, type_text):
    path = marker_file(tmp_path / "marker.xml", type_text)
    with pytest.raises(ValueError) as error:
        mc.load_marker(path)
    assert str(error.value) == f"Could not properly parse marker configuration from file: {path}"


def test_a_hand_written_file_keeps_the_defaults_it_does_not_name(tmp_path):
    path = marker_file(tmp_path / "marker.xml", "6")
    board = mc.load_marker(path)
    assert isinstance(board, mc.AprilTagBoardInfo)
    check_values(board, DESCRIPTION_DEFAULTS[mc.AprilTagBoardInfo])


def test_entities_are_not_expanded(tmp_path):
    path = tmp_path / "entities.xml"
    laughs = "".join(f"<!ENTITY l{i} '{('&l%d;' % (i - 1)) * 10}'>" for i in range(1, 10))
    path.write_text("<?xml version='1.0'?><!DOCTYPE p [<!ENTITY l0 'lol'>" + laughs
                    + "<!ENTITY x SYSTEM 'file:///etc/hostname'>]><propertyfile><property>"
                    + "<param name='Marker type' value='&l9;&x;'/></property></propertyfile>")
    with pytest.raises((ValueError, kestrava.IOError)):
        mc.load_marker(str(path))


@pytest.mark.parametrize("prefix", ["readable", "readableXXXXXX"])
def test_a_nul_in_the_path_names_no_other_file(tmp_path, prefix):
    # the part before the NUL is a readable marker file under another name
    readable = tmp_path / prefix
    mc.save_marker(mc.ChessboardInfo(), str(readable) + ".xml")
    os.replace(str(readable) + ".xml", readable)
    content = readable.read_bytes()
    cut = str(readable) + "\0.xml"
    # the messages show the whole path, the NUL escaped
    with pytest.raises(kestrava.IOError) as loading:
        mc.load_marker(cut)
    assert str(loading.value) == f"Failed to load data from xml file. Path: {readable}\\0.xml"
    with pytest.raises(kestrava.IOError) as saving:
        mc.save_marker(mc.CharucoBoardInfo(), cut)
    assert str(saving.value) == (f"Could not save properties to file {readable}\\0.xml: the path contains a null "
                                 "character")
    assert [p.name for p in tmp_path.iterdir()] == [prefix] and readable.read_bytes() == content


def with_value(path, blocks, name, text):
    """Rewrites one value of a saved marker file; `blocks` leads to the block
    holding it, a (name, number) pair naming one of several of a name."""
    document = ElementTree.parse(path)
    node = document.getroot().find("property")
    for block in blocks:
        block, number = block if isinstance(block, tuple) else (block, 0)
        node = [child for child in node.findall("property") if child.get("name") == block][number]
    next(param for param in node.findall("param") if param.get("name") == name).set("value", text)
    document.write(path)


# description, blocks, parameter, malformed text, where the message says it is, what it expected
MALFORMED = [
    (mc.ChessboardInfo(), ["Chessboard"], "Grid size", "9.5 7", "Chessboard/Grid size", "2 values, each an integer"),
    (mc.ChessboardInfo(), ["Chessboard"], "Grid size", "9 7 5", "Chessboard/Grid size", "2 values, each an integer"),
    (mc.ChessboardInfo(), ["Chessboard"], "Cell size", "30", "Chessboard/Cell size", "2 values, each a number"),
    (mc.CharucoBoardInfo(), ["ChArUco board"], "Cell size", "thirty", "ChArUco board/Cell size", "a number"),
    (mc.CharucoBoardInfo(), ["ChArUco board", "Detector parameters"], "adaptiveThreshWinSizeMin", "",
     "ChArUco board/Detector parameters/adaptiveThreshWinSizeMin", "an integer from -2147483648 to 2147483647"),
    (mc.CircleBoardInfo(), ["Circle board"], "Symmetric grid", "maybe", "Circle board/Symmetric grid",
     "a truth value"),
    (mc.AprilTagBoardInfo(), ["AprilTag board"], "Family", "4294967296", "AprilTag board/Family", "an integer"),
    ([mc.STagInfo(), mc.STagInfo()], ["STags", ("Marker", 1)], "Transformation", "1 0 0 1",
     "STags/Marker[1]/Transformation", "16 values, each a number"),
    (mc.ArucoBoardInfo(), ["ArUco board"], "Marker corners", "1 2 3", "ArUco board/Marker corners",
     "12 numbers for each marker"),
]


@pytest.mark.parametrize("description, blocks, name, text, where, expected", MALFORMED,
                         ids=[f"{row[4]}={row[3]}" for row in MALFORMED])
def test_malformed_values_are_refused_naming_the_value_and_the_file(tmp_path, description, blocks, name, text,
                                                                    where, expected):
    path = str(tmp_path / "marker.xml")
    mc.save_marker(description, path)
    with_value(path, blocks, name, text)
    with pytest.raises(kestrava.IOError) as error:
        mc.load_marker(path)
    assert str(error.value).startswith(f"Cannot read '{path}': malformed value '{text}' of '{where}': "
                                       f"expected {expected}")


@pytest.mark.parametrize("markers", [lambda n: [mc.STagInfo() for _ in range(n)],
                                     lambda n: [mc.AprilTagInfo() for _ in range(n)],
                                     lambda n: [with_values(mc.ArucoMarkerInfo(), {"id": i}) for i in range(n)]],
                         ids=["STags", "AprilTags", "ArUco markers"])
def test_lists_longer_than_the_reader_takes_are_not_written(tmp_path, markers):
    path = tmp_path / "markers.xml"
    with pytest.raises(ValueError, match=r"lists 65537 .*; at most 65536 are supported"):
        mc.save_marker(markers(65537), str(path))
    assert list(tmp_path.iterdir()) == []


def test_failed_save_leaves_no_partial_file(tmp_path):
    missing_folder = str(tmp_path / "missing" / "board.xml")
    with pytest.raises(kestrava.IOError) as error:
        mc.save_marker(mc.ChessboardInfo(), missing_folder)
    assert str(error.value) == f"Cannot write '{missing_folder}': No such file or directory"

    # a folder where the file should go cannot be replaced
    target = tmp_path / "taken.xml"
    target.mkdir()
    with pytest.raises(kestrava.IOError):
        mc.save_marker(mc.ChessboardInfo(), str(target))
    assert target.is_dir() and sorted(p.name for p in tmp_path.iterdir()) == ["taken.xml"]


def test_overwriting_replaces_the_whole_file(tmp_path):
    path = str(tmp_path / "board.xml")
    mc.save_marker([mc.STagInfo() for _ in range(50)], path)
    mc.save_marker(mc.ChessboardInfo(), path)
    assert isinstance(mc.load_marker(path), mc.ChessboardInfo)


@pytest.mark.parametrize("argument", [[mc.AprilTagInfo(), mc.STagInfo()], None, "board", mc.DetectorParameters()])
def test_arguments_no_overload_takes(tmp_path, argument):
    path = tmp_path / "marker.xml"
    with pytest.raises(TypeError):
        mc.save_marker(argument, str(path))
    assert not path.exists()
