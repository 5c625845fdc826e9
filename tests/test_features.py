"""kestrava.vision.features: detectors, sampler, matchers, pruners, keypoints
and matches, and Detection on rendered images with a known homography."""
import gc
import math
import re
import weakref

import cv2
import numpy as np
import pytest

import kestrava
from kestrava import vision
from refusals import assert_refusal_says
from torch_models import ColourRIDE, GridRIDE, PixelDepth, needs_torch, save, torch

f = vision.features

WIDTH, HEIGHT = 640, 480
# rotation by 7 degrees and scaling about the centre, a shift and a slight tilt
TRUE_H = (np.array([[1, 0, 330], [0, 1, 236], [0, 0, 1.0]])
          @ np.array([[1, 0, 0], [0, 1, 0], [3e-5, -2e-5, 1.0]])
          @ np.array([[0.95 * math.cos(0.122), -0.95 * math.sin(0.122), 0],
                      [0.95 * math.sin(0.122), 0.95 * math.cos(0.122), 0], [0, 0, 1.0]])
          @ np.array([[1, 0, -WIDTH / 2], [0, 1, -HEIGHT / 2], [0, 0, 1.0]]))


def textured_image(seed, width=WIDTH, height=HEIGHT):
    """Random rectangles, ellipses and lines of random grey, lightly blurred."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width), 128, np.uint8)
    for _ in range(width * height // 600):
        x, y = int(rng.integers(0, width)), int(rng.integers(0, height))
        w, h = int(rng.integers(3, 40)), int(rng.integers(3, 40))
        color = int(rng.integers(0, 256))
        kind = rng.integers(0, 3)
        if kind == 0:
            cv2.rectangle(image, (x, y), (x + w, y + h), color, -1)
        elif kind == 1:
            cv2.ellipse(image, (x, y), (w // 2 + 1, h // 2 + 1), float(rng.integers(0, 180)), 0, 360, color, -1)
        else:
            cv2.line(image, (x, y), (x + w, y + h), color, int(rng.integers(1, 4)))
    return cv2.GaussianBlur(image, (3, 3), 0.8)


@pytest.fixture(scope="module")
def pair():
    source = textured_image(1)
    target = cv2.warpPerspective(source, TRUE_H, (WIDTH, HEIGHT), flags=cv2.INTER_LINEAR)
    return kestrava.SharedImageSet([source, target])


def transfer(h, points):
    points = np.asarray(points, np.float64)
    projected = np.c_[points, np.ones(len(points))] @ h.T
    return projected[:, :2] / projected[:, 2:]


def matched_points(keypoints, matches, src=0, dst=1):
    source = np.array([keypoints[src][m.sourceIndex].location for m in matches])
    target = np.array([keypoints[dst][m.targetIndex].location for m in matches])
    return source, target


def inlier_flags(keypoints, matches, tolerance=3.0):
    source, target = matched_points(keypoints, matches)
    return np.linalg.norm(transfer(TRUE_H, source) - target, axis=1) < tolerance


# ------------------------------------------------------------------ module layout

def test_submodule_and_class_hierarchy():
    import kestrava.vision.features as by_import
    assert by_import is vision.features
    assert f.DetectorWithAdaptiveThreshold in f.ORB.__mro__ and f.DetectorType in f.ORB.__mro__
    assert f.DetectorType in f.ShiTomasi.__mro__ and f.DetectorWithAdaptiveThreshold not in f.RIDE.__mro__
    assert issubclass(f.GMSPruner, f.MatchPruner) and issubclass(f.GridBasedMatcher, f.Matcher)
    assert f.NMSSampler.__mro__[1] is not f.DetectorType and len(f.NMSSampler.__mro__) == 3
    for hidden in ("FeatureSampler", "IdentitySampler", "IdentityMatchPruner", "L1", "DOT_PRODUCT"):
        assert not hasattr(f, hidden)


@pytest.mark.parametrize("cls", [f.Keypoint, f.FeatureMatch, f.DetectorType, f.DetectorWithAdaptiveThreshold,
                                 f.Matcher, f.MatchPruner])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_class_docstrings():
    assert f.DetectorType.__doc__ == "Base class for feature detection on 2D images."
    assert f.DetectorWithAdaptiveThreshold.__doc__.startswith(
        "Feature detection which has a functionality of iteratively changing a threshold, to try to fill the image "
        "grid with at least one feature per cell.")
    assert f.Matcher.__doc__ == "Base class for feature matching on 2D images."
    assert f.MatchPruner.__doc__ == "The pruning model removes correspondences which do not fulfill the pruning constraints."
    assert f.Keypoint.__doc__ == "Keypoint used for feature detection."
    assert f.FeatureMatch.__doc__ == "Correspondence between two images."
    assert f.Keypoint.angle.__doc__ == "Computed orientation of the keypoint (-1 if not applicable)."
    assert f.DetectorType.name.__doc__ == "Name of the detector."
    assert f.MatchPruner.name.__doc__ == "Name of the Pruner."


# ------------------------------------------------------------------ settings objects

DEFAULTS = [
    (f.ORB, {"fast_threshold": 20, "edge_threshold": 31, "first_level": 0, "max_features": 500, "num_levels": 8,
             "patch_size": 31, "scale_factor": 1.2, "score_type": 0, "wta_k": 2, "iteratively_adapt_threshold": False,
             "grid_cell_size": 50, "minimum_threshold": 5.0, "threshold_step": 5.0}),
    (f.SIFT, {"contrast_threshold": 0.04, "num_features": 1000, "num_octave_layers": 3, "edge_threshold": 10.0,
              "sigma": 1.6, "iteratively_adapt_threshold": False, "grid_cell_size": 50, "minimum_threshold": 0.01,
              "threshold_step": 0.01}),
    (f.ShiTomasi, {"num_features": 1024, "block_size": 3, "gradient_size": 3, "quality_level": 0.01, "min_dist": 10.0,
                   "k": 0.04, "use_harris_detector": False}),
    (f.RIDE, {"max_features": 1000, "rotation_invariantize": False, "apply_dense_nms": True, "nms_radius": 2}),
    (f.NMSSampler, {"radius": 5.0}),
    (f.BruteForceMatcher, {"norm": f.MatcherNorm.HAMMING, "cross_check": True, "ratio_threshold": 0.8}),
    (f.GridBasedMatcher, {"norm": f.MatcherNorm.HAMMING, "window_size": 20, "check_orientation": False}),
    (f.HomographyMatchPruner, {"inlier_threshold": 3.0}),
    (f.FundamentalMatrixMatchPruner, {"inlier_threshold": 3.0}),
    (f.AutomaticMatchPruner, {"inlier_threshold": 3.0}),
    (f.MatchScorePruner, {"use_max_number_of_matches": True, "max_number_of_matches": 1000,
                          "use_match_score_threshold": False, "match_score_threshold": 100.0}),
    (f.GMSPruner, {"consider_rotation": True, "consider_scale": True, "threshold_factor": 6}),
]


@pytest.mark.parametrize("cls,expected", DEFAULTS, ids=lambda v: getattr(v, "__name__", ""))
def test_defaults_and_signature(cls, expected):
    obj = cls()
    for name, value in expected.items():
        assert getattr(obj, name) == value, name
    signature = cls.__init__.__doc__.splitlines()[0]
    assert signature.startswith("__init__(self: kestrava.vision.features." + cls.__name__)
    for name, value in expected.items():
        if isinstance(value, (bool, int, float)) and not isinstance(value, f.MatcherNorm):
            assert f"= {value!r}" in signature or name not in signature


@pytest.mark.parametrize("obj,text", [
    (f.ORB(max_features=500, scale_factor=1.2, num_levels=8), "ORB(max_features=500, scale_factor=1.2, num_levels=8)"),
    (f.ORB(scale_factor=2.0), "ORB(max_features=500, scale_factor=2, num_levels=8)"),
    (f.SIFT(num_features=100, edge_threshold=10.0, sigma=1.6), "SIFT(num_features=100, edge_threshold=10, sigma=1.6)"),
    (f.ShiTomasi(), "ShiTomasi(num_features=1024, quality=0.01, min_dist=10)"),
    (f.RIDE(max_features=10, rotation_invariantize=True), "RIDE(max_features=10, invariantize=true)"),
    (f.NMSSampler(), "Non Maximum Suppression(radius=5)"),
    (f.NMSSampler(radius=2.5), "Non Maximum Suppression(radius=2.5)"),
    (f.NMSSampler(10000000), "Non Maximum Suppression(radius=1e+07)"),
    (f.BruteForceMatcher(cross_check=True, ratio_threshold=0.75), "BruteForceMatcher(cross_check=true, ratio_threshold=0.75)"),
    (f.GridBasedMatcher(window_size=10, check_orientation=False), "Grid-based(window_size=10, check_orientation=false)"),
    (f.HomographyMatchPruner(inlier_threshold=2.5), "Homography(inlier_threshold=2.5)"),
    (f.HomographyMatchPruner(123456789.0), "Homography(inlier_threshold=123456789)"),
    (f.AutomaticMatchPruner(), "Auto(inlier_threshold=3)"),
    (f.FundamentalMatrixMatchPruner(), "Fundamental Matrix(inlier_threshold=3)"),
    (f.MatchScorePruner(use_max_number_of_matches=True, use_match_score_threshold=False),
     "Match score(use_max_number_of_matches=true, use_score_threshold=false)"),
    (f.GMSPruner(), "Grid-based Motion Statistics(consider_rotation=true, consider_scale=true, factor=6)"),
])
def test_repr(obj, text):
    assert repr(obj) == text


def test_names_are_read_only():
    expected = {f.ORB: "ORB", f.SIFT: "SIFT", f.ShiTomasi: "ShiTomasi", f.RIDE: "RIDE", f.GridBasedMatcher: "Grid-based",
                f.FundamentalMatrixMatchPruner: "Fundamental Matrix", f.GMSPruner: "Grid-based Motion Statistics"}
    for cls, name in expected.items():
        obj = cls()
        assert obj.name == name
        with pytest.raises(AttributeError):
            obj.name = "other"
    assert isinstance(f.BruteForceMatcher().name, str)
    assert not hasattr(f.NMSSampler(), "name")


def test_constructor_arguments_and_properties():
    orb = f.ORB(20, 31)
    assert (orb.fast_threshold, orb.edge_threshold) == (20, 31)
    orb = f.ORB(max_features=700, cell_size=16, adapt_threshold=True, min_threshold=0.5)
    assert (orb.max_features, orb.grid_cell_size, orb.iteratively_adapt_threshold, orb.minimum_threshold) == (700, 16, True, 0.5)
    assert orb.num_levels == 8 and orb.scale_factor == 1.2
    assert f.SIFT(edge_threshold=7.5).edge_threshold == 7.5
    assert f.ShiTomasi(free_param=0.06).k == 0.06
    assert (f.ShiTomasi(500, 5).num_features, f.ShiTomasi(500, 5).block_size, f.ShiTomasi(500, 5).gradient_size) == (500, 5, 3)
    assert f.GMSPruner(thresholdFactor=10).threshold_factor == 10
    assert f.GMSPruner(False, True).consider_rotation is False
    assert f.NMSSampler(3).radius == 3.0
    for call in (lambda: f.ORB(edge_threshold=7.5), lambda: f.ShiTomasi(k=0.06), lambda: f.GMSPruner(threshold_factor=10),
                 lambda: f.BruteForceMatcher(norm=2), lambda: f.MatchScorePruner(max_number_of_matches=1.5)):
        with pytest.raises(TypeError):
            call()

    # values reach the host unchecked and read back as given
    orb.grid_cell_size = -1
    orb.threshold_step = float("nan")
    assert orb.grid_cell_size == -1 and math.isnan(orb.threshold_step)
    pruner = f.MatchScorePruner(max_number_of_matches=-5)
    assert pruner.max_number_of_matches == -5
    assert f.HomographyMatchPruner(-2.0).inlier_threshold == -2.0

    assert all(hasattr(cls(), "grid_cell_size") for cls in (f.ORB, f.SIFT))
    assert not any(hasattr(cls(), "grid_cell_size") for cls in (f.ShiTomasi, f.RIDE))


def test_constructor_docstrings_list_the_descriptions():
    doc = f.NMSSampler.__init__.__doc__
    assert doc.rstrip().endswith("\tradius: defines the minimum allowable distance between two features.")
    assert "Features are first sorted by their response." in doc
    orb_doc = f.ORB.__init__.__doc__
    assert "Implementing the ORB (*oriented BRIEF*) keypoint detector and descriptor extractor." in orb_doc
    assert "\tthreshold_step: the threshold step used to decrease the threshold from iteration to iteration." in orb_doc
    assert "\tconsider_rotation: if True, the algorithm will consider rotation" in f.GMSPruner.__init__.__doc__
    assert "\tinlier_threshold: specifies how far in pixels" in f.HomographyMatchPruner.__init__.__doc__
    assert f.ORB.max_features.__doc__ == "maximum number of features to detect in image."
    assert f.ShiTomasi.k.__doc__ == "Free parameter of the Harris detector."
    assert "{src:04d}" in f.Detection.__init__.__doc__
    assert f.Detection.extract_keypoints.__doc__.rstrip().endswith("Returns:\n\tDetected keypoints.")


def test_matcher_norm():
    assert list(f.MatcherNorm.__members__) == ["L1", "L2", "HAMMING", "HAMMING2", "DOT_PRODUCT"]
    assert [int(v) for v in f.MatcherNorm.__members__.values()] == [0, 1, 2, 3, 4]
    assert f.BruteForceMatcher(norm=f.MatcherNorm.DOT_PRODUCT).norm == f.MatcherNorm.DOT_PRODUCT
    assert f.GridBasedMatcher(norm=f.MatcherNorm.HAMMING2).norm == f.MatcherNorm.HAMMING2

    with pytest.raises(ValueError, match="^GridBasedMatcher does not support 'DotProduct' norm$"):
        f.GridBasedMatcher(norm=f.MatcherNorm.DOT_PRODUCT)
    grid = f.GridBasedMatcher(norm=f.MatcherNorm.L2)
    with pytest.raises(ValueError, match="'DotProduct'"):
        grid.norm = f.MatcherNorm.DOT_PRODUCT
    assert grid.norm == f.MatcherNorm.L2


# ------------------------------------------------------------------ keypoints and matches

@pytest.fixture(scope="module")
def one_keypoint(pair):
    keypoints = f.Detection(pair).extract_keypoints()
    return keypoints[0][0]


def test_keypoint_text_forms(one_keypoint):
    k = one_keypoint
    k.location, k.scale, k.angle, k.response = (10.5, 20), 1, -1.0, 0.0
    assert str(k) == "Keypoint: [(10.5, 20)]"
    assert repr(k) == "Keypoint(location=(10.5,20))"
    k.scale, k.angle, k.response = 2, 45.0, 0.25
    assert str(k) == "Keypoint: [(10.5, 20), s:2, a:45, r:0.25]"
    k.scale, k.angle, k.response = 1, -1.0 + 2.0 ** -53, -0.5
    assert str(k) == "Keypoint: [(10.5, 20), r:-0.5]"
    k.angle, k.response = 0.0, float("nan")
    assert str(k) == "Keypoint: [(10.5, 20), a:0]"
    k.location, k.angle, k.response = (1234567, 0.000012345), -1.0, 0.0
    assert str(k) == "Keypoint: [(1.23457e+06, 1.2345e-05)]"


def test_keypoint_location_is_a_copy(one_keypoint):
    k = one_keypoint
    k.location = [3.0, 4.0]
    location = k.location
    assert location.shape == (2,)
    location[0] = 99.0
    assert list(k.location) == [3.0, 4.0]


def test_feature_match_text_form(pair):
    detection = f.Detection(pair)
    detection.extract_keypoints()
    match = detection.detect_matches(0, 1)[0]
    match.sourceIndex, match.targetIndex, match.score = 3, 7, 0.5
    assert repr(match) == "FeatureMatch(src=3, trg=7)" == str(match)
    assert match.score == 0.5


# ------------------------------------------------------------------ detection on rendered images

@pytest.mark.parametrize("detector,matcher", [
    # FAST corners sit on whole pixels of their level: fine levels keep ORB precise
    (f.ORB(max_features=2000, num_levels=2), f.BruteForceMatcher()),
    (f.SIFT(num_features=1500), f.BruteForceMatcher(norm=f.MatcherNorm.L2)),
    (f.SIFT(num_features=1500), f.BruteForceMatcher(norm=f.MatcherNorm.DOT_PRODUCT, cross_check=False)),
], ids=["orb-hamming", "sift-l2", "sift-dot"])
def test_homography_pruning_recovers_the_true_homography(pair, detector, matcher):
    detection = f.Detection(pair, detector, matcher=matcher, pruner=f.HomographyMatchPruner())
    keypoints = detection.extract_keypoints()
    assert len(keypoints) == 2 and all(len(k) > 300 for k in keypoints)
    matches = detection.detect_matches(0, 1)
    assert len(matches) > 150
    assert inlier_flags(keypoints, matches).mean() > 0.98

    # the pruner removed the outliers: a least-squares fit over what it kept
    source, target = matched_points(keypoints, matches)
    estimated, _ = cv2.findHomography(source, target, 0)
    corners = np.array([[0, 0], [WIDTH, 0], [WIDTH, HEIGHT], [0, HEIGHT]], np.float64)
    error = np.linalg.norm(transfer(estimated, corners) - transfer(TRUE_H, corners), axis=1)
    assert error.max() < 1.0


def test_gms_keeps_inliers_and_drops_outliers(pair):
    # Without cross check and with many features the raw matches carry many
    # wrong pairs; the true homography tells them apart. Gross outliers land
    # in another grid cell (the cells are 32 x 24 pixels here).
    def transfer_errors(keypoints, matches):
        source, target = matched_points(keypoints, matches)
        return np.linalg.norm(transfer(TRUE_H, source) - target, axis=1)

    detector = f.ORB(max_features=5000, num_levels=3)
    matcher = f.BruteForceMatcher(cross_check=False)
    raw_detection = f.Detection(pair, detector, matcher=matcher)
    keypoints = raw_detection.extract_keypoints()
    raw = transfer_errors(keypoints, raw_detection.detect_matches(0, 1))
    assert (raw > 20).sum() > 0.1 * len(raw)

    detection = f.Detection(pair, detector, matcher=matcher, pruner=f.GMSPruner())
    assert [len(k) for k in detection.extract_keypoints()] == [len(k) for k in keypoints]
    kept = transfer_errors(keypoints, detection.detect_matches(0, 1))
    assert (kept > 20).sum() < 0.03 * (raw > 20).sum()
    assert (kept < 3).sum() > 0.9 * (raw < 3).sum()


def repeated_wall(period, seed, details):
    """A wall whose texture repeats every `period` pixels along x, with
    `details` discs of its own here and there, as bricks or windows with
    marks on them."""
    tile = textured_image(seed, period, HEIGHT)
    wall = np.tile(tile, (1, -(-WIDTH // period)))[:, :WIDTH].copy()
    rng = np.random.default_rng(seed + 100)
    for _ in range(details):
        centre = (int(rng.integers(0, WIDTH)), int(rng.integers(0, HEIGHT)))
        cv2.circle(wall, centre, int(rng.integers(3, 12)), int(rng.integers(0, 256)), -1)
    return wall


@pytest.mark.parametrize("period, seed, details", [(96, 1, 150), (96, 2, 400), (160, 1, 150)])
def test_automatic_pruning_takes_the_homography_for_a_wall_with_a_repeated_texture(period, seed, details):
    # A strong change of viewpoint: the far side of the wall shrinks to less than half.
    # Cross-checked matching pairs many points with a copy of their
    # surroundings one period away; those wrong matches all fit epipolar
    # geometries sharing the wall's homography, and must not be taken for
    # depth.
    source = repeated_wall(period, seed, details)
    corners = np.float32([[0, 0], [WIDTH, 0], [WIDTH, HEIGHT], [0, HEIGHT]])
    seen = np.float32([[40, 20], [WIDTH - 240, 140], [WIDTH - 240, HEIGHT - 140], [40, HEIGHT - 20]])
    true_h = cv2.getPerspectiveTransform(corners, seen).astype(np.float64)
    pair = kestrava.SharedImageSet([source, cv2.warpPerspective(source, true_h, (WIDTH, HEIGHT), flags=cv2.INTER_LINEAR)])

    def correct(pruner):
        detection = f.Detection(pair, f.ORB(max_features=2000), matcher=f.BruteForceMatcher(cross_check=True),
                                pruner=pruner)
        keypoints = detection.extract_keypoints()
        source_points, target_points = matched_points(keypoints, detection.detect_matches(0, 1))
        return np.linalg.norm(transfer(true_h, source_points) - target_points, axis=1) < 3.0

    homography, automatic = correct(f.HomographyMatchPruner()), correct(f.AutomaticMatchPruner())
    assert len(homography) > 250 and homography.mean() > 0.98
    assert automatic.mean() > 0.98
    assert automatic.sum() >= 0.95 * homography.sum()


FOCAL = 500.0


def render_planes(planes, position, seed):
    """What a camera at `position` looking along +z (focal length FOCAL,
    WIDTH x HEIGHT) sees of textured rectangles (origin, u, v, texture seed;
    the points origin + a u + b v for a, b in [0, 1]), nearest first, and
    the depth (z) of each pixel's surface (0 where none)."""
    u, v = np.meshgrid(np.arange(WIDTH, dtype=np.float64), np.arange(HEIGHT, dtype=np.float64))
    rays = np.stack([(u - WIDTH / 2) / FOCAL, (v - HEIGHT / 2) / FOCAL, np.ones_like(u)], -1)
    image, depth = np.zeros((HEIGHT, WIDTH), np.float32), np.full((HEIGHT, WIDTH), np.inf)
    for origin, side_u, side_v, texture_seed in planes:
        origin, side_u, side_v = (np.asarray(x, np.float64) for x in (origin, side_u, side_v))
        normal = np.cross(side_u, side_v)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = ((origin - position) @ normal) / (rays @ normal)
            offset = position + rays * t[..., None] - origin
            a, b = offset @ side_u / (side_u @ side_u), offset @ side_v / (side_v @ side_v)
        seen = (t > 0) & (t < depth) & (a >= 0) & (a <= 1) & (b >= 0) & (b <= 1)
        texture = textured_image(texture_seed).astype(np.float32)
        sampled = cv2.remap(texture, (a * (WIDTH - 1)).astype(np.float32), (b * (HEIGHT - 1)).astype(np.float32),
                            cv2.INTER_LINEAR)
        image[seen], depth[seen] = sampled[seen], t[seen]
    image += np.random.default_rng(seed).normal(0, 2.0, image.shape).astype(np.float32)
    return np.clip(np.round(image), 0, 255).astype(np.uint8), np.where(np.isfinite(depth), depth, 0)


