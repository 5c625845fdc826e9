"""Hostile input across the whole public surface of kestrava and kestrava.vision.

Every public callable (module functions, constructors, methods, special
methods, property getters and setters, in every submodule and nested class)
is found by introspection and called with valid arguments built from its
signature, then once for every value of HOSTILE (and, for an array argument,
every variant of DERIVED) in place of one argument. A Python exception of
any type is a fine answer; a crash, a hang, MemoryError (a huge
allocation), SystemError (a binding that broke the interpreter's rules) or
an exit that is not a Python exception fails the test. A new function is
called without being listed here; a type the argument builder does not know
fails the test until INSTANCES or VALID_ARGUMENTS learns it.

The calls run in child processes forked from a server process that has only
imported the packages (a process that has run an algorithm may hold thread
pools a fork cannot copy). Each child runs a batch of calls and reports each
one as it starts and ends; a child that dies or stalls names the call it was
in, which is then run again alone to tell its own fault from one left by an
earlier call. As many children run at once as this process may use cores.
"""
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

# ---------------------------------------------------------------- the table

NAN, INF = float("nan"), float("inf")

# (name, value maker): each value is made anew in the child that uses it
HOSTILE = [
    ("None", lambda: None),
    ("text", lambda: "text"),
    ("bytes", lambda: b"\x00\xff"),
    ("float 0.5", lambda: 0.5),
    ("bool", lambda: True),
    ("nan", lambda: NAN),
    ("inf", lambda: INF),
    ("-inf", lambda: -INF),
    ("int -1", lambda: -1),
    ("int 0", lambda: 0),
    ("int 2**31-1", lambda: 2**31 - 1),
    ("int 2**31", lambda: 2**31),
    ("int -2**31-1", lambda: -2**31 - 1),
    ("int 2**63", lambda: 2**63),
    ("int 2**64", lambda: 2**64),
    ("int 10**100", lambda: 10**100),
    ("object()", lambda: object()),
    ("list of junk", lambda: [None, "a", 1.5]),
    ("empty list", lambda: []),
    ("dict", lambda: {"a": 1}),
    ("other data object", lambda: _kestrava().TrackingSequence()),
    ("empty array", lambda: _np().empty(0)),
    ("0-d array", lambda: _np().array(1.0)),
    ("empty 2-d array", lambda: _np().empty((0, 3))),
    ("3-d array", lambda: _np().zeros((2, 3, 4))),
    ("complex array", lambda: _np().ones((4, 3), complex)),
    ("object array", lambda: _np().array([[None, 1, "a"]], dtype=object)),
    ("str array", lambda: _np().array(["a", "b", "c"])),
    ("broadcast array", lambda: _np().broadcast_to(_np().ones(3), (1 << 20, 3))),
    ("NUL string", lambda: "a\0b.xml"),
    ("long string", lambda: "x" * 100_000),
    ("empty string", lambda: ""),
    ("surrogate string", lambda: "\udc80.xml"),
    ("missing path", lambda: "/nonexistent-kestrava/folder/file.xml"),
    ("unwritable path", lambda: "/proc/kestrava-hostile/file.xml"),
    ("folder as file", lambda: "."),
    ("path object", lambda: pathlib.Path("file.xml")),
]

# variants of a valid array argument, (name, maker from the valid array)
DERIVED = [
    ("non-contiguous", lambda v: _np().stack([v, v], axis=-1)[..., 0]),
    ("fortran order", lambda v: _np().asfortranarray(v)),
    ("read-only", lambda v: _read_only(v)),
    ("float32", lambda v: v.astype("float32")),
    ("int8", lambda v: v.astype("int8")),
    ("bool dtype", lambda v: v.astype(bool)),
    ("big-endian", lambda v: v.astype(v.dtype.newbyteorder(">"))),
    ("nan-filled", lambda v: _np().full(v.shape, NAN)),
    ("inf-filled", lambda v: _np().full(v.shape, INF)),
    ("huge values", lambda v: _np().full(v.shape, 1e308)),
    ("one row more", lambda v: _np().concatenate([v, v[:1]]) if v.ndim else v),
    ("transposed", lambda v: v.T),
    ("extra axis", lambda v: v[None]),
    ("flattened", lambda v: v.ravel()),
]

# a hostile `self` is refused by the binding layer before any code runs
HOSTILE_SELF = ["None", "object()", "other data object"]

CALL_TIMEOUT = 30.0    # seconds one call may take before it counts as a hang
BATCH = 150            # calls per child


def _np():
    import numpy
    return numpy


def _kestrava():
    import kestrava
    return kestrava


def _read_only(v):
    v = v.copy()
    v.flags.writeable = False
    return v


# ------------------------------------------------------ valid arguments

