"""estimate_optical_flow: present only with the "torch" engine. The bindings are checked in fresh interpreters
(some with a stand-in model runner: one global translation by phase correlation); the engine itself with tiny
TorchScript models of known output, made here with python3-torch."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kestrava
from kestrava import vision
from torch_models import (BusyFlow, ConstantFlow, EchoFlow, Failing, NaNFlow, PythonWatchingFlow, ShiftFlow,
                          StatefulEchoFlow, WrongShape, needs_torch, save, torch)

try:
    import _vision_test_support  # noqa: F401
except ImportError:  # pragma: no cover - built with the tests
    _vision_test_support = None

pytestmark = pytest.mark.skipif(_vision_test_support is None, reason="the test support extension is not built")

PROBE_HEAD = textwrap.dedent("""
    import json, math
    import numpy as np
    import _vision_test_support as support
    support.register_engine("torch")
    import kestrava
    from kestrava import vision

    rng = np.random.default_rng(3)
    base = rng.integers(0, 255, (96, 128)).astype(np.float32)
    base = np.kron(base[::4, ::4], np.ones((4, 4), np.float32))  # blocks: something to correlate

    def shifted(dx, dy):
        return np.roll(np.roll(base, dy, axis=0), dx, axis=1)

    images = kestrava.SharedImageSet(np.stack([shifted(0, 0), shifted(3, -2), shifted(6, -4)]))

    def error_of(call):
        try:
            call()
        except Exception as e:
            return [type(e).__name__, str(e)]
        return None

    out = {}
