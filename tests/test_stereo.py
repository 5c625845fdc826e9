"""kestrava.vision.stereo: stereo pairs and sets, the stereo calibration
component, saving as ksv, interlaced and side-by-side conversion, and
rectification of a rendered stereo rig."""
import errno
import gc
import math
import os
import re
import subprocess
import sys
import tempfile
import textwrap

import cv2
import numpy as np
import pytest

import kestrava
from kestrava import io, vision
from refusals import assert_refusal_says
from stereo_scene import Plane, camera, plane_texture, pose_from_angles, render as render_plane

st = vision.stereo


def image_set(*arrays):
    return kestrava.SharedImageSet(list(arrays))


def numbered(height, width, dtype=np.uint16):
    """Pixel (x, y) holds 100 * y + x."""
    return (100 * np.arange(height)[:, None] + np.arange(width)[None, :]).astype(dtype)


# ------------------------------------------------------------------ module and data types

def test_submodule_docstrings_and_component_registration():
    import kestrava.vision.stereo as by_import
    assert by_import is st
    assert st.__doc__.startswith("Provides foundational tools for processing and analyzing stereo images")
    assert st.StereoCalibrationDataComponent.__doc__ == (
        "A data component storing the calibrated transformation between a pair of stereo pinhole cameras")
    assert st.StereoSharedImageSet.__doc__.startswith(
        "This class is the main high-level container for stereo image data set.")
    assert issubclass(st.StereoSharedImageSet, kestrava.Data)
    assert isinstance(vars(kestrava.DataComponentList)["stereo_calibration"], property)
    assert "Adds a copy of the component" in kestrava.DataComponentList.add.__doc__


def test_stereo_calibration_component_values_and_equality():
    c = st.StereoCalibrationDataComponent()
    assert c.id() == "StereoCalibrationDataComponent"
    np.testing.assert_array_equal(c.left_to_right_registration, np.zeros((4, 4)))
    c.left_to_right_registration = np.eye(4)
    value = c.left_to_right_registration
    value[0, 0] = 7    # a copy: the component keeps its value
    np.testing.assert_array_equal(c.left_to_right_registration, np.eye(4))

    other = st.StereoCalibrationDataComponent()
    assert other == st.StereoCalibrationDataComponent()    # zero equals zero
    other.left_to_right_registration = np.eye(4) * (1 + 1e-14)
    assert c == other
    other.left_to_right_registration = np.eye(4) * (1 + 1e-9)
    assert c != other
    with pytest.raises(TypeError):
        c.left_to_right_registration = np.eye(3)


def test_component_list_holds_one_stereo_component_that_keeps_its_set_alive():
    s = st.StereoSharedImageSet()
    assert s.components.stereo_calibration is None
    c = st.StereoCalibrationDataComponent()
    c.left_to_right_registration = np.diag([1.0, 1, 1, 2])
    held = s.components.add(c)
    assert isinstance(held, st.StereoCalibrationDataComponent)
    c.left_to_right_registration = np.diag([1.0, 1, 1, 3])
    s.components.add(c)    # the held one takes the new values
    assert len(s.components) == 1
    assert held.left_to_right_registration[3, 3] == 3

    component = s.components.stereo_calibration
    del s, held
    gc.collect()
    assert component.left_to_right_registration[3, 3] == 3


@pytest.fixture()
def images():
    return [kestrava.SharedImage(np.full((3, 4), i, np.uint8)) for i in range(6)]


def test_stereo_image_pairs_and_their_setters(images):
    pair = st.StereoImage(images[0], images[1])
    alias = pair
    alias.left = images[2]
    assert pair.left is images[2] and pair.right is images[1]
    assert repr(pair) == ("kestrava.StereoImage(\n    left:  kestrava.SharedImage(UBYTE width: 4 height: 3)\n"
                          "    right: kestrava.SharedImage(UBYTE width: 4 height: 3)\n)")
    for make in (lambda: st.StereoImage(None, images[0]), lambda: st.StereoImage(images[0], None)):
        with pytest.raises(ValueError):
            make()
    with pytest.raises(ValueError):
        pair.right = None
    assert pair.right is images[1]