def _fixtures():
    """Absolute paths of the files valid calls read, written by the server's
    setup child into FIXTURES."""
    return {"cloud": os.path.join(FIXTURES, "cloud.ply"), "marker": os.path.join(FIXTURES, "marker.xml"),
            "image": os.path.join(FIXTURES, "image.png")}


FIXTURES = ""


def _textured_images(count=2, shape=(48, 64)):
    np, kestrava = _np(), _kestrava()
    rng = np.random.default_rng(0)
    blocks = (rng.random((shape[0] // 4, shape[1] // 4 + count)) * 255).astype(np.uint8)
    scene = np.kron(blocks, np.ones((4, 4), np.uint8))
    return kestrava.SharedImageSet([np.ascontiguousarray(scene[:, 4 * k:4 * k + shape[1]]) for k in range(count)])


def _rgb_images(count=1):
    """The textured images in colour, as depth estimation takes them."""
    np = _np()
    return _kestrava().SharedImageSet([np.stack([image.numpy()] * 3, -1) for image in _textured_images(count)])


def _grid_points():
    np = _np()
    u, v = np.meshgrid(np.arange(5.0), np.arange(5.0))
    return np.c_[u.ravel(), v.ravel(), 0.1 * u.ravel() * v.ravel()]


def _normals():
    np = _np()
    n = np.zeros((25, 3))
    n[:, 2] = 1.0
    return n


def _tetrahedron():
    np = _np()
    return (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64),
            np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]], np.int32))


def _cloud():
    return _kestrava().PointCloud(_grid_points(), _normals())


def _mesh():
    return _kestrava().Mesh(*_tetrahedron())


def _tracking_sequence():
    np = _np()
    poses = np.repeat(np.eye(4)[None], 3, axis=0)
    poses[:, 0, 3] = [0.0, 1.0, 2.0]
    return _kestrava().TrackingSequence(np.array([0.0, 1.0, 2.0]), poses)


def _detection():
    """A detection whose keypoints are extracted (so matching can run)."""
    detection = _vision().features.Detection(_textured_images(shape=(96, 128)))
    detection.extract_keypoints()
    return detection


def _vision():
    from kestrava import vision
    return vision


def _chessboard_images(count=2):
    """Images of the default chessboard (9 x 7 inner corners)."""
    np = _np()
    board = np.kron(np.indices((8, 10)).sum(axis=0) % 2 * 255, np.ones((10, 10))).astype(np.uint8)
    board = np.pad(board, 10, constant_values=255)
    return _kestrava().SharedImageSet([np.roll(board, k, axis=1) for k in range(count)])


def _constraint():
    np = _np()
    graph = _vision().PoseGraphOptimization.LeastSquaresSolution()
    graph.add_pose(0, np.eye(4))
    graph.add_pose(1, np.eye(4))
    graph.add_constraint(0, 1, np.eye(4), np.eye(6))
    return graph.constraints[0]


def _keypoints():
    return _detection().extract_keypoints()[0]


def _matches():
    return _detection().detect_matches(0, 1)


def _pose_graph():
    """A graph with poses 0 and 1 and a constraint between them."""
    np = _np()
    graph = _vision().PoseGraphOptimization.LeastSquaresSolution()
    graph.add_pose(0, np.eye(4), True)
    graph.add_pose(1, np.eye(4))
    graph.add_constraint(0, 1, np.eye(4), np.eye(6))
    return graph


def _overlap():
    """An overlap of two clouds, computed."""
    overlap = _vision().PointCloudsOverlap([_cloud(), _cloud()])
    overlap.compute_overlap()
    return overlap


def _calibrated(images, registration):
    np = _np()
    component = _vision().CameraCalibrationDataComponent()
    component.intrinsic_matrix = np.array([[100.0, 0, 32], [0, 100.0, 24], [0, 0, 1]])
    component.image_size = [64, 48]
    component.registration = registration
    images.components.add(component)
    return images


def _stereo_reconstruction():
    """The result of a small block-matching run on a calibrated pair."""
    np = _np()
    shifted = np.eye(4)
    shifted[0, 3] = 50.0
    left, right = (_calibrated(_textured_images(1), pose) for pose in (np.eye(4), shifted))
    settings = _vision().stereo.BlockMatchingParameters(5, num_disparities=16)
    return _vision().stereo.stereo_reconstruction(left, right, reconstruction_parameters=settings)


def _collision_detection():
    """Meshes 0 and 1 in groups 0 and 1."""
    detection = _vision().MeshGroupCollisionDetection()
    detection.add_mesh_to_group(_mesh(), 0)
    detection.add_mesh_to_group(_mesh(), 1)
    return detection


