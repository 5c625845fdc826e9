"""A small camera simulator for whatever needs ground truth (tests, benchmarks,
the demo): calibration targets painted as flat textures and photographed by a
pinhole camera with OpenCV's distortion model, at a known pose, with what real
cameras add (blur, noise, JPEG compression, uneven light).

Distortion is OpenCV's: five coefficients (k1, k2, p1, p2, k3) for the
standard model, four (k1 to k4) for the equidistant fisheye model.

Board frames follow the host's conventions: boards lie in z = 0 with x to the
right and y down as printed, so a camera facing the printed side has a pose
near the identity; single markers are centred on their own origin with y up.
All lengths are in millimetres.

    texture = board_texture(vision.marker_configuration.ChessboardInfo())
    K = camera_matrix(600, 600, 320, 240)
    for R, t in random_views(8, K, DISTORTION, texture.extent, rng=np.random.default_rng(1)):
        image = render(texture, K, DISTORTION, R, t, blur=0.8, noise=2, jpeg=90)
"""
import functools
from dataclasses import dataclass

import cv2
import numpy as np

from geometry import rotation

WHITE, BLACK, BACKGROUND = 235, 25, 100
APRILTAG_DICTIONARIES = {"Tag16h5": cv2.aruco.DICT_APRILTAG_16h5, "Tag25h9": cv2.aruco.DICT_APRILTAG_25h9,
                         "Tag36h10": cv2.aruco.DICT_APRILTAG_36h10, "Tag36h11": cv2.aruco.DICT_APRILTAG_36h11}
# Cells across the square an AprilTag detector finds (the tag's size), as the
# AprilTag library defines its families; the circle, custom and standard
# layouts reach beyond that square (their border is reversed: white inside,
# black around it).
APRILTAG_SQUARE_CELLS = {"Tag16h5": 6, "Tag25h9": 7, "Tag36h10": 8, "Tag36h11": 8, "TagCircle21h7": 5,
                         "TagCircle49h12": 5, "TagCustom48h12": 6, "TagStandard41h12": 5, "TagStandard52h13": 6}


@dataclass
class Texture:
    """The printed target: `image` covers the board plane from `origin` (the
    top-left corner of its first pixel, in mm) at `px_per_mm`. `extent` is the
    box (x0, y0, x1, y1) that a view must show whole (the target's points)."""
    image: np.ndarray
    origin: tuple
    px_per_mm: float
    extent: tuple


def camera_matrix(fx, fy, cx, cy):
    return np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1.0]])


class _Canvas:
    """A white board with a background margin, painted in board coordinates."""

    def __init__(self, x0, y0, x1, y1, px_per_mm, white_margin):
        outer = white_margin + 20.0
        self.origin = (x0 - outer, y0 - outer)
        self.ppm = px_per_mm
        w = int(np.ceil((x1 - x0 + 2 * outer) * px_per_mm))
        h = int(np.ceil((y1 - y0 + 2 * outer) * px_per_mm))
        self.image = np.full((h, w), BACKGROUND, np.uint8)
        self.fill(x0 - white_margin, y0 - white_margin, x1 + white_margin, y1 + white_margin, WHITE)

    def _px(self, x, y):
        return (int(round((x - self.origin[0]) * self.ppm)), int(round((y - self.origin[1]) * self.ppm)))

    def fill(self, x0, y0, x1, y1, value):
        (c0, r0), (c1, r1) = self._px(x0, y0), self._px(x1, y1)
        self.image[r0:r1, c0:c1] = value

    def cells(self, x0, y0, side, bits):
        """A square of `side` at (x0, y0) holding the cell pattern `bits`
        (0 black, anything else white), first row at the top."""
        (c0, r0), (c1, r1) = self._px(x0, y0), self._px(x0 + side, y0 + side)
        n = bits.shape[0]
        rows = np.minimum(((np.arange(r0, r1) - r0 + 0.5) * n / (r1 - r0)).astype(int), n - 1)
        cols = np.minimum(((np.arange(c0, c1) - c0 + 0.5) * n / (c1 - c0)).astype(int), n - 1)
        self.image[r0:r1, c0:c1] = np.where(bits[np.ix_(rows, cols)] > 0, WHITE, BLACK)

    def disc(self, x, y, diameter):
        (c0, r0), (c1, r1) = self._px(x - diameter, y - diameter), self._px(x + diameter, y + diameter)
        r, c = np.mgrid[r0:r1, c0:c1]
        bx = self.origin[0] + (c + 0.5) / self.ppm
        by = self.origin[1] + (r + 0.5) / self.ppm
        patch = self.image[r0:r1, c0:c1]
        patch[(bx - x) ** 2 + (by - y) ** 2 <= (diameter / 2) ** 2] = BLACK

    def texture(self, extent):
        return Texture(self.image, self.origin, self.ppm, extent)