def test_stereo_sets_from_lists_pairs_and_image_sets(images):
    pairs = [st.StereoImage(images[0], images[1]), st.StereoImage(images[2], images[3])]
    from_list = st.StereoSharedImageSet(pairs)
    added = st.StereoSharedImageSet()
    added.add(pairs[0])
    added.add([pairs[1]])
    for s in (from_list, added):
        assert len(s) == s.size == 2
        assert [p.left for p in s] == [images[0], images[2]]    # iteration stops after the last pair
        assert s.left[1] is images[2] and s.right[1] is images[3]
    assert len(st.StereoSharedImageSet([])) == 0
    assert repr(st.StereoSharedImageSet()) == "kestrava.StereoSharedImageSet(size: 0, left:[], right:[])"

    left, right = kestrava.SharedImageSet([images[0], images[1]]), kestrava.SharedImageSet([images[2], images[3]])
    s = st.StereoSharedImageSet(left, right)
    assert s.left[0] is images[0] and s.right[1] is images[3]
    assert s.kind == kestrava.Data.Kind.STEREO_IMAGE_SET
    s.name = "rig"
    assert s.name == "rig"
    s.set_matrix_to_world(pose_from_angles((0, 0, 30), (1, 2, 3)))
    np.testing.assert_allclose(s.matrix_from_world() @ s.matrix_to_world(), np.eye(4), atol=1e-12)

    # the set stores the images of a pair, not the pair
    s[0].left = images[5]
    assert s[0].left is images[0]


def test_element_access_checks_the_index(images):
    s = st.StereoSharedImageSet([st.StereoImage(images[0], images[1])])
    s.left.append(images[2])    # the sides can be resized on their own: only common indices are pairs
    assert len(s) == 2
    for index in (1, 2, -1):
        with pytest.raises(IndexError, match=f"^Could not retrieve StereoImage of index {index}$"):
            s.get(index)
        with pytest.raises(IndexError, match=f"^Could not retrieve StereoImage of index {index}$"):
            s[index]
    with pytest.raises(TypeError):
        s[2 ** 31]


def test_none_and_unsuitable_inputs_are_refused(images):
    pair = st.StereoImage(images[0], images[1])
    s = st.StereoSharedImageSet()
    with pytest.raises(ValueError):
        s.add(None)
    with pytest.raises(ValueError):
        s.add([pair, None])
    with pytest.raises(ValueError):
        st.StereoSharedImageSet([pair, None])
    assert len(s) == 0    # a refused list adds nothing
    one, two = kestrava.SharedImageSet([images[0]]), kestrava.SharedImageSet([images[1], images[2]])
    # the log says what is wrong and what to pass instead; the error keeps its text
    for left, right, phrases in [
        (None, None, ["the left image set is missing"]),
        (one, None, ["the right image set is missing"]),
        (one, two, ["the left image set holds 1 image and the right one 2", "the same number",
                    "the views of both cameras taken together"]),
        (kestrava.SharedImageSet(), kestrava.SharedImageSet(), ["the left image set holds no images"]),
    ]:
        assert_refusal_says(lambda: st.StereoSharedImageSet(left, right), "Vision.Stereo", "StereoSharedImageSet",
                            phrases)
    with pytest.raises(TypeError):
        st.StereoSharedImageSet(left=one, right=one)


# ------------------------------------------------------------------ saving and loading

def files_in(folder):
    return sorted(os.listdir(folder))


def calibrated_stereo_set():
    rng = np.random.default_rng(3)
    left = kestrava.SharedImageSet([rng.integers(0, 256, (5, 7, 3), dtype=np.uint8),
                                    rng.normal(size=(4, 6)).astype(np.float32)])
    right = kestrava.SharedImageSet([rng.integers(0, 65536, (5, 7), dtype=np.uint16),
                                     rng.normal(size=(4, 6)).astype(np.float32)])
    left[1].spacing = [0.5, 0.25, 2.0]
    left[1].metric = True
    left.name = "left camera"
    left.components.add(camera([[600.1, 0, 3.3], [0, 610.7, 2.1], [0, 0, 1]], [0.1, -0.2, 0.001, 0.002, 0.03], (7, 5)))
    right.components.add(camera(np.diag([500.0, 500, 1]), registration=pose_from_angles((1, 2, 3), (120, 0.5, -1))))
    s = st.StereoSharedImageSet(left, right)
    s.name = "rig"
    c = st.StereoCalibrationDataComponent()
    c.left_to_right_registration = pose_from_angles((0.1, -0.2, 0.3), (-120.25, 1 / 3, 0))
    s.components.add(c)
    return s


