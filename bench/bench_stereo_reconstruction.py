"""Stereo reconstruction of a rendered pair, block matching and semi-global
block matching at 640x480, 1280x720 and 1920x1080:
kestrava.vision.stereo.stereo_reconstruction against the same work done
straight through OpenCV's Python bindings, as a user would write it.

The pair is a rendered textured plane 1.5 m in front of a calibrated rig
(lens distortion, uneven light, blur, noise, JPEG). The OpenCV side rectifies
from the calibration every call (cv2.stereoRectify, both pixel maps, bilinear
remap), matches with the same settings (cv2.StereoBM, cv2.StereoSGBM) and turns
the disparities into points (cv2.reprojectImageTo3D); stereo_reconstruction
also hands back the depth images and coloured point clouds. Before timing,
the disparities of both must be the same to the pixel and the points the same
to float precision.

Time: medians of both sides, alternating every two timed calls (the module reuses the rectification
maps of a rig it has seen; the OpenCV side makes them every call). Memory: how
far the first call on a rig raises the peak resident size of a fresh process
(after a call on a small pair has started the libraries), its results kept;
each side in its own process, large blocks mapped on their own (see
peak_growth).

What the results cost per pixel: stereo_reconstruction hands back 56 bytes
(float disparity 4, float depth 4, the cloud's points and colours as three
doubles each, 24 + 24) and keeps the rig's rectification maps for its next
call (6 bytes per pixel and camera, 12); the minimal OpenCV path hands back 16 (float
disparity 4, float XYZ 12). So the memory is compared twice: with that
minimal path (the target), and with the OpenCV path that hands back what
stereo_reconstruction does (a cloud in double precision as Open3D takes it,
the XYZ as float64 and the rectified left image's colours as float64 in
[0, 1], plus the depth image, NaN where nothing was seen; checked equal to
ours), which shows how much of the gap is the richer result and how much is
overhead.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_stereo_reconstruction.py [repeats] [sizes...]
     (sizes as 640x480; all three by default; under taskset -c 0,1 for two cores)
"""
import gc
import json
import os
import subprocess
import sys

import cv2
import numpy as np

import kestrava
from kestrava import vision

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
from side_by_side import compare, report  # noqa: E402
from stereo_scene import Plane, camera, plane_texture, pose_from_angles, render  # noqa: E402

SIZES = [(640, 480), (1280, 720), (1920, 1080)]
D_LEFT = np.array([-0.12, 0.05, 0.001, -0.0008, 0.0])
D_RIGHT = np.array([-0.10, 0.03, -0.0005, 0.001, 0.0])
REG_LEFT = np.eye(4)
REG_RIGHT = pose_from_angles((0.8, -3.0, 1.5), (120.0, 2.0, -3.0))
PLANE = Plane(np.array([0.0, 0.0, 1500.0]), pose_from_angles((10, -15, 0), (0, 0, 0))[:3, :3].T.copy(), 0.6)
SGBM = dict(block_size=5, p1=600, p2=2400, disp12_max_diff=1, pre_filter_cap=63, uniqueness_ratio=10,
            speckle_window_size=100, speckle_range=2, mode=0)
TIME_TARGET = 1.0
MEMORY_TARGET = 1.5


def intrinsics(width, height):
    """The rig's intrinsics scaled to the image size (84 pixels of disparity at 1280x720)."""
    s = width / 1280
    return (np.array([[1050.0 * s, 0, 641 * s], [0, 1046 * s, 357 * s], [0, 0, 1]]),
            np.array([[1062.0 * s, 0, 632 * s], [0, 1059 * s, 364 * s], [0, 0, 1]]))


