"""kestrava.io: files of images, point clouds and meshes."""

import os
import resource
import struct
from contextlib import contextmanager

import cv2
import numpy as np
import pytest
from geometry import icosphere, pose, rotation, sphere_cloud

import kestrava
from kestrava import io


def image_set(array):
    return kestrava.SharedImageSet([array])


def ramp(shape, dtype):
    return (np.arange(np.prod(shape)) % 200).reshape(shape).astype(dtype)


def files_in(folder):
    return sorted(os.listdir(folder))


# --------------------------------------------------------------------- images


@pytest.mark.parametrize(
    "suffix,dtype,shape",
    [
        ("png", np.uint8, (6, 5)),
        ("png", np.uint8, (6, 5, 3)),
        ("png", np.uint8, (6, 5, 4)),
        ("png", np.uint16, (6, 5, 3)),
        ("PNG", np.uint16, (6, 5)),
        ("tif", np.uint8, (6, 5, 3)),
        ("tiff", np.uint16, (6, 5, 4)),
        ("tiff", np.float32, (6, 5, 3)),
        ("tiff", np.int8, (6, 5)),
        ("tiff", np.int16, (6, 5)),
        ("tiff", np.int32, (6, 5)),
        ("tiff", np.float64, (6, 5)),
    ],
)
def test_lossless_image_round_trip(tmp_path, suffix, dtype, shape):
    array = ramp(shape, dtype) / (7 if np.issubdtype(dtype, np.floating) else 1)
    array = array.astype(dtype)
    path = tmp_path / f"picture.{suffix}"
    io.save(image_set(array), path)

    loaded = io.load(path)
    assert isinstance(loaded, kestrava.SharedImageSet)
    assert len(loaded) == 1 and loaded.name == "picture"
    back = loaded[0].numpy()
    assert back.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(back, array)
    assert files_in(tmp_path) == [path.name]  # no temporary file left


def test_jpeg_round_trip_is_close(tmp_path):
    y, x = np.mgrid[0:32, 0:48]
    array = np.stack([x * 5, y * 7, np.full_like(x, 128)], axis=-1).astype(np.uint8)
    io.save(image_set(array), str(tmp_path / "smooth.jpg"))
    back = io.load(str(tmp_path / "smooth.jpg"))[0].numpy()
    assert back.shape == array.shape
    assert np.abs(back.astype(int) - array).mean() < 3


def test_colour_files_are_stored_in_file_order(tmp_path):
    # Arrays are RGB; a file read by OpenCV directly must show the same colour.
    red = np.zeros((4, 4, 3), np.uint8)
    red[..., 0] = 255
    io.save(image_set(red), tmp_path / "red.png")
    assert tuple(cv2.imread(str(tmp_path / "red.png"))[0, 0]) == (0, 0, 255)  # BGR

    blue_bgr = np.zeros((4, 4, 3), np.uint8)
    blue_bgr[..., 0] = 255
    cv2.imwrite(str(tmp_path / "blue.png"), blue_bgr)
    assert tuple(io.load(tmp_path / "blue.png")[0].numpy()[0, 0]) == (0, 0, 255)  # RGB


@pytest.mark.parametrize(
    "name,array",
    [
        ("float.png", np.zeros((4, 4), np.float32)),
        ("sixteen.jpg", np.zeros((4, 4, 3), np.uint16)),
        ("two.png", np.zeros((4, 4, 2), np.uint8)),
        ("rgba.jpg", np.zeros((4, 4, 4), np.uint8)),
        ("signed.tiff", np.zeros((4, 4, 3), np.int16)),
    ],
)
def test_image_formats_refuse_what_they_cannot_hold(tmp_path, name, array):
    with pytest.raises(kestrava.IOError, match="cannot hold"):
        io.save(image_set(array), tmp_path / name)
    assert files_in(tmp_path) == []


def test_only_single_images_are_saved_as_image_files(tmp_path):
    with pytest.raises(kestrava.IOError, match="one image"):
        io.save(kestrava.SharedImageSet(np.zeros((2, 4, 4), np.uint8)), tmp_path / "two.png")
    with pytest.raises(kestrava.IOError, match="one image"):
        io.save(kestrava.SharedImageSet(), tmp_path / "none.png")
    with pytest.raises(kestrava.IOError):
        io.save(kestrava.PointCloud(np.zeros((1, 3))), tmp_path / "cloud.png")
    assert files_in(tmp_path) == []