# A table seen from 1 m with a box on it before a wall; a board held 0.8 m
# away before a wall 2.5 m away, filling half the view. Each pair is
# rectified, the second camera `baseline` to the right.
DEEP_SCENES = {
    "table": ([((-1.5, -1.2, 1.6), (3, 0, 0), (0, 2.4, 0), 61), ((-0.35, -0.1, 0.9), (0.25, 0, 0), (0, 0.3, 0), 62),
               ((-1.5, 0.3, 0.5), (3, 0, 0), (0, 0, 1.1), 64)], 0.12),
    "board": ([((-0.375, -0.275, 0.8), (0.75, 0, 0.1), (0, 0.55, 0), 71),
               ((-1.7, -1.3, 2.5), (3.4, 0, 0), (0, 2.6, 0), 72)], 0.1),
}


@pytest.mark.parametrize("scene, detector, matcher", [
    ("table", f.ORB(max_features=2000), f.BruteForceMatcher(cross_check=True)),
    ("board", f.ORB(max_features=2000), f.BruteForceMatcher(cross_check=True)),
    ("board", f.SIFT(num_features=2000), f.BruteForceMatcher(norm=f.MatcherNorm.L2, cross_check=True)),
], ids=["table-orb", "board-orb", "board-sift"])
def test_automatic_pruning_keeps_the_matches_of_a_scene_with_depth(scene, detector, matcher):
    # Most matches lie on one plane, so a homography explains much, but
    # depth off it makes the homography lose a fifth of the correct matches
    # or more; the fundamental matrix keeps them.
    planes, baseline = DEEP_SCENES[scene]
    (source, depth), (target, _) = (render_planes(planes, np.array([x, 0.0, 0.0]), seed)
                                    for x, seed in ((0.0, 1), (baseline, 2)))
    pair = kestrava.SharedImageSet([source, target])

    def correct(pruner):
        detection = f.Detection(pair, detector, matcher=matcher, pruner=pruner)
        keypoints = detection.extract_keypoints()
        source_points, target_points = matched_points(keypoints, detection.detect_matches(0, 1))
        column, row = np.round(source_points).astype(int).clip(0, [WIDTH - 1, HEIGHT - 1]).T
        distance = depth[row, column]
        disparity = np.where(distance > 0, FOCAL * baseline / np.where(distance > 0, distance, 1), np.inf)
        expected = source_points - np.c_[disparity, np.zeros(len(disparity))]
        return np.linalg.norm(expected - target_points, axis=1) < 3.0

    homography = correct(f.HomographyMatchPruner())
    fundamental = correct(f.FundamentalMatrixMatchPruner(3.0))
    automatic = correct(f.AutomaticMatchPruner())
    assert fundamental.sum() > 300 and homography.sum() < 0.85 * fundamental.sum()
    assert automatic.sum() >= 0.9 * max(homography.sum(), fundamental.sum())
    assert automatic.mean() > 0.95