class Case:
    """One pair, its calibrated image sets and both ways of reconstructing it."""

    def __init__(self, method, width, height):
        size = (width, height)
        k_left, k_right = intrinsics(width, height)
        texture = plane_texture(4096)
        self.left_image = render(texture, PLANE, k_left, D_LEFT, REG_LEFT, size, 1)
        self.right_image = render(texture, PLANE, k_right, D_RIGHT, REG_RIGHT, size, 2)
        self.left, self.right = kestrava.SharedImageSet([self.left_image]), kestrava.SharedImageSet([self.right_image])
        self.left.components.add(camera(k_left, D_LEFT, size, REG_LEFT))
        self.right.components.add(camera(k_right, D_RIGHT, size, REG_RIGHT))
        disparities = max(64, 64 * round(width / 640))
        if method == "BM":
            self.parameters = vision.stereo.BlockMatchingParameters(num_disparities=disparities)
            p = self.parameters
            self.matcher = cv2.StereoBM_create(p.num_disparities, p.block_size)
            for name in ("min_disparity", "disp12_max_diff", "speckle_range", "speckle_window_size", "pre_filter_cap",
                         "pre_filter_size", "pre_filter_type", "texture_threshold", "uniqueness_ratio"):
                getattr(self.matcher, "set" + "".join(w.capitalize() for w in name.split("_")))(getattr(p, name))
            self.matcher.setSmallerBlockSize(p.smaller_bock_size)
        else:
            self.parameters = vision.stereo.SemiGlobalBlockMatchingParameters(num_disparities=disparities, **SGBM)
            s = SGBM
            self.matcher = cv2.StereoSGBM_create(0, disparities, s["block_size"], s["p1"], s["p2"],
                                                 s["disp12_max_diff"], s["pre_filter_cap"], s["uniqueness_ratio"],
                                                 s["speckle_window_size"], s["speckle_range"],
                                                 cv2.STEREO_SGBM_MODE_SGBM)
        left_to_right = np.linalg.inv(REG_RIGHT) @ REG_LEFT
        self.R, self.T = left_to_right[:3, :3], left_to_right[:3, 3]
        self.k_left, self.k_right, self.size = k_left, k_right, size

    def ours(self):
        return vision.stereo.stereo_reconstruction(self.left, self.right, reconstruction_parameters=self.parameters)

    def theirs(self):
        disparity, points, _ = self._opencv()
        return disparity, points

    def theirs_same_outputs(self):
        """What ours hands back, through OpenCV and NumPy: disparity and depth
        (NaN where nothing was matched or seen), points and colours in double
        precision."""
        disparity, points, left = self._opencv()
        unseen = ~(disparity > 0)
        disparity[disparity < 0] = np.nan
        points[unseen] = np.nan
        depth = np.ascontiguousarray(points[..., 2])
        cloud_points = points.reshape(-1, 3).astype(np.float64)
        cloud_colours = np.broadcast_to(left.reshape(-1, 1), (left.size, 3)) / 255.0    # the views are grey
        return disparity, depth, cloud_points, cloud_colours

    def _opencv(self):
        """Disparity, XYZ image and the rectified left image."""
        R1, R2, P1, P2, Q, _, _ = cv2.stereoRectify(self.k_left, D_LEFT, self.k_right, D_RIGHT, self.size, self.R,
                                                    self.T, flags=cv2.CALIB_ZERO_DISPARITY, alpha=1)
        rectified = []
        for image, K, D, Ri, Pi in ((self.left_image, self.k_left, D_LEFT, R1, P1),
                                    (self.right_image, self.k_right, D_RIGHT, R2, P2)):
            map_x, map_y = cv2.initUndistortRectifyMap(K, D, Ri, Pi, self.size, cv2.CV_32FC1)
            rectified.append(cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR))
        disparity = self.matcher.compute(*rectified).astype(np.float32) / 16.0
        return disparity, cv2.reprojectImageTo3D(disparity, Q, handleMissingValues=True), rectified[0]

    def check(self):
        """Same disparities to the pixel, same points to float precision; the
        OpenCV path with the same outputs hands back what ours does."""
        result, (disparity, points) = self.ours(), self.theirs()
        mine = result.disparity[0].numpy()
        valid = disparity >= 0
        assert valid.mean() > 0.5, valid.mean()
        assert np.array_equal(np.isfinite(mine), valid), "the matched pixels differ"
        assert np.array_equal(mine[valid], disparity[valid]), "the disparities differ"
        cloud = result.point_clouds[0]
        mine = cloud.points.reshape(points.shape)
        seen = valid & (disparity > 0)    # zero disparity: a point at infinity, NaN in the cloud
        assert np.array_equal(np.isfinite(mine[..., 2]), seen)
        np.testing.assert_allclose(mine[seen], points[seen], rtol=2e-5, atol=1e-3)
        np.testing.assert_allclose(result.depth[0].numpy()[seen], points[seen][:, 2], rtol=2e-5)
        disparity, depth, cloud_points, cloud_colours = self.theirs_same_outputs()
        np.testing.assert_array_equal(result.disparity[0].numpy(), disparity)
        np.testing.assert_allclose(result.depth[0].numpy(), depth, rtol=2e-5)
        np.testing.assert_allclose(cloud.points, cloud_points, rtol=2e-5, atol=1e-3)
        np.testing.assert_array_equal(cloud.colors, cloud_colours)
        return valid.mean()