def marker_bits(dictionary_id, marker_id):
    """The cells of a marker with its one-cell black border."""
    dictionary = cv2.aruco.getPredefinedDictionary(dictionary_id)
    side = dictionary.markerSize + 2
    return cv2.aruco.drawMarker(dictionary, marker_id, side, borderBits=1)


@functools.lru_cache(maxsize=256)
def apriltag_cells(family, tag_id):
    """The cells of an AprilTag as printed (0 black, 255 white), its square in
    the middle of those a reversed border adds around it: OpenCV's drawing for
    the four families OpenCV knows, the host's drawing (at one pixel a cell)
    for the others, which the tests read back with the AprilTag library."""
    name = family.name
    if name in APRILTAG_DICTIONARIES:
        return marker_bits(APRILTAG_DICTIONARIES[name], tag_id)
    from kestrava import vision
    tag = vision.marker_configuration.AprilTagInfo()
    tag.id, tag.family, tag.marker_size = tag_id, family, float(APRILTAG_SQUARE_CELLS[name])
    sheet = vision.generate_markers([tag], dpi=25.4, padding=0)[0].numpy()
    return np.ascontiguousarray(sheet.reshape(sheet.shape[0], sheet.shape[1]))


def apriltag_margin(family, side):
    """How far (mm) the printed cells of a tag of size `side` reach beyond its square."""
    square = APRILTAG_SQUARE_CELLS[family.name]
    return (apriltag_cells(family, 0).shape[0] - square) / 2 * side / square


def _grid_markers(canvas, grid, side, separation, bits_of, margin=0.0):
    for row in range(grid[1]):
        for col in range(grid[0]):
            canvas.cells(col * (side + separation) - margin, row * (side + separation) - margin, side + 2 * margin,
                         bits_of(row * grid[0] + col))


def board_texture(description, px_per_mm=8.0, circle_diameter=None):
    """Paints a board description of kestrava.vision.marker_configuration
    (chessboard, ChArUco, ArUco grid, circle or AprilTag board). Circles are
    `circle_diameter` across (default: half their spacing)."""
    kind = type(description).__name__
    grid = tuple(int(v) for v in np.ravel(description.grid_size))
    if kind == "ChessboardInfo":
        cx, cy = (float(v) for v in np.ravel(description.cell_size))
        canvas = _Canvas(-cx, -cy, grid[0] * cx, grid[1] * cy, px_per_mm, max(cx, cy))
        for j in range(grid[1] + 1):
            for i in range(grid[0] + 1):
                if (i + j) % 2 == 0:
                    canvas.fill((i - 1) * cx, (j - 1) * cy, i * cx, j * cy, BLACK)
        return canvas.texture((-cx, -cy, grid[0] * cx, grid[1] * cy))
    if kind == "CharucoBoardInfo":
        cell, side = description.cell_size, description.marker_size
        canvas = _Canvas(0, 0, grid[0] * cell, grid[1] * cell, px_per_mm, cell / 2)
        marker = description.starting_marker
        for j in range(grid[1]):
            for i in range(grid[0]):
                if (i + j) % 2 == 0:
                    canvas.fill(i * cell, j * cell, (i + 1) * cell, (j + 1) * cell, BLACK)
                else:
                    offset = (cell - side) / 2
                    canvas.cells(i * cell + offset, j * cell + offset, side,
                                 marker_bits(description.dictionary.value, marker))
                    marker += 1
        return canvas.texture((0, 0, grid[0] * cell, grid[1] * cell))
    if kind in ("ArucoBoardInfo", "AprilTagBoardInfo"):
        margin = 0.0
        if kind == "ArucoBoardInfo":
            side, dictionary_id, first = description.cell_size, description.dictionary.value, description.starting_marker
            bits_of = lambda k: marker_bits(dictionary_id, first + k)  # noqa: E731
        else:
            side, family = description.marker_size, description.family
            margin = apriltag_margin(family, side)
            bits_of = lambda k: apriltag_cells(family, k)  # noqa: E731
        separation = description.marker_separation
        x1, y1 = grid[0] * side + (grid[0] - 1) * separation, grid[1] * side + (grid[1] - 1) * separation
        canvas = _Canvas(0, 0, x1, y1, px_per_mm, max(separation, side / 4) + margin)
        _grid_markers(canvas, grid, side, separation, bits_of, margin)
        return canvas.texture((0, 0, x1, y1))
    if kind == "CircleBoardInfo":
        points = object_points(description)
        spacing = description.circle_spacing
        diameter = spacing / 2 if circle_diameter is None else circle_diameter
        x1, y1 = points[:, 0].max(), points[:, 1].max()
        canvas = _Canvas(0, 0, x1, y1, px_per_mm, spacing)
        for x, y, _ in points:
            canvas.disc(x, y, diameter)
        r = diameter / 2
        return canvas.texture((-r, -r, x1 + r, y1 + r))
    raise TypeError(f"cannot paint {kind}")


