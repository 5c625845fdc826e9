"""A learned flow model on the "torch" engine: kestrava.vision.estimate_optical_flow
against calling the same TorchScript module straight from python3-torch, as a
user would write it, on the same pair of 496x368 RGB images.

The model is a small convolutional network (three 3x3 layers over both images
stacked), scripted and saved here, so that the run is dominated by the
network as a real flow model's is. Both sides hand the images to the model as
float32 1x3xHxW RGB tensors of 0..255 and take the flow back as an HxWx2
array; estimate_optical_flow also makes the flow image set. The flows of both
are compared before timing.

A model whose output has the wrong shape (`wrong-shape [MiB]`): the time and
peak memory of estimate_optical_flow refusing a flow of that size against the
same module called from python3-torch with the shape check a user would
write, each in a fresh interpreter (peak memory is per process). The model
allocates the output once either way; nothing more should be needed to refuse it.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_torch.py [repeats]
     PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_torch.py wrong-shape [MiB, default 1024]
"""
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import torch

import kestrava
from kestrava import vision

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import compare, report  # noqa: E402

WIDTH, HEIGHT = 496, 368
TARGET_RATIO = 1.1


class SmallFlow(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.layers = torch.nn.Sequential(
            torch.nn.Conv2d(6, 32, 3, padding=1), torch.nn.ReLU(),
            torch.nn.Conv2d(32, 32, 3, padding=1), torch.nn.ReLU(),
            torch.nn.Conv2d(32, 2, 3, padding=1))

    def forward(self, image1, image2):
        return self.layers(torch.cat([image1, image2], 1) / 255.0), torch.empty(0)


class HugeWrongFlow(torch.nn.Module):
    """A flow of `rows` rows where the images have fewer."""
    def __init__(self, rows: int):
        super().__init__()
        self.rows = rows

    def forward(self, image1, image2):
        return torch.ones(1, 2, self.rows, image1.shape[3]), torch.empty(0)


_WRONG_SHAPE_RUN = textwrap.dedent("""
    import resource, sys, time
    import numpy as np
    import kestrava, torch
    from kestrava import vision
    side, path = sys.argv[1], sys.argv[2]
    frames = np.zeros((2, 368, 496), np.uint8)
    start = time.perf_counter()
    if side == "ours":
        try:
            vision.estimate_optical_flow(kestrava.SharedImageSet(frames),
                                         vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False))
        except kestrava.AlgorithmExecutionError:
            pass
    else:
        module = torch.jit.load(path)
        with torch.inference_mode():
            a = torch.from_numpy(frames[0]).float()[None, None].expand(1, 3, 368, 496)
            flow, _ = module(a, a)
            assert flow.shape != (1, 2, 368, 496)
    print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
""")


def wrong_shape(mib):
    rows = max(1, mib * 2 ** 20 // (2 * 4 * WIDTH))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "optical_flow_raft.pt")
        torch.jit.script(HugeWrongFlow(rows)).save(path)
        env = dict(os.environ, KESTRAVA_MODELS=folder)
        print(f"a wrongly shaped flow of {2 * 4 * WIDTH * rows / 2 ** 20:.0f} MiB (1x2x{rows}x{WIDTH})")
        for side, label in (("ours", "kestrava estimate_optical_flow refuses it"),
                            ("theirs", "python3-torch module call, shape checked")):
            out = subprocess.run([sys.executable, "-c", _WRONG_SHAPE_RUN, side, path], env=env, check=True,
                                 capture_output=True, text=True)
            seconds, peak = map(float, out.stdout.split())
            print(f"{label + ':':45} {seconds:8.2f} s, peak memory {peak:8.0f} MiB")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "wrong-shape":
        return wrong_shape(int(sys.argv[2]) if len(sys.argv) > 2 else 1024)
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    rng = np.random.default_rng(1)
    frames = rng.integers(0, 256, (2, HEIGHT, WIDTH, 3), dtype=np.uint8)
    with tempfile.TemporaryDirectory() as folder:
        torch.jit.script(SmallFlow()).save(os.path.join(folder, "optical_flow_raft.pt"))
        os.environ["KESTRAVA_MODELS"] = folder
        module = torch.jit.load(os.path.join(folder, "optical_flow_raft.pt"))
        module.eval()
        images = kestrava.SharedImageSet(frames)
        settings = vision.OpticalFlowRAFTSettings(resize_to_default_resolution=False)

        def ours():
            flow, _ = vision.estimate_optical_flow(images, settings)
            return flow[0].numpy()

        def theirs():
            with torch.inference_mode():
                a, b = (torch.from_numpy(f).permute(2, 0, 1)[None].float() for f in frames)
                flow, _ = module(a, b)
                return flow[0].permute(1, 2, 0).numpy()

        np.testing.assert_allclose(ours(), theirs(), rtol=1e-5, atol=1e-5)
        print(f"flow of a {WIDTH}x{HEIGHT} RGB pair, torch threads: {torch.get_num_threads()}")
        our_time, their_time, samples = compare(ours, theirs, repeats)
        report("kestrava estimate_optical_flow", "python3-torch module call", our_time, their_time, samples,
               TARGET_RATIO, against="python3-torch")


if __name__ == "__main__":
    main()
