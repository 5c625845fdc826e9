"""Fixtures shared by the Python tests."""
import pytest

import kestrava


@pytest.fixture()
def log_level():
    """kestrava.set_log_level, with the level restored after the test."""
    previous = kestrava.log_level()
    yield kestrava.set_log_level
    kestrava.set_log_level(previous)