def assert_same_stereo_sets(a, b):
    assert a.name == b.name
    for x, y in ((a.left, b.left), (a.right, b.right)):
        assert x.name == y.name and len(x) == len(y)
        for i in range(len(x)):
            assert x[i].numpy().dtype == y[i].numpy().dtype
            np.testing.assert_array_equal(x[i].numpy(), y[i].numpy())
            np.testing.assert_array_equal(x[i].spacing, y[i].spacing)
            assert x[i].metric == y[i].metric
        assert x.components.camera_calibration == y.components.camera_calibration
        np.testing.assert_array_equal(x.components.camera_calibration.intrinsic_matrix,
                                      y.components.camera_calibration.intrinsic_matrix)
    np.testing.assert_array_equal(a.components.stereo_calibration.left_to_right_registration,
                                  b.components.stereo_calibration.left_to_right_registration)


def test_save_then_load_gives_the_same_set(tmp_path):
    s = calibrated_stereo_set()
    assert st.save(s, str(tmp_path / "set.ksv")) is None
    loaded = io.load(tmp_path / "set.ksv")
    assert isinstance(loaded, st.StereoSharedImageSet)
    assert_same_stereo_sets(loaded, s)
    # the base package writes the same format
    io.save(s, tmp_path / "again.ksv")
    assert_same_stereo_sets(io.load(tmp_path / "again.ksv"), s)
    assert files_in(tmp_path) == ["again.ksv", "set.ksv"]


@pytest.mark.parametrize("name", ["set.ksv", "set_ksv", b"set.ksv"])
def test_paths_ending_in_ksv_are_written(tmp_path, name):
    path = os.fsencode(tmp_path) + b"/" + name if isinstance(name, bytes) else str(tmp_path / name)
    st.save(calibrated_stereo_set(), path)
    assert files_in(tmp_path) == [os.fsdecode(name)]


def test_save_refuses_other_suffixes_none_and_path_objects(tmp_path):
    s = calibrated_stereo_set()
    with pytest.raises(kestrava.IOError, match=r"^Saving failed due to unknown file extension tar\.png\. "
                                               r"Only 'ksv' extension is supported for now\.$"):
        st.save(s, str(tmp_path / "set.tar.png"))
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        st.save(None, str(tmp_path / "set.ksv"))
    with pytest.raises(TypeError):
        st.save(s, tmp_path / "set.ksv")
    s.left.name = "cut\0short"    # a name the file could not hold whole
    with pytest.raises(kestrava.IOError, match="null character"):
        io.save(s, tmp_path / "set.ksv")
    assert files_in(tmp_path) == []


@pytest.mark.parametrize("name, shown, reason", [
    ("missing/set.ksv", "missing/set.ksv", os.strerror(errno.ENOENT)),
    ("folder.ksv", "folder.ksv", os.strerror(errno.EISDIR)),
    ("cut\0short.ksv", "cut\\0short.ksv", "the path contains a null character"),
], ids=["no folder", "onto a folder", "null character"])
def test_failed_saves_say_where_and_why_and_leave_nothing_behind(tmp_path, name, shown, reason):
    (tmp_path / "folder.ksv").mkdir()
    with pytest.raises(kestrava.IOError) as raised:
        st.save(calibrated_stereo_set(), f"{tmp_path}/{name}")
    assert str(raised.value) == f"Could not save stereo image set to {tmp_path}/{shown}: {reason}"
    assert files_in(tmp_path) == ["folder.ksv"] and files_in(tmp_path / "folder.ksv") == []


READ_ONLY_SAVE = textwrap.dedent("""
    import os, sys
    if os.getuid() == 0:    # root writes everywhere: act as nobody
        os.setgid(65534)
        os.setuid(65534)
    import numpy as np
    import kestrava
    from kestrava.vision import stereo
    images = kestrava.SharedImageSet([np.zeros((4, 4), np.uint8)])
    for name in ("existing.ksv", "new.ksv"):
        try:
            stereo.save(stereo.StereoSharedImageSet(images, images), os.path.join(sys.argv[1], name))
            print("saved")
        except kestrava.IOError as error:
            print(error)
""")