# instances of classes that take data (or cannot be built by their own
# constructor), by qualified name
INSTANCES = {
    "kestrava.SharedImageSet": _textured_images,
    "kestrava.SharedImage": lambda: _textured_images()[0],
    "kestrava.PointCloud": _cloud,
    "kestrava.Mesh": _mesh,
    "kestrava.TrackingSequence": _tracking_sequence,
    "kestrava.Data": _cloud,
    "kestrava.DataComponentBase": lambda: _vision().CameraCalibrationDataComponent(),
    "kestrava.DataComponentList": lambda: _textured_images().components,
    "kestrava.LogCapture": lambda: _kestrava().capture_log(),
    "kestrava.vision.features.Detection": _detection,
    "kestrava.vision.features.Keypoint": lambda: _keypoints()[0],
    "kestrava.vision.features.FeatureMatch": lambda: _matches()[0],
    "kestrava.vision.PoseGraphOptimization.Constraint": _constraint,
    "kestrava.vision.PoseGraphOptimization": _pose_graph,
    "kestrava.vision.PointCloudsOverlap": _overlap,
    "kestrava.vision.MeshGroupCollisionDetection": _collision_detection,
    "kestrava.vision.CameraCalibrationResult":
        lambda: _vision().calibrate_camera(_chessboard_images(), _vision().marker_configuration.ChessboardInfo()),
    "kestrava.vision.stereo.StereoReconstructionResult": _stereo_reconstruction,
    "kestrava.vision.monocular_depth.MonocularDepthEstimationResult":
        lambda: _vision().monocular_depth.estimate_depth(_rgb_images()),
    "kestrava.vision.MarkerDetectionResult":
        lambda: _vision().detect_markers(_chessboard_images(), _vision().marker_configuration.ChessboardInfo()),
}

# valid values of untyped or path arguments, by qualified callable name and
# argument name; "*" holds for every callable
VALID_ARGUMENTS = {
    "kestrava.io.load": {"path": lambda: _fixtures()["cloud"]},
    "kestrava.io.save": {"data": _cloud, "path": lambda: "out.ply"},
    "kestrava.vision.marker_configuration.load_marker": {"file_path": lambda: _fixtures()["marker"]},
    "kestrava.SharedImageSet": {"array": lambda: _np().stack([image.numpy() for image in _textured_images()])},
    "kestrava.vision.monocular_depth.estimate_depth": {"images": _rgb_images},
    "*": {
        "points": _grid_points, "normals": _normals, "colors": lambda: _normals() * 0.5,
        "vertices": lambda: _tetrahedron()[0], "triangles": lambda: _tetrahedron()[1],
        "vertex_normals": lambda: _tetrahedron()[0], "vertex_colors": lambda: _tetrahedron()[0] * 0.5,
        "array": lambda: _textured_images()[0].numpy(),
        "timestamps": lambda: _np().array([0.0, 1.0, 2.0]),
        "poses": lambda: _np().repeat(_np().eye(4)[None], 3, axis=0),
        "images": lambda: [image.numpy() for image in _textured_images()],
    },
}


def _is_path_name(name):
    return any(word in name for word in ("path", "file", "folder", "directory"))


# --------------------------------------------------------- signatures

