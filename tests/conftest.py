"""Collects the reliability figures (calls made, faults injected, fuzz cases run,
RSS growth) while the suite runs and prints them after the test summary."""

import os
import re
import sys

import pytest

# The tests import helpers.py and formulations.py by name, whatever import
# mode pytest runs in (the default one puts this directory first already).
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

FIGURES = pytest.StashKey[dict]()


@pytest.fixture(scope="session")
def figures(request):
    """A dict the tests add their counts to; printed at the end of the session."""
    return request.config.stash.setdefault(FIGURES, {})


def pytest_runtest_teardown(item):
    # Hypothesis leaves its statistics on the item after the call phase.
    stats = getattr(item, "hypothesis_statistics", None)
    if not stats:
        return
    cases = sum(int(passing) + int(failing) for passing, failing in re.findall(r"(\d+) passing, (\d+) failing", stats))
    fig = item.config.stash.setdefault(FIGURES, {})
    fig["fuzz cases run"] = fig.get("fuzz cases run", 0) + cases


def pytest_terminal_summary(terminalreporter, config):
    fig = config.stash.get(FIGURES, {})
    if not fig:
        return
    terminalreporter.write_sep("-", "reliability figures")
    for key, value in fig.items():
        terminalreporter.write_line(f"{key}: {value}")


def pytest_configure(config):
    # A CI stage that tests one particular build names it, so that another copy
    # of the module earlier on sys.path cannot pass in its place.
    expected = os.environ.get("QV_EXPECT_MODULE")
    if expected:
        import quorvanite.core.training.refinement as r

        assert os.path.samefile(r.__file__, expected), (r.__file__, expected)