def test_other_pruners_and_matchers(pair):
    detection = f.Detection(pair, f.ORB(max_features=1500), pruner=f.AutomaticMatchPruner())
    keypoints = detection.extract_keypoints()
    matches = detection.detect_matches(0, 1)
    assert len(matches) > 150 and inlier_flags(keypoints, matches).mean() > 0.98

    detection = f.Detection(pair, f.ORB(max_features=1500), pruner=f.FundamentalMatrixMatchPruner(1.0))
    detection.extract_keypoints()
    assert len(detection.detect_matches(0, 1)) > 150

    scored = f.Detection(pair, pruner=f.MatchScorePruner(True, 40))
    scored.extract_keypoints()
    best = scored.detect_matches(0, 1)
    assert len(best) == 40
    assert [m.score for m in best] == sorted(m.score for m in best)
    for count in (0, -5):
        nothing = f.Detection(pair, pruner=f.MatchScorePruner(True, count))
        nothing.extract_keypoints()
        assert nothing.detect_matches(0, 1) == []


def test_grid_based_matcher_on_a_shifted_image():
    source = textured_image(2)
    target = np.roll(source, (4, -6), axis=(0, 1))
    detection = f.Detection(kestrava.SharedImageSet([source, target]), f.ORB(max_features=800),
                            matcher=f.GridBasedMatcher(window_size=10))
    keypoints = detection.extract_keypoints()
    matches = detection.detect_matches(0, 1)
    assert len(matches) > 300
    src, dst = matched_points(keypoints, matches)
    assert np.all(np.linalg.norm(dst - src, axis=1) <= 10 + 1e-9)
    # the shift is (-6, 4); ORB's coarse levels place corners within a few pixels
    assert np.mean(np.linalg.norm(dst - src - [-6, 4], axis=1) < 3) > 0.8