def _split_top(text, separator=","):
    """`text` split at `separator` outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, []
    for ch in text:
        if quote:
            current.append(ch)
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == separator and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


class Param:
    def __init__(self, name, type_text, has_default, keyword_only=False, variadic=False):
        self.name, self.type, self.has_default = name, type_text, has_default
        self.keyword_only, self.variadic = keyword_only, variadic

    def positional_only(self):
        return re.fullmatch(r"arg\d+", self.name) is not None


def _parse_signature(line, name):
    """The parameters of one pybind11 signature line, or None."""
    match = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\)(?: -> .*)?$", line.strip())
    if not match:
        return None
    params, keyword_only = [], False
    # a default's text (a repr) may hold commas of its own: a part that does
    # not begin as a parameter does continues the one before it
    parts = []
    for part in _split_top(match.group(1)):
        if parts and not re.match(r"^(\*{1,2}|/|\*{0,2}[A-Za-z_]\w*\s*(:|$))", part):
            parts[-1] += ", " + part
        else:
            parts.append(part)
    for part in parts:
        if part in ("*", "/"):
            keyword_only = keyword_only or part == "*"
            continue
        if part.startswith("**"):
            continue
        if part.startswith("*"):
            params.append(Param(part[1:].split(":")[0], "object", True, variadic=True))
            keyword_only = True
            continue
        head, _, default = part.partition("=")
        pname, _, type_text = head.partition(":")
        params.append(Param(pname.strip(), type_text.strip() or "object", bool(default), keyword_only))
    return params


def _logical_lines(doc):
    """The lines of `doc`, a line whose brackets are still open joined with
    the next: the repr of an array default spans several lines."""
    lines, pending, depth = [], "", 0
    for line in doc.splitlines():
        pending = pending + " " + line.strip() if pending else line
        depth += sum(line.count(c) for c in "([{") - sum(line.count(c) for c in ")]}")
        if depth <= 0:
            lines.append(pending)
            pending, depth = "", 0
    if pending:
        lines.append(pending)
    return lines


def _signatures(function, name):
    """Every overload's parameter list, from the docstring (pybind11) or from
    inspect (Python functions)."""
    import inspect
    doc = getattr(function, "__doc__", None) or ""
    found = [p for p in (_parse_signature(line, name) for line in _logical_lines(doc)[:200]) if p is not None]
    if "Overloaded function." in doc:
        found = found[1:]    # the first line is the generic (*args, **kwargs)
    if found or not inspect.isfunction(function):
        return found
    params = []
    for p in inspect.signature(function).parameters.values():
        if p.kind in (p.VAR_KEYWORD,):
            continue
        params.append(Param(p.name, "", p.default is not p.empty, p.kind == p.KEYWORD_ONLY,
                            p.kind == p.VAR_POSITIONAL))
    return [params]


def _parse_type(text):
    """(head, [argument texts]) of a type text like List[numpy.float64[4, 4]]."""
    text = text.strip()
    if "[" not in text or not text.endswith("]"):
        return text, []
    head = text[:text.index("[")]
    return head, _split_top(text[len(head) + 1:-1])


class Builder:
    """Makes zero-argument functions that build valid values from type texts."""

    def __init__(self, classes):
        self.classes = classes    # qualified name -> class

    def value(self, type_text, name="", callable_name="", depth=0):
        head, args = _parse_type(type_text)
        # by name: for one callable (all its overloads), or for any argument
        # whose type does not say enough (untyped, an array of any shape, a list)
        override = VALID_ARGUMENTS.get(callable_name.split(" #")[0], {}).get(name)
        if override is None and (head in ("", "list") or (head == "numpy.ndarray" and "[" not in "".join(args))):
            override = VALID_ARGUMENTS["*"].get(name)
        if override:
            return override
        np = _np()
        if head in ("", "object", "handle", "Any"):
            return lambda: 1
        if head == "int":
            return lambda: 1
        if head == "float":
            return lambda: 1.0
        if head == "bool":
            return lambda: False
        if head in ("str", "os.PathLike", "Union[str, os.PathLike]"):
            return (lambda: "out.xml") if _is_path_name(name) else (lambda: "x")
        if head == "bytes":
            return lambda: b"x"
        if head in ("List", "list", "Sequence", "Iterable", "Tuple", "tuple", "Set", "set"):
            if head.lower() in ("tuple",) and args:
                parts = [self.value(a, name, callable_name, depth + 1) for a in args]
                return None if None in parts else (lambda: tuple(p() for p in parts))
            if not args:
                return lambda: []
            item_head, item_args = _parse_type(args[0])
            if item_args and item_args[0].isdigit() and item_head in ("bool", "int", "float"):
                item = self.value(item_head, name, callable_name, depth + 1)
                count = int(item_args[0])
                return lambda: [item() for _ in range(count)]
            item = self.value(args[0], "", callable_name, depth + 1)
            return None if item is None else (lambda: [item(), item()])
        if head in ("Optional", "Union"):
            return self.value(args[0], name, callable_name, depth)
        if head in ("Dict", "dict"):
            key, value = (self.value(a, "", callable_name, depth + 1) for a in (args or ["str", "int"]))
            return None if key is None or value is None else (lambda: {key(): value()})
        if head == "Callable":
            return lambda: (lambda *a, **k: None)
        if head == "numpy.ndarray":
            return self.array(args)
        cls = self.classes.get(head)
        return None if cls is None else self.instance(cls, depth)

    def array(self, args):
        np = _np()
        if not args:
            return lambda: np.ones((4, 3))
        dtype, shape = _parse_type(args[0])
        dtype = dtype.replace("numpy.", "")
        if not shape:
            return lambda: np.ones(3, dtype)
        sizes = [int(s) if s.isdigit() else 4 for s in shape]
        if len(sizes) == 2 and sizes[0] == sizes[1]:
            return lambda: np.eye(sizes[0], dtype=dtype)
        return lambda: np.ones(sizes, dtype)

    def instance(self, cls, depth=0):
        name = _qualified(cls)
        if name in INSTANCES:
            return INSTANCES[name]
        members = getattr(cls, "__members__", None)
        if isinstance(members, dict) and members:
            first = next(iter(members.values()))
            return lambda: first
        if depth > 3:
            return None
        init = cls.__dict__.get("__init__")
        if init is not None and "No constructor defined" not in (init.__doc__ or ""):
            for params in _signatures(init, "__init__"):
                call = self.call(cls, params[1:], _qualified(cls) + ".__init__", depth + 1)
                if call is not None:
                    return call
        for sub in cls.__subclasses__():
            made = self.instance(sub, depth + 1)
            if made is not None:
                return made
        return None

    def call(self, function, params, callable_name, depth=0):
        """A maker of `function` called with valid values for its required parameters."""
        makers = []
        for p in params:
            if p.has_default or p.variadic:
                continue
            maker = self.value(p.type, p.name, callable_name, depth)
            if maker is None:
                return None
            makers.append((p, maker))

        def made():
            args, kwargs = [], {}
            for p, maker in makers:
                (kwargs.__setitem__(p.name, maker()) if p.keyword_only else args.append(maker()))
            return function(*args, **kwargs)
        return made


def _qualified(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


# ------------------------------------------------------------ the surface

class Target:
    """One public callable: kind "call" (function or constructor), "method"
    (the first parameter is self), "getter" or "setter"."""

    def __init__(self, name, kind, function, params, owner=None, attribute=None):
        self.name, self.kind, self.function, self.params = name, kind, function, params
        self.owner, self.attribute = owner, attribute


SPECIAL_METHODS = {"__call__", "__getitem__", "__setitem__", "__delitem__", "__len__", "__iter__", "__contains__",
                   "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "__repr__", "__str__",
                   "__int__", "__index__", "__float__", "__bool__", "__enter__", "__exit__", "__getstate__",
                   "__setstate__", "__copy__", "__deepcopy__"}


def _surface():
    import types
    import kestrava
    import kestrava.io    # noqa: F401
    from kestrava import vision    # noqa: F401

    modules, classes, seen = [], [], set()

    def visit_module(module):
        if module in seen or not module.__name__.startswith("kestrava"):
            return
        if any(part.startswith("_") for part in module.__name__.split(".")):
            return
        seen.add(module)
        modules.append(module)
        for name, value in sorted(vars(module).items()):
            if isinstance(value, types.ModuleType):
                visit_module(value)
            elif isinstance(value, type) and not name.startswith("_"):
                visit_class(value)

    def visit_class(cls):
        if cls in seen or not cls.__module__.startswith("kestrava"):
            return
        seen.add(cls)
        classes.append(cls)
        for name, value in sorted(vars(cls).items()):
            if isinstance(value, type) and not name.startswith("_"):
                visit_class(value)

    visit_module(kestrava)
    by_name = {_qualified(cls): cls for cls in classes}
    for cls in classes:    # pybind11 names a nested class both ways
        by_name.setdefault(f"{cls.__module__}.{cls.__name__}", cls)

    targets = []
    for module in modules:
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or isinstance(value, (type, types.ModuleType)) or not callable(value):
                continue
            if not str(getattr(value, "__module__", "") or "").startswith("kestrava"):
                continue    # imported helpers
            qualified = f"{module.__name__}.{name}"
            targets += _overloads(qualified, "call", value, _overload_params(value, name))
    for cls in classes:
        qualified = _qualified(cls)
        for name, value in sorted(vars(cls).items()):
            if isinstance(value, property) and type(value) is not property:
                # a class-level property of the binding layer (an enumeration's
                # __doc__, __members__): read as Python reads it, from the class
                targets.append(Target(f"{qualified}.{name}", "call", lambda c=cls, n=name: getattr(c, n), []))
                continue
            if isinstance(value, property):
                targets.append(Target(f"{qualified}.{name}", "getter", value.fget, [], cls, name))
                if value.fset is not None:
                    targets.append(Target(f"{qualified}.{name}=", "setter", value.fset, [], cls, name))
                continue
            if isinstance(value, staticmethod):
                targets += _overloads(f"{qualified}.{name}", "call", value.__func__, _overload_params(value.__func__, name))
                continue
            if name == "__init__":
                if (value.__doc__ or "").startswith("__init__("):    # a constructor of ours
                    targets += _overloads(qualified, "call", cls, [p[1:] for p in _overload_params(value, name)])
                continue
            if (name.startswith("_") and name not in SPECIAL_METHODS) or not callable(value) or isinstance(value, type):
                continue
            if not (value.__doc__ or "").startswith(name + "("):    # not ours (object's own slots)
                continue
            targets += _overloads(f"{qualified}.{name}", "method", value, _overload_params(value, name), cls, name)
    return targets, by_name


def _overload_params(function, name):
    """The parameters of every overload (one list for a function that takes
    anything)."""
    return _signatures(function, name) or [[Param("args", "object", True, variadic=True)]]


def _overloads(name, kind, function, overloads, owner=None, attribute=None):
    """A target per overload: the valid arguments of each lead the dispatcher
    to it, and the hostile values then meet that overload's own code."""
    if len(overloads) == 1:
        return [Target(name, kind, function, overloads[0], owner, attribute)]
    return [Target(f"{name} #{k + 1}", kind, function, params, owner, attribute) for k, params in enumerate(overloads)]


