"""A learned flow model on the "torch" engine: kestrava.vision.estimate_optical_flow
against calling the same TorchScript module straight from python3-torch, as a
user would write it, on the same pair of 496x368 RGB images.

The model is a small convolutional network (three 3x3 layers over both images
stacked), scripted and saved here, so that the run is dominated by the
network as a real flow model's is. Both sides hand the images to the model as
float32 1x3xHxW RGB tensors of 0..255 and take the flow back as an HxWx2
array; estimate_optical_flow also makes the flow image set. The flows of both
are compared before timing.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_torch.py [repeats]
"""
import os
import sys
import tempfile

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


def main():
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
