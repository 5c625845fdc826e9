"""Geometry whose answer is known, shared by the tests and benchmarks:
placements, meshes, sampled surfaces, and the checks of closed meshes."""
import math

import numpy as np

import kestrava


def rotation(angle, axis):
    """The rotation by `angle` (radians) about `axis`."""
    axis = np.asarray(axis, dtype=float)
    axis = axis / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * (k @ k)


def pose(r=np.eye(3), t=(0, 0, 0)):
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


def icosphere(radius=1.0, subdivisions=3, centre=(0.0, 0.0, 0.0)):
    """A closed sphere mesh with outward-facing triangles (vertices on the sphere)."""
    t = (1.0 + 5.0 ** 0.5) / 2.0
    vertices = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
                (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    vertices = [np.array(v, dtype=float) / np.linalg.norm(v) for v in vertices]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
             (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
             (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        middle = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                m = vertices[a] + vertices[b]
                vertices.append(m / np.linalg.norm(m))
                middle[key] = len(vertices) - 1
            return middle[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = refined
    points = np.array(vertices) * radius + np.asarray(centre, dtype=float)
    return kestrava.Mesh(points, np.array(faces, dtype=np.int32))


def box_mesh(low, high):
    """A closed box mesh with outward-facing triangles."""
    low, high = np.asarray(low, dtype=float), np.asarray(high, dtype=float)
    v = np.array([[(high if (k >> a) & 1 else low)[a] for a in range(3)] for k in range(8)])
    # vertex k has bit a set when coordinate a is high
    quads = [(0, 4, 6, 2), (1, 3, 7, 5), (0, 1, 5, 4), (2, 6, 7, 3), (0, 2, 3, 1), (4, 5, 7, 6)]
    tris = []
    for a, b, c, d in quads:
        tris += [(a, b, c), (a, c, d)]
    return kestrava.Mesh(v, np.array(tris, dtype=np.int32))


def cube(half=1.0):
    """A closed cube mesh of side 2 * half around the origin."""
    return box_mesh((-half,) * 3, (half,) * 3)


def is_closed_and_oriented(triangles):
    """Every edge used by exactly two triangles running through it in opposite directions."""
    tri = np.asarray(triangles)
    if len(tri) == 0:
        return False
    directed = np.concatenate([tri[:, [0, 1]], tri[:, [1, 2]], tri[:, [2, 0]]])
    unique, counts = np.unique(directed, axis=0, return_counts=True)
    if (counts != 1).any():
        return False
    present = {tuple(e) for e in unique}
    return all((b, a) in present for a, b in unique)


def volume(mesh):
    """Signed volume enclosed by a closed mesh (positive when its triangles face outwards)."""
    v, t = mesh.vertices, mesh.triangles
    return np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0


def sphere_cloud(n, radius, centre=(0.0, 0.0, 0.0), seed=0, colors=None):
    """n points spread at random over a sphere, with outward normals."""
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(n, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    points = directions * radius + np.asarray(centre, dtype=float)
    return kestrava.PointCloud(points, directions, None if colors is None else colors(directions))


def plane_cloud(side, shift=(0.0, 0.0, 0.0)):
    """A side x side grid of points 1 apart in z = 0, normals +z, moved by `shift`."""
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    points = np.c_[x.ravel(), y.ravel(), np.zeros(side * side)] + np.asarray(shift)
    return kestrava.PointCloud(points, np.tile([0.0, 0.0, 1.0], (side * side, 1)))
