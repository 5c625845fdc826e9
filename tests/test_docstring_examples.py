"""Every example in the docstrings of kestrava and kestrava.vision runs as
printed: each ``>>>`` example (those marked to be skipped too) and each
``.. code-block:: python`` block, on small files written here first under the
names the examples use, with the objects they take as given (EXAMPLE_OBJECTS).

Examples are run in order within a docstring, as doctest does; any exception
an example raises fails the test. The printed output of examples not marked to be skipped is compared
as doctest compares it; the output shown under skipped examples describes the
author's data, not the files written here.
"""
import ast
import doctest
import functools
import inspect
import textwrap
import types

import cv2
import numpy as np
import pytest

import kestrava
import kestrava.io
from kestrava import vision

# --------------------------------------------------------------- the docstrings


def _submodules(module, seen):
    yield module
    for value in vars(module).values():
        if isinstance(value, types.ModuleType) and value.__name__.startswith("kestrava") and value not in seen:
            seen.add(value)
            yield from _submodules(value, seen)


def _documented(owner, prefix, seen):
    """(qualified name, docstring) of `owner` and everything defined in it."""
    if id(owner) in seen:
        return
    seen.add(id(owner))
    yield prefix, inspect.getdoc(owner) if not isinstance(owner, property) else inspect.getdoc(owner.fget)
    if isinstance(owner, (types.ModuleType, type)):
        for name, value in vars(owner).items():
            if name.startswith("__") and name not in ("__init__", "__call__"):
                continue
            in_package = getattr(value, "__module__", None) or getattr(owner, "__name__", "")
            if isinstance(value, type) and not str(in_package).startswith("kestrava"):
                continue
            if isinstance(value, types.ModuleType):
                continue
            if isinstance(value, (type, property)) or callable(value):
                yield from _documented(value, f"{prefix}.{name}", seen)


def _docstrings():
    found, texts = [], set()
    seen = set()
    for module in _submodules(kestrava, {kestrava}):
        for name, text in _documented(module, module.__name__, seen):
            if text and (">>>" in text or ".. code-block:: python" in text) and text not in texts:
                texts.add(text)
                found.append((name, text))
    return found


DOCSTRINGS = _docstrings()


def _code_blocks(text):
    """The ``.. code-block:: python`` blocks of `text`, dedented."""
    blocks, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        if line.strip() != ".. code-block:: python":
            continue
        indent = len(line) - len(line.lstrip())
        body = []
        for following in lines[i + 1:]:
            if following.strip() and len(following) - len(following.lstrip()) <= indent:
                break
            body.append(following)
        blocks.append(textwrap.dedent("\n".join(body)).strip("\n") + "\n")
    return blocks


def _examples(text):
    """(source, expected output or None when skipped) in the order of `text`."""
    examples = []
    for example in doctest.DocTestParser().get_examples(text):
        skipped = example.options.get(doctest.SKIP, False)
        examples.append((example.source, None if skipped else example.want))
    return examples + [(block, None) for block in _code_blocks(text)]


# ---------------------------------------------------------------- the files

def _calibration_views(count=4):
    """Photographs of the examples' chessboard (9 x 7 inner corners, 30 mm
    squares) from several tilts: one view cannot determine a camera."""
    import board_rendering as br
    from calibration_targets import DIST_TRUE, K_TRUE

    board = vision.marker_configuration.ChessboardInfo()
    board.grid_size, board.cell_size = (9, 7), (30, 30)
    texture = br.board_texture(board)
    rng = np.random.default_rng(3)
    views = br.random_views(count, K_TRUE, DIST_TRUE, texture.extent, rng)
    return kestrava.SharedImageSet([br.render(texture, K_TRUE, DIST_TRUE, R, t, rng=rng, blur=0.8) for R, t in views])


def _bumpy_surface(n=12):
    """A triangulated height field with normals."""
    u, v = np.meshgrid(np.linspace(-1, 1, n), np.linspace(-1, 1, n))
    z = 0.2 * np.sin(3 * u) * np.cos(2 * v)
    vertices = np.c_[u.ravel(), v.ravel(), z.ravel()] * 50
    i = np.arange(n * n).reshape(n, n)[:-1, :-1].ravel()
    triangles = np.r_[np.c_[i, i + 1, i + n], np.c_[i + 1, i + n + 1, i + n]]
    return vertices, triangles


def _sphere(count=400):
    """Points on a sphere (golden spiral) with their outward normals."""
    k = np.arange(count) + 0.5
    polar, azimuth = np.arccos(1 - 2 * k / count), np.pi * (1 + 5 ** 0.5) * k
    normals = np.c_[np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)]
    return normals * 20.0, normals


def _moved(vertices, angle=0.1, shift=(3.0, -2.0, 1.0)):
    c, s = np.cos(angle), np.sin(angle)
    return vertices @ np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]).T + shift