def test_save_into_a_read_only_folder_raises_and_leaves_no_file():
    folder = tempfile.mkdtemp()
    try:
        with open(os.path.join(folder, "existing.ksv"), "wb") as f:
            f.write(b"keep me")
        os.chmod(folder, 0o555)
        result = subprocess.run([sys.executable, "-c", READ_ONLY_SAVE, folder], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stderr
        denied = os.strerror(errno.EACCES)
        assert result.stdout.splitlines() == [f"Could not save stereo image set to {folder}/existing.ksv: {denied}",
                                              f"Could not save stereo image set to {folder}/new.ksv: {denied}"]
        assert files_in(folder) == ["existing.ksv"]
        with open(os.path.join(folder, "existing.ksv"), "rb") as f:
            assert f.read() == b"keep me"
    finally:
        os.chmod(folder, 0o755)
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


def test_damaged_files_raise_io_errors(tmp_path):
    st.save(calibrated_stereo_set(), str(tmp_path / "good.ksv"))
    whole = (tmp_path / "good.ksv").read_bytes()
    description_end = 24 + int.from_bytes(whole[16:24], "little")
    forged = whole[:description_end].replace(b'name="width" value="7"', b'name="width" value="700000000"')
    assert forged != whole[:description_end]
    damaged = {
        "header.ksv": whole[:20],
        "description.ksv": whole[:description_end - 10],
        "pixels.ksv": whole[:-1],
        "trailing.ksv": whole + b"\0",
        "huge.ksv": forged[:16] + (len(forged) - 24 + 26).to_bytes(8, "little") + forged[24:] + whole[description_end:],
        "text.ksv": b"not a stereo set",
    }
    for name, content in damaged.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(kestrava.IOError):
            io.load(tmp_path / name)


# ------------------------------------------------------------------ conversion

CONVERSIONS = [
    # function, arguments after the images, combined image shape, left view, right view
    (st.convert_interlaced_to_stereo, (), (6, 5), lambda a: a[1::2][:3], lambda a: a[0::2][:3]),
    (st.convert_interlaced_to_stereo, (False, True), (7, 5), lambda a: a[0::2][:3], lambda a: a[1::2][:3]),
    (st.convert_interlaced_to_stereo, (True, True), (7, 5),
     lambda a: cv2.resize(a[0::2][:3], (5, 7), interpolation=cv2.INTER_LINEAR),
     lambda a: cv2.resize(a[1::2][:3], (5, 7), interpolation=cv2.INTER_LINEAR)),
    (st.convert_side_by_side_to_stereo, (), (3, 8), lambda a: a[:, :4], lambda a: a[:, 4:]),
    (st.convert_side_by_side_to_stereo, (True,), (3, 9), lambda a: a[:, 4:8], lambda a: a[:, :4]),
]


@pytest.mark.parametrize("function,args,shape,left,right", CONVERSIONS)
@pytest.mark.parametrize("as_stereo_set", [True, False])
def test_conversions_split_every_image(function, args, shape, left, right, as_stereo_set):
    combined = [numbered(*shape), numbered(*shape) + 1000]
    result = function(image_set(*combined), *args, create_stereo_image_set=as_stereo_set)
    if as_stereo_set:
        assert isinstance(result, st.StereoSharedImageSet)
        left_set, right_set = result.left, result.right
    else:
        assert isinstance(result, tuple) and len(result) == 2
        left_set, right_set = result
    for i, a in enumerate(combined):
        np.testing.assert_array_equal(left_set[i].numpy(), left(a))
        np.testing.assert_array_equal(right_set[i].numpy(), right(a))


def test_conversions_carry_the_calibration_over():
    combined = image_set(numbered(6, 8))
    combined.components.add(camera([[400, 0, 4.5], [0, 380, 3.5], [0, 0, 1]], size=(8, 6)))
    left, right = st.convert_side_by_side_to_stereo(combined, create_stereo_image_set=False)
    np.testing.assert_allclose(right.components.camera_calibration.intrinsic_matrix,
                               [[400, 0, 0.5], [0, 380, 3.5], [0, 0, 1]])
    np.testing.assert_array_equal(right.components.camera_calibration.image_size, [4, 6])
    top, bottom = st.convert_interlaced_to_stereo(combined, first_line_is_left=True, create_stereo_image_set=False)
    np.testing.assert_allclose(bottom.components.camera_calibration.intrinsic_matrix,
                               [[400, 0, 4.5], [0, 190, 1.25], [0, 0, 1]])
    assert bottom[0].spacing[1] == 2


def test_conversion_interface():
    help_text = st.convert_interlaced_to_stereo.__doc__
    assert "1. convert_interlaced_to_stereo(images: kestrava.SharedImageSet, resample_to_original_size: bool = False, " \
           "first_line_is_left: bool = False, create_stereo_image_set: bool = True)" in help_text
    assert "Converts line-interlaced images into stereo image pairs." in help_text
    assert "2. convert_interlaced_to_stereo" in help_text and "Converts interlaced images into" in help_text
    # all four arguments by position
    left, right = st.convert_interlaced_to_stereo(image_set(numbered(4, 3)), True, True, False)
    assert left[0].numpy().shape == (4, 3)
    for function in (st.convert_interlaced_to_stereo, st.convert_side_by_side_to_stereo):
        for refused in (None, image_set(numbered(1, 1))):
            with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
                function(refused)


# ------------------------------------------------------------------ rectification of a rendered rig

WIDTH, HEIGHT = 640, 480
K_LEFT = np.array([[620.0, 0, 318], [0, 615, 242], [0, 0, 1]])
K_RIGHT = np.array([[632.0, 0, 327], [0, 628, 236], [0, 0, 1]])
D_LEFT = np.array([-0.12, 0.05, 0.001, -0.0008, 0.0])
D_RIGHT = np.array([-0.10, 0.03, -0.0005, 0.001, 0.0])
REG_LEFT = pose_from_angles((0.5, 1.0, -0.5), (15.0, -8.0, 4.0))
# the right camera 120 mm to the right, turned by a few degrees: rows differ by several pixels
REG_RIGHT = REG_LEFT @ pose_from_angles((0.8, -3.0, 1.5), (120.0, 4.0, -3.0))
LEFT_TO_RIGHT = np.linalg.inv(REG_RIGHT) @ REG_LEFT

# a textured plane about 1.5 m in front, tilted against both cameras (world coordinates)
PLANE_ORIGIN = (REG_LEFT @ [0.0, 0.0, 1500.0, 1.0])[:3]
PLANE_AXES = (REG_LEFT[:3, :3] @ pose_from_angles((12, -18, 0), (0, 0, 0))[:3, :3]).T    # rows: in-plane x, y, normal
TEXEL_MM = 1.2


PLANE = Plane(PLANE_ORIGIN, PLANE_AXES, TEXEL_MM)


def render(texture, K, distortion, registration, seed):
    return render_plane(texture, PLANE, K, distortion, registration, (WIDTH, HEIGHT), seed)


@pytest.fixture(scope="module")
def rig_images():
    texture = plane_texture()
    return (render(texture, K_LEFT, D_LEFT, REG_LEFT, 1), render(texture, K_RIGHT, D_RIGHT, REG_RIGHT, 2))


def calibrated_pair(rig_images):
    left, right = image_set(rig_images[0]), image_set(rig_images[1])
    left.components.add(camera(K_LEFT, D_LEFT, (WIDTH, HEIGHT), REG_LEFT))
    right.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), REG_RIGHT))
    return left, right