# ------------------------------------------------------ point clouds, meshes


@pytest.fixture
def cloud():
    rng = np.random.default_rng(7)
    return kestrava.PointCloud(
        rng.random((40, 3)) * 10, normals=rng.random((40, 3)), colors=rng.random((40, 3)), name="scan"
    )


@pytest.mark.parametrize("suffix,tolerance", [("ply", 0.0), ("pcd", 1e-5)])
def test_point_cloud_round_trip(tmp_path, cloud, suffix, tolerance):
    path = tmp_path / f"cloud.{suffix}"
    io.save(cloud, path)
    [loaded] = io.load(path)
    assert isinstance(loaded, kestrava.PointCloud)
    assert loaded.name == "cloud"
    np.testing.assert_allclose(loaded.points, cloud.points, atol=tolerance * 10)
    np.testing.assert_allclose(loaded.normals, cloud.normals, atol=tolerance)
    np.testing.assert_allclose(loaded.colors, cloud.colors, atol=1 / 255)  # stored as bytes
    assert files_in(tmp_path) == [path.name]


@pytest.mark.parametrize("suffix", ["ply", "obj"])
def test_mesh_round_trip(tmp_path, suffix):
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64) * 0.5
    triangles = np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]])
    mesh = kestrava.Mesh(vertices, triangles)
    path = tmp_path / f"tetra.{suffix}"
    io.save(mesh, path)
    [loaded] = io.load(path)
    assert isinstance(loaded, kestrava.Mesh)
    assert loaded.number_of_vertices == 4
    # readers may number the vertices differently: compare the triangles' corners
    np.testing.assert_allclose(loaded.vertices[loaded.triangles], vertices[triangles], atol=1e-6)


def test_obj_faces_of_every_form_load(tmp_path):
    # a square cut into two triangles, one more by negative numbers, corners
    # with texture coordinates and normals, groups and materials passed over
    (tmp_path / "forms.obj").write_text(
        "mtllib none.mtl\no square\nv 0 0 0 1 0 0\nv 1 0 0 0 1 0\r\nv 1 1 0 0 0 1\n  v\t0 1 0 1 1 1\nv 0.5 0.5 +1e0 0 0 0\n"
        "vt 0 0\nvn 0 0 1\ng top\nusemtl m\ns off\nf 1/1/1 2/1/1 3/1/1 4/1/1\nf -1//1 -4//1 -3//1\n"
    )
    [mesh] = io.load(tmp_path / "forms.obj")
    np.testing.assert_array_equal(mesh.vertices, [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 0.5, 1]])
    np.testing.assert_array_equal(mesh.triangles, [[0, 1, 2], [0, 2, 3], [4, 1, 2]])
    np.testing.assert_array_equal(mesh.vertex_colors[:2], [[1, 0, 0], [0, 1, 0]])
    np.testing.assert_array_equal(mesh.vertex_normals, np.tile([0, 0, 1], (5, 1)))


