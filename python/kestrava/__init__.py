"""Kestrava: data types shared by the kestrava extension modules.

The core extension registers the data classes (``SharedImage``,
``SharedImageSet``, ``PointCloud``, ``Mesh``, ``TrackingSequence``, ...), the
exceptions (``AlgorithmExecutionError``, ``IncompatibleError``, ``IOError``,
``IntegerRangeError``)
and the log control directly on this package. The computer-vision module is
imported on demand: ``from kestrava import vision``.
"""

# First, and before anything can import kestrava.vision: the extension
# modules find the shared types (DataComponentList above all) on this package.
from . import _core  # noqa: F401

from . import io  # noqa: E402,F401
