"""The kestrava base package: NumPy conversions, data classes, exceptions, log."""

import copy
import gc
import subprocess
import sys
import weakref

import numpy as np
import pytest

import kestrava

DTYPES = [
    (np.uint8, 5121, "UBYTE"),
    (np.int8, 5120, "BYTE"),
    (np.uint16, 5123, "USHORT"),
    (np.int16, 5122, "SHORT"),
    (np.int32, 5124, "INT"),
    (np.float32, 5126, "FLOAT"),
    (np.float64, 5130, "DOUBLE"),
]


def ramp(shape, dtype):
    """Distinct values in every element (wrapping for the small types)."""
    values = np.arange(np.prod(shape)).reshape(shape)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        values = values % (int(info.max) - int(info.min) + 1) + int(info.min)
    return values.astype(dtype)


# ---------------------------------------------------------------- SharedImage


@pytest.mark.parametrize("dtype,code,name", DTYPES)
@pytest.mark.parametrize("shape", [(5, 7), (5, 7, 1), (5, 7, 3), (5, 7, 4)])
def test_image_round_trip(dtype, code, name, shape):
    array = ramp(shape, dtype)
    image = kestrava.SharedImage(array)
    back = image.numpy()

    expected = array[..., 0] if shape[-1:] == (1,) else array
    assert back.dtype == np.dtype(dtype)
    assert back.shape == expected.shape
    np.testing.assert_array_equal(back, expected)
    assert (image.width, image.height, image.slices) == (7, 5, 1)
    assert image.channels == (shape[2] if len(shape) == 3 else 1)
    assert image.pixel_type == code
    assert repr(image).startswith(f"kestrava.SharedImage({name} width: 7 height: 5")


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a[:, ::2],  # strided rows
        lambda a: np.asfortranarray(a),  # column-major
        lambda a: a[::-1],  # negative strides
        lambda a: a.transpose(1, 0, 2).copy().transpose(1, 0, 2),  # axes permuted
    ],
    ids=["strided", "fortran", "reversed", "transposed"],
)
def test_image_from_non_contiguous_array(make):
    source = make(ramp((6, 8, 3), np.uint16))
    assert not source.flags.c_contiguous
    np.testing.assert_array_equal(kestrava.SharedImage(source).numpy(), source)


def test_image_copies_in_and_views_out():
    array = ramp((4, 6), np.float32)
    image = kestrava.SharedImage(array)
    array[0, 0] = -1  # the image holds its own copy
    assert image.numpy()[0, 0] == 0

    view = image.numpy()
    assert not view.flags.writeable  # the pixels may be shared by other sets
    with pytest.raises(ValueError):
        view[0, 0] = 5
    assert np.shares_memory(view, image.numpy())  # a view, not a copy

    del image
    gc.collect()
    np.testing.assert_array_equal(view, np.arange(24, dtype=np.float32).reshape(4, 6))


@pytest.mark.parametrize(
    "array",
    [
        np.zeros((4, 4), np.int64),
        np.zeros((4, 4), np.uint32),
        np.zeros((4, 4), np.float16),
        np.zeros((4, 4), bool),
        np.zeros((4, 4), np.complex64),
        np.zeros((4, 4), ">u2"),  # non-native byte order
        np.zeros((4, 4), object),
    ],
    ids=lambda a: str(a.dtype),
)
def test_image_refuses_unsupported_dtypes(array):
    with pytest.raises(TypeError, match="unsupported dtype"):
        kestrava.SharedImage(array)


@pytest.mark.parametrize("shape", [(5,), (2, 3, 4, 5), (0, 4), (4, 0, 3), ()])
def test_image_refuses_wrong_shapes(shape):
    with pytest.raises(ValueError, match="shape"):
        kestrava.SharedImage(np.zeros(shape, np.uint8))


@pytest.mark.parametrize("value", [None, [[1, 2], [3, 4]], "pixels"])
def test_image_needs_an_array(value):
    with pytest.raises(TypeError):
        kestrava.SharedImage(value)