""")


def probe(body, env=None):
    run = subprocess.run([sys.executable, "-c", PROBE_HEAD + textwrap.dedent(body) + "\nprint(json.dumps(out))"],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def run_bounded(script, *args, timeout=120):
    """Runs `script` in a fresh interpreter in a process group of its own; None when it has not ended
    within `timeout` seconds, after the whole group (children it forked included) is killed."""
    with subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, start_new_session=True) as process:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            return None
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def test_absent_without_the_engine():
    code = ("import _vision_test_support as support\n"
            "support.unregister_engine('torch')\n"
            "from kestrava import vision\n"
            "print([hasattr(vision, n) for n in ('estimate_optical_flow', 'OpticalFlowRAFTSettings',"
            " 'OpticalFlowSEARAFTSettings', 'PointCloudsOverlap', 'MeshGroupCollisionDetection')])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # the function and its settings classes are left out; registration goes on after them
    assert out.stdout.strip() == "[False, False, False, True, True]"
    # with the engine library beside the algorithm library, the engine is there
    assert hasattr(vision, "estimate_optical_flow") and hasattr(vision, "OpticalFlowSEARAFTSettings")


def test_overloads_and_docstring():
    out = probe("""
        f = vision.estimate_optical_flow
        out["doc"] = f.__doc__
        raft = vision.OpticalFlowRAFTSettings()
        out["positional"] = error_of(lambda: f(images, raft, vision.MLModelType.TORCH))
    """)
    signatures = [line for line in out["doc"].splitlines() if line.startswith("1. ") or line.startswith("2. ")]
    assert "OpticalFlowRAFTSettings" in signatures[0] and "OpticalFlowSEARAFTSettings" in signatures[1]
    assert "*, ml_model_type: kestrava.vision.MLModelType = <MLModelType.TORCH: 0>, masks: kestrava.SharedImageSet" \
        " = None, mask_label: int = -1, remove_invalid_flow: bool = False" in signatures[0]
    assert out["doc"].count("A set of n images gives a set of n-1 images") == 1
    assert out["positional"][0] == "TypeError"


def test_settings_and_backends_are_checked_first():
    out = probe("""
        f = vision.estimate_optical_flow
        raft = vision.OpticalFlowRAFTSettings()
        out["none_settings"] = error_of(lambda: f(None, None))
        out["bad_images"] = error_of(lambda: f(None, raft))
        out["one_image"] = error_of(lambda: f(kestrava.SharedImageSet(base[None]), raft))
        out["other_backend"] = error_of(lambda: f(images, raft, ml_model_type=vision.MLModelType.ONNX_RUNTIME))
        out["no_model"] = error_of(lambda: f(images, raft))
        support.remove_flow_runner("torch")
        out["no_runner"] = error_of(lambda: f(images, raft))
    """, env={k: v for k, v in os.environ.items() if k != "KESTRAVA_MODELS"})
    assert out["none_settings"] == ["IncompatibleError", "Invalid OpticalFlow settings."]
    assert out["bad_images"] == out["one_image"] == ["ValueError", "Algorithm does not support input data"]
    assert out["other_backend"] == ["IncompatibleError", "model type 'onnx-runtime' is not supported for "
                                                         "'Optical Flow RAFT'. Available types: [torch]"]
    assert out["no_model"] == ["IncompatibleError", "'Optical Flow RAFT' needs the TorchScript model file "
                               "'optical_flow_raft.pt' in one of the folders listed in the environment variable "
                               "KESTRAVA_MODELS (not set); none holds it"]
    # an engine without a flow runner runs no model
    assert out["no_runner"][0] == "IncompatibleError" and "none is available in this build" in out["no_runner"][1]


def test_a_refusal_logs_what_is_wrong_and_what_to_pass():
    out = probe("""
        raft = vision.OpticalFlowRAFTSettings()
        narrower = np.ascontiguousarray(base[:, :100])
        for name, frames in [("one", [base]), ("sizes", [base, narrower]), ("empty", [])]:
            with kestrava.capture_log() as log:
                error = error_of(lambda: vision.estimate_optical_flow(kestrava.SharedImageSet(frames), raft))
            out[name] = [error, [[c, t] for level, c, t in log.messages if level == 3]]
    """)
    for name, phrases in [
        ("one", ["the image set holds 1 image", "pass at least two images of one size"]),
        ("sizes", ["image 1 is 100x96 pixels and image 0 128x96", "pass frames of one size"]),
        ("empty", ["the image set holds 0 images", "pass at least two images of one size"]),
    ]:
        error, [[category, text]] = out[name]
        assert error == ["ValueError", "Algorithm does not support input data"]
        assert category == "Vision.OpticalFlow" and text.startswith("estimate_optical_flow: ")
        for phrase in phrases:
            assert phrase in text


def test_flow_between_consecutive_images():
    out = probe("""
        support.install_stand_in_flow_runner("torch")
        flow, uncertainty = vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings())
        out["raft"] = [len(flow), flow.name, uncertainty is None, flow[0].numpy().shape, str(flow[0].numpy().dtype)]
        out["means"] = [np.nanmean(flow[i].numpy(), axis=(0, 1)).tolist() for i in range(len(flow))]
        flow, uncertainty = vision.estimate_optical_flow(images, vision.OpticalFlowSEARAFTSettings())
        out["searaft"] = [len(flow), uncertainty.name, len(uncertainty)]
    """)
    assert out["raft"] == [2, "OpticalFlow", True, [96, 128, 2], "float32"]
    for mean in out["means"]:
        assert mean == pytest.approx([3.0, -2.0], abs=0.05)
    assert out["searaft"] == [2, "OpticalFlowUncertainty", 2]


def test_masks_and_invalid_flow_become_nan():
    out = probe("""
        support.install_stand_in_flow_runner("torch")
        masks = np.zeros((3, 96, 128), np.uint8)
        masks[:, :, :64] = 1
        settings = vision.OpticalFlowRAFTSettings()
        flow, _ = vision.estimate_optical_flow(images, settings, masks=kestrava.SharedImageSet(masks), mask_label=1)
        f = flow[0].numpy()
        out["masked"] = [bool(np.isnan(f[:, 64:]).all()), bool(np.isfinite(f[:, :64]).all())]
        flow, _ = vision.estimate_optical_flow(images, settings, masks=kestrava.SharedImageSet(masks))
        out["label_unset"] = bool(np.isfinite(flow[0].numpy()).all())
        flow, _ = vision.estimate_optical_flow(images, settings, remove_invalid_flow=True)
        f = flow[0].numpy()
        # x + 3 leaves the image in the last three columns, y - 2 in the first two rows
        out["invalid"] = [bool(np.isnan(f[:, -3:]).all()), bool(np.isnan(f[:2]).all()),
                          bool(np.isfinite(f[2:, :-3]).all())]
        out["mask_count"] = error_of(lambda: vision.estimate_optical_flow(
            images, settings, masks=kestrava.SharedImageSet(masks[:2])))
    """)
    assert out["masked"] == [True, True]
    assert out["label_unset"] is True
    assert out["invalid"] == [True, True, True]
    assert out["mask_count"] == ["ValueError", "Algorithm does not support input data"]


def test_configuration_is_logged_at_level_one_only():
    out = probe("""
        support.install_stand_in_flow_runner("torch")
        settings = vision.OpticalFlowSEARAFTSettings()
        for level in (0, 1, 2):
            kestrava.set_log_level(level)
            with kestrava.capture_log() as log:
                vision.estimate_optical_flow(images, settings)
            out[str(level)] = [text for _, _, text in log.messages if text.startswith("Optical flow configuration:")]
    """)
    assert out["0"] == [] and out["2"] == []
    assert len(out["1"]) == 1
    dump = out["1"][0]
    assert dump.startswith("Optical flow configuration:\n")
    assert "Optical Flow Parameters" in dump and "ML backend" in dump and "useLargerModel" in dump


# ------------------------------------------------------------------ the torch engine

H, W = 48, 64


def textured(seed=3, height=H, width=W):
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, 255, (height // 4, width // 4)).astype(np.float32)
    return np.kron(blocks, np.ones((4, 4), np.float32))


def shifted_set(shifts, colour=False):
    base = textured()
    frames = [np.roll(np.roll(base, dy, axis=0), dx, axis=1) for dx, dy in shifts]
    if colour:
        frames = [np.stack([f, 255 - f, f / 2], -1).astype(np.uint8) for f in frames]
    return kestrava.SharedImageSet(np.stack(frames).astype(np.uint8))


@pytest.fixture()
def models(tmp_path, monkeypatch):
    """A models folder, the last of those KESTRAVA_MODELS names."""
    folder = tmp_path / "models"
    folder.mkdir()
    monkeypatch.setenv("KESTRAVA_MODELS", f"{tmp_path / 'absent'}::{folder}")
    return folder


def flows(result):
    flow, uncertainty = result
    return [flow[i].numpy() for i in range(len(flow))], uncertainty


@needs_torch
@pytest.mark.parametrize("settings, file, uncertainty", [
    (lambda: vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False), "optical_flow_raft.pt", None),
    (lambda: vision.OpticalFlowSEARAFTSettings(resize_to_default_resolution=False), "optical_flow_searaft.pt", 0.5),
    (lambda: vision.OpticalFlowSEARAFTSettings(True, False), "optical_flow_searaft_large.pt", 0.25),
], ids=["raft", "searaft", "searaft-large"])
def test_constant_flow_between_consecutive_images(models, settings, file, uncertainty):
    save(ConstantFlow(2.5, -1.5, 0.5 if uncertainty is None else uncertainty), models, file)
    (first, second), sets = flows(vision.estimate_optical_flow(shifted_set([(0, 0)] * 3), settings()))
    for flow in (first, second):
        assert flow.shape == (H, W, 2) and flow.dtype == np.float32
        np.testing.assert_array_equal(flow, np.broadcast_to([2.5, -1.5], (H, W, 2)))
    if uncertainty is None:    # RAFT yields none, whatever its model returns
        assert sets is None
    else:
        assert sets.name == "OpticalFlowUncertainty" and len(sets) == 2
        np.testing.assert_array_equal(sets[1].numpy(), np.full((H, W), uncertainty, np.float32))


@needs_torch
def test_an_empty_uncertainty_gives_none(models):
    save(ConstantFlow(1.0, 1.0, -1.0), models, "optical_flow_searaft.pt")
    _, uncertainty = vision.estimate_optical_flow(shifted_set([(0, 0)] * 2), vision.OpticalFlowSEARAFTSettings())
    assert uncertainty is None


@needs_torch
def test_resizing_to_the_model_resolution_scales_the_flow_back(models):
    save(ConstantFlow(4.0, 2.0, -1.0), models, "optical_flow_raft.pt")
    (flow,), _ = flows(vision.estimate_optical_flow(shifted_set([(0, 0)] * 2), vision.OpticalFlowRAFTSettings()))
    # the model runs at 368 x 496: its pixels are W / 496 and H / 368 of ours
    np.testing.assert_allclose(flow, np.broadcast_to([4.0 * W / 496, 2.0 * H / 368], (H, W, 2)), rtol=1e-5)


@needs_torch
@pytest.mark.parametrize("colour", [False, True], ids=["grey", "rgb"])
def test_the_model_sees_both_images_as_rgb_values(models, colour):
    save(EchoFlow(), models, "optical_flow_raft.pt")
    images = shifted_set([(0, 0), (5, 1)], colour)
    (flow,), _ = flows(vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings(
        resize_to_default_resolution=False)))
    first, second = images[0].numpy(), images[1].numpy()
    if not colour:    # grey images come repeated to three channels
        first, second = np.stack([first] * 3, -1), np.stack([second] * 3, -1)
    np.testing.assert_array_equal(flow[..., 0], first[..., 0])
    np.testing.assert_array_equal(flow[..., 1], second[..., 2])


@needs_torch
def test_a_shift_found_by_the_model_with_masks_and_invalid_flow(models):
    save(ShiftFlow(), models, "optical_flow_searaft.pt")
    images = shifted_set([(0, 0), (3, -2), (6, -4)])
    settings = vision.OpticalFlowSEARAFTSettings(resize_to_default_resolution=False)
    (a, b), uncertainty = flows(vision.estimate_optical_flow(images, settings))
    assert uncertainty is None
    for flow in (a, b):
        np.testing.assert_array_equal(flow, np.broadcast_to([3.0, -2.0], (H, W, 2)))

    masks = np.zeros((3, H, W), np.uint8)
    masks[:, :, :32] = 7
    (a, _), _ = flows(vision.estimate_optical_flow(images, settings, masks=kestrava.SharedImageSet(masks),
                                                   mask_label=7))
    assert np.isnan(a[:, 32:]).all() and (a[:, :32] == [3.0, -2.0]).all()
    (a, _), _ = flows(vision.estimate_optical_flow(images, settings, masks=kestrava.SharedImageSet(masks)))
    assert np.isfinite(a).all()
    (a, _), _ = flows(vision.estimate_optical_flow(images, settings, remove_invalid_flow=True))
    # x + 3 leaves the image in the last three columns, y - 2 in the first two rows
    outside = np.zeros((H, W), bool)
    outside[:, -3:] = outside[:2] = True
    assert np.isnan(a[outside]).all() and (a[~outside] == [3.0, -2.0]).all()


@needs_torch
def test_refinements_and_the_previous_flow_add_what_the_model_finds(models):
    # a constant model finds the same displacement on the warped image again
    save(ConstantFlow(1.0, 0.5, -1.0), models, "optical_flow_raft.pt")
    images = shifted_set([(0, 0)] * 3)
    (a, b), _ = flows(vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings(
        num_refinements=2, resize_to_default_resolution=False)))
    np.testing.assert_allclose(a, np.broadcast_to([3.0, 1.5], (H, W, 2)), rtol=1e-6)
    np.testing.assert_allclose(b, a)
    # each pair starts from the flow before it, across calls too; results of
    # runs without the setting (the refined ones above, the one between) are
    # not where a run with it starts
    settings = vision.OpticalFlowRAFTSettings(True, 0, False)
    (a, b), _ = flows(vision.estimate_optical_flow(images, settings))
    flows(vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings(num_refinements=3,
                                                                              resize_to_default_resolution=False)))
    (c, _), _ = flows(vision.estimate_optical_flow(images, settings))
    start = a[0, 0] - [1.0, 0.5]    # whatever an earlier run with the setting left
    assert (b[0, 0] - start).tolist() == [2.0, 1.0] and (c[0, 0] - start).tolist() == [3.0, 1.5]
    with pytest.raises(kestrava.AlgorithmExecutionError):
        vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings(num_refinements=-1))


@needs_torch
def test_a_missing_model_file_is_refused_naming_the_file_and_the_variable(models, tmp_path, monkeypatch):
    save(ConstantFlow(1.0, 1.0, 1.0), models, "optical_flow_searaft.pt")
    images = shifted_set([(0, 0)] * 2)
    with pytest.raises(kestrava.IncompatibleError, match=r"^'Optical Flow SEARAFT' needs the TorchScript model file "
                       r"'optical_flow_searaft_large.pt' in one of the folders listed in the environment variable "
                       r"KESTRAVA_MODELS \(.*absent::.*models\); none holds it$"):
        vision.estimate_optical_flow(images, vision.OpticalFlowSEARAFTSettings(use_larger_model=True))
    # the first folder that holds the file wins
    first = tmp_path / "first"
    first.mkdir()
    save(ConstantFlow(7.0, 7.0, 1.0), first, "optical_flow_searaft.pt")
    monkeypatch.setenv("KESTRAVA_MODELS", f"{first}:{os.environ['KESTRAVA_MODELS']}")
    (flow,), _ = flows(vision.estimate_optical_flow(images, vision.OpticalFlowSEARAFTSettings()))
    assert flow[0, 0].tolist() == pytest.approx([7.0 * W / 496, 7.0 * H / 368], rel=1e-6)


@needs_torch
@pytest.mark.parametrize("make, reason", [
    (lambda folder: save(Failing(), folder, "optical_flow_raft.pt"), "this model always fails"),
    (lambda folder: save(WrongShape(), folder, "optical_flow_raft.pt"),
     r"returned a flow of shape \[1, 2, 47, 64\], expected \[1, 2, 48, 64\]"),
    (lambda folder: (folder / "optical_flow_raft.pt").write_bytes(b"not a model"), "is not a TorchScript module"),
    (lambda folder: torch.save({"weights": torch.zeros(3)}, str(folder / "optical_flow_raft.pt")),
     "is not a TorchScript module"),
], ids=["throws", "wrong shape", "not a model", "pickled weights"])
def test_a_model_that_fails_fails_the_run_and_says_why(models, make, reason):
    make(models)
    images = shifted_set([(0, 0)] * 3)
    with kestrava.capture_log() as log:
        with pytest.raises(kestrava.AlgorithmExecutionError,
                           match="^Algorithm returned with error status: 1: the model failed on images 0 and 1: ") as e:
            vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False))
    # the reason, in the exception as in the log
    assert re.search(reason, str(e.value)), str(e.value)
    texts = [text for level, _, text in log.messages if level == 3]
    assert any(re.search(reason, text) for text in texts), texts
    # nothing is left behind: a good model in its place runs
    save(ConstantFlow(1.0, 2.0, -1.0), models, "optical_flow_raft.pt")
    (flow, _), _ = flows(vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings(
        resize_to_default_resolution=False)))
    assert flow[0, 0].tolist() == [1.0, 2.0]


_STEPS_DURING_RUN = """
import sys
import numpy as np
import kestrava
from kestrava import vision
sys.path.insert(0, sys.argv[1])
from lock_release import steps_during

