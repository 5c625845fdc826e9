"""A short tour: image sets and point clouds from NumPy, and the vision module."""
import numpy as np

import kestrava
from kestrava import vision

# An image set of two RGB frames, built from NumPy arrays.
frames = [np.full((480, 640, 3), v, dtype=np.uint8) for v in (0, 255)]
images = kestrava.SharedImageSet([kestrava.SharedImage(f) for f in frames])
print(images)

# A point cloud on a 10 x 10 grid, with its normals.
xs, ys = np.meshgrid(np.arange(10.0), np.arange(10.0))
points = np.stack([xs.ravel(), ys.ravel(), np.zeros(100)], axis=1)
cloud = kestrava.PointCloud(points, normals=np.tile([0.0, 0.0, 1.0], (100, 1)))
print(cloud)

print(vision.__doc__.splitlines()[0])
print("submodules:", ", ".join(n for n in dir(vision) if isinstance(getattr(vision, n), type(vision))))
