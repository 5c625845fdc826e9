"""Fixtures shared by the Python tests, and the scenes of known ground truth
(scenes/, shared with the benchmarks and the demo) on the import path."""
import os
import sys

import pytest

import kestrava

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))


@pytest.fixture()
def log_level():
    """kestrava.set_log_level, with the level restored after the test."""
    previous = kestrava.log_level()
    yield kestrava.set_log_level
    kestrava.set_log_level(previous)
