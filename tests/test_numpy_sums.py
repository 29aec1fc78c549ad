"""Every family sums as the installed numpy sums, whatever its buffer size.

numpy cuts a reduction into pieces of its ufunc buffer (np.getbufsize(),
which np.setbufsize changes) wherever it casts the input, and, before 2.3,
also where it does not. A buffer of 16 elements makes those pieces matter on
leaves of a few dozen rows, so small models show whether the native sums
follow the buffer numpy has at the moment of the call.
"""

import numpy as np
import pytest

from test_fp_rule import FAMILIES, outcome

CASES = [
    ("tree", "plain"),
    ("tree", "float32 weights"),
    ("xgb last tree", "plain"),
    ("xgb last round", "plain"),
    ("lgb", "plain"),
]


@pytest.mark.parametrize("bufsize", [16, 1024, 8192])
@pytest.mark.parametrize("family,kind", CASES)
def test_sums_follow_numpys_buffer_size(family, kind, bufsize, monkeypatch):
    module, formulation = FAMILIES[family](kind, monkeypatch)
    old = np.setbufsize(bufsize)
    try:
        got, want = outcome(module), outcome(formulation)
    finally:
        np.setbufsize(old)
    assert got == want


def test_a_buffer_set_back_is_followed_again(monkeypatch):
    # The buffer is read on every call, not once.
    module, formulation = FAMILIES["tree"]("float32 weights", monkeypatch)
    for bufsize in (16, 8192, 32, 8192):
        old = np.setbufsize(bufsize)
        try:
            assert outcome(module) == outcome(formulation), bufsize
        finally:
            np.setbufsize(old)
