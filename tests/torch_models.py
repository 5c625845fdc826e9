"""Tiny TorchScript models of known output for the "torch" engine's tests,
made with python3-torch and saved under the names the engine looks for.

Contracts (see the README): flow and stereo models take two float32 1x3xHxW
RGB tensors of values 0..255; flow returns (flow 1x2xHxW, uncertainty
1x1xHxW or an empty tensor), stereo a 1x1xHxW disparity; depth takes one
image and returns a 1x1xHxW depth; RIDE takes one image and returns
(keypoints Nx2, scores N, descriptors NxD).
"""
import pytest

try:
    import torch
except ImportError:  # pragma: no cover - python3-torch is a test dependency
    torch = None

needs_torch = pytest.mark.skipif(torch is None, reason="python3-torch cannot be imported")

if torch is not None:
    @torch.jit.script
    def global_shift(image1: torch.Tensor, image2: torch.Tensor):
        """The translation (dx, dy) from one grey image to the other, by phase correlation."""
        a = torch.fft.fft2(image1)
        b = torch.fft.fft2(image2)
        cross = b * torch.conj(a)
        peak = torch.fft.ifft2(cross / (cross.abs() + 1e-9)).real
        h, w = peak.shape
        index = int(torch.argmax(peak))
        dy, dx = index // w, index % w
        if dy > h // 2:
            dy -= h
        if dx > w // 2:
            dx -= w
        return dx, dy

    class ConstantFlow(torch.nn.Module):
        def __init__(self, dx: float, dy: float, uncertainty: float):
            super().__init__()
            self.dx, self.dy, self.uncertainty = dx, dy, uncertainty

        def forward(self, image1, image2):
            n, c, h, w = image1.shape
            flow = torch.stack([torch.full((h, w), self.dx), torch.full((h, w), self.dy)])[None]
            if self.uncertainty < 0:
                return flow, torch.empty(0)
            return flow, torch.full((1, 1, h, w), self.uncertainty)

    class EchoFlow(torch.nn.Module):
        """Flow x: the red channel of the first image; y: the blue channel of the second."""
        def forward(self, image1, image2):
            return torch.cat([image1[:, 0:1], image2[:, 2:3]], 1), torch.empty(0)

    class ShiftFlow(torch.nn.Module):
        """One translation for the whole image, by phase correlation of the grey images."""
        def forward(self, image1, image2):
            dx, dy = global_shift(image1.mean(1)[0], image2.mean(1)[0])
            n, c, h, w = image1.shape
            flow = torch.stack([torch.full((h, w), float(dx)), torch.full((h, w), float(dy))])[None]
            return flow, torch.empty(0)

    class ConstantDisparity(torch.nn.Module):
        def __init__(self, disparity: float):
            super().__init__()
            self.disparity = disparity

        def forward(self, left, right):
            n, c, h, w = left.shape
            return torch.full((1, 1, h, w), self.disparity)

    class PixelDepth(torch.nn.Module):
        """Depth 100 + x + 2 y at pixel (x, y)."""
        def forward(self, image):
            n, c, h, w = image.shape
            y, x = torch.meshgrid(torch.arange(h, dtype=torch.float32), torch.arange(w, dtype=torch.float32),
                                  indexing="ij")
            return (100.0 + x + 2.0 * y)[None, None]

    class GridRIDE(torch.nn.Module):
        """Keypoints on a grid, shifted by the image's global translation
        against a reference, with descriptors that name their grid cell."""
        def __init__(self, reference, step: int):
            super().__init__()
            self.reference = reference
            self.step = step

        def forward(self, image):
            dx, dy = global_shift(self.reference, image.mean(1)[0])
            n, c, h, w = image.shape
            ys, xs = torch.meshgrid(torch.arange(self.step, h - self.step, self.step, dtype=torch.float32),
                                    torch.arange(self.step, w - self.step, self.step, dtype=torch.float32),
                                    indexing="ij")
            points = torch.stack([xs.flatten() + dx, ys.flatten() + dy], 1)
            n = points.shape[0]
            descriptors = torch.eye(n, 64 if n <= 64 else n)
            scores = torch.arange(n, dtype=torch.float32)
            return points, scores, descriptors

    class FixedRIDE(torch.nn.Module):
        """Keypoints every 8 pixels, whatever the image, with distinct descriptors."""
        def forward(self, image):
            n, c, h, w = image.shape
            ys, xs = torch.meshgrid(torch.arange(0, h, 8, dtype=torch.float32),
                                    torch.arange(0, w, 8, dtype=torch.float32), indexing="ij")
            points = torch.stack([xs.flatten(), ys.flatten()], 1)
            count = points.shape[0]
            return points, torch.ones(count), torch.rand(count, 32)

    class StatefulEchoFlow(torch.nn.Module):
        """EchoFlow that keeps the first image on its module while it works, as
        torchvision's RAFT keeps its correlation pyramid there: two calls on
        the module at once see each other's image."""
        def __init__(self):
            super().__init__()
            self.kept = torch.zeros(0)

        def forward(self, image1, image2):
            self.kept = image1
            x = torch.ones(300, 300) / 300.0
            for _ in range(8):
                x = torch.tanh(x @ x)
            return torch.cat([self.kept[:, 0:1], image2[:, 2:3]], 1) + 0.0 * x.mean(), torch.empty(0)

    class BusyFlow(torch.nn.Module):
        """EchoFlow's flow after elementwise work on a large tensor: work that
        torch spreads over its thread team."""
        def forward(self, image1, image2):
            x = torch.linspace(0.0, 1.0, 2000000)
            for _ in range(4):
                x = torch.tanh(x * 1.5 + 0.1)
            return torch.cat([image1[:, 0:1], image2[:, 2:3]], 1) + 0.0 * x.mean(), torch.empty(0)

    class PythonWatchingFlow(torch.nn.Module):
        """A zero flow, returned only once a Python thread has stepped while
        forward() runs: it waits until the count at the start of the file
        `path` (two int64, the second the model's own) has grown by two, and
        runs for ever if it never does."""
        def __init__(self, path: str):
            super().__init__()
            self.path = path

        def forward(self, image1, image2):
            shared = torch.from_file(self.path, shared=True, size=2, dtype=torch.int64)
            start = int(shared[0])
            while int(shared[0]) < start + 2:
                # a write to the file in the loop: torch's compiler would
                # otherwise read the count once, as nothing else changes it
                shared[1] += 1
            n, c, h, w = image1.shape
            return torch.zeros(1, 2, h, w), torch.empty(0)

    class NaNFlow(torch.nn.Module):
        """Flow 1 everywhere but NaN in the first row and inf in the last column of x."""
        def forward(self, image1, image2):
            n, c, h, w = image1.shape
            flow = torch.ones(1, 2, h, w)
            flow[0, 0, 0, :] = float("nan")
            flow[0, 0, :, -1] = float("inf")
            return flow, torch.empty(0)

    class EchoDepth(torch.nn.Module):
        """Depth: the green channel of the image."""
        def forward(self, image):
            return image[:, 1:2]

    class ColourRIDE(torch.nn.Module):
        """Keypoints at the given places, scored as given or, without scores,
        by the RGB values the model sees there (R * 65536 + G * 256 + B)."""
        def __init__(self, points, scores):
            super().__init__()
            self.points = points
            self.scores = scores

        def forward(self, image):
            xs = self.points[:, 0].clamp(0, image.shape[3] - 1).round().long()
            ys = self.points[:, 1].clamp(0, image.shape[2] - 1).round().long()
            rgb = image[0][:, ys, xs]
            scores = self.scores
            if scores.numel() == 0:
                scores = rgb[0] * 65536.0 + rgb[1] * 256.0 + rgb[2]
            return self.points, scores, rgb.t().contiguous()

    class Failing(torch.nn.Module):
        def forward(self, image1, image2):
            if image1.shape[2] > 0:
                raise RuntimeError("this model always fails")
            return image1

    class WrongShape(torch.nn.Module):
        def forward(self, image1, image2):
            return image1[:, :2, :-1], torch.empty(0)


def save(module, folder, name):
    """Scripts `module` and saves it as `folder`/`name`."""
    torch.jit.script(module).save(str(folder / name))
    return folder / name