def test_image_spacing_and_metric():
    image = kestrava.SharedImage(np.zeros((2, 3), np.float32))
    np.testing.assert_array_equal(image.spacing, [1, 1, 1])
    assert image.metric is False
    assert repr(image) == "kestrava.SharedImage(FLOAT width: 3 height: 2)"

    image.spacing = (0.5, 0.25, 1.0)
    image.metric = True
    np.testing.assert_array_equal(image.spacing, [0.5, 0.25, 1.0])
    assert image.metric is True
    assert repr(image).endswith(" spacing: 0.5x0.25x1 mm)")
    with pytest.raises(TypeError):
        image.spacing = (1.0, 2.0)


# ------------------------------------------------------------- SharedImageSet


def test_image_set_from_images_shares_them():
    a = kestrava.SharedImage(np.zeros((3, 4), np.uint8))
    b = kestrava.SharedImage(np.ones((3, 4, 3), np.uint8))
    images = kestrava.SharedImageSet([a, b, np.full((2, 2), 7, np.int16)])

    assert len(images) == images.size == 3
    assert images[0] is a and images[1] is b and images[-2] is b
    np.testing.assert_array_equal(images[-1].numpy(), np.full((2, 2), 7, np.int16))
    assert [i.channels for i in images] == [1, 3, 1]  # iterable
    assert images.kind == kestrava.Data.Kind.IMAGE_SET
    assert isinstance(images, kestrava.Data)


@pytest.mark.parametrize("index", [3, -4, 100])
def test_image_set_index_out_of_range(index):
    images = kestrava.SharedImageSet(np.zeros((3, 2, 2), np.uint8))
    with pytest.raises(IndexError):
        images[index]


@pytest.mark.parametrize(
    "shape,image_shape",
    [((4, 5, 6), (5, 6)), ((2, 5, 6, 3), (5, 6, 3)), ((0, 5, 6), None)],
)
def test_image_set_from_stacked_array(shape, image_shape):
    stack = ramp(shape, np.float32)
    images = kestrava.SharedImageSet(stack)
    assert len(images) == shape[0]
    for i, image in enumerate(images):
        assert image.numpy().shape == image_shape
        np.testing.assert_array_equal(image.numpy(), stack[i])


@pytest.mark.parametrize(
    "args,error",
    [
        (([np.zeros((2, 2), np.uint8), None],), TypeError),
        (([np.zeros((2, 2), np.uint8), "image"],), TypeError),
        ((np.zeros((2, 2), np.uint8),), ValueError),  # one image is not a stack
        ((np.zeros((2, 2, 2), np.int64),), TypeError),
        ((None,), TypeError),
    ],
)
def test_image_set_refuses_bad_input(args, error):
    with pytest.raises(error):
        kestrava.SharedImageSet(*args)


def test_image_set_append():
    images = kestrava.SharedImageSet()
    assert len(images) == 0
    image = kestrava.SharedImage(np.zeros((2, 2), np.uint8))
    images.append(image)
    images.append(np.ones((3, 3), np.float64))
    assert len(images) == 2
    assert images[0] is image
    assert images[1].pixel_type == 5130
    with pytest.raises(TypeError):
        images.append(None)
    assert len(images) == 2


def test_image_set_copy_shares_images():
    images = kestrava.SharedImageSet([np.zeros((2, 2), np.uint8)])
    images.name = "left"
    duplicate = copy.copy(images)
    assert duplicate is not images
    assert duplicate[0] is images[0]
    assert duplicate.name == "left"
    duplicate.append(np.zeros((2, 2), np.uint8))
    assert len(images) == 1
    del images
    gc.collect()
    assert duplicate[0].width == 2


