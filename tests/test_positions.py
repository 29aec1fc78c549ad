"""Position lookup: for every value of b, its index in a, or -1."""

import numpy as np
import pytest

from quorvanite.core.training import refinement as r

A = [20, 10, 30]


@pytest.mark.parametrize(
    "a, b, want",
    [
        (A, [10, 20, 30, 10, 20, 30, 10], [1, 0, 2, 1, 0, 2, 1]),
        (A, [15], [-1]),  # insertion point inside a, other value
        (A, [5], [-1]),  # insertion point 0
        (A, [40], [-1]),  # past every element: -1, not an IndexError
        (A, [40, 10, 99], [-1, 1, -1]),
        (A, [], []),
        ([], [1, 2], [-1, -1]),  # every insertion point is past the end
        ([], [], []),
        ([1.5, np.nan, 0.5], [np.nan, 0.5, 2.0], [-1, 2, -1]),  # NaN equals nothing
        (A, [[10, 40], [30, 15]], [[1, -1], [2, -1]]),
        (["b", "a", "c"], ["c", "z", "a", "0"], [2, -1, 1, -1]),
        (np.array(A, dtype=np.float32), np.array([10.0, 10.5]), [1, -1]),
        ((20, 10, 30), (30,), [2]),
    ],
)
def test_positions(a, b, want):
    a_before, b_before = np.array(a, copy=True), np.array(b, copy=True)
    got = r.find_positions_in_array(a, b)
    assert type(got) is np.ndarray and got.dtype == np.intp
    assert got.shape == np.asarray(b).shape
    assert got.tolist() == want
    # Lists and arrays answer alike, and neither input changes.
    np.testing.assert_array_equal(r.find_positions_in_array(np.asarray(a), np.asarray(b)), got)
    np.testing.assert_array_equal(np.asarray(a), a_before)
    np.testing.assert_array_equal(np.asarray(b), b_before)


@pytest.mark.parametrize("dtype", [np.int64, np.float64, np.int8])
def test_against_per_value_definition(dtype):
    # Repeated values report the index the default argsort puts first.
    rng = np.random.default_rng(7)
    a = rng.integers(0, 60, 500).astype(dtype)
    b = rng.integers(-5, 70, (40, 30)).astype(dtype)
    order = np.argsort(a)
    ordered = a[order]
    want = np.full(b.shape, -1)
    for j, v in np.ndenumerate(b):
        k = int(np.searchsorted(ordered, v))
        if k < len(a) and a[order[k]] == v:
            want[j] = order[k]
    np.testing.assert_array_equal(r.find_positions_in_array(a, b), want)


@pytest.mark.parametrize("a", [A, []])
@pytest.mark.parametrize("b", [10, 40, 15])
def test_scalar_b_fails_at_the_marking(a, b):
    with pytest.raises(TypeError, match="does not support item assignment"):
        r.find_positions_in_array(a, b)


def test_incomparable_dtypes_fail_in_searchsorted():
    a, b = np.array(["2020-01-01", "2021-06-01"], dtype="M8[D]"), np.array([1.5])
    with pytest.raises(Exception) as want:
        np.searchsorted(np.sort(a), b)
    with pytest.raises(type(want.value)) as got:
        r.find_positions_in_array(a, b)
    assert str(got.value) == str(want.value)


def test_numpy_is_looked_up_when_used(monkeypatch):
    monkeypatch.setattr(r, "np", object())
    with pytest.raises(AttributeError, match="asarray"):
        r.find_positions_in_array(A, [10])