# ---------------------------------------------------------------- cases

class Case:
    def __init__(self, target, slot, hostile_name, make):
        self.target, self.slot, self.hostile_name, self.make = target, slot, hostile_name, make

    def describe(self):
        where = "" if self.slot is None else f" [{self.slot}]"
        return f"{self.target.name}{where} <- {self.hostile_name or 'valid arguments'}"


def _plan(targets, builder):
    """Every case: one with valid arguments per target, then the hostile ones."""
    cases, unbuildable = [], []
    for t in targets:
        t.self_maker = builder.instance(t.owner) if t.owner is not None else None
        if t.owner is not None and t.self_maker is None:
            unbuildable.append(f"{t.name} (an instance of {_qualified(t.owner)})")
            continue
        t.makers = []
        for p in t.params[1:] if t.kind == "method" else t.params:
            maker = None if p.variadic else builder.value(p.type, p.name, t.name)
            if maker is None and not (p.has_default or p.variadic):
                unbuildable.append(f"{t.name} ({p.name}: {p.type})")
                break
            t.makers.append((p, maker))
        else:
            cases.append(Case(t, None, None, None))
            if t.owner is not None:
                hostile = dict(HOSTILE)
                cases += [Case(t, "self", name, hostile[name]) for name in HOSTILE_SELF]
            if t.kind == "getter":
                continue
            slots = list(range(len(t.makers))) if t.kind != "setter" else ["value"]
            for slot in slots:
                for name, make in HOSTILE:
                    cases.append(Case(t, slot, name, make))
                if _valid_is_array(t, slot):
                    for name, derive in DERIVED:
                        cases.append(Case(t, slot, name, derive))
    return cases, unbuildable