def test_image_set_repr_lists_its_images():
    images = kestrava.SharedImageSet(np.zeros((6, 2, 3), np.uint8))
    text = repr(images)
    assert text.startswith("kestrava.SharedImageSet(size: 6, images:[\n")
    assert text.count("kestrava.SharedImage(UBYTE width: 3 height: 2)") == 3
    assert "    ...\n" in text
    assert repr(kestrava.SharedImageSet()) == "kestrava.SharedImageSet(size: 0, images:[])"


def test_image_set_modality():
    images = kestrava.SharedImageSet()
    assert images.modality == kestrava.Data.Modality.UNDEFINED
    images.modality = kestrava.Data.Modality.DEPTH
    assert images.modality == kestrava.Data.Modality.DEPTH


# ----------------------------------------------------------------------- Data


@pytest.mark.parametrize(
    "make",
    [
        lambda: kestrava.SharedImageSet(),
        lambda: kestrava.PointCloud(np.zeros((1, 3))),
        lambda: kestrava.Mesh(np.zeros((3, 3)), np.array([[0, 1, 2]])),
        lambda: kestrava.TrackingSequence("t"),
    ],
    ids=["image_set", "point_cloud", "mesh", "tracking"],
)
def test_world_matrices(make):
    data = make()
    np.testing.assert_array_equal(data.matrix_to_world(), np.eye(4))
    m = np.eye(4)
    m[:3, 3] = [1, 2, 3]
    m[0, 0] = 2.0
    data.set_matrix_to_world(m)
    np.testing.assert_array_equal(data.matrix_to_world(), m)
    np.testing.assert_allclose(data.matrix_from_world() @ m, np.eye(4), atol=1e-12)
    data.set_matrix_from_world(m)
    np.testing.assert_allclose(data.matrix_to_world() @ m, np.eye(4), atol=1e-12)
    with pytest.raises(TypeError):
        data.set_matrix_to_world(np.eye(3))


def test_components_keep_their_owner_alive():
    images = kestrava.SharedImageSet([np.zeros((2, 2), np.uint8)])
    owner = weakref.ref(images)
    components = images.components
    assert isinstance(components, kestrava.DataComponentList)
    assert len(components) == 0

    del images
    gc.collect()
    assert owner() is not None  # the list lives inside the set
    assert len(components) == 0
    del components
    gc.collect()
    assert owner() is None


def test_components_keep_their_data_object_alive():
    # The base package's own `add` is tried before the typed overloads that
    # extensions append, so it is what stores a vision component.
    vision = pytest.importorskip("kestrava.vision")
    images = kestrava.SharedImageSet([np.zeros((2, 2), np.uint8)])
    owner = weakref.ref(images)
    component = vision.CameraCalibrationDataComponent()
    held = images.components.add(component)
    assert isinstance(held, vision.CameraCalibrationDataComponent) and held is not component
    assert images.components.add(component) is held  # assigned into, not appended
    found = images.components.camera_calibration
    assert found is held

    del images
    gc.collect()
    assert owner() is not None  # the components live inside the set
    held.mre = 0.25
    assert found.mre == 0.25
    del held, found
    gc.collect()
    assert owner() is None


def test_component_list_add_is_a_binding_function():
    # Extension modules append typed `add` overloads to this function; a
    # Python-level function could not take them.
    add = kestrava.DataComponentList.add
    assert type(add).__name__ == "instancemethod"
    assert "kestrava.DataComponentBase" in add.__doc__
    assert "Adds a copy of the component to the component list" in add.__doc__


def test_classes_carry_the_package_name():
    for name in [
        "Data", "SharedImage", "SharedImageSet", "PointCloud", "Mesh", "TrackingSequence",
        "DataComponentBase", "DataComponentList", "Configurable", "Algorithm", "InterpolationMode",
    ]:
        cls = getattr(kestrava, name)
        assert cls.__module__ == "kestrava", name
    assert kestrava.Data.Kind.__qualname__ == "Data.Kind"
    assert "kestrava.SharedImage" in kestrava.SharedImageSet.append.__doc__
    assert issubclass(kestrava.Algorithm, kestrava.Configurable)
    assert issubclass(kestrava.DataComponentBase, kestrava.Configurable)
    assert issubclass(kestrava.PointCloud, kestrava.Data)