def peak_growth(method, width, height, side):
    """MB by which one call raises the peak resident size, in a fresh process (see the top)."""
    code = ("import sys; sys.argv = ['']; sys.path.insert(0, %r); import bench_stereo_reconstruction as b; "
            "print(b.measure_here(%r, %d, %d, %r))" % (os.path.dirname(os.path.abspath(__file__)), method, width,
                                                        height, side))
    # every block from 128 kB on mapped on its own and returned when freed, on
    # both sides: the resident size then follows what is really in use,
    # not what the allocator happens to keep from earlier work
    environment = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(128 << 10))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=environment).stdout
    return json.loads(out.splitlines()[-1])


def _status_kb(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def measure_here(method, width, height, side):
    warm = Case(method, 320, 240)    # libraries and thread pools start here, not in the measured call
    getattr(warm, side)()
    case = Case(method, width, height)
    work = getattr(case, side)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")    # the peak resident size starts again from here
    before = _status_kb("VmRSS")
    kept = work()    # noqa: F841 (the results stay alive while the peak is read)
    return json.dumps((_status_kb("VmHWM") - before) / 1024)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    sizes = [tuple(int(v) for v in s.split("x")) for s in sys.argv[2:]] or SIZES
    print(f"load average before: {os.getloadavg()}")
    for width, height in sizes:
        for method in ("BM", "SGBM"):
            case = Case(method, width, height)
            matched = case.check()
            print(f"{method} {width}x{height}: matched pixels {matched:.3f}; same disparities and points as OpenCV")
            # short rounds: a loaded machine's load drifts less between the two sides
            k, o, samples = compare(case.ours, case.theirs, repeats, rounds=max(3, repeats // 2))
            report(f"stereo_reconstruction ({method}, {width}x{height})",
                   f"cv2 rectify + {'StereoBM' if method == 'BM' else 'StereoSGBM'} + reprojectImageTo3D", k, o,
                   samples, TIME_TARGET, digits=1)
            ours, theirs, same = (peak_growth(method, width, height, side)
                                  for side in ("ours", "theirs", "theirs_same_outputs"))
            ratio = ours / theirs
            per_pixel = (1 << 20) / (width * height)
            print(f"peak memory of one call: {ours:.1f} MB against {theirs:.1f} MB, ratio {ratio:.2f} "
                  f"({'within' if ratio <= MEMORY_TARGET else 'OVER'} the target of {MEMORY_TARGET}); "
                  f"{ours * per_pixel:.1f} against {theirs * per_pixel:.1f} bytes per pixel")
            print(f"  against OpenCV handing back the same outputs: {same:.1f} MB ({same * per_pixel:.1f} bytes per "
                  f"pixel), ratio {ours / same:.2f}\n")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
