"""OpenCV's sample photographs (Debian's opencv-doc package, which
scripts/install-deps installs): real photographs that tests and benches are
judged on beside the scenes rendered here. KESTRAVA_SAMPLE_PHOTOS names
another folder holding them."""
import os

import cv2

_PLACES = (
    os.environ.get("KESTRAVA_SAMPLE_PHOTOS", ""),
    "/usr/share/doc/opencv-doc/examples/data",
    "/usr/local/share/kestrava/opencv-doc",
)
MISSING = "OpenCV's sample photographs (Debian package opencv-doc) are not installed"


def folder():
    """The folder that holds the photographs, or None."""
    for place in _PLACES:
        if place and os.path.isfile(os.path.join(place, "left01.jpg")):
            return place
    return None


def path(name):
    """The path of one photograph; skips the calling test where there is none."""
    import pytest  # only the tests skip; the benches ask folder()

    place = folder()
    if place is None or not os.path.isfile(os.path.join(place, name)):
        pytest.skip(MISSING if place is None else f"{name} is not among OpenCV's sample photographs")
    return os.path.join(place, name)


def read(name, flags=cv2.IMREAD_COLOR):
    """One photograph as cv2 reads it; skips the calling test where there is none."""
    image = cv2.imread(path(name), flags)
    if image is None:
        pytest.skip(f"{name} cannot be read")
    return image