def test_enumerations():
    assert [int(m) for m in (kestrava.InterpolationMode.NEAREST, kestrava.InterpolationMode.LINEAR,
                             kestrava.InterpolationMode.CUBIC)] == [0, 1, 2]
    assert int(kestrava.Data.Kind.POINT_CLOUD) == 7
    assert int(kestrava.Data.Kind.ANY) == 0


def test_vision_is_not_imported_eagerly():
    code = "import sys, kestrava; print('kestrava.vision' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_the_base_package_maps_no_algorithm_library():
    # the libraries are read from the process's memory map after the import
    code = ("import kestrava, numpy\n"
            "kestrava.SharedImageSet(numpy.zeros((1, 2, 2), numpy.uint8))\n"
            "print(open('/proc/self/maps').read())")
    maps = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "libkestrava_framework" in maps
    for library in ["libkestrava_host", "libkestrava_io", "libOpen3D", "libopencv_", "libceres", "libfcl"]:
        assert library not in maps, library


_OPEN3D_AT_FIRST_USE = """
import threading
import numpy
import kestrava
from kestrava import vision

def open3d_mapped():
    return "libOpen3D" in open("/proc/self/maps").read()

print(open3d_mapped())
# A: a 10 x 10 grid; B: the half x < 5 of it, 0.5 above: half of A matches
a = numpy.array([(x, y, 0.0) for x in range(10) for y in range(10)])
normals = numpy.tile([0.0, 0.0, 1.0], (100, 1))
b = a[:50] + (0.0, 0.0, 0.5)
overlaps = [vision.PointCloudsOverlap([kestrava.PointCloud(a, normals), kestrava.PointCloud(b, normals[:50])],
                                      compute_bidirectional_overlap=True, compute_rms=True,
                                      matching_distance_threshold=1.0) for _ in range(8)]
start = threading.Barrier(8)
results = [None] * 8

def first_call(k):
    start.wait()
    try:
        overlaps[k].compute_overlap()
        fraction, mask, rms = overlaps[k].pair_overlap(0, 1)
        results[k] = (fraction, sum(mask), round(rms, 12))
    except Exception as error:
        results[k] = repr(error)

threads = [threading.Thread(target=first_call, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(open3d_mapped())
print(sorted(set(map(str, results))))
"""


def test_vision_maps_open3d_at_the_first_call_that_needs_it():
    # the import leaves Open3D out; the first calls, made by eight threads at
    # once, load it once and all get the right result
    out = subprocess.run([sys.executable, "-c", _OPEN3D_AT_FIRST_USE], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["False", "True", "['(0.5, 50, 0.5)']"], out.stdout + out.stderr


# ----------------------------------------------------------------- PointCloud


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32])
def test_point_cloud_round_trip(dtype):
    rng = np.random.default_rng(1)
    points = (rng.random((50, 3)) * 100).astype(dtype)
    normals = rng.random((50, 3))
    colors = rng.random((50, 3)).astype(np.float32)
    cloud = kestrava.PointCloud(points, normals=normals, colors=colors, name="scan")

    assert len(cloud) == cloud.size == 50
    assert cloud.name == "scan"
    assert cloud.kind == kestrava.Data.Kind.POINT_CLOUD
    np.testing.assert_array_equal(cloud.points, points.astype(np.float64))
    np.testing.assert_array_equal(cloud.normals, normals)
    np.testing.assert_array_equal(cloud.colors, colors.astype(np.float64))
    assert cloud.points.dtype == np.float64
    assert not cloud.is_dense and cloud.width == 0