def plane_points(spacing=75.0, extent=450.0):
    g = np.arange(-extent, extent + 1, spacing)
    return np.array([PLANE_ORIGIN + a * PLANE_AXES[0] + b * PLANE_AXES[1] for a in g for b in g])


def project(calibration, world):
    """Pixels of world points in an undistorted camera."""
    in_camera = (np.linalg.inv(calibration.registration) @ np.c_[world, np.ones(len(world))].T)[:3].T
    p = in_camera @ calibration.intrinsic_matrix.T
    return p[:, :2] / p[:, 2:], in_camera[:, 2]


def peak(scores):
    """Position of the best score, refined by a parabola through its neighbours."""
    y, x = np.unravel_index(np.argmax(scores), scores.shape)
    if not (0 < x < scores.shape[1] - 1 and 0 < y < scores.shape[0] - 1):
        return None
    def offset(a, b, c):
        return (a - c) / (2 * (a - 2 * b + c))
    return (x + offset(scores[y, x - 1], scores[y, x], scores[y, x + 1]),
            y + offset(scores[y - 1, x], scores[y, x], scores[y + 1, x]), scores[y, x])


def matched_offsets(left, right, left_points, right_points, half=12, search=8):
    """Where the neighbourhood of each left point is found in the right image
    (searched around the right point), relative to the left point: an (n, 2)
    array of (dx, dy), NaN where it cannot be found reliably."""
    offsets = np.full((len(left_points), 2), np.nan)
    margin = half + search + 1
    for i, ((xl, yl), (xr, yr)) in enumerate(zip(np.round(left_points).astype(int),
                                                 np.round(right_points).astype(int))):
        if not all(margin < c < limit - margin for c, limit in ((xl, WIDTH), (yl, HEIGHT), (xr, WIDTH), (yr, HEIGHT))):
            continue
        patch = left[yl - half:yl + half + 1, xl - half:xl + half + 1].astype(np.float32)
        area = right[yr - half - search:yr + half + search + 1, xr - half - search:xr + half + search + 1]
        found = peak(cv2.matchTemplate(area.astype(np.float32), patch, cv2.TM_CCOEFF_NORMED))
        if found is not None and found[2] > 0.8:
            offsets[i] = (xr - search + found[0] - xl, yr - search + found[1] - yl)
    return offsets


