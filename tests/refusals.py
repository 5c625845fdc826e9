"""Refused inputs: the ValueError keeps its fixed text, and one warning in the
log says what is wrong and what to pass instead, under the log category of
the algorithm that refused, so that switching the category off silences it."""
import pytest

import kestrava

REFUSED = "^Algorithm does not support input data$"


def warnings_of(log):
    """The (category, text) of each warning in a captured log."""
    return [(category, text) for level, category, text in log.messages if level == 3]


def refusal_warning(call, category, function):
    """Runs `call`, which must be refused, and gives the text of the one
    warning it logs, which must be under `category` and start with the name
    of the refusing `function`."""
    with kestrava.capture_log() as log:
        with pytest.raises(ValueError, match=REFUSED):
            call()
    [(logged_category, text)] = warnings_of(log)
    assert logged_category == category, text
    assert text.startswith(function + ": "), text
    return text


def assert_refusal_says(call, category, function, phrases):
    """refusal_warning, whose text must hold each of `phrases`."""
    text = refusal_warning(call, category, function)
    for phrase in phrases:
        assert phrase in text, text