def test_point_cloud_optional_parts_and_layout():
    cloud = kestrava.PointCloud(np.zeros((6, 3))[:, :], width=3, height=2)
    assert cloud.normals is None and cloud.colors is None
    assert cloud.is_dense and (cloud.width, cloud.height) == (3, 2)
    empty = kestrava.PointCloud(np.zeros((0, 3)))
    assert len(empty) == 0 and empty.points.shape == (0, 3)
    # strided input is read as it is
    points = np.arange(30, dtype=np.float64).reshape(10, 3)[::2]
    np.testing.assert_array_equal(kestrava.PointCloud(points).points, points)


def large_points(dtype=np.float64):
    """More than the 4 MiB from which point buffers take huge pages."""
    return np.random.default_rng(3).normal(size=(200_000, 3)).astype(dtype)


@pytest.mark.parametrize("make", [
    lambda: np.asfortranarray(np.arange(30, dtype=np.float64).reshape(10, 3)),
    lambda: np.arange(30, dtype=np.float64).reshape(3, 10).T,
    large_points,
    lambda: large_points(np.float32),
    lambda: large_points()[::-1],
], ids=["fortran-order", "transposed", "large", "large-float32", "large-reversed"])
def test_point_arrays_of_any_layout_go_in_and_out_unchanged(make):
    points = make()
    cloud = kestrava.PointCloud(points, normals=points[::-1], colors=np.abs(points) / (1.0 + np.abs(points)))
    np.testing.assert_array_equal(cloud.points, points.astype(np.float64))
    np.testing.assert_array_equal(cloud.normals, points[::-1].astype(np.float64))
    np.testing.assert_array_equal(cloud.colors, (np.abs(points) / (1.0 + np.abs(points))).astype(np.float64))
    assert cloud.points.flags.c_contiguous and cloud.points.flags.owndata


@pytest.mark.parametrize(
    "kwargs,error",
    [
        (dict(points=np.zeros((5, 2))), ValueError),
        (dict(points=np.zeros(3)), ValueError),
        (dict(points=np.zeros((5, 3)), normals=np.zeros((4, 3))), ValueError),
        (dict(points=np.zeros((5, 3)), colors=np.zeros((6, 3))), ValueError),
        (dict(points=np.zeros((6, 3)), width=4, height=2), ValueError),
        (dict(points=np.zeros((5, 3), bool)), TypeError),
        (dict(points=None), TypeError),
    ],
)
def test_point_cloud_refuses_bad_input(kwargs, error):
    with pytest.raises(error):
        kestrava.PointCloud(**kwargs)


def more_rows_than_an_int_counts(dtype=np.float64, rows=2**31):
    """(rows, 3) zeros that take no memory of their own (a broadcast)."""
    return np.broadcast_to(np.zeros(3, dtype), (rows, 3))


@pytest.mark.parametrize("make, what", [
    (lambda: kestrava.PointCloud(more_rows_than_an_int_counts()), "points"),
    (lambda: kestrava.PointCloud(np.zeros((2, 3)), more_rows_than_an_int_counts()), "normals"),
    (lambda: kestrava.Mesh(more_rows_than_an_int_counts(), np.zeros((0, 3), np.int32)), "vertices"),
    # 2**32 rows: with 12 bytes a row, fewer would fit the memory of a large machine
    (lambda: kestrava.Mesh(np.zeros((3, 3)), more_rows_than_an_int_counts(np.int32, 2**32)), "triangles"),
], ids=["points", "normals", "vertices", "triangles"])
def test_arrays_of_more_rows_than_an_int_counts_are_refused_before_they_are_copied(make, what):
    # clouds and meshes count their points, vertices and triangles in int
    with pytest.raises(ValueError, match=f"^{what}: clouds and meshes hold at most 2147483647 rows"):
        make()


# Colours are held in [0, 1]; files store them as bytes, so a colour outside
# that range (0..255 values among them) would be saved clamped. uint8
# colours are 0..255, as images hold them.
COLOUR_TAKERS = {
    "PointCloud": lambda colors: kestrava.PointCloud(np.zeros((3, 3)), colors=colors),
    "Mesh": lambda colors: kestrava.Mesh(np.zeros((3, 3)), np.array([[0, 1, 2]]), vertex_colors=colors),
}