def markers_texture(markers, px_per_mm=8.0):
    """Paints a list of single ArUco markers or AprilTags placed in the plane
    z = 0 of the world by their transforms (translations only)."""
    squares = []
    for m in markers:
        size = m.size if hasattr(m, "size") else m.marker_size
        transform = np.asarray(m.transform if hasattr(m, "transform") else m.transformation)
        if abs(transform[2, 3]) > 1e-9:
            raise ValueError("markers must lie in the plane z = 0")
        if hasattr(m, "dictionary"):
            squares.append((size, transform, marker_bits(m.dictionary.value, m.id), 0.0))
        else:
            squares.append((size, transform, apriltag_cells(m.family, m.id), apriltag_margin(m.family, size)))
    corners = np.concatenate([_square_corners(size, transform) for size, transform, _, _ in squares])
    (x0, y0), (x1, y1) = corners[:, :2].min(axis=0), corners[:, :2].max(axis=0)
    canvas = _Canvas(x0, y0, x1, y1, px_per_mm, max(0.25 * s + m for s, _, _, m in squares))
    for size, transform, bits, margin in squares:
        if not np.allclose(transform[:3, :3], np.eye(3)):
            raise ValueError("only unrotated markers are painted")
        # a marker's y axis points up on the page: its top row lies at +y
        c = transform[:2, 3]
        h = size / 2 + margin
        canvas.cells(c[0] - h, c[1] - h, 2 * h, np.flipud(bits))
    return canvas.texture((x0, y0, x1, y1))


def _square_corners(size, transform):
    h = size / 2
    local = np.array([[-h, h, 0, 1], [h, h, 0, 1], [h, -h, 0, 1], [-h, -h, 0, 1]])
    return (local @ np.asarray(transform).T)[:, :3]


def object_points(description):
    """The target's points in its own frame, in the order the host lists them."""
    kind = type(description).__name__
    if isinstance(description, (list, tuple)):
        return np.concatenate([
            _square_corners(m.size if hasattr(m, "size") else m.marker_size,
                            m.transform if hasattr(m, "transform") else m.transformation) for m in description])
    grid = tuple(int(v) for v in np.ravel(description.grid_size))
    ys, xs = np.mgrid[0:grid[1], 0:grid[0]]
    if kind == "ChessboardInfo":
        cx, cy = (float(v) for v in np.ravel(description.cell_size))
        return np.stack([xs.ravel() * cx, ys.ravel() * cy, np.zeros(xs.size)], axis=1)
    if kind == "CharucoBoardInfo":
        ys, xs = np.mgrid[1:grid[1], 1:grid[0]]
        c = description.cell_size
        return np.stack([xs.ravel() * c, ys.ravel() * c, np.zeros(xs.size)], axis=1)
    if kind == "CircleBoardInfo":
        s = description.circle_spacing
        cx = xs if description.diameter else 2 * xs + ys % 2
        return np.stack([cx.ravel() * s, ys.ravel() * s, np.zeros(xs.size)], axis=1)
    if kind in ("ArucoBoardInfo", "AprilTagBoardInfo"):
        side = description.cell_size if kind == "ArucoBoardInfo" else description.marker_size
        step = side + description.marker_separation
        corners = np.array([[0, 0], [side, 0], [side, side], [0, side]])
        points = [(c * step + dx, r * step + dy, 0.0) for r in range(grid[1]) for c in range(grid[0])
                  for dx, dy in corners]
        return np.array(points)
    raise TypeError(f"no points for {kind}")