def _valid_is_array(target, slot):
    if target.kind == "setter":
        doc = (getattr(target.owner, target.attribute).fget.__doc__ or "").split("\n")[0]
        return "numpy.ndarray" in doc
    p, maker = target.makers[slot]
    return "numpy.ndarray" in p.type or (p.type in ("", "object") and p.name in VALID_ARGUMENTS["*"])


# -------------------------------------------------------- running a case

def _run_case(case):
    """Runs one case in this (child) process; returns the outcome text."""
    t = case.target
    derived = case.make is not None and any(case.make is d for _, d in DERIVED)
    try:
        obj = t.self_maker() if t.self_maker is not None else None
        if t.kind == "getter":
            t.function(case.make() if case.slot == "self" else obj)
            return "ok"
        if t.kind == "setter" and case.slot == "self":
            t.function(case.make(), getattr(obj, t.attribute))
            return "ok"
        if t.kind == "setter":
            value = getattr(obj, t.attribute)
            if case.make is not None:
                value = case.make(value) if derived else case.make()
            setattr(obj, t.attribute, value)
            return "ok"
        args, kwargs = [], {}
        for i, (p, maker) in enumerate(t.makers):
            chosen = case.slot == i
            if not chosen and (maker is None or p.has_default):
                continue
            value = maker() if maker is not None else None
            if chosen:
                value = case.make(value) if derived else case.make()
            if p.variadic:
                args.append(value)
            elif p.keyword_only or (p.has_default and not p.positional_only() and chosen and len(args) < i):
                kwargs[p.name] = value
            else:
                args.append(value)
        if t.kind == "method":
            self_value = case.make() if case.slot == "self" else obj
            t.function(self_value, *args, **kwargs)
        else:
            t.function(*args, **kwargs)
        return "ok"
    except (MemoryError, SystemError) as error:
        return f"bad:{type(error).__name__}: {str(error)[:200]}"
    except Exception as error:
        return f"exc:{type(error).__name__}" + (
            ": incompatible" if isinstance(error, TypeError) and "incompatible function arguments" in str(error)
            else "")
    except BaseException as error:    # SystemExit, KeyboardInterrupt, ...
        return f"bad:{type(error).__name__} escaped"


def _limit_child(workdir):
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 20, 256 << 20))
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        # room for the interpreter and its libraries plus 3 GiB: more is a
        # huge allocation, which then fails as MemoryError instead of
        # swapping the machine
        with open("/proc/self/status") as status:
            used = int(re.search(r"VmSize:\s+(\d+)", status.read()).group(1)) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + (3 << 30), used + (3 << 30)))
    os.chdir(workdir)