def held_colours(data):
    return data.colors if isinstance(data, kestrava.PointCloud) else data.vertex_colors


@pytest.mark.parametrize("take", COLOUR_TAKERS.values(), ids=COLOUR_TAKERS.keys())
@pytest.mark.parametrize(
    "value,dtype",
    [(200.0, np.float64), (255.0, np.float32), (1.0001, np.float64), (-0.01, np.float32), (np.nan, np.float64),
     (np.inf, np.float32), (200, np.int64), (2, np.uint16), (-1, np.int8)],
)
def test_colours_outside_the_unit_range_are_refused_unless_uint8(take, value, dtype):
    colors = np.full((3, 3), 0, dtype)
    colors[2, 1] = value
    with pytest.raises(ValueError, match=r"colou?rs: colours must lie in \[0, 1\] unless they are uint8, which are "
                                         r"taken as 0..255; got .* in row 2"):
        take(colors)


@pytest.mark.parametrize("take", COLOUR_TAKERS.values(), ids=COLOUR_TAKERS.keys())
@pytest.mark.parametrize("colors", [
    np.array([[0.0, 1.0, 0.5]] * 3), np.array([[0.0, 1.0, 0.5]] * 3, np.float32), np.array([[0, 1, 1]] * 3, np.int64),
], ids=["float64", "float32", "int64"])
def test_colours_in_the_unit_range_are_taken_as_given(take, colors):
    np.testing.assert_array_equal(held_colours(take(colors)), colors.astype(np.float64))


@pytest.mark.parametrize("take", COLOUR_TAKERS.values(), ids=COLOUR_TAKERS.keys())
def test_uint8_colours_are_taken_as_0_to_255(take):
    colors = np.array([[0, 200, 255], [17, 34, 51], [255, 255, 0]], np.uint8)
    np.testing.assert_allclose(held_colours(take(colors)), colors / 255.0, rtol=0, atol=1e-15)


def misaligned(values):
    """A copy of `values` whose elements do not start at an aligned address."""
    values = np.ascontiguousarray(values)
    raw = np.zeros(values.nbytes + 1, np.uint8)
    copy = np.frombuffer(raw.data, values.dtype, count=values.size, offset=1).reshape(values.shape)
    copy[...] = values
    assert not copy.flags.aligned
    return copy


def test_misaligned_arrays_are_read_like_aligned_ones():
    points = np.arange(12, dtype=np.float64).reshape(4, 3)
    np.testing.assert_array_equal(kestrava.PointCloud(misaligned(points)).points, points)
    triangles = np.array([[0, 1, 2], [1, 2, 3]], np.int64)
    mesh = kestrava.Mesh(misaligned(points), misaligned(triangles))
    np.testing.assert_array_equal(mesh.triangles, triangles)
    poses = np.stack([np.eye(4) * (i + 1) for i in range(2)])
    sequence = kestrava.TrackingSequence(misaligned(np.array([0.5, 1.5])), misaligned(poses))
    np.testing.assert_array_equal(sequence.timestamps, [0.5, 1.5])
    np.testing.assert_array_equal(sequence.poses, poses)
    image = ramp((3, 5), np.uint16)
    np.testing.assert_array_equal(kestrava.SharedImage(misaligned(image)).numpy(), image)


def test_point_cloud_matrix_is_the_world_matrix():
    cloud = kestrava.PointCloud(np.zeros((1, 3)))
    m = np.diag([1.0, 2.0, 3.0, 1.0])
    cloud.matrix = m
    np.testing.assert_array_equal(cloud.matrix_to_world(), m)
    cloud.set_matrix_to_world(np.eye(4))
    np.testing.assert_array_equal(cloud.matrix, np.eye(4))


# ----------------------------------------------------------------------- Mesh


