"""Reading and writing data objects as files.

The file suffix (case-insensitive) decides the format:

- images: ``.png``, ``.jpg``/``.jpeg``, ``.tif``/``.tiff``; a file loads as a
  :class:`~kestrava.SharedImageSet` with one image (colour as RGB/RGBA);
- point clouds and meshes: ``.ply``, ``.obj``, ``.pcd``; a ``.ply`` file with
  faces loads as a :class:`~kestrava.Mesh`, without faces as a
  :class:`~kestrava.PointCloud`; ``.obj`` loads as a mesh, ``.pcd`` as a point
  cloud;
- stereo image sets: ``.ksv``, the Kestrava File format; a file loads as a
  :class:`~kestrava.vision.stereo.StereoSharedImageSet`.

Every failure raises :class:`kestrava.IOError` (an ``OSError`` and a
``RuntimeError``). Saving never leaves a partly written file behind.
"""

import os

__all__ = ["load", "save"]


def _files():
    # the file formats need the algorithm library, loaded at the first call
    # rather than with the package
    from . import _io
    return _io


def load(path):
    """Reads a data object from the file at ``path`` (a str or path-like).

    Returns a :class:`~kestrava.SharedImageSet`, :class:`~kestrava.PointCloud`,
    :class:`~kestrava.Mesh` or
    :class:`~kestrava.vision.stereo.StereoSharedImageSet`.
    """
    path = os.fsdecode(os.fspath(path))
    if path.lower().endswith(".ksv"):
        # the stereo classes belong to the vision module
        from . import vision  # noqa: F401
    return _files().load(path)


def save(data, path):
    """Writes ``data`` to the file at ``path`` (a str or path-like).

    Image sets of exactly one image are saved as images; point clouds as
    ``.ply`` or ``.pcd``; meshes as ``.ply`` or ``.obj``; stereo image sets as
    ``.ksv``.
    """
    _files().save(data, os.fsdecode(os.fspath(path)))
