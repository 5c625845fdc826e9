"""The scripts in scripts/, each run as a user runs it, in a copy of the project
whose build step does nothing: the demo from a folder of the user's own, with
a relative folder of photographs; the sanitized test run with its test steps
stubbed."""
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess

import pytest

import kestrava

PROJECT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(kestrava.__file__).resolve().parents[2]


def demo_module():
    found = importlib.util.spec_from_file_location("calibration_demo", PROJECT / "examples" / "demo.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def project_copy(root, parts):
    """`parts` of the project in a project of their own whose build and
    area-graph steps do nothing, so that a test runs a script's own logic
    against the built package without rebuilding it."""
    for part in parts:
        (root / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(PROJECT / part, root / part)
    for step in ("build", "area-graph"):
        (root / "scripts" / step).write_text("#!/bin/sh\nexit 0\n")
        (root / "scripts" / step).chmod(0o755)
    return root


def test_demo_takes_a_relative_folder_from_the_callers_folder_and_writes_the_picture_there(tmp_path):
    project = project_copy(tmp_path / "project",
                           ("scripts/demo", "examples/demo.py", "scenes/board_rendering.py", "scenes/geometry.py"))
    caller = tmp_path / "caller"
    photos = caller / "photos"
    photos.mkdir(parents=True)
    demo = demo_module()
    board = kestrava.vision.marker_configuration.ChessboardInfo()
    board.grid_size, board.cell_size = (9, 7), (30.0, 30.0)
    for i, view in enumerate(demo.photographed_board(board)):
        kestrava.io.save(kestrava.SharedImageSet([view.numpy()]), str(photos / f"view{i:02d}.png"))

    run = subprocess.run([str(project / "scripts" / "demo"), "photos", "--grid", "9x7", "--cell", "30"],
                         cwd=caller, env=dict(os.environ, BUILD_DIR=str(BUILD)), capture_output=True, text=True,
                         timeout=600)

    assert run.returncode == 0, run.stderr
    picture = caller / "calibration_demo.png"
    assert picture.is_file() and not (project / "calibration_demo.png").exists()
    assert f": {picture}\n" in run.stdout
    assert "over the 12 views used" in run.stdout


def stub_test_steps(project, bin_dir, ctest_exit, pytest_passes):
    """A `ctest` found first on PATH and the project's only Python test, each
    leaving a file behind when it runs and passing or failing as asked."""
    bin_dir.mkdir()
    (bin_dir / "ctest").write_text(f"#!/bin/sh\ntouch '{project}/ctest-ran'\nexit {ctest_exit}\n")
    (bin_dir / "ctest").chmod(0o755)
    (project / "tests").mkdir()
    (project / "tests" / "test_stub.py").write_text(
        "import pathlib\n\n\n"
        "def test_stub():\n"
        f"    pathlib.Path({str(project / 'pytest-ran')!r}).touch()\n"
        f"    assert {pytest_passes}\n")


@pytest.mark.parametrize("ctest_exit, pytest_passes", [(8, True), (0, False), (8, False), (0, True)])
def test_sanitize_runs_both_suites_and_fails_if_either_failed(tmp_path, ctest_exit, pytest_passes):
    project = project_copy(tmp_path / "project", ("scripts/sanitize",))
    stub_test_steps(project, tmp_path / "bin", ctest_exit, pytest_passes)

    run = subprocess.run([str(project / "scripts" / "sanitize")], cwd=tmp_path,
                         env=dict(os.environ, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}"),
                         capture_output=True, text=True, timeout=300)

    assert (project / "ctest-ran").exists() and (project / "pytest-ran").exists(), run.stdout + run.stderr
    passed = ctest_exit == 0 and pytest_passes
    assert (run.returncode == 0) == passed, run.stdout + run.stderr
    cpp_line = "== sanitized C++ tests: " + ("passed" if ctest_exit == 0 else f"FAILED (ctest exit {ctest_exit})")
    python_line = "== sanitized Python tests: " + ("passed" if pytest_passes else "FAILED (pytest exit 1)")
    assert cpp_line in run.stdout and python_line in run.stdout, run.stdout


@pytest.mark.parametrize("script, python_line", [("scripts/test", "== Python tests: FAILED (pytest exit 5)"),
                                                 ("scripts/sanitize",
                                                  "== sanitized Python tests: FAILED (pytest exit 5)")])
def test_a_python_suite_that_collected_no_test_fails_the_run(tmp_path, script, python_line):
    project = project_copy(tmp_path / "project", (script,))
    stub_test_steps(project, tmp_path / "bin", ctest_exit=0, pytest_passes=True)
    (project / "tests" / "test_stub.py").write_text("# a file in which pytest finds no test\n")

    run = subprocess.run([str(project / script)], cwd=tmp_path,
                         env=dict(os.environ, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}",
                                  BUILD_DIR=str(tmp_path / "build")),
                         capture_output=True, text=True, timeout=300)

    assert run.returncode != 0 and python_line in run.stdout, run.stdout + run.stderr


def area_graph():
    loader = importlib.machinery.SourceFileLoader("area_graph", str(PROJECT / "scripts" / "area-graph"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("area_graph", loader))
    loader.exec_module(module)
    return module


@pytest.mark.parametrize("graph, found", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
    ({"a": {"b"}, "b": {"a"}, "c": {"a"}}, [["a", "b"]]),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"d", "e"}, "e": {"d"}}, [["a", "b", "c"], ["d", "e"]]),
], ids=["chain", "pair", "ring and pair"])
def test_the_area_graph_finds_every_cycle(graph, found):
    assert sorted(area_graph().cycles(graph)) == found