def project(points, K, distortion, R, t):
    """Image positions of 3-D points for a camera at world-to-camera pose (R, t)."""
    rvec, _ = cv2.Rodrigues(np.asarray(R, np.float64))
    points = np.asarray(points, np.float64).reshape(-1, 1, 3)
    K, distortion, t = (np.asarray(a, np.float64) for a in (K, distortion, t))
    if len(distortion) == 4:
        image, _ = cv2.fisheye.projectPoints(points, rvec, t.reshape(3, 1), K, distortion)
    else:
        image, _ = cv2.projectPoints(points, rvec, t, K, distortion)
    return image.reshape(-1, 2)


def render(texture, K, distortion, R, t, size=(640, 480), supersample=3, blur=0.0, noise=0.0, jpeg=None,
           light=0.0, rng=None, background=None):
    """The grey image (uint8, `size` = (width, height)) a camera with matrix K
    and distortion sees of the texture at pose (R, t).

    Each pixel averages supersample x supersample rays. Then, in this order:
    `light` in [0, 1) darkens towards one corner and the border (uneven
    light), `blur` is a Gaussian sigma in pixels, `noise` the standard
    deviation of Gaussian noise in grey levels, `jpeg` a JPEG quality.
    `background` (grey, `size`) is what the camera sees around the printed
    sheet instead of a flat grey: a photograph the board is held before,
    mixed with the sheet by how much of each pixel the sheet covers."""
    rng = rng if rng is not None else np.random.default_rng(0)
    width, height = size
    s = supersample
    K_fine = np.asarray(K, np.float64).copy()
    K_fine[:2] *= s
    K_fine[0, 2] += (s - 1) / 2
    K_fine[1, 2] += (s - 1) / 2
    x, y = _rays(tuple(K_fine.ravel()), tuple(np.ravel(distortion)), width * s, height * s)
    # intersect each ray (x, y, 1) with the board plane z = 0, in board coordinates
    R = np.asarray(R, np.float64)
    t = np.asarray(t, np.float64).ravel()
    n = R[:, 2]
    # a wide fisheye lens sees rays parallel to the plane (no intersection)
    with np.errstate(divide="ignore", invalid="ignore"):
        depth = np.float32(n @ t) / (np.float32(n[0]) * x + np.float32(n[1]) * y + np.float32(n[2]))
        px, py, pz = x * depth - np.float32(t[0]), y * depth - np.float32(t[1]), depth - np.float32(t[2])
        maps = []
        for axis, origin in ((0, texture.origin[0]), (1, texture.origin[1])):
            board = np.float32(R[0, axis]) * px + np.float32(R[1, axis]) * py + np.float32(R[2, axis]) * pz
            maps.append((board - np.float32(origin)) * np.float32(texture.px_per_mm) - np.float32(0.5))
    map_x, map_y = maps
    map_x[~(depth > 0) | ~np.isfinite(depth)] = -1e6
    fine = cv2.remap(texture.image, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                     borderValue=BACKGROUND)
    image = cv2.resize(fine.astype(np.float32), (width, height), interpolation=cv2.INTER_AREA)
    if background is not None:
        sheet = (texture.image != BACKGROUND).astype(np.float32)
        fine_sheet = cv2.remap(sheet, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        cover = cv2.resize(fine_sheet, (width, height), interpolation=cv2.INTER_AREA)
        image = image * cover + np.asarray(background, np.float32).reshape(height, width) * (1.0 - cover)
    if light > 0:
        yy, xx = np.mgrid[0:height, 0:width]
        ramp = (xx / width + yy / height) / 2
        vignette = ((xx - width / 2) ** 2 + (yy - height / 2) ** 2) / ((width / 2) ** 2 + (height / 2) ** 2)
        image *= 1.0 - light * (0.6 * ramp + 0.4 * vignette)
    if blur > 0:
        image = cv2.GaussianBlur(image, (0, 0), blur)
    if noise > 0:
        image = image + rng.normal(0.0, noise, image.shape)
    image = np.clip(np.rint(image), 0, 255).astype(np.uint8)
    if jpeg is not None:
        ok, encoded = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, int(jpeg)])
        image = cv2.imdecode(encoded, cv2.IMREAD_GRAYSCALE)
    return image