def measured_and_predicted(left, right, world):
    """Offsets of plane points between two rectified image sets, measured by
    matching, and the offsets their rectified calibration predicts."""
    in_left, depth = project(left.components.camera_calibration, world)
    in_right, _ = project(right.components.camera_calibration, world)
    measured = matched_offsets(left[0].numpy(), right[0].numpy(), in_left, in_right)
    found = ~np.isnan(measured[:, 0])
    return measured[found], (in_right - in_left)[found], depth[found]


def test_the_rendered_rig_needs_rectification(rig_images):
    world = plane_points()
    projected = []
    for K, distortion, registration in ((K_LEFT, D_LEFT, REG_LEFT), (K_RIGHT, D_RIGHT, REG_RIGHT)):
        inverse = np.linalg.inv(registration)
        projected.append(cv2.projectPoints(world, cv2.Rodrigues(inverse[:3, :3])[0], inverse[:3, 3], K,
                                           distortion)[0][:, 0])
    assert np.abs(projected[0][:, 1] - projected[1][:, 1]).max() > 5
    # the renders agree with that geometry: the plane points match where they project
    offsets = matched_offsets(rig_images[0], rig_images[1], *projected)
    found = ~np.isnan(offsets[:, 0])
    assert found.sum() > 60
    assert np.median(np.abs(offsets[found] - (projected[1] - projected[0])[found])) < 0.2


def test_rectification_aligns_corresponding_rows(rig_images):
    left, right = st.rectify(*calibrated_pair(rig_images))
    calibration_left, calibration_right = left.components.camera_calibration, right.components.camera_calibration
    np.testing.assert_array_equal(calibration_left.distortion, np.zeros(5))
    np.testing.assert_allclose(np.linalg.inv(calibration_right.registration) @ calibration_left.registration,
                               np.c_[np.eye(4, 3), [-np.linalg.norm(LEFT_TO_RIGHT[:3, 3]), 0, 0, 1]], atol=1e-9)

    measured, predicted, _ = measured_and_predicted(left, right, plane_points())
    np.testing.assert_allclose(predicted[:, 1], 0, atol=1e-6)    # the calibration is row-aligned
    assert len(measured) > 60
    dy = np.abs(measured[:, 1])
    assert np.median(dy) < 0.1 and dy.max() < 0.5, dy
    # and the pixels show each point where the rectified calibration puts it
    assert np.abs(measured[:, 0] - predicted[:, 0]).max() < 0.5


def test_stereo_sets_rectify_like_their_two_image_sets(rig_images):
    left, right = calibrated_pair(rig_images)
    stereo = st.StereoSharedImageSet(left, right)
    c = st.StereoCalibrationDataComponent()
    c.left_to_right_registration = LEFT_TO_RIGHT
    stereo.components.add(c)
    rectified = st.rectify(stereo, alpha=0.5)
    assert isinstance(rectified, st.StereoSharedImageSet)
    two_sets = st.rectify(left, right, 0.5)
    np.testing.assert_array_equal(rectified.left[0].numpy(), two_sets[0][0].numpy())
    np.testing.assert_array_equal(rectified.right[0].numpy(), two_sets[1][0].numpy())
    transform = rectified.components.stereo_calibration.left_to_right_registration
    np.testing.assert_array_equal(transform[:3, :3], np.eye(3))
    assert transform[0, 3] == pytest.approx(-np.linalg.norm(LEFT_TO_RIGHT[:3, 3]))
    # the input keeps its calibration
    np.testing.assert_array_equal(stereo.components.stereo_calibration.left_to_right_registration, LEFT_TO_RIGHT)