@pytest.mark.parametrize("content,message", [
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n", "a face refers to vertex 9, but the file has 3 vertices"),
    ("v 0 0 0\nv 1 0\n", "line 2 needs three numbers after 'v'"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 0\n", "line 4 has a face corner '0' that names no vertex"),
    ("v 0 0 0\nv 1 0 0\nf 1 2\n", "line 3 has a face of fewer than three corners"),
], ids=["vertex past the end", "two numbers", "vertex 0", "two corners"])
def test_obj_faults_are_refused_with_the_line(tmp_path, content, message):
    (tmp_path / "bad.obj").write_text(content)
    with pytest.raises(kestrava.IOError, match="Cannot read '.*bad.obj': " + message):
        io.load(tmp_path / "bad.obj")


def test_ply_without_faces_is_a_point_cloud_and_with_faces_a_mesh(tmp_path):
    (tmp_path / "points.ply").write_text(
        "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
        "end_header\n0 0 0\n1 2 3\n"
    )
    # a list of what the file holds, as the image set is a sequence of its images
    loaded = io.load(tmp_path / "points.ply")
    assert type(loaded) is list and len(loaded) == 1
    points = loaded[0]
    assert isinstance(points, kestrava.PointCloud)
    np.testing.assert_array_equal(points.points, [[0, 0, 0], [1, 2, 3]])

    (tmp_path / "face.ply").write_text(
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
        "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
    )
    [face] = io.load(tmp_path / "face.ply")
    assert isinstance(face, kestrava.Mesh)
    np.testing.assert_array_equal(face.triangles, [[0, 1, 2]])


@pytest.mark.parametrize(
    "data,name",
    [
        (lambda: kestrava.PointCloud(np.zeros((1, 3))), "cloud.obj"),
        (lambda: kestrava.Mesh(np.zeros((3, 3)), np.array([[0, 1, 2]])), "mesh.pcd"),
        (lambda: kestrava.TrackingSequence("t"), "poses.ply"),
        (lambda: kestrava.SharedImageSet([np.zeros((2, 2), np.uint8)]), "image.ply"),
    ],
)
def test_geometry_formats_refuse_other_data(tmp_path, data, name):
    with pytest.raises(kestrava.IOError):
        io.save(data(), tmp_path / name)
    assert files_in(tmp_path) == []


# --------------------------------------------- where a saved object lies
#
# A file holds points and normals in world coordinates, placed by the object's
# matrix to world, and loads with the identity: a program that knows no such
# matrix reads the data where it is.

PLACEMENTS = {
    "identity": np.eye(4),
    "rigid": pose(rotation(0.7, (1, 2, 3)), (120.5, -40.25, 7.0)),
    "scaled and sheared": pose(
        np.array([[2.0, 0.3, 0.0], [0.0, 0.5, 0.0], [0.1, 0.0, 1.5]]) @ rotation(-0.4, (0, 1, 1)), (-3.0, 8.0, 250.0)
    ),
    "mirrored": pose(np.diag([-1.0, 1.0, 1.0]) @ rotation(0.3, (0, 0, 1)), (10.0, 0.0, -5.0)),
}
CENTRE = np.array([5.0, -2.0, 30.0])


def placed_cloud():
    return sphere_cloud(300, 12.0, CENTRE, seed=4, colors=lambda d: (d + 1) / 2)


def placed_mesh():
    sphere = icosphere(12.0, 2, CENTRE)
    v = sphere.vertices
    return kestrava.Mesh(v, sphere.triangles, vertex_normals=(v - CENTRE) / 12.0, vertex_colors=(v - CENTRE) / 24.0 + 0.5)


def geometry_parts(data):
    """Points, normals and colours, each point's read at every triangle corner of a mesh (readers may number the
    vertices of a mesh otherwise)."""
    if isinstance(data, kestrava.PointCloud):
        return data.points, data.normals, data.colors
    corners = data.triangles
    return data.vertices[corners], data.vertex_normals[corners], data.vertex_colors[corners]


def open3d_parts(path, kind):
    import open3d as o3d

    if kind == "cloud":
        cloud = o3d.io.read_point_cloud(str(path))
        return np.asarray(cloud.points), np.asarray(cloud.normals)
    mesh = o3d.io.read_triangle_mesh(str(path))
    corners = np.asarray(mesh.triangles)
    return np.asarray(mesh.vertices)[corners], np.asarray(mesh.vertex_normals)[corners]


def placed_normals(linear, normals):
    """The normals of the surface placed by `linear`, from its placed tangents."""
    helper = np.where(np.abs(normals[..., :1]) < 0.9, [1.0, 0.0, 0.0], [0.0, 1.0, 0.0])
    first = np.cross(normals, helper)
    second = np.cross(normals, first)  # first x second points along the normal
    placed = np.cross(first @ linear.T, second @ linear.T) * np.sign(np.linalg.det(linear))
    return placed / np.linalg.norm(placed, axis=-1, keepdims=True)


@pytest.mark.parametrize("placement", PLACEMENTS.values(), ids=PLACEMENTS.keys())
@pytest.mark.parametrize("kind,suffix", [("cloud", "ply"), ("cloud", "pcd"), ("mesh", "ply"), ("mesh", "obj")])
def test_a_saved_object_stays_where_its_matrix_puts_it(tmp_path, kind, suffix, placement):
    data = placed_cloud() if kind == "cloud" else placed_mesh()
    data.set_matrix_to_world(placement)
    points, normals, colors = geometry_parts(data)
    linear, translation = placement[:3, :3], placement[:3, 3]
    world_points, world_normals = points @ linear.T + translation, placed_normals(linear, normals)
    # pcd holds float32 values, and obj files are read as float32
    scale = np.abs(world_points).max()
    tolerance = (1e-12, 1e-12 * scale) if suffix == "ply" else (1e-6, 1e-6 * scale)

    path = tmp_path / f"placed.{suffix}"
    io.save(data, path)
    # the object itself stays as it was
    np.testing.assert_array_equal(data.matrix_to_world(), placement)
    for kept, before in zip(geometry_parts(data), (points, normals, colors)):
        np.testing.assert_array_equal(kept, before)

    if kind == "mesh" and np.linalg.det(linear) < 0:
        # a mirror turns a triangle inside out: its winding is reversed
        world_points, world_normals, colors = (v[:, [0, 2, 1]] for v in (world_points, world_normals, colors))
    [loaded] = io.load(path)
    np.testing.assert_array_equal(loaded.matrix_to_world(), np.eye(4))
    loaded_points, loaded_normals, loaded_colors = geometry_parts(loaded)
    np.testing.assert_allclose(loaded_points, world_points, rtol=0, atol=tolerance[1])
    np.testing.assert_allclose(loaded_normals, world_normals, rtol=0, atol=tolerance[0])
    np.testing.assert_allclose(loaded_colors, colors, rtol=0, atol=0.5 / 255)

    open3d_points, open3d_normals = open3d_parts(path, kind)
    np.testing.assert_allclose(open3d_points, world_points, rtol=0, atol=tolerance[1])
    np.testing.assert_allclose(open3d_normals, world_normals, rtol=0, atol=tolerance[0])
    if kind == "mesh":
        # each triangle still faces the side its vertices' normals point to
        a, b, c = np.moveaxis(loaded_points, 1, 0)
        facing = np.einsum("ij,ij->i", np.cross(b - a, c - a), loaded_normals.sum(axis=1))
        assert (facing > 0).all()


# A map grid's coordinates (a UTM easting and northing, a national grid, or
# 1e9 of any unit) are where a float moves a point by centimetres to metres:
# an object of 10 m placed there keeps the precision it has where it is.
MAP_OFFSETS = {
    "utm": (512345.678, 4123456.789, 123.4),
    "national grid": (5e6, 2.5e6, 0.0),
    "1e9": (1e9, 1e9, 1e9),
}


@pytest.mark.parametrize("offset", MAP_OFFSETS.values(), ids=MAP_OFFSETS.keys())
@pytest.mark.parametrize("kind,suffix", [("cloud", "ply"), ("cloud", "pcd"), ("mesh", "ply"), ("mesh", "obj")])
def test_an_object_far_from_the_origin_keeps_its_shape(tmp_path, kind, suffix, offset):
    if kind == "cloud":
        data = sphere_cloud(500, 5.0, seed=9, colors=lambda d: (d + 1) / 2)
    else:
        sphere = icosphere(5.0, 3)
        v = sphere.vertices
        data = kestrava.Mesh(v, sphere.triangles, vertex_normals=v / 5.0, vertex_colors=(v / 5.0 + 1) / 2)
    placement = pose(rotation(0.8, (1, -2, 3)), offset)
    data.set_matrix_to_world(placement)
    points, normals, colors = geometry_parts(data)
    world_points = points @ placement[:3, :3].T + placement[:3, 3]
    # the data's own precision: a float step at its size (1e-6 m), as a file
    # holds it where it is; the world coordinates' own rounding (1.2e-7 m at
    # 1e9) stays within it, a float step at the offset (0.03 m to 64 m) does not
    tolerance = float(np.spacing(np.float32(np.abs(points).max())))
    path = tmp_path / f"far.{suffix}"
    io.save(data, path)

    readers = {"kestrava": lambda: geometry_parts(io.load(path)[0])[:2]}
    if suffix != "obj":  # Open3D reads obj vertices as floats
        readers["open3d"] = lambda: open3d_parts(path, kind)
    for reader, read in readers.items():
        loaded_points, loaded_normals = read()
        error = np.abs(loaded_points - world_points).max()
        assert error <= tolerance, f"{reader}: {error} m off"
        np.testing.assert_allclose(loaded_normals, normals @ placement[:3, :3].T, rtol=0, atol=1e-6)
    np.testing.assert_allclose(geometry_parts(io.load(path)[0])[2], colors, rtol=0, atol=0.5 / 255)


def test_normals_keep_their_length_and_unusable_ones_stay_so(tmp_path):
    normals = np.array([[0.0, 0.0, 2.5], [0.0, 0.0, 0.0], [np.nan, 0.0, 1.0]])
    cloud = kestrava.PointCloud(np.zeros((3, 3)), normals=normals)
    cloud.set_matrix_to_world(pose(rotation(0.5, (1, 0, 0)), (1.0, 2.0, 3.0)) @ np.diag([3.0, 3.0, 3.0, 1.0]))
    io.save(cloud, tmp_path / "normals.ply")
    [loaded] = io.load(tmp_path / "normals.ply")
    np.testing.assert_allclose(loaded.normals[0], 2.5 * rotation(0.5, (1, 0, 0))[:, 2], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(loaded.normals[1], [0.0, 0.0, 0.0])
    assert np.isnan(loaded.normals[2]).all()


@pytest.mark.parametrize(
    "matrix,normals,message",
    [
        (np.diag([1.0, 1.0, 0.0, 1.0]), True, "cannot be inverted"),
        (np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0.5, 1.0]]), False, "not a finite affine"),
        (np.full((4, 4), np.nan), False, "not a finite affine"),
    ],
    ids=["singular with normals", "projective", "NaN"],
)
@pytest.mark.parametrize("name", ["cloud.ply", "cloud.pcd", "mesh.ply", "mesh.obj"])
def test_a_matrix_that_cannot_place_the_data_is_refused(tmp_path, matrix, normals, message, name):
    data = (placed_cloud() if name.startswith("cloud") else placed_mesh())
    if not normals:
        points = geometry_parts(data)[0]
        data = kestrava.PointCloud(points) if name.startswith("cloud") else kestrava.Mesh(data.vertices, data.triangles)
    data.set_matrix_to_world(matrix)
    with pytest.raises(kestrava.IOError, match=message):
        io.save(data, tmp_path / name)
    assert files_in(tmp_path) == []