images = kestrava.SharedImageSet(np.zeros((2, 24, 32), np.uint8))
settings = vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False)
flow, _ = steps_during(lambda: vision.estimate_optical_flow(images, settings), sys.argv[2])
print(float(np.abs(flow[0].numpy()).sum()))
"""


@needs_torch
def test_the_model_runs_without_the_interpreter_lock(models, tmp_path):
    """The model returns only once Python has stepped during its run, so the run ends only if it let go
    of the lock; one that held it would never end."""
    count = tmp_path / "python_steps"
    save(PythonWatchingFlow(str(count)), models, "optical_flow_raft.pt")
    run = run_bounded(_STEPS_DURING_RUN, os.path.dirname(__file__), str(count))
    assert run is not None, "the model run holds the interpreter lock: Python never stepped during it"
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0.0"]


_TORCH_AT_FIRST_USE = """
import sys, threading
import numpy
import kestrava
from kestrava import vision

def torch_mapped():
    return "libtorch" in open("/proc/self/maps").read()

print(torch_mapped())
images = kestrava.SharedImageSet(numpy.zeros((3, 24, 32), numpy.uint8))
start = threading.Barrier(8)
results = [None] * 8

def first_run(k):
    start.wait()
    try:
        flow, _ = vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False))
        results[k] = (len(flow), flow[1].numpy()[5, 7].tolist())
    except Exception as error:
        results[k] = repr(error)