def test_zero_disparity_depth_gives_zero_disparity_there(rig_images):
    depth = 1600.0
    left, right = st.rectify(*calibrated_pair(rig_images), zero_disparity_depth=depth)
    measured, predicted, z = measured_and_predicted(left, right, plane_points(spacing=50))
    assert len(measured) > 100
    disparity = -measured[:, 0]
    assert disparity.min() < 0 < disparity.max()    # the plane crosses the zero-disparity depth
    focal, baseline = left.components.camera_calibration.intrinsic_matrix[0, 0], np.linalg.norm(LEFT_TO_RIGHT[:3, 3])
    assert np.abs(disparity - focal * baseline * (1 / z - 1 / depth)).max() < 0.5
    np.testing.assert_allclose(-predicted[:, 0], focal * baseline * (1 / z - 1 / depth), atol=1e-6)


def opencv_rectification(alpha):
    """cv2.stereoRectify of the rendered rig: the rotations and projections."""
    R1, R2, P1, P2, *_ = cv2.stereoRectify(K_LEFT, D_LEFT, K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), LEFT_TO_RIGHT[:3, :3],
                                           LEFT_TO_RIGHT[:3, 3], flags=cv2.CALIB_ZERO_DISPARITY, alpha=alpha)
    return (R1, P1), (R2, P2)


def shown_by_opencv(K, distortion, rotation, projection):
    """Where OpenCV's rectified image of a white source is not empty."""
    x, y = cv2.initUndistortRectifyMap(K, distortion, rotation, projection, (WIDTH, HEIGHT), cv2.CV_32FC1)
    white = np.full((HEIGHT, WIDTH), 255, np.uint8)
    return cv2.remap(white, x, y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0) > 0


@pytest.mark.parametrize("alpha", [0, 0.5, 1])
def test_alpha_trades_empty_borders_for_source_pixels_as_opencv_does(alpha):
    # a white source: rectified pixels are non-zero where they show the source
    white = np.full((HEIGHT, WIDTH), 255, np.uint8)
    left, right = st.rectify(*calibrated_pair((white, white)), alpha=alpha)
    for rectified, (K, distortion), (rotation, projection) in zip(
            (left, right), ((K_LEFT, D_LEFT), (K_RIGHT, D_RIGHT)), opencv_rectification(alpha)):
        ours = rectified[0].numpy() > 0
        assert (ours != shown_by_opencv(K, distortion, rotation, projection)).mean() < 0.001
        if alpha == 0:    # only valid pixels: no empty border
            assert ours.mean() > 0.99
        if alpha == 1:    # every source pixel kept: empty borders around them
            assert ours.mean() < 0.95


@pytest.mark.parametrize("alpha,depth", [(0, 0), (0.5, 0), (1, 0), (-1, 0), (1, 2000.0)])
def test_rectification_options(rig_images, alpha, depth):
    left, right = st.rectify(*calibrated_pair(rig_images), alpha=alpha, zero_disparity_depth=depth)
    assert left[0].numpy().shape == (HEIGHT, WIDTH) and right[0].numpy().dtype == np.uint8
    # the alpha the rectified cameras were made with: OpenCV's on the same rig
    if alpha >= 0:
        (_, P1), (_, P2) = opencv_rectification(alpha)
        np.testing.assert_allclose(left.components.camera_calibration.intrinsic_matrix, P1[:, :3], rtol=1e-9)
        shift = P2[0, 3] / P2[0, 0] * (P2[0, 0] / depth if depth else 0)
        np.testing.assert_allclose(right.components.camera_calibration.intrinsic_matrix,
                                   P2[:, :3] - [[0, 0, shift], [0, 0, 0], [0, 0, 0]], rtol=1e-9)


