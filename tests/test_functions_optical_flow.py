"""estimate_optical_flow: present only with the "torch" engine, checked in fresh interpreters that register a
stand-in engine (and, for the runs, a stand-in model runner: one global translation by phase correlation)."""
import json
import subprocess
import sys
import textwrap

import pytest

from kestrava import vision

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


def probe(body):
    run = subprocess.run([sys.executable, "-c", PROBE_HEAD + textwrap.dedent(body) + "\nprint(json.dumps(out))"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_absent_without_the_engine():
    assert not hasattr(vision, "estimate_optical_flow")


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
        out["no_runner"] = error_of(lambda: f(images, raft))
    """)
    assert out["none_settings"] == ["IncompatibleError", "Invalid OpticalFlow settings."]
    assert out["bad_images"] == out["one_image"] == ["ValueError", "Algorithm does not support input data"]
    assert out["other_backend"] == ["IncompatibleError", "model type 'onnx-runtime' is not supported for "
                                                         "'Optical Flow RAFT'. Available types: [torch]"]
    # the engine is only a name here: no model can run
    assert out["no_runner"][0] == "IncompatibleError" and "none is available in this build" in out["no_runner"][1]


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
