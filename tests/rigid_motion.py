"""Rigid motions for the tests that build their own ground truth."""
import math

import numpy as np


def rotation(axis, degrees):
    """The rotation by `degrees` about `axis` (Rodrigues)."""
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = math.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(a) * k + (1 - math.cos(a)) * k @ k


def rigid(r, t):
    """The 4x4 transform of rotation `r` and translation `t`."""
    m = np.eye(4)
    m[:3, :3] = r
    m[:3, 3] = t
    return m


def rotation_angle(m):
    """Rotation angle in radians of a 3x3 or 4x4 transform; atan2 keeps small angles exact where acos of the trace
    would round them."""
    r = np.asarray(m)[:3, :3]
    sine = np.linalg.norm([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]]) / 2
    return math.atan2(sine, (np.trace(r) - 1) / 2)
