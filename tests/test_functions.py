"""The module-level functions: their names and the order in which they are defined."""

from kestrava import vision

# definition order (it decides which overload Python tries first); estimate_optical_flow
# is there because the "torch" engine's library is (test_functions_optical_flow.py checks
# the module without it)
FUNCTIONS = [
    "ball_pivoting_surface_reconstruction", "crop_point_clouds", "crop_meshes", "estimate_image_sharpness",
    "extract_thresholding_fiducials", "compare_tracking_sequences", "triangulate_point_cloud",
    "poisson_reconstruction", "hand_eye_calibration", "point_cloud_calibration", "calibrate_camera",
    "detect_markers", "undistort_images", "generate_markers", "estimate_optical_flow", "align", "optimize_poses", "detect_mesh_collision",
]


def test_functions_are_defined_in_order():
    defined = [name for name in vars(vision) if name in FUNCTIONS]
    assert defined == FUNCTIONS
    for name in FUNCTIONS:
        assert callable(getattr(vision, name))
