"""Reading and writing data objects as files.

The file suffix (case-insensitive) decides the format:

- images: ``.png``, ``.jpg``/``.jpeg``, ``.tif``/``.tiff``; a file loads as a
  :class:`~kestrava.SharedImageSet` with one image (colour as RGB/RGBA);
- point clouds and meshes: ``.ply``, ``.obj``, ``.pcd``; a file loads as a list
  of the data objects it holds: a ``.ply`` file with faces holds a
  :class:`~kestrava.Mesh`, without faces a :class:`~kestrava.PointCloud`;
  ``.obj`` holds a mesh, ``.pcd`` a point cloud. Points and normals are
  saved in world coordinates (placed by ``matrix_to_world()``), so that any
  program reading the file finds them where they are; a loaded point cloud or
  mesh has the identity matrix;
- stereo image sets: ``.ksv``, the Kestrava File format; a file loads as a
  :class:`~kestrava.vision.stereo.StereoSharedImageSet`.

The result is always a sequence of what the file holds (a set is the
sequence of its images or pairs):

>>> image_set = kestrava.io.load("picture.png")  # image_set[0] is the image
>>> cloud = kestrava.io.load("scan.ply")[0]

Every failure raises :class:`kestrava.IOError` (an ``OSError`` and a
``RuntimeError``). A save writes the new content completely before the file
is replaced, so a failed save leaves the file as it was, and a killed save
leaves it with its old or its new content. Two cases need a later call:

- A file that can only be rewritten in place, to keep what it has (other hard
  links, another owner, an access control list, or a folder the user may not
  write or that lets no file go): its old content is first copied beside it
  (a hidden ``.kst-keep-XXXXXX``, named in the file's extended attributes)
  until the new content is on the disk. After a kill during the rewrite a
  load of the file raises :class:`kestrava.IOError` naming that copy (a load
  never writes); the next save of the file, or the first save of a process
  into its folder, puts the old content back (only into the file the mark
  is on, and only from a copy of the user's own that no one else may
  write). In a folder the user may not write, or that lets no file go, no
  copy is kept: loads refuse the partly written file until it is saved
  again. Within a process a load waits for a rewrite of its file; a load in
  another process during the rewrite may read part old, part new content.
- A save killed after naming its new content (just before it replaces the
  file, or from the start where the file system cannot make files without a
  name) leaves that hidden file (``.kst-XXXXXX.<suffix>``); the first save of
  a process into that folder removes it, or, where the file system keeps no
  user extended attributes to mark it as a save's, warns about it.

Every save of the module (``save``, ``save_marker``, ``stereo`` sets, the SVG
sheets of ``generate_markers``) behaves so.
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
    ``.ply`` or ``.pcd``; meshes as ``.ply`` or ``.obj``, their points and
    normals in world coordinates (the object itself is not changed); stereo
    image sets as ``.ksv``.
    """
    _files().save(data, os.fsdecode(os.fspath(path)))