threads = [threading.Thread(target=first_run, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(torch_mapped())
print(sorted(set(map(str, results))))
"""


@needs_torch
def test_import_maps_no_torch_and_the_first_runs_load_it_once(models):
    save(ConstantFlow(1.5, -0.5, -1.0), models, "optical_flow_raft.pt")
    out = subprocess.run([sys.executable, "-c", _TORCH_AT_FIRST_USE], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["False", "True", "['(2, [1.5, -0.5])']"], out.stdout + out.stderr


@needs_torch
def test_an_engine_library_that_cannot_be_opened_is_named_with_the_reason(models, tmp_path):
    save(ConstantFlow(1.0, 1.0, -1.0), models, "optical_flow_raft.pt")
    package = os.path.dirname(kestrava.__file__)
    copy = tmp_path / "python" / "kestrava"
    shutil.copytree(package, copy)
    (copy / "libkestrava_torch.so").write_bytes(b"not a library")
    code = ("import numpy, kestrava\n"
            "from kestrava import vision\n"
            "images = kestrava.SharedImageSet(numpy.zeros((2, 8, 8), numpy.uint8))\n"
            "try:\n"
            "    vision.estimate_optical_flow(images, vision.OpticalFlowRAFTSettings())\n"
            "except kestrava.IncompatibleError as e:\n"
            "    print(e)\n")
    env = dict(os.environ, PYTHONPATH=str(copy.parent))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert out.stdout.startswith("Cannot load libkestrava_torch.so: ")
    assert "libkestrava_torch.so" in out.stdout.split(": ", 1)[1]    # the loader's own reason names the file
    # without the library there is no engine
    (copy / "libkestrava_torch.so").unlink()
    code = "from kestrava import vision; print(hasattr(vision, 'estimate_optical_flow'))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert out.stdout.strip() == "False"


@needs_torch
@pytest.mark.parametrize("dtype, values", [
    ("uint16", lambda base: base.astype(np.uint16) * 257),
    ("int16", lambda base: (base.astype(np.int16) - 128) * 100),
    ("int8", lambda base: (base.astype(np.int16) - 128).astype(np.int8)),
    ("float32", lambda base: base.astype(np.float32) / 255.0 - 0.5),
])
def test_images_of_other_depths_reach_the_model_as_0_to_255(models, dtype, values):
    # one value range for the pair: the second image is the first, darker
    save(EchoFlow(), models, "optical_flow_raft.pt")
    base = textured().astype(np.uint8)
    base[0, 0], base[0, 1] = 0, 255
    first = values(base)
    second = first.copy()
    second[base == 255] = values(np.full_like(base, 200))[base == 255]
    (flow,), _ = flows(vision.estimate_optical_flow(kestrava.SharedImageSet(np.stack([first, second])),
                                                   vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False)))
    np.testing.assert_allclose(flow[..., 0], base, atol=1e-3)
    np.testing.assert_allclose(flow[..., 1], np.where(base == 255, 200, base), atol=1e-3)


@needs_torch
def test_non_finite_model_outputs_are_kept_and_counted_in_the_log(models):
    save(NaNFlow(), models, "optical_flow_raft.pt")
    with kestrava.capture_log() as log:
        (a, b), _ = flows(vision.estimate_optical_flow(shifted_set([(0, 0)] * 3), vision.OpticalFlowRAFTSettings(
            resize_to_default_resolution=False)))
    assert np.isnan(a[0, :-1, 0]).all() and np.isinf(a[:, -1, 0]).all() and (a[1:, :-1] == 1).all()
    # W NaN in the first row and H infinities in the last column, one warning per pair
    counted = [text for level, _, text in log.messages if level == 3 and "NaN or infinite" in text]
    assert counted == [f"{models / 'optical_flow_raft.pt'}: the model returned {W - 1 + H} NaN or infinite values"] * 2


def _flows_of(images, settings):
    flow, _ = vision.estimate_optical_flow(images, settings)
    return [flow[i].numpy() for i in range(len(flow))]


@needs_torch
def test_calls_from_several_threads_give_what_each_gives_alone(models):
    # the model keeps the first image on its module while it works: calls on
    # one loaded module at once would see each other's images
    save(StatefulEchoFlow(), models, "optical_flow_raft.pt")
    settings = vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False)
    sets = [shifted_set([(k, 0), (0, k)], colour=True) for k in range(4)]
    alone = [_flows_of(images, settings) for images in sets]
    for k, (flow,) in enumerate(alone):    # distinct pairs, so that a mix-up shows
        np.testing.assert_array_equal(flow[..., 0], sets[k][0].numpy()[..., 0])
    results = {}
    start = threading.Barrier(4)

    def worker(k):
        start.wait()
        try:
            results[k] = [_flows_of(sets[k], settings) for _ in range(4)]
        except Exception as error:    # noqa: BLE001 - reported below
            results[k] = error

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(4):
        assert not isinstance(results[k], Exception), results[k]
        for (flow,) in results[k]:
            np.testing.assert_array_equal(flow, alone[k][0])


_FORKED = """
import json, multiprocessing, os, sys
import numpy as np

def torch_work():
    # large enough for torch to spread it over its thread team: the thread
    # that forks keeps that team in the child, without its threads
    import torch
    x = torch.linspace(0.0, 1.0, 4000000)
    for _ in range(4):
        x = torch.tanh(x * 1.5 + 0.1)

pixels = np.random.default_rng(4).integers(0, 256, (2, 24, 32, 3), dtype=np.uint8)

def flow_is_echoed(_=None):
    import kestrava
    from kestrava import vision
    flow, _ = vision.estimate_optical_flow(kestrava.SharedImageSet(pixels),
                                           vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False))
    flow = flow[0].numpy()
    return bool((flow[..., 0] == pixels[0, ..., 0]).all() and (flow[..., 1] == pixels[1, ..., 2]).all())

order, how = sys.argv[1:]
if order == "model run, fork":
    flow_is_echoed()    # the engine forms torch's thread team; this script imports no torch
elif order == "torch, import, fork":
    torch_work()
    from kestrava import vision
elif order == "import, torch, fork":
    from kestrava import vision
    torch_work()
else:    # kestrava is first imported after the fork
    torch_work()

if how == "os.fork":
    pid = os.fork()
    if pid == 0:
        os._exit(0 if flow_is_echoed() else 3)
    _, status = os.waitpid(pid, 0)
    print(json.dumps(os.waitstatus_to_exitcode(status)))
else:
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(json.dumps(pool.map(flow_is_echoed, range(4))))
print(json.dumps(flow_is_echoed()))    # and the parent goes on
"""


@needs_torch
@pytest.mark.parametrize("how, child", [("os.fork", 0), ("fork pool", [True] * 4)])
@pytest.mark.parametrize("order", ["model run, fork", "torch, import, fork", "import, torch, fork",
                                   "torch, fork, import"])
def test_a_forked_child_runs_models_after_its_parent_used_torch(models, order, how, child):
    """The parent's model run, or its own torch work (as a script that exports a model does) with or
    without kestrava imported, forms torch's thread team: its child runs the model on its own thread and
    gives the model's flow."""
    save(BusyFlow(), models, "optical_flow_raft.pt")
    run = run_bounded(_FORKED, order, how, timeout=90)
    if run is None:
        pytest.fail(f"a child made by {how} after its parent's torch work ({order}) hangs in its model run")
    assert run.returncode == 0, run.stderr
    assert [json.loads(line) for line in run.stdout.splitlines()] == [child, True]


def _readme_recipe():
    """The README's code block that wraps torchvision's RAFT."""
    readme = open(os.path.join(os.path.dirname(__file__), os.pardir, "README.md")).read()
    return readme[readme.index("Wrapping torchvision's RAFT"):].split("```python\n", 1)[1].split("```", 1)[0]


@needs_torch
def test_the_readme_recipe_exports_a_flow_model_the_engine_runs(tmp_path, monkeypatch):
    """The recipe runs as printed, with random weights in the file it loads (none can be downloaded here),
    and the engine runs what it exports."""
    pytest.importorskip("torchvision", reason="python3-torchvision cannot be imported")
    recipe = _readme_recipe()
    weights = re.search(r'torch\.load\("([^"]+)"\)', recipe).group(1)
    random_weights = ("import torch, torchvision\n"
                      f"torch.save(torchvision.models.optical_flow.raft_small().state_dict(), {weights!r})\n")
    # in a file: torch.jit.script reads the source of the class it compiles
    (tmp_path / "export.py").write_text(random_weights + recipe)
    run = subprocess.run([sys.executable, "export.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path / "models"))
    # RAFT's coarsest correlation level is a 64th of the image's sides: 2 x 2 here, as it must be at least
    base = textured(height=128, width=128)
    images = kestrava.SharedImageSet(np.stack([base, np.roll(base, 2, axis=1)]).astype(np.uint8))
    flow, uncertainty = flows(vision.estimate_optical_flow(
        images, vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False)))
    assert flow[0].shape == images[0].numpy().shape[:2] + (2,)
    assert np.isfinite(flow[0]).all() and uncertainty is None