def _child(cases, indices, write_fd, workdir, log_path):
    """The body of a forked child: runs the cases, reports each on `write_fd`."""
    try:
        log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(log, 2)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.makedirs(workdir, exist_ok=True)
        _limit_child(workdir)
        for i in indices:
            os.write(write_fd, f"S {i}\n".encode())
            outcome = _run_case(cases[i]).replace("\n", " ")
            os.write(write_fd, f"D {i} {outcome}\n".encode())
    finally:
        os._exit(0)


class Runner:
    def __init__(self, cases, workers, timeout, rundir):
        self.cases, self.workers, self.timeout, self.rundir = cases, workers, timeout, rundir
        self.outcomes, self.failures = {}, []
        self.running = {}    # read fd -> dict(pid, batch, current, deadline, buffer, log)
        self.children = 0

    def run(self):
        queue = [("batch", list(range(k, min(k + BATCH, len(self.cases))))) for k in range(0, len(self.cases), BATCH)]
        while queue or self.running:
            while queue and len(self.running) < self.workers:
                self.start(*queue.pop(0))
            self.wait(queue)

    def start(self, mode, indices):
        self.children += 1
        read_fd, write_fd = os.pipe()
        log = os.path.join(self.rundir, f"child-{self.children}.log")
        workdir = os.path.join(self.rundir, f"work-{self.children}")
        pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            _child(self.cases, indices, write_fd, workdir, log)
        os.close(write_fd)
        self.running[read_fd] = {"pid": pid, "mode": mode, "indices": indices, "current": None,
                                 "deadline": time.monotonic() + self.timeout, "buffer": b"", "log": log}

    def wait(self, queue):
        now = time.monotonic()
        soonest = min(c["deadline"] for c in self.running.values())
        ready, _, _ = select.select(list(self.running), [], [], max(0.0, soonest - now))
        for fd in ready:
            child = self.running[fd]
            data = os.read(fd, 65536)
            if data:
                child["buffer"] += data
                *lines, child["buffer"] = child["buffer"].split(b"\n")
                for line in lines:
                    kind, _, rest = line.decode().partition(" ")
                    index, _, outcome = rest.partition(" ")
                    child["current"] = int(index) if kind == "S" else None
                    if kind == "D":
                        self.outcomes[int(index)] = outcome
                        if outcome.startswith("bad:"):
                            self.failures.append((self.cases[int(index)].describe(), outcome[4:], ""))
                    child["deadline"] = time.monotonic() + self.timeout
                continue
            self.finish(fd, queue, hung=False)
        for fd, child in list(self.running.items()):
            if time.monotonic() > child["deadline"]:
                os.kill(child["pid"], signal.SIGKILL)
                self.finish(fd, queue, hung=True)

    def finish(self, fd, queue, hung):
        child = self.running.pop(fd)
        os.close(fd)
        _, status = os.waitpid(child["pid"], 0)
        current = child["current"]
        if current is None and not hung and status == 0:
            return
        if current is None:    # died between two calls (at exit, or before the first)
            current = next((i for i in child["indices"] if i not in self.outcomes), None)
            if current is None:
                self.failures.append((f"a child after {self.cases[child['indices'][-1]].describe()}",
                                      _status_text(status, hung), _tail(child["log"])))
                return
        what = _status_text(status, hung)
        rest = [i for i in child["indices"] if i not in self.outcomes and i != current]
        if rest:
            queue.insert(0, ("batch", rest))
        if child["mode"] == "alone":
            self.outcomes[current] = "bad:" + what
            self.failures.append((self.cases[current].describe(), what, _tail(child["log"])))
        else:
            before = [i for i in child["indices"] if i in self.outcomes]
            self.cases[current].after = before
            queue.insert(0, ("alone", [current]))
            self.suspects = getattr(self, "suspects", {})
            self.suspects[current] = (what, _tail(child["log"]))

    def settle(self):
        """Calls that died in a batch but not alone died of an earlier call."""
        for index, (what, tail) in getattr(self, "suspects", {}).items():
            if not self.outcomes.get(index, "").startswith("bad:"):
                earlier = ", ".join(self.cases[i].describe() for i in self.cases[index].after[-5:])
                self.failures.append((self.cases[index].describe(), f"{what}, only after: {earlier}", tail))


def _status_text(status, hung):
    if hung:
        return f"hang (no answer within {CALL_TIMEOUT:g} s)"
    if os.WIFSIGNALED(status):
        return f"crash (signal {signal.Signals(os.WTERMSIG(status)).name})"
    return f"exit status {os.WEXITSTATUS(status)} without a Python exception"