def test_a_flattening_matrix_places_points_without_normals(tmp_path):
    cloud = kestrava.PointCloud(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    cloud.set_matrix_to_world(np.diag([2.0, 1.0, 0.0, 1.0]))
    io.save(cloud, tmp_path / "flat.ply")
    np.testing.assert_array_equal(io.load(tmp_path / "flat.ply")[0].points, [[2.0, 2.0, 0.0], [8.0, 5.0, 0.0]])


def test_an_object_left_in_place_is_written_as_it_always_was(tmp_path):
    # the bytes of the binary ply written before files held world coordinates:
    # such files load with the identity and the points they hold
    points = np.array([[1.5, -0.0, 1e300], [-2.0, np.inf, 0.25]])
    normals = np.array([[0.0, 0.0, 1.0], [0.6, 0.8, 0.0]])
    colors = np.array([[0, 128, 255], [7, 8, 9]]) / 255.0
    header = (
        "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty double x\nproperty double y\n"
        "property double z\nproperty double nx\nproperty double ny\nproperty double nz\nproperty uchar red\n"
        "property uchar green\nproperty uchar blue\nend_header\n"
    )
    body = b"".join(
        struct.pack("<6d3B", *p, *n, *np.rint(c * 255).astype(int)) for p, n, c in zip(points, normals, colors)
    )
    path = tmp_path / "unmoved.ply"
    io.save(kestrava.PointCloud(points, normals=normals, colors=colors), path)
    assert path.read_bytes() == header.encode() + body

    [loaded] = io.load(path)
    np.testing.assert_array_equal(loaded.matrix_to_world(), np.eye(4))
    np.testing.assert_array_equal(loaded.points, points)
    assert np.signbit(loaded.points[0, 1])
    np.testing.assert_array_equal(loaded.normals, normals)


# ------------------------------------- headers checked against the file size
#
# The point cloud readers size their buffers from the counts in the header, so
# a file's header is checked against the file's length before it is read.

BILLION = 10**9
XYZ = struct.pack("<9f", 1, 2, 3, 4, 5, 6, 7, 8, 9)
PLY_VERTEX = "element vertex {}\nproperty float x\nproperty float y\nproperty float z\n"


def ply(form, elements, body, newline="\n"):
    header = f"ply\nformat {form} 1.0\n{elements}end_header\n"
    return header.replace("\n", newline).encode() + body


def pcd(points, data, body, before_data=b""):
    header = (
        "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
        f"WIDTH {points}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {points}\n"
    )
    return header.encode() + before_data + f"DATA {data}\n".encode() + body


def compressed(raw, lzf):
    return struct.pack("<II", len(lzf), len(raw)) + lzf


def lzf_literals(raw):
    """LZF data that only copies bytes (at most 32 a run)."""
    return b"".join(bytes([len(raw[i : i + 32]) - 1]) + raw[i : i + 32] for i in range(0, len(raw), 32))


def lzf_zeros(count):
    """LZF data for `count` zero bytes at the format's best ratio (about 88)."""
    lzf, made = b"\0\0", 1
    while made < count:
        length = min(264, count - made)
        lzf += bytes([0xE0, length - 9, 0]) if length >= 9 else bytes([length - 1]) + bytes(length)
        made += length
    return lzf


@contextmanager
def address_space_cap(extra=2 << 30):
    """Turns a large allocation into a bad_alloc instead of a killed test run."""
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


ROWS = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
ZEROS = 30000 * 12


@pytest.mark.parametrize(
    "name,content,expected",
    [
        ("exact.ply", ply("binary_little_endian", PLY_VERTEX.format(3), XYZ), ROWS),
        ("crlf.ply", ply("binary_little_endian", PLY_VERTEX.format(3), XYZ, newline="\r\n"), ROWS),
        ("no_final_newline.ply", ply("ascii", PLY_VERTEX.format(3), b"1 2 3\n4 5 6\n7 8 9"), ROWS),
        # "comment" ending its line comments out the next line for the reader too
        ("comment.ply", ply("binary_little_endian", "comment\nelement x 99999\n" + PLY_VERTEX.format(3), XYZ), ROWS),
        ("exact.pcd", pcd(3, "binary", XYZ), ROWS),
        ("no_final_newline.pcd", pcd(3, "ascii", b"1 2 3\n4 5 6\n7 8 9"), ROWS),
        # compressed data holds the x of every point first, then y, then z
        ("literals.pcd", pcd(3, "binary_compressed", compressed(XYZ, lzf_literals(XYZ))), np.transpose(ROWS)),
        (
            "best_ratio.pcd",
            pcd(ZEROS // 12, "binary_compressed", compressed(bytes(ZEROS), lzf_zeros(ZEROS))),
            np.zeros((ZEROS // 12, 3)),
        ),
    ],
)
def test_files_holding_what_their_header_claims_load(tmp_path, name, content, expected):
    (tmp_path / name).write_bytes(content)
    np.testing.assert_array_equal(io.load(tmp_path / name)[0].points, expected)


LONG_COMMENT = b"# " + b"x" * 1021  # the pcd reader reads lines in pieces of 1023 bytes
FACES = f"element face {BILLION}\nproperty list uchar int vertex_indices\n"

LYING_HEADERS = [
    pytest.param("cloud.ply", ply("binary_little_endian", PLY_VERTEX.format(BILLION), bytes(120)), id="binary ply"),
    pytest.param("cloud.ply", ply("binary_big_endian", PLY_VERTEX.format(3), XYZ[:-1]), id="binary ply a byte short"),
    pytest.param("cloud.ply", ply("ascii", PLY_VERTEX.format(BILLION), b"1 2 3\n" * 20), id="ascii ply"),
    pytest.param("mesh.ply", ply("ascii", PLY_VERTEX.format(3) + FACES, b"0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"), id="faces"),
    # no data to read, but the reader would step through every instance
    pytest.param(
        "cloud.ply",
        ply("ascii", PLY_VERTEX.format(1) + "element pad 9000000000000000000\n", b"1 2 3\n"),
        id="ply element without properties",
    ),
    pytest.param("cloud.pcd", pcd(BILLION, "binary", bytes(120)), id="binary pcd"),
    pytest.param("cloud.pcd", pcd(BILLION, "ascii", b"1 2 3\n" * 20), id="ascii pcd"),
    pytest.param(
        "cloud.pcd",
        pcd(BILLION, "binary_compressed", struct.pack("<II", 100, 4 * BILLION) + bytes(100)),
        id="compressed pcd expanding a thousandfold",
    ),
    pytest.param(
        "cloud.pcd",
        pcd(BILLION, "binary_compressed", compressed(XYZ, lzf_literals(XYZ))),
        id="compressed pcd holding fewer points",
    ),
    pytest.param(
        "cloud.pcd",
        pcd(3, "binary_compressed", struct.pack("<II", 4 * BILLION, 36) + bytes(100)),
        id="compressed pcd longer than the file",
    ),
    pytest.param(
        "cloud.pcd",
        pcd(3, "binary", XYZ, before_data=LONG_COMMENT + f"POINTS {BILLION}\n".encode()),
        id="pcd count in a long comment",
    ),
]


@pytest.mark.parametrize("name,content", LYING_HEADERS)
def test_headers_claiming_more_than_the_file_holds_are_refused(tmp_path, name, content):
    (tmp_path / name).write_bytes(content)
    expected = "claims more data than the file holds|compressed data does not match"
    with address_space_cap(), pytest.raises(kestrava.IOError, match=expected):
        io.load(tmp_path / name)


@pytest.mark.parametrize(
    "name,content,message",
    [
        (
            "long.ply",
            ply("ascii", "comment padding\n" * 5000 + PLY_VERTEX.format(3), b"1 2 3\n" * 3),
            "does not end within its first 64 KiB",
        ),
        ("no_end.ply", b"ply\nformat ascii 1.0\n" + PLY_VERTEX.format(3).encode(), "no end_header"),
        ("no_data_line.pcd", b"FIELDS x y z\nPOINTS 3\n" + b"1 2 3\n" * 3, "no DATA line"),
        # the reader would read an unset width
        ("height_without_width.pcd", b"FIELDS x y z\nPOINTS 3\nHEIGHT 1\nDATA binary\n" + XYZ, "points is not given"),
        # the reader would crash on these
        (
            "nested_list.ply",
            ply("ascii", PLY_VERTEX.format(1) + "property list list int q\n", b"1 2 3 1 1 1\n"),
            "list of lists",
        ),
        (
            "unknown_type.ply",
            ply("ascii", PLY_VERTEX.format(1) + "property comment q\n", b"1 2 3 4\n"),
            "unknown property type",
        ),
        (
            "layout.pcd",
            b"FIELDS x y z\nCOUNT 1 1 9\nSIZE 4 4 4\nWIDTH 3\nHEIGHT 1\nDATA binary_compressed\n"
            + compressed(XYZ, lzf_literals(XYZ)),
            "do not describe one layout",
        ),
    ],
)
def test_headers_that_cannot_be_trusted_are_refused(tmp_path, name, content, message):
    (tmp_path / name).write_bytes(content)
    with pytest.raises(kestrava.IOError, match="Cannot read .*" + message):
        io.load(tmp_path / name)


FACE_LIST = "element face 2\nproperty list uchar int vertex_indices\n"


@pytest.mark.parametrize(
    "name,content,message",
    [
        ("negative.ply", ply("ascii", PLY_VERTEX.format(-1), b"1 2 3\n"), "element 'vertex' has a negative count, -1"),
        (
            "negative.ply",
            ply("binary_little_endian", PLY_VERTEX.format(3) + "element face -1\n", XYZ),
            "element 'face' has a negative count, -1",
        ),
        ("no_vertices.ply", ply("ascii", PLY_VERTEX.format(0), b""), "declares no vertices"),
        # the second face has two of its three corners
        (
            "faces.ply",
            ply("ascii", PLY_VERTEX.format(3) + FACE_LIST, b"0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n3 0 1\n"),
            r"ends in row 2 of 2 of element 'face' \(property 'vertex_indices'\)",
        ),
        (
            "faces.ply",
            ply("binary_little_endian", PLY_VERTEX.format(3) + FACE_LIST,
                XYZ + struct.pack("<B3i", 3, 0, 1, 2) + struct.pack("<B2i", 3, 0, 1)),
            r"ends in row 2 of 2 of element 'face' \(property 'vertex_indices'\)",
        ),
        (
            "letters.ply",
            ply("ascii", PLY_VERTEX.format(3), b"0 0 0\n1 0 0\n0 1 z\n"),
            r"row 3 of 3 of element 'vertex' \(property 'z'\) holds 'z', no number",
        ),
    ],
    ids=["vertex -1", "face -1", "vertex 0", "ascii face list past the end", "binary face list past the end", "letters"],
)
def test_a_ply_body_that_fails_its_header_says_where(tmp_path, name, content, message):
    (tmp_path / name).write_bytes(content)
    with pytest.raises(kestrava.IOError, match=f"Cannot read '.*{name}': .*{message}"):
        io.load(tmp_path / name)


# --------------------------------------------------------------------- errors


@pytest.mark.parametrize("name", ["data.xyz", "noext", "archive.png.gz"])
def test_unknown_suffix(tmp_path, name):
    (tmp_path / name).write_bytes(b"content")
    with pytest.raises(kestrava.IOError, match="unsupported file type"):
        io.load(tmp_path / name)
    with pytest.raises(kestrava.IOError, match="unsupported file type"):
        io.save(kestrava.SharedImageSet([np.zeros((2, 2), np.uint8)]), tmp_path / ("out_" + name))


@pytest.mark.parametrize(
    "name", ["broken.png", "broken.jpg", "broken.tiff", "broken.ply", "broken.pcd", "broken.obj", "empty.obj", "empty.png"]
)
def test_unreadable_files(tmp_path, name):
    content = b"" if name.startswith("empty") else b"\x00\x01 not what the suffix says \xff" * 10
    (tmp_path / name).write_bytes(content)
    with pytest.raises(kestrava.IOError, match="Cannot read"):
        io.load(tmp_path / name)


def test_missing_file_and_folder(tmp_path):
    with pytest.raises(kestrava.IOError, match="No such file"):
        io.load(tmp_path / "missing.png")
    with pytest.raises(kestrava.IOError, match="not a regular file"):
        (tmp_path / "folder.png").mkdir()
        io.load(tmp_path / "folder.png")
    with pytest.raises(kestrava.IOError):
        io.save(image_set(np.zeros((2, 2), np.uint8)), tmp_path / "no" / "such" / "folder.png")


def test_io_errors_are_os_and_runtime_errors(tmp_path):
    for base in (OSError, RuntimeError):
        with pytest.raises(base):
            io.load(tmp_path / "missing.ply")


def test_failed_save_keeps_the_target_and_leaves_no_temporary(tmp_path):
    # The target is a folder: the complete temporary file cannot be renamed over it.
    target = tmp_path / "taken.png"
    target.mkdir()
    (target / "inside.txt").write_text("keep")
    with pytest.raises(kestrava.IOError):
        io.save(image_set(np.zeros((2, 2), np.uint8)), target)
    assert files_in(tmp_path) == ["taken.png"]
    assert (target / "inside.txt").read_text() == "keep"


def test_save_replaces_an_existing_file(tmp_path):
    path = tmp_path / "image.png"
    io.save(image_set(np.zeros((2, 2), np.uint8)), path)
    io.save(image_set(np.full((3, 3), 9, np.uint8)), path)
    np.testing.assert_array_equal(io.load(path)[0].numpy(), np.full((3, 3), 9, np.uint8))
    assert files_in(tmp_path) == ["image.png"]
    assert os.stat(path).st_mode & 0o777 == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_path_with_null_character_is_refused(tmp_path):
    # The C library would stop reading the path at the null character and
    # act on another file.
    io.save(image_set(np.zeros((2, 2), np.uint8)), tmp_path / "real.png")
    # the path is shown whole, its NUL escaped
    with pytest.raises(kestrava.IOError) as loading:
        io.load(str(tmp_path / "real.png") + "\0.ply")
    assert str(loading.value) == f"Cannot load '{tmp_path}/real.png\\0.ply': the path contains a null character"
    with pytest.raises(kestrava.IOError) as saving:
        io.save(image_set(np.zeros((2, 2), np.uint8)), str(tmp_path / "other.png") + "\0.png")
    assert str(saving.value) == f"Cannot save '{tmp_path}/other.png\\0.png': the path contains a null character"
    assert files_in(tmp_path) == ["real.png"]


def test_wrong_argument_types():
    with pytest.raises(TypeError):
        io.load(None)
    with pytest.raises(TypeError):
        io.save(np.zeros((2, 2)), "x.png")
