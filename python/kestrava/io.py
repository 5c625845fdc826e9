"""Reading and writing data objects as files.

The file suffix (case-insensitive) decides the format:

- images: ``.png``, ``.jpg``/``.jpeg``, ``.tif``/``.tiff``; a file loads as a
  :class:`~kestrava.SharedImageSet` with one image (colour as RGB/RGBA);
- point clouds and meshes: ``.ply``, ``.obj``, ``.pcd``; a file loads as a list
  of the data objects it holds: a ``.ply`` file with faces holds a
  :class:`~kestrava.Mesh`, without faces a :class:`~kestrava.PointCloud`;
  ``.obj`` holds a mesh, ``.pcd`` a point cloud;
- stereo image sets: ``.ksv``, the Kestrava File format; a file loads as a
  :class:`~kestrava.vision.stereo.StereoSharedImageSet`.

The result is always a sequence of what the file holds (a set is the
sequence of its images or pairs):

>>> image_set = kestrava.io.load("picture.png")  # image_set[0] is the image
>>> cloud = kestrava.io.load("scan.ply")[0]

Every failure raises :class:`kestrava.IOError` (an ``OSError`` and a
``RuntimeError``). Saving never leaves a partly written file behind.
"""

import os

from . import Mesh, PointCloud

__all__ = ["load", "save"]


def _files():
    # the file formats need the algorithm library, loaded at the first call
    # rather than with the package
    from . import _io
    return _io


def load(path):
    """Reads the data in the file at ``path`` (a str or path-like).

    Returns the set an image or stereo file holds
    (:class:`~kestrava.SharedImageSet`,
    :class:`~kestrava.vision.stereo.StereoSharedImageSet`), or a list holding
    the :class:`~kestrava.PointCloud` or :class:`~kestrava.Mesh` of a
    point-cloud or mesh file.
    """
    path = os.fsdecode(os.fspath(path))
    if path.lower().endswith(".ksv"):
        # the stereo classes belong to the vision module
        from . import vision  # noqa: F401
    data = _files().load(path)
    # a set already is the sequence of its images or pairs
    return [data] if isinstance(data, (PointCloud, Mesh)) else data


def save(data, path):
    """Writes ``data`` to the file at ``path`` (a str or path-like).

    Image sets of exactly one image are saved as images; point clouds as
    ``.ply`` or ``.pcd``; meshes as ``.ply`` or ``.obj``; stereo image sets as
    ``.ksv``.
    """
    _files().save(data, os.fsdecode(os.fspath(path)))