def _tail(path, lines=12):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def _write_fixtures(rundir):
    """Writes the files valid calls read, in a child (the server runs no
    kestrava code itself)."""
    global FIXTURES
    FIXTURES = os.path.join(rundir, "fixtures")
    os.makedirs(FIXTURES)
    pid = os.fork()
    if pid == 0:
        try:
            import kestrava
            from kestrava import vision
            kestrava.io.save(_cloud(), _fixtures()["cloud"])
            kestrava.io.save(_textured_images(1), _fixtures()["image"])
            vision.marker_configuration.save_marker(vision.marker_configuration.ChessboardInfo(), _fixtures()["marker"])
            _write_models(os.path.join(FIXTURES, "models"))
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    # the learned models' files, so that valid calls run a model instead of
    # being refused for the want of one
    os.environ["KESTRAVA_MODELS"] = os.path.join(FIXTURES, "models")


def _write_models(folder):
    """Tiny TorchScript models under every name the "torch" engine looks for
    (none when python3-torch cannot be imported)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import torch_models as m
    if m.torch is None:
        return
    os.makedirs(folder)
    models = {"optical_flow_raft.pt": m.ConstantFlow(1.0, -1.0, -1.0),
              "optical_flow_searaft.pt": m.ConstantFlow(1.0, -1.0, 0.5),
              "optical_flow_searaft_large.pt": m.ConstantFlow(2.0, 1.0, 0.5),
              "stereo_cgi.pt": m.ConstantDisparity(8.0), "stereo_raft.pt": m.ConstantDisparity(8.0),
              "stereo_raft_small.pt": m.ConstantDisparity(8.0), "depth_anything_v2_small.pt": m.PixelDepth(),
              "ride.pt": m.FixedRIDE()}
    for name, module in models.items():
        m.save(module, pathlib.Path(folder), name)


def serve(report_path):
    """Enumerates, runs every case, writes the report as JSON."""
    started = time.monotonic()
    import numpy    # noqa: F401
    import kestrava    # noqa: F401
    from kestrava import vision    # noqa: F401

    targets, classes = _surface()
    builder = Builder(classes)
    cases, unbuildable = _plan(targets, builder)
    workers = len(os.sched_getaffinity(0))
    timeout = CALL_TIMEOUT * (4 if "asan" in os.environ.get("LD_PRELOAD", "") else 1)
    rundir = tempfile.mkdtemp(prefix="kestrava-hostile-")
    try:
        _write_fixtures(rundir)
        runner = Runner(cases, workers, timeout, rundir)
        runner.run()
        runner.settle()
    finally:
        shutil.rmtree(rundir, ignore_errors=True)
    baseline = {c.target.name: runner.outcomes.get(i, "?") for i, c in enumerate(cases) if c.slot is None}
    report = {
        "targets": [t.name for t in targets],
        "cases": len(cases),
        "workers": workers,
        "children": runner.children,
        "seconds": time.monotonic() - started,
        "baseline": baseline,
        "unbuildable": sorted(set(unbuildable)),
        "failures": runner.failures,
    }
    with open(report_path, "w") as f:
        json.dump(report, f)


# ------------------------------------------------------------------ tests

@pytest.fixture(scope="module")
def report(tmp_path_factory):
    path = tmp_path_factory.mktemp("hostile") / "report.json"
    # single-threaded numerical libraries: the children run side by side
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", OMP_WAIT_POLICY="PASSIVE")
    done = subprocess.run([sys.executable, __file__, str(path)], env=env, capture_output=True, text=True,
                          timeout=3600)
    assert done.returncode == 0, done.stderr[-4000:]
    with open(path) as f:
        result = json.load(f)
    print(f"\n{result['cases']} calls on {len(result['targets'])} callables in {result['seconds']:.0f} s "
          f"({result['workers']} at a time, {result['children']} children)")
    return result


def test_the_whole_surface_is_found(report):
    names = set(report["targets"])
    assert {"kestrava.io.load", "kestrava.PointCloud", "kestrava.SharedImageSet.__getitem__",
            "kestrava.vision.features.Detection.detect_matches", "kestrava.vision.align",
            "kestrava.vision.marker_configuration.ChessboardInfo.grid_size=",
            "kestrava.vision.PoseGraphOptimization.add_constraint #2"} <= names


def test_valid_arguments_are_built_for_every_callable(report):
    # a callable without valid arguments would only ever meet the binding
    # layer's refusal of its arguments: its own checks would go untested
    assert report["unbuildable"] == [], ("add these to INSTANCES or VALID_ARGUMENTS", report["unbuildable"])
    refused = {name: outcome for name, outcome in report["baseline"].items() if outcome.endswith("incompatible")}
    assert refused == {}


def test_no_hostile_input_crashes_hangs_or_escapes(report):
    lines = [f"{what}: {how}\n{tail}" for what, how, tail in report["failures"]]
    assert not lines, "\n".join(lines)


if __name__ == "__main__":
    serve(sys.argv[1])