def test_mesh_round_trip():
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
    triangles = np.array([[0, 1, 2], [0, 1, 3], [1, 2, 3]], np.int64)
    colors = np.full((4, 3), 0.5)
    mesh = kestrava.Mesh(vertices, triangles, vertex_colors=colors, name="tetra")
    assert (mesh.number_of_vertices, mesh.number_of_triangles) == (4, 3)
    np.testing.assert_array_equal(mesh.vertices, vertices)
    np.testing.assert_array_equal(mesh.triangles, triangles)
    assert mesh.triangles.dtype == np.int32
    np.testing.assert_array_equal(mesh.vertex_colors, colors)
    assert mesh.vertex_normals is None
    assert mesh.kind == kestrava.Data.Kind.MESH and mesh.name == "tetra"


@pytest.mark.parametrize(
    "triangles,error",
    [
        (np.array([[0, 1, 3]]), ValueError),  # no vertex 3
        (np.array([[0, -1, 2]]), ValueError),
        (np.array([[0, 1, 2**40]]), ValueError),
        (np.array([[0.0, 1.0, 2.0]]), TypeError),
        (np.array([[0, 1]]), ValueError),
    ],
)
def test_mesh_refuses_bad_triangles(triangles, error):
    with pytest.raises(error):
        kestrava.Mesh(np.zeros((3, 3)), triangles)


# ----------------------------------------------------------- TrackingSequence


def test_tracking_sequence_samples():
    sequence = kestrava.TrackingSequence("robot")
    assert sequence.name == "robot" and len(sequence) == 0
    pose = np.eye(4)
    pose[:3, 3] = [1, 2, 3]
    sequence.add(0.5, pose)
    sequence.add(timestamp=1.5, pose=np.eye(4))
    assert len(sequence) == 2
    timestamp, first = sequence[0]
    assert timestamp == 0.5
    np.testing.assert_array_equal(first, pose)
    assert sequence[-1][0] == 1.5
    np.testing.assert_array_equal(sequence.timestamps, [0.5, 1.5])
    np.testing.assert_array_equal(sequence.poses[0], pose)
    with pytest.raises(IndexError):
        sequence[2]
    with pytest.raises(TypeError):
        sequence.add(2.0, np.eye(3))


def test_tracking_sequence_from_arrays():
    poses = np.stack([np.eye(4) * (i + 1) for i in range(3)])
    sequence = kestrava.TrackingSequence([0.0, 0.1, 0.2], poses, name="s")
    assert len(sequence) == 3 and sequence.name == "s"
    np.testing.assert_array_equal(sequence.poses, poses)
    with pytest.raises(ValueError, match="one pose per timestamp"):
        kestrava.TrackingSequence([0.0, 0.1], poses)
    with pytest.raises(ValueError):
        kestrava.TrackingSequence([0.0], np.zeros((1, 3, 3)))


# ------------------------------------------------------------ errors and log


def test_exception_classes():
    assert issubclass(kestrava.AlgorithmExecutionError, RuntimeError)
    assert issubclass(kestrava.IncompatibleError, RuntimeError)
    assert issubclass(kestrava.IOError, OSError)
    assert issubclass(kestrava.IOError, RuntimeError)
    assert kestrava.IOError.__module__ == "kestrava"
    assert str(kestrava.IOError("cannot read")) == "cannot read"


def test_log_level_and_capture():
    previous = kestrava.log_level()
    try:
        kestrava.set_log_level(2)
        assert kestrava.log_level() == 2
        with kestrava.capture_log() as log:
            kestrava._core._emit_log(3, "Test.Category", "kept")
            kestrava._core._emit_log(1, "Test.Category", "below the level")
        kestrava._core._emit_log(4, "Test.Category", "after the capture")
        assert log.messages == [(3, "Test.Category", "kept")]
        log.clear()
        assert log.messages == []
    finally:
        kestrava.set_log_level(previous)