def test_shi_tomasi_and_nms_sampler(pair):
    detection = f.Detection(pair, f.ShiTomasi(num_features=400), f.NMSSampler(radius=15))
    keypoints = detection.extract_keypoints()
    for image in keypoints:
        assert 50 < len(image) <= 400
        assert all(k.angle == -1 and "a:" not in str(k) for k in image)
        points = np.array([k.location for k in image])
        distances = np.linalg.norm(points[:, None] - points[None], axis=2) + np.eye(len(points)) * 1e9
        assert distances.min() >= 15
    assert len(detection.detect_matches(0, 1)) > 50


def test_later_changes_to_the_objects_do_not_reach_a_detection(pair):
    sampler = f.NMSSampler(radius=40)
    detector = f.ORB(max_features=300)
    detection = f.Detection(pair, detector, sampler)
    sampler.radius = 0.5
    detector.max_features = 5
    keypoints = detection.extract_keypoints()[0]
    assert len(keypoints) > 5
    points = np.array([k.location for k in keypoints])
    distances = np.linalg.norm(points[:, None] - points[None], axis=2) + np.eye(len(points)) * 1e9
    assert distances.min() >= 40


def test_adaptive_threshold_fills_cells_of_a_faint_image():
    image = textured_image(3)
    image[:, WIDTH // 2:] = (120 + (image[:, WIDTH // 2:].astype(int) - 128) // 16).astype(np.uint8)
    images = kestrava.SharedImageSet([image])

    def filled_cells(detector):
        keypoints = f.Detection(images, detector).extract_keypoints()[0]
        return {(int(k.location[0]) // 80, int(k.location[1]) // 80) for k in keypoints}

    plain = filled_cells(f.ORB(fast_threshold=40, max_features=200))
    adapted = filled_cells(f.ORB(fast_threshold=40, max_features=200, adapt_threshold=True, cell_size=80,
                                 min_threshold=2, threshold_step=4))
    assert len(adapted) > len(plain)


# ------------------------------------------------------------------ errors and guards

def test_none_arguments_are_refused(pair):
    with pytest.raises(TypeError, match="images"):
        f.Detection(None)
    with pytest.raises(TypeError, match="detector_type"):
        f.Detection(pair, None)
    with pytest.raises(TypeError, match="matcher"):
        f.Detection(pair, matcher=None)
    f.Detection(pair, sampler=None, pruner=None)
    with pytest.raises(TypeError):
        f.Detection(pair, sampler=f.ORB())


@pytest.mark.parametrize("pixels, phrases", [
    (np.zeros((20, 20), np.float64), ["image 0 is a 20x20 image of 1 channel of float64 values", "float32 values"]),
    (np.zeros((20, 20, 2), np.uint8), ["image 0 is a 20x20 image of 2 channels of uint8 values",
                                       "1 (grey), 3 (RGB) or 4 (RGBA) channels"]),
], ids=["float64", "two-channels"])
def test_unsupported_image_sets(pixels, phrases):
    # the image that is refused and what is taken instead are logged
    assert_refusal_says(lambda: f.Detection(kestrava.SharedImageSet([pixels])), "Vision.Features", "Detection",
                        phrases)


@pytest.mark.parametrize("dtype", [np.float32, np.uint16, np.int8])
def test_the_pixel_types_besides_uint8_are_taken(dtype):
    images = kestrava.SharedImageSet([textured_image(4, 200, 150).astype(dtype)])
    assert len(f.Detection(images).extract_keypoints()[0]) > 50


def test_detection_keeps_its_image_set_alive():
    images = kestrava.SharedImageSet([textured_image(4, 200, 150)])
    watcher = weakref.ref(images)
    detection = f.Detection(images)
    del images
    gc.collect()
    assert watcher() is not None
    assert len(detection.extract_keypoints()[0]) > 50
    del detection
    gc.collect()
    assert watcher() is None


def test_detect_matches_preconditions(pair):
    detection = f.Detection(pair)
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^keypoints are not extracted yet. Please run "
                                                               "'extract_keypoints' before detecting matches.$"):
        detection.detect_matches(0, 1)
    detection.extract_keypoints()
    with pytest.raises(IndexError, match=r"^specified index values \(-1, 0\) are incorrect, possible ranges \[0, 1\]$"):
        detection.detect_matches(-1, 0)
    with pytest.raises(IndexError, match=r"\(0, 2\)"):
        detection.detect_matches(0, 2)
    same = detection.detect_matches(1, 1)
    assert len(same) > 400 and all(m.sourceIndex == m.targetIndex for m in same)

    empty = f.Detection(kestrava.SharedImageSet())
    assert empty.extract_keypoints() == []
    with pytest.raises(IndexError, match=r"possible ranges \[0, -1\]"):
        empty.detect_matches(0, 0)


@pytest.mark.parametrize("detector, message", [
    (f.ORB(num_levels=0), r"ORB num_levels must lie in \[1, 64\], not 0"),
    (f.ORB(wta_k=7), "ORB wta_k must be 2, 3 or 4, not 7"),
    (f.ORB(scale_factor=0.5), "ORB scale_factor must be greater than 1, not 0.5"),
    (f.ORB(scale_factor=float("nan")), "ORB scale_factor must be greater than 1, not nan"),
    (f.ORB(patch_size=1), r"ORB patch_size must lie in \[2, 1024\] .*, not 1"),
    (f.ORB(edge_threshold=5000), r"ORB edge_threshold must lie in \[0, 1024\] .*, not 5000"),
    (f.ORB(max_features=-1), "ORB max_features must be positive, not -1"),
    (f.ORB(first_level=9), r"ORB first_level must lie in \[0, num_levels\) = \[0, 8\), not 9"),
    # OpenCV cannot resize a pyramid level to nothing, nor blur with a Gaussian of sigma 0
    (f.ORB(scale_factor=3), r"ORB scale_factor must lie in \(1, 2\.\d{4}\] for a 640x480 image with num_levels 8 and "
                            r"first_level 0, .*, not 3$"),
    (f.SIFT(sigma=5e-324), r"SIFT sigma must lie in \[2\.22e-162, 100\] with num_octave_layers 3: .*, not 5e-324$"),
    (f.SIFT(sigma=-1.0), r"SIFT sigma must lie in \(0, 100\], not -1"),
    (f.SIFT(num_features=-5), r"SIFT num_features must not be negative \(0 means no limit\), not -5"),
    (f.SIFT(contrast_threshold=float("inf")), "SIFT contrast_threshold must be finite, not inf"),
    (f.SIFT(num_octave_layers=0), r"SIFT num_octave_layers must lie in \[1, 32\], not 0"),
    (f.ShiTomasi(gradient_size=4), "ShiTomasi gradient_size must be 1, 3, 5 or 7, not 4"),
    (f.ShiTomasi(block_size=0), r"ShiTomasi block_size must lie in \[1, 1024\] .*, not 0"),
    (f.ShiTomasi(quality_level=0.0), "ShiTomasi quality_level must be positive, not 0"),
    (f.ShiTomasi(min_dist=-5.0), "ShiTomasi min_dist must be finite and not negative, not -5"),
], ids=lambda v: repr(v) if not isinstance(v, str) else "")
def test_impossible_detector_settings_are_refused_by_name_and_value(pair, detector, message):
    matcher = f.BruteForceMatcher(norm=f.MatcherNorm.L2)    # fits every detector's descriptors
    with pytest.raises(ValueError, match=f"^{message}"):
        f.Detection(pair, detector, matcher=matcher)


@pytest.mark.parametrize("make, opencv, name", [
    (lambda value: f.ORB(scale_factor=value, num_levels=4),
     lambda image, value: cv2.ORB_create(500, value, 4).detectAndCompute(image, None), "scale_factor"),
    (lambda value: f.SIFT(sigma=value, num_octave_layers=5),
     lambda image, value: cv2.SIFT_create(0, 5, 0.04, 10, value).detectAndCompute(image, None), "sigma"),
], ids=["orb-scale-factor", "sift-sigma"])
def test_the_range_a_refusal_names_is_the_range_opencv_runs_in(pair, make, opencv, name):
    with pytest.raises(ValueError) as refused:
        f.Detection(pair, make(1e300 if name == "scale_factor" else 1e-300)).extract_keypoints()
    low, high = re.search(rf"{name} must lie in [\[(]([^,]+), ([^\]]+)\]", str(refused.value)).groups()
    bound = float(high if name == "scale_factor" else low)
    image = textured_image(1)    # the pair's first image
    # at the bound both run; a step past it OpenCV fails and this module refuses
    opencv(image, bound)
    f.Detection(pair, make(bound)).extract_keypoints()
    beyond = bound * (1.0001 if name == "scale_factor" else 1e-3)
    with pytest.raises(cv2.error):
        opencv(image, beyond)
    with pytest.raises(ValueError, match=f"{name} must lie in"):
        f.Detection(pair, make(beyond)).extract_keypoints()


@pytest.mark.parametrize("detector", [
    f.ORB(adapt_threshold=True, threshold_step=0.0), f.ORB(adapt_threshold=True, threshold_step=float("nan")),
    f.ORB(adapt_threshold=True, cell_size=-1), f.SIFT(adapt_threshold=True, cell_size=0, threshold_step=-1.0),
], ids=["step0", "stepnan", "cell-1", "sift-cell0"])
def test_unusable_adaptive_settings_end_after_one_pass(pair, detector):
    keypoints = f.Detection(pair, detector).extract_keypoints()
    assert all(len(k) > 100 for k in keypoints)


def test_extreme_but_usable_settings_run(pair):
    # no two corners are farther apart than the diagonal: one corner stays
    assert [len(k) for k in f.Detection(pair, f.ShiTomasi(min_dist=1e300)).extract_keypoints()] == [1, 1]
    assert [len(k) for k in f.Detection(pair, f.SIFT(contrast_threshold=1e300)).extract_keypoints()] == [0, 0]
    # the adaptive loop finds nothing on a tiny image and must not fail on it
    tiny = kestrava.SharedImageSet([np.array([[0, 255], [255, 0]], np.uint8)])
    for detector in (f.SIFT(adapt_threshold=True), f.ORB(adapt_threshold=True)):
        assert f.Detection(tiny, detector).extract_keypoints() == [[]]


def test_ride_is_refused_without_its_model(pair, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    detection = f.Detection(pair, f.RIDE())
    with pytest.raises(kestrava.IncompatibleError, match="^'RIDE' needs the TorchScript model file 'ride.pt' in one of "
                       "the folders listed in the environment variable KESTRAVA_MODELS"):
        detection.extract_keypoints()


@needs_torch
def test_ride_keypoints_from_a_torchscript_model_go_into_the_matchers(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    source = textured_image(4, 160, 120)
    target = np.roll(source, (4, -6), axis=(0, 1))
    save(GridRIDE(torch.from_numpy(source.astype(np.float32)), 16), tmp_path, "ride.pt")
    images = kestrava.SharedImageSet([source, target])
    detection = f.Detection(images, f.RIDE(max_features=100, apply_dense_nms=False),
                            matcher=f.BruteForceMatcher(norm=f.MatcherNorm.L2))
    keypoints = detection.extract_keypoints()
    grid = [(x, y) for y in range(16, 120 - 16, 16) for x in range(16, 160 - 16, 16)]
    assert [tuple(k.location) for k in keypoints[0]] == sorted(grid, key=lambda p: -grid.index(p))
    assert keypoints[0][0].response == len(grid) - 1
    # the model's grid follows the shift: every keypoint matches its own
    matches = detection.detect_matches(0, 1)
    assert len(matches) == len(grid)
    src, dst = matched_points(keypoints, matches)
    np.testing.assert_array_equal(dst - src, np.broadcast_to([-6, 4], src.shape))
    # the strongest first, at most max_features, none within the NMS radius of a stronger one
    few = f.Detection(images, f.RIDE(max_features=5)).extract_keypoints()[0]
    assert [tuple(k.location) for k in few] == sorted(grid, key=lambda p: -grid.index(p))[:5]
    spread = f.Detection(images, f.RIDE(nms_radius=20)).extract_keypoints()[0]
    locations = np.array([k.location for k in spread])
    distances = np.linalg.norm(locations[:, None] - locations[None], axis=-1)
    assert len(spread) < len(grid) and distances[~np.eye(len(spread), dtype=bool)].min() > 20


@needs_torch
def test_ride_sees_colour_images_in_rgb(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    points = [(5, 7), (30, 20), (12, 33)]
    save(ColourRIDE(torch.tensor(points, dtype=torch.float32), torch.empty(0)), tmp_path, "ride.pt")
    rgb = np.random.default_rng(2).integers(0, 256, (40, 48, 3)).astype(np.uint8)
    keypoints = f.Detection(kestrava.SharedImageSet([rgb]), f.RIDE(apply_dense_nms=False)).extract_keypoints()[0]
    # each score: the RGB values the model saw at its keypoint
    seen = {tuple(k.location): k.response for k in keypoints}
    assert seen == {(x, y): float(rgb[y, x, 0]) * 65536 + float(rgb[y, x, 1]) * 256 + float(rgb[y, x, 2])
                    for x, y in points}


@needs_torch
def test_ride_drops_non_finite_keypoints_before_choosing_the_strongest(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    rng = np.random.default_rng(4)
    count = 600
    points = np.stack([rng.uniform(0, 63, count), rng.uniform(0, 47, count)], 1).astype(np.float32)
    scores = rng.permutation(count).astype(np.float32)
    scores[::3] = np.nan
    points[1::7, 0] = np.inf
    save(ColourRIDE(torch.from_numpy(points), torch.from_numpy(scores)), tmp_path, "ride.pt")
    image = kestrava.SharedImageSet([rng.integers(0, 256, (48, 64)).astype(np.uint8)])
    keypoints = f.Detection(image, f.RIDE(max_features=100, apply_dense_nms=False)).extract_keypoints()[0]
    finite = np.isfinite(scores) & np.isfinite(points).all(1)
    best = np.argsort(-np.where(finite, scores, -np.inf), kind="stable")[:100]
    assert [k.response for k in keypoints] == scores[best].tolist()
    np.testing.assert_array_equal([k.location for k in keypoints], points[best])


@needs_torch
def test_a_ride_model_of_the_wrong_outputs_fails_the_detection(pair, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    save(PixelDepth(), tmp_path, "ride.pt")
    with kestrava.capture_log() as log:
        with pytest.raises(kestrava.AlgorithmExecutionError):
            f.Detection(pair, f.RIDE()).extract_keypoints()
    assert any("the RIDE model returned 1 tensors" in text for _, _, text in log.messages), log.messages


def test_settings_are_checked_again_for_images_added_after_construction():
    images = kestrava.SharedImageSet([np.zeros((1100, 1100), np.uint8)])
    detection = f.Detection(images, f.ORB(edge_threshold=1050))    # fits an image this large
    images.append(np.zeros((64, 64), np.uint8))
    with pytest.raises(ValueError, match=r"^ORB edge_threshold must lie in \[0, 1024\] .*, not 1050$"):
        detection.extract_keypoints()


@pytest.mark.parametrize("detector, matcher, message", [
    # the default matcher's HAMMING norm cannot compare SIFT's descriptors
    (f.SIFT(num_features=200), None,
     r"^the HAMMING norm needs binary descriptors, but the keypoints carry float descriptors: "
     r"give Detection a matcher for them, for example matcher=BruteForceMatcher\(norm=MatcherNorm.L2\)$"),
    (f.SIFT(num_features=200), f.GridBasedMatcher(norm=f.MatcherNorm.HAMMING2), "^the HAMMING2 norm needs binary"),
    (f.ORB(), f.BruteForceMatcher(norm=f.MatcherNorm.DOT_PRODUCT),
     r"^the DOT_PRODUCT norm needs float descriptors, but the keypoints carry binary descriptors: "
     r"give Detection a matcher for them, for example matcher=BruteForceMatcher\(norm=MatcherNorm.HAMMING\)$"),
], ids=["sift-default", "sift-grid-hamming2", "orb-dot"])
def test_a_norm_that_cannot_compare_the_descriptors_names_the_fix(pair, detector, matcher, message):
    detection = f.Detection(pair, detector, matcher=matcher) if matcher else f.Detection(pair, detector)
    detection.extract_keypoints()    # keypoints alone need no matcher
    with pytest.raises(ValueError, match=message):
        detection.detect_matches(0, 1)
    # the fix the message names works
    fix = f.MatcherNorm.L2 if isinstance(detector, f.SIFT) else f.MatcherNorm.HAMMING
    detection = f.Detection(pair, detector, matcher=f.BruteForceMatcher(norm=fix))
    detection.extract_keypoints()
    assert len(detection.detect_matches(0, 1)) > 0


# ------------------------------------------------------------------ logging

def test_match_count_log_lines(pair, log_level):
    log_level(2)
    plain = f.Detection(pair)
    pruned = f.Detection(pair, pruner=f.HomographyMatchPruner())
    for detection in (plain, pruned):
        detection.extract_keypoints()
    with kestrava.capture_log() as log:
        matches = plain.detect_matches(0, 1)
    assert log.messages == [(2, "", f"Matched {len(matches)} features between image 0 and 1")]
    with kestrava.capture_log() as log:
        kept = pruned.detect_matches(1, 0)
    texts = [text for level, category, text in log.messages if category == ""]
    assert texts[0].startswith("Matched ") and texts[0].endswith(" features between image 1 and 0")
    assert texts[-1] == f"{len(kept)} matches after pruning"
    log_level(3)
    with kestrava.capture_log() as log:
        plain.detect_matches(0, 1)
    assert log.messages == []


@pytest.mark.parametrize("level,dumped", [(0, False), (1, True), (2, False)])
def test_configuration_dump_only_at_level_one(pair, log_level, level, dumped):
    log_level(level)
    with kestrava.capture_log() as log:
        f.Detection(pair, f.SIFT(num_features=77), f.NMSSampler(2.5), pruner=f.GMSPruner(thresholdFactor=9))
    dumps = [text for lvl, category, text in log.messages if text.startswith("Feature detection configuration:\n")]
    assert len(dumps) == int(dumped)
    if dumped:
        text = dumps[0]
        for part in ("SIFT Detector Parameters", "Sampler Parameters", "Matcher Parameters", "Pruner Parameters",
                     "77", "2.5", "9"):
            assert part in text
