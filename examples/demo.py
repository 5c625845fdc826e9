"""Camera calibration, start to finish.

Without arguments: draws a chessboard with generate_markers, photographs the
print with a simulated camera whose intrinsics and lens distortion are known
(12 views, with blur, noise, JPEG compression and uneven light), calibrates
from the photographs and compares the result with the true camera.

With a folder: calibrates from the photographs in it (PNG, JPEG or TIFF) of
the chessboard described by --grid and --cell.

Either way it writes a picture of one view with the detected corners and
where the calibration puts them again (their offsets drawn enlarged).

    scripts/demo                                   # simulated camera
    scripts/demo ~/photos --grid 9x6 --cell 25     # your camera
"""
import argparse
import os
import sys

import cv2
import numpy as np

import kestrava
from kestrava import vision

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
import board_rendering as br  # noqa: E402  (the simulated camera of the tests and benchmarks)

TRUE_K = br.camera_matrix(610.0, 605.0, 322.5, 238.5)
TRUE_DISTORTION = np.array([-0.25, 0.09, 0.001, -0.0015, -0.01])
DPI, PADDING = 127.0, 10  # the print: 5 pixels per millimetre, 10 mm of white around
ENLARGE = 100  # how much the picture enlarges the reprojection offsets
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".tif", ".tiff")


def photographed_board(board):
    """The board printed by generate_markers, photographed 12 times by the simulated camera."""
    printed = vision.generate_markers(board, dpi=DPI, padding=PADDING)[0].numpy()
    cx, cy = board.cell_size
    # the print starts one square before the first inner corner, behind the padding
    texture = br.Texture(printed, (-cx - PADDING, -cy - PADDING), DPI / 25.4, br.board_texture(board).extent)
    rng = np.random.default_rng(2024)
    views = br.random_views(12, TRUE_K, TRUE_DISTORTION, texture.extent, rng)
    images = [br.render(texture, TRUE_K, TRUE_DISTORTION, R, t, rng=rng, blur=0.8, noise=2.0, jpeg=85, light=0.3)
              for R, t in views]
    return kestrava.SharedImageSet(images)


def photographs_in(folder):
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith(IMAGE_SUFFIXES))
    if not names:
        sys.exit(f"no PNG, JPEG or TIFF images in {folder}")
    return kestrava.SharedImageSet([kestrava.io.load(os.path.join(folder, n))[0] for n in names]), names


def describe(result, names):
    K, distortion = result.intrinsic_matrix, result.distortion_vector.ravel()
    print(f"focal length   fx {K[0, 0]:9.3f}   fy {K[1, 1]:9.3f}   (+- {result.std_intrinsic[0]:.3f}, "
          f"{result.std_intrinsic[1]:.3f})")
    print(f"principal point cx {K[0, 2]:8.3f}   cy {K[1, 2]:9.3f}")
    print("distortion     k1 {:8.4f}   k2 {:8.4f}   p1 {:8.5f}   p2 {:8.5f}   k3 {:8.4f}".format(*distortion))
    print(f"mean reprojection error {result.mre:.3f} px over the {len(result.selected_boards)} views used")
    for i, (name, error) in enumerate(zip(names, result.reprojection_errors)):
        used = "used" if i in result.selected_boards else ("no board" if np.isnan(error) else "left out")
        print(f"  {name:<24} {error:7.3f} px  {used}")


def compare_with_truth(result):
    K, distortion = result.intrinsic_matrix, result.distortion_vector.ravel()
    print("\nagainst the true camera:")
    for label, found, true in [("fx", K[0, 0], TRUE_K[0, 0]), ("fy", K[1, 1], TRUE_K[1, 1]),
                               ("cx", K[0, 2], TRUE_K[0, 2]), ("cy", K[1, 2], TRUE_K[1, 2])]:
        print(f"  {label} {found:9.3f}  true {true:9.3f}  off by {found - true:+7.3f} px ({(found / true - 1):+.3%})")
    print("  distortion true " + " ".join(f"{v:8.4f}" for v in TRUE_DISTORTION))
    print("             found " + " ".join(f"{v:8.4f}" for v in distortion))


def picture(images, result, path):
    """The first view used, with the detected corners (green) and their
    reprojection offsets enlarged (red), saved as an image."""
    index = result.selected_boards[0]
    view = images[index].numpy()
    view = cv2.cvtColor(view, cv2.COLOR_GRAY2RGB) if view.ndim == 2 else np.array(view[..., :3])
    view = cv2.resize(view, None, fx=2, fy=2, interpolation=cv2.INTER_CUBIC)
    for found, again in zip(result.image_points[index], result.reprojected_image_points[index]):
        p = 2 * np.asarray(found) + 0.5
        q = p + 2 * ENLARGE * (np.asarray(again) - np.asarray(found))
        cv2.circle(view, tuple(int(v) for v in np.round(p)), 5, (0, 200, 0), 1, cv2.LINE_AA)
        cv2.line(view, tuple(int(v) for v in np.round(p)), tuple(int(v) for v in np.round(q)), (230, 0, 0), 2,
                 cv2.LINE_AA)
    cv2.putText(view, f"view {index}: detected corners, reprojection offsets x{ENLARGE}", (12, 28),
                cv2.FONT_HERSHEY_SIMPLEX, 0.8, (230, 0, 0), 2, cv2.LINE_AA)
    kestrava.io.save(kestrava.SharedImageSet([view]), path)
    print(f"\npicture of view {index}: {os.path.abspath(path)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", help="photographs of a chessboard (default: a simulated camera)")
    parser.add_argument("--grid", default="9x7", help="inner corners of the chessboard, across x down")
    parser.add_argument("--cell", type=float, default=30.0, help="side of a chessboard square in mm")
    parser.add_argument("--output", default="calibration_demo.png", help="where to write the picture")
    args = parser.parse_args()

    board = vision.marker_configuration.ChessboardInfo()
    board.grid_size = tuple(int(v) for v in args.grid.lower().split("x"))
    board.cell_size = (args.cell, args.cell)
    if args.folder:
        images, names = photographs_in(args.folder)
    else:
        images = photographed_board(board)
        names = [f"simulated view {i}" for i in range(len(images))]
    print(f"calibrating from {len(images)} images of a {args.grid} chessboard ({args.cell:g} mm squares)\n")

    result = vision.calibrate_camera(images, board)
    describe(result, names)
    if not args.folder:
        compare_with_truth(result)
    picture(images, result, args.output)


if __name__ == "__main__":
    main()
