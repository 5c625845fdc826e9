"""Rendered stereo scenes for the stereo tests and benchmarks: calibrated
cameras looking at a textured plane, with what real cameras add (lens
distortion, uneven light, blur, noise, JPEG compression)."""
from dataclasses import dataclass

import cv2
import numpy as np

from geometry import pose

from kestrava import vision


def camera(K, distortion=(0, 0, 0, 0, 0), size=(0, 0), registration=np.eye(4)):
    c = vision.CameraCalibrationDataComponent()
    c.intrinsic_matrix = np.asarray(K, np.float64)
    c.distortion = np.asarray(distortion, np.float64)
    c.image_size = list(size)
    c.registration = np.asarray(registration, np.float64)
    return c


def pose_from_angles(degrees, translation):
    """The pose turned about x, then y, then z by `degrees` (x, y, z), then
    moved by `translation`."""
    ax, ay, az = np.radians(degrees)
    r = (cv2.Rodrigues(np.array([0.0, 0.0, az]))[0] @ cv2.Rodrigues(np.array([0.0, ay, 0.0]))[0]
         @ cv2.Rodrigues(np.array([ax, 0.0, 0.0]))[0])
    return pose(r, translation)


@dataclass
class Plane:
    """A textured plane in world coordinates: a point on it, the rows of
    `axes` are its in-plane x and y directions and its normal; one texel
    measures `texel` units."""
    origin: np.ndarray
    axes: np.ndarray
    texel: float

    def depth_along(self, centres, directions):
        """How far along each ray (centre + t * direction) the plane lies."""
        return ((self.origin - centres) @ self.axes[2]) / (directions @ self.axes[2])


def plane_texture(size=2048, seed=5):
    rng = np.random.default_rng(seed)
    texture = np.full((size, size), 128, np.uint8)
    for _ in range(15000 * size * size // 2048 ** 2):
        x, y = (int(v) for v in rng.integers(0, size, 2))
        r, color = int(rng.integers(2, 20)), int(rng.integers(0, 256))
        if rng.integers(0, 2):
            cv2.circle(texture, (x, y), r, color, -1)
        else:
            cv2.rectangle(texture, (x, y), (x + r, y + r), color, -1)
    return cv2.GaussianBlur(texture, (0, 0), 1.0).astype(np.float32)


def render(texture, plane, K, distortion, registration, size, seed):
    """The plane as the camera sees it: a grey uint8 image of size (width, height)."""
    width, height = size
    u, v = np.meshgrid(np.arange(width, dtype=np.float64), np.arange(height, dtype=np.float64))
    pixels = np.stack([u.ravel(), v.ravel()], 1).reshape(-1, 1, 2)
    criteria = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 50, 1e-12)
    normalised = cv2.undistortPointsIter(pixels, K, distortion, None, None, criteria).reshape(-1, 2)
    rays = np.c_[normalised, np.ones(len(normalised))] @ registration[:3, :3].T
    centre = registration[:3, 3]
    hit = centre + rays * plane.depth_along(centre, rays)[:, None]
    texel = (hit - plane.origin) @ plane.axes[:2].T / plane.texel + texture.shape[0] / 2
    image = cv2.remap(texture, texel[:, 0].reshape(height, width).astype(np.float32),
                      texel[:, 1].reshape(height, width).astype(np.float32), cv2.INTER_LINEAR)
    light = 0.75 + 0.35 * (u / width) - 0.15 * (v / height)
    image = cv2.GaussianBlur(image * light, (0, 0), 0.7)
    image += np.random.default_rng(seed).normal(0, 2.0, image.shape)
    encoded = cv2.imencode(".jpg", np.clip(np.round(image), 0, 255).astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, 92])[1]
    return cv2.imdecode(encoded, cv2.IMREAD_GRAYSCALE)