@pytest.mark.parametrize("header, area", [
    ("src/stereo/StereoDetail.h", "stereo"),
    ("include/kestrava/algorithms/camera/StereoCalibration.h", "camera"),
    ("include/kestrava/algorithms/LogCategories.h", "algorithms"),
    ("include/kestrava/data/Image.h", "data"),
    ("include/kestrava/io/DataIO.h", "io"),
])
def test_the_area_graph_knows_where_a_header_belongs(tmp_path, header, area):
    assert area_graph().header_area(tmp_path / "host" / header, tmp_path / "host") == area



def test_the_area_graph_sees_a_symbol_each_area_defines_for_the_other(tmp_path):
    # an interface's virtual destructor defined in the area that uses the
    # interface, its implementation in another: each area's objects need a
    # symbol only the other's define, and the names nm prints for them hold
    # no ": " that would part the object's path from the symbol
    compiler = shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler to build the objects")
    sources = {
        "runner": "struct Runner { virtual ~Runner(); virtual int run() = 0; };\n"
                  "struct Torch : Runner { int run() override { return 1; } };\n"
                  "Runner* made() { return new Torch; }\n",
        "depth": "struct Runner { virtual ~Runner(); virtual int run() = 0; };\n"
                 "Runner::~Runner() = default;\n"
                 "Runner* made();\n"
                 "int depth() { Runner* r = made(); int d = r->run(); delete r; return d; }\n",
    }
    objects = {}
    for area, text in sources.items():
        (tmp_path / f"{area}.cpp").write_text(text)
        obj = tmp_path / "build: one" / f"{area}.cpp.o"
        obj.parent.mkdir(exist_ok=True)
        subprocess.run([compiler, "-c", "-O2", str(tmp_path / f"{area}.cpp"), "-o", str(obj)], check=True)
        objects[area] = [obj]
    graph = area_graph()
    edges = {(area, other) for area, other, _ in graph.link_edges(objects)}
    assert edges == {("runner", "depth"), ("depth", "runner")}
    assert graph.cycles({area: {o for a, o in edges if a == area} for area in objects}) == [["depth", "runner"]]