def test_a_zero_disparity_depth_that_moves_the_right_view_out_of_the_image_is_refused(rig_images):
    left, right = calibrated_pair(rig_images)
    # a depth g moves the right principal point by f * b / g to the right
    (_, _), (_, P2) = opencv_rectification(1)
    f, cx, b = P2[0, 0], P2[0, 2], -P2[0, 3] / P2[0, 0]
    smallest = f * b / (WIDTH - 1 - cx)
    rig = st.StereoSharedImageSet(left, right)
    component = st.StereoCalibrationDataComponent()
    component.left_to_right_registration = LEFT_TO_RIGHT
    rig.components.add(component)
    for depth in (1.0, 0.999 * smallest):
        with kestrava.capture_log() as log:
            for call in (lambda: st.rectify(left, right, 1, depth), lambda: st.rectify(rig, 1, depth)):
                with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2"):
                    call()
        reasons = [text for level, _, text in log.messages if level >= 3 and "zero-disparity depth" in text]
        assert len(reasons) == 2
        moved = float(re.search(r"principal point to x = (-?[0-9.]+)", reasons[0]).group(1))
        assert moved == pytest.approx(cx + f * b / depth, abs=0.1) and moved > WIDTH - 1
        assert f"zero-disparity depth {depth:g} " in reasons[0]
        nearest = float(re.search(r"nearest depth that keeps it inside is ([0-9.e+]+)", reasons[0]).group(1))
        assert smallest <= nearest <= 1.001 * smallest
    # the nearest usable depth is taken, and the right view shows its image
    _, right_rectified = st.rectify(left, right, 1, nearest)
    assert right_rectified.components.camera_calibration.intrinsic_matrix[0, 2] <= WIDTH - 1
    assert (right_rectified[0].numpy() > 0).mean() > 0.3


@pytest.mark.parametrize("alpha,depth", [(math.nan, 0), (math.inf, 0), (1, -1.0), (1, math.nan)])
def test_unusable_options_fail_the_run(rig_images, alpha, depth):
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        st.rectify(*calibrated_pair(rig_images), alpha=alpha, zero_disparity_depth=depth)


def test_a_refusal_for_a_missing_calibration_says_which_and_how_to_get_it(rig_images):
    left, right = calibrated_pair(rig_images)
    uncalibrated = image_set(rig_images[1])
    registered_sets = st.StereoSharedImageSet(left, right)    # its own stereo calibration is missing
    zero = st.StereoSharedImageSet(left, right)
    zero.components.add(st.StereoCalibrationDataComponent())
    cases = [
        ((left, uncalibrated), ["the right image set has no camera calibration", "calibrate_camera",
                                "register_camera"]),
        ((uncalibrated, right), ["the left image set has no camera calibration"]),
        ((registered_sets,), ["the stereo image set has no stereo calibration", "stereo_calibration",
                              "not from the registrations of the image sets", "register_camera"]),
        ((zero,), ["holds no transform (all zeros)", "left_to_right_registration"]),
    ]
    for args, phrases in cases:
        assert_refusal_says(lambda: st.rectify(*args), "Vision.Stereo", "rectify", phrases)
    # what the warning asks for is what the set lacked
    component = st.StereoCalibrationDataComponent()
    component.left_to_right_registration = LEFT_TO_RIGHT
    registered_sets.components.add(component)
    assert isinstance(st.rectify(registered_sets), st.StereoSharedImageSet)
    # a refusal for another reason than calibration names that reason
    smaller = image_set(rig_images[1][:-2])
    smaller.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), REG_RIGHT))
    assert_refusal_says(lambda: st.rectify(left, smaller), "Vision.Stereo", "rectify",
                        [f"is {WIDTH}x{HEIGHT - 2} pixels and the first left image {WIDTH}x{HEIGHT}"])
    # calibrated views of one camera with fewer of the other's
    views, fewer = image_set(*[rig_images[0]] * 13), image_set(*[rig_images[1]] * 5)
    views.components.add(camera(K_LEFT, D_LEFT, (WIDTH, HEIGHT), REG_LEFT))
    fewer.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), REG_RIGHT))
    assert_refusal_says(lambda: st.rectify(views, fewer), "Vision.Stereo", "rectify",
                        ["the left image set holds 13 images and the right one 5", "left i with right i",
                         "pass the views of both cameras taken together"])


def test_rectify_refuses_unsuitable_inputs(rig_images):
    left, right = calibrated_pair(rig_images)
    uncalibrated = image_set(rig_images[1])
    smaller = image_set(rig_images[1][:-2])
    smaller.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), REG_RIGHT))
    for args in [(None, right), (left, None), (left, uncalibrated), (left, smaller), (None,),
                 (st.StereoSharedImageSet(left, right),)]:    # a stereo set without stereo calibration
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            st.rectify(*args)
    assert "alpha: float = 1, zero_disparity_depth: float = 0" in st.rectify.__doc__
    assert st.rectify.__doc__.count("Wraps both images so that they appear as if they have been taken only with a "
                                    "horizontal displacement.") == 2
