"""One factor for every deadline the test scripts wait on, as base/testing/time_scale.hpp is
for the C++ tests: TAVRO_TEST_TIME_SCALE (1 to 100, default 1) stretches them all on a slow or
crowded machine; CTest's time-outs get the same factor."""
import os


def _scale():
    try:
        value = float(os.environ.get("TAVRO_TEST_TIME_SCALE") or 1)
    except ValueError:
        return 1.0
    return value if 1.0 <= value <= 100.0 else 1.0


SCALE = _scale()


def scaled(seconds):
    """A deadline of `seconds` on this machine."""
    return seconds * SCALE