def _textured(seed, size=(120, 160)):
    rng = np.random.default_rng(seed)
    blocks = (rng.random((size[0] // 8, size[1] // 8)) * 255).astype(np.uint8)
    return cv2.GaussianBlur(np.kron(blocks, np.ones((8, 8), np.uint8)), (3, 3), 0.8)


def _image_sequence(count=17):
    """An image set of a textured scene panning a few pixels per frame."""
    scene = _textured(5, (120, 240))
    return kestrava.SharedImageSet([np.ascontiguousarray(scene[:, 3 * k:3 * k + 160]) for k in range(count)])


@pytest.fixture
def example_files(tmp_path, monkeypatch):
    """Writes the files the examples read, runs them in `tmp_path`."""
    vertices, triangles = _bumpy_surface()
    points, normals = _sphere()
    kestrava.io.save(kestrava.SharedImageSet([_textured(1)]), tmp_path / "picture.png")
    kestrava.io.save(kestrava.Mesh(vertices, triangles), tmp_path / "source.ply")
    kestrava.io.save(kestrava.Mesh(_moved(vertices), triangles), tmp_path / "target.ply")
    kestrava.io.save(kestrava.PointCloud(points, normals), tmp_path / "point_cloud.ply")
    kestrava.io.save(kestrava.PointCloud(points, normals), tmp_path / "scan.ply")

    from calibration_targets import chessboard
    vision.marker_configuration.save_marker(chessboard(), str(tmp_path / "rig_board.xml"))
    left, right = _calibrated_rig_sets()
    vision.stereo.save(vision.stereo.StereoSharedImageSet(left, right), str(tmp_path / "rig.ksv"))

    # The base package reads no multi-image data files, and no image file it
    # reads carries a camera calibration: the image sets such examples load
    # are made here, every other path goes to the real loader.
    load = kestrava.io.load
    sets = {"images.kdf": _image_sequence, "calibration_images.png": _calibration_views, "left_camera.png": lambda: left,
            "right_camera.png": lambda: right}
    monkeypatch.setattr(kestrava.io, "load", lambda path: sets[str(path)]() if str(path) in sets else load(path))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _overlapping_scans(count=3):
    """Point clouds of one bumpy surface seen from slightly different places,
    each in its own coordinates."""
    vertices, _ = _bumpy_surface(24)
    normals = np.tile([0.0, 0.0, 1.0], (len(vertices), 1))
    return [kestrava.PointCloud(_moved(vertices, 0.05 * k, (k, -k, 0.0)), normals) for k in range(count)]


@functools.lru_cache(maxsize=None)
def _rig_photographs():
    """Views of a chessboard taken at the same moments by both cameras of a
    calibrated rig (rendered once: they take a while)."""
    from calibration_targets import chessboard
    from test_stereo_registration import photograph_pairs
    return photograph_pairs(chessboard(), 4, 11)


def _calibrated_rig_sets():
    """The image sets of both cameras, each with its camera calibration, as a
    user's own data files would hold them."""
    from test_stereo_registration import camera_sets
    return camera_sets(_rig_photographs())


# objects that examples use without making them, as a doctest namespace
# would hold them; paths name what the loader below provides
EXAMPLE_OBJECTS = {
    "clouds": _overlapping_scans,
    "stereo_image_set": lambda: vision.stereo.StereoSharedImageSet(
        kestrava.SharedImageSet([_textured(2)]), kestrava.SharedImageSet([_textured(3)])),
    "path_to_left_images": lambda: "left_camera.png",
    "path_to_right_images": lambda: "right_camera.png",
    "path_to_config_file": lambda: "rig_board.xml",
    "path_to_ksv_file": lambda: "rig.ksv",
}


# ------------------------------------------------------------------ running

def _run(source, namespace):
    """Runs one example as the interactive prompt would; returns what it printed."""
    printed = []
    namespace["print"] = lambda *args, **kwargs: printed.append(" ".join(map(str, args)) + kwargs.get("end", "\n"))
    tree = ast.parse(source)
    if tree.body and isinstance(tree.body[-1], ast.Expr):
        *statements, last = tree.body
        exec(compile(ast.Module(statements, []), "<example>", "exec"), namespace)
        value = eval(compile(ast.Expression(last.value), "<example>", "eval"), namespace)
        if value is not None:
            printed.append(repr(value) + "\n")
    else:
        exec(compile(tree, "<example>", "exec"), namespace)
    return "".join(printed)


def test_docstrings_with_examples_are_found():
    names = [name for name, _ in DOCSTRINGS]
    assert "kestrava.vision" in names
    assert "kestrava.vision.features.Detection.__init__" in names
    assert "kestrava.io" in names


@pytest.mark.parametrize("name, text", DOCSTRINGS, ids=[name for name, _ in DOCSTRINGS])
def test_docstring_examples_run_as_printed(example_files, name, text):
    namespace = {"kestrava": kestrava, "vision": vision, "tmp_path": example_files}
    namespace.update((key, make()) for key, make in EXAMPLE_OBJECTS.items())
    checker = doctest.OutputChecker()
    for source, expected in _examples(text):
        try:
            printed = _run(source, namespace)
        except Exception as error:
            raise AssertionError(f"{name}: {source.strip()}") from error
        if expected is not None:
            assert checker.check_output(expected, printed, doctest.ELLIPSIS), (source, expected, printed)
