"""The README's demo script, run as a user runs it: from a folder of their own,
with a relative folder of photographs."""
import importlib.util
import os
import pathlib
import shutil
import subprocess

import kestrava

PROJECT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(kestrava.__file__).resolve().parents[2]


def demo_module():
    found = importlib.util.spec_from_file_location("calibration_demo", PROJECT / "examples" / "demo.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def project_copy(root):
    """The demo script in a project of its own whose build step does nothing, so
    the test runs the script's own folder handling against the built package
    without rebuilding it."""
    for part in ("scripts/demo", "examples/demo.py", "tests/board_rendering.py", "tests/geometry.py"):
        (root / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(PROJECT / part, root / part)
    (root / "scripts" / "build").write_text("#!/bin/sh\nexit 0\n")
    (root / "scripts" / "build").chmod(0o755)
    return root


def test_demo_takes_a_relative_folder_from_the_callers_folder_and_writes_the_picture_there(tmp_path):
    project = project_copy(tmp_path / "project")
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