@functools.lru_cache(maxsize=8)
def _rays(K, distortion, width, height, step=4):
    """The normalised undistorted coordinates (x, y), each of shape (height,
    width), of every pixel centre of a camera (K and distortion as tuples):
    solved exactly on a grid `step` pixels apart and interpolated in between
    (the field is smooth), and kept for the next render with the same camera."""
    K = np.array(K, np.float64).reshape(3, 3)
    distortion = np.array(distortion, np.float64)
    gw, gh = -(-(width - 1) // step) + 1, -(-(height - 1) // step) + 1
    v, u = np.mgrid[0:gh, 0:gw].astype(np.float64) * step
    pixels = np.stack([u.ravel(), v.ravel()], axis=1).reshape(-1, 1, 2)
    criteria = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 20, 1e-10)
    if len(distortion) == 4:
        grid = cv2.fisheye.undistortPoints(pixels, K, distortion, criteria=criteria)
    else:
        grid = cv2.undistortPointsIter(pixels, K, distortion, None, None, criteria)
    grid = grid.reshape(gh, gw, 2).astype(np.float32)
    fv, fu = np.mgrid[0:height, 0:width].astype(np.float32) / step
    fine = cv2.remap(grid, fu, fv, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    x, y = np.ascontiguousarray(fine[..., 0]), np.ascontiguousarray(fine[..., 1])
    x.flags.writeable = y.flags.writeable = False
    return x, y


def random_views(count, K, distortion, extent, rng, size=(640, 480), max_tilt_deg=40.0, fill=(0.45, 0.8),
                 y_up=False, margin=12, min_tilt_deg=8.0):
    """`count` world-to-camera poses (R, t) that show the board box `extent`
    (x0, y0, x1, y1 in the plane z = 0) whole, at least `margin` pixels inside
    the image: tilted `min_tilt_deg` to `max_tilt_deg` about a random in-plane axis,
    turned up to 25 degrees in the image, spanning `fill` of the image width.
    `y_up` is for targets whose y axis points up as printed (single markers)."""
    width, height = size
    K = np.asarray(K, np.float64)
    x0, y0, x1, y1 = extent
    corners = np.array([[x0, y0, 0], [x1, y0, 0], [x1, y1, 0], [x0, y1, 0]], np.float64)
    # points along the edges too, so that strong distortion is taken into account
    edge = np.linspace(0, 1, 9)[:, None]
    outline = np.concatenate([a + edge * (b - a) for a, b in zip(corners, np.roll(corners, -1, axis=0))])
    centre = corners.mean(axis=0)
    span = max(x1 - x0, y1 - y0)
    flip = np.diag([1.0, -1.0, -1.0]) if y_up else np.eye(3)
    views = []
    for _ in range(1000 * count):
        if len(views) == count:
            break
        tilt_axis = np.r_[rng.normal(size=2), 0.0]
        R = (rotation(np.radians(rng.uniform(min_tilt_deg, max_tilt_deg)), tilt_axis)
             @ rotation(np.radians(rng.uniform(-25.0, 25.0)), [0, 0, 1]) @ flip)
        distance = K[0, 0] * span / (rng.uniform(*fill) * width)
        aim = np.array([rng.uniform(0.35, 0.65) * width, rng.uniform(0.35, 0.65) * height, 1.0])
        ray = np.linalg.solve(K, aim)
        t = ray / np.linalg.norm(ray) * distance - R @ centre
        seen = project(outline, K, distortion, R, t)
        camera_z = (outline @ R.T + t)[:, 2]
        if (camera_z > 0).all() and (seen[:, 0] > margin).all() and (seen[:, 0] < width - margin).all() \
                and (seen[:, 1] > margin).all() and (seen[:, 1] < height - margin).all():
            views.append((R, t))
    if len(views) < count:
        raise RuntimeError("could not place the board in view")
    return views
