"""The exact per-key sums behind the Dask refinement (quorvanite.core.training._exact):
every sum equals math.fsum of the same products, merging partials in any order
or grouping gives the same bytes, non-finite values follow IEEE arithmetic on
the exact sum, and bad input is refused without crashing or leaking."""

import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from quorvanite.core.training import _exact as ex

from helpers import assert_refcounts_kept

REPEAT = int(os.environ.get("QV_LEAK_REPEAT", "3000"))


def finish(partial):
    nkeys, ncols, keys, rows, kept, sums, weights = ex.finish(partial)
    keys = np.frombuffer(keys, np.int64)
    return {
        "nkeys": nkeys,
        "keys": keys,
        "rows": np.frombuffer(rows, np.int64),
        "kept": np.frombuffer(kept, np.int64).reshape(len(keys), ncols),
        "sums": np.frombuffer(sums, np.float64).reshape(len(keys), ncols),
        "weights": None if weights is None else np.frombuffer(weights, np.float64),
    }


def one_sum(values, weights=None):
    keys = np.zeros(len(values), np.int64)
    return finish(ex.leaf_sums(keys, 1, [values], weights, False))["sums"][0, 0]


def fsum_of_products(values, weights=None):
    v = np.asarray(values, np.float64)
    if weights is not None:
        v = v * np.asarray(weights, np.float64)
    return math.fsum(v.tolist())


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


# Doubles over the whole exponent range, subnormals included; products of
# these overflow, which fsum cannot follow, so the weighted cases keep their
# magnitudes moderate.
any_double = st.floats(allow_nan=False, allow_infinity=False, width=64)
moderate = st.floats(min_value=-1e150, max_value=1e150, allow_nan=False, width=64)


@settings(max_examples=400, deadline=None)
@given(st.lists(any_double, min_size=1, max_size=40))
def test_sum_is_fsum(values):
    try:
        expected = math.fsum(values)
    except OverflowError:  # fsum's own intermediate overflow: no reference here
        return
    assert same_float(one_sum(np.array(values)), expected + 0.0)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(moderate, moderate), min_size=1, max_size=40), st.sampled_from([np.float64, np.float32]))
def test_weighted_sum_is_fsum_of_float64_products(pairs, dtype):
    with np.errstate(over="ignore"):
        v = np.array([p[0] for p in pairs]).astype(dtype)
        w = np.array([p[1] for p in pairs]).astype(dtype)
    v[~np.isfinite(v)] = 1
    w[~np.isfinite(w)] = 1
    assert same_float(one_sum(v, w), fsum_of_products(v, w) + 0.0)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, 2.0**-53], 1.0),  # a tie goes to even
        ([1.0, 2.0**-53, 2.0**-200], 1.0 + 2.0**-52),  # just above the tie rounds up
        ([1.0 + 2.0**-52, 2.0**-53], 1.0 + 2.0**-51),  # a tie from odd goes up
        ([1e308, 1e308, -1e308], 1e308),  # no intermediate overflow
        ([1.7976931348623157e308, 1.7976931348623157e308], math.inf),
        ([5e-324, -5e-324 * 3, 5e-324], -5e-324),  # subnormals, exactly
        ([2.0**-1022, -(2.0**-1074)], 2.0**-1022 - 2.0**-1074),
        ([1e16, 1.0, -1e16], 1.0),
        ([-0.0], 0.0),  # an exact zero is +0
        ([], 0.0),
    ],
)
def test_rounding_cases(values, expected):
    keys = np.zeros(len(values), np.int64)
    got = finish(ex.leaf_sums(keys, 1, [np.array(values, np.float64)], None, False))
    if values:
        assert same_float(got["sums"][0, 0], expected)
    else:
        assert len(got["keys"]) == 0


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, np.inf], math.inf),
        ([np.inf, 1e308, 1e308], math.inf),
        ([-np.inf, 1.0], -math.inf),
        ([np.inf, -np.inf], math.nan),
        ([np.nan, 1.0], math.nan),
        ([np.nan, np.inf], math.nan),
    ],
)
def test_non_finite_follow_ieee_on_the_exact_sum(values, expected):
    assert same_float(one_sum(np.array(values)), expected)


def test_dropping_non_finite_counts_them_as_reaching_but_not_kept():
    keys = np.array([0, 0, 0, 1, 1], np.int64)
    v = np.array([1.5, np.nan, -np.inf, np.inf, 2.0])
    w = np.array([2.0, 1.0, 1.0, 1.0, np.inf])
    got = finish(ex.leaf_sums(keys, 2, [v], w, True))
    assert got["rows"].tolist() == [3, 2]
    assert got["kept"][:, 0].tolist() == [1, 1]
    # A kept residual times an infinite weight is an infinite product: it stays.
    assert got["sums"][:, 0].tolist() == [3.0, math.inf]
    assert got["weights"].tolist() == [4.0, math.inf]


def random_rows(n, nkeys, seed):
    rng = np.random.default_rng(seed)
    keys = rng.integers(0, nkeys, n)
    # Magnitudes over 80 binary orders, both signs: plain summation would lose bits.
    v = rng.normal(size=n) * 2.0 ** rng.integers(-40, 40, n)
    w = rng.random(n).astype(np.float32)
    return keys, v, w


def test_every_key_is_fsum_and_merges_give_the_same_bytes():
    keys, v, w = random_rows(5000, 13, 1)
    whole = ex.leaf_sums(keys, 13, [v, -v], w, False)
    got = finish(whole)
    for i, k in enumerate(got["keys"]):
        rows = keys == k
        assert got["rows"][i] == rows.sum()
        assert same_float(got["sums"][i, 0], fsum_of_products(v[rows], w[rows]) + 0.0)
        assert same_float(got["sums"][i, 1], fsum_of_products(-v[rows], w[rows]) + 0.0)
        assert same_float(got["weights"][i], fsum_of_products(w[rows]) + 0.0)
    rng = np.random.default_rng(2)
    for parts in (3, 16, 64):
        cuts = np.sort(rng.choice(np.arange(1, 5000), parts - 1, replace=False))
        pieces = [
            ex.leaf_sums(np.ascontiguousarray(k), 13, [a, -a], b, False)
            for k, a, b in zip(np.split(keys, cuts), np.split(v, cuts), np.split(w, cuts))
        ]
        order = rng.permutation(parts)
        assert ex.merge(pieces) == whole
        assert ex.merge([pieces[i] for i in order]) == whole
        assert ex.merge([ex.merge(pieces[:1]), ex.merge(pieces[1:])]) == whole


def test_strided_and_float32_columns():
    keys, v, w = random_rows(1000, 4, 3)
    y = np.stack([v, v * 3], axis=1)  # columns of a 2-D array are strided
    f32 = v.astype(np.float32)
    got = finish(ex.leaf_sums(keys, 4, [y[:, 0], y[:, 1], f32], w, False))
    for i, k in enumerate(got["keys"]):
        rows = keys == k
        assert got["sums"][i, 1] == fsum_of_products(v[rows] * 3, w[rows]) + 0.0
        assert got["sums"][i, 2] == fsum_of_products(f32[rows], w[rows]) + 0.0


def test_several_keys_per_row_in_one_pass():
    keys, v, w = random_rows(3000, 5, 7)
    both = np.ascontiguousarray(np.stack([keys, 5 + (keys * 7 + 3) % 11], axis=1))
    got = ex.leaf_sums(both, 16, [v], w, True)
    # The same as the two groupings summed apart and merged.
    apart = [ex.leaf_sums(np.ascontiguousarray(both[:, g]), 16, [v], w, True) for g in range(2)]
    assert ex.merge(apart) == got
    assert finish(got)["rows"].sum() == 2 * len(keys)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: ex.leaf_sums(np.array([0, 3]), 3, [np.ones(2)], None, False), ValueError, "outside"),
        (lambda: ex.leaf_sums(np.array([-1]), 3, [np.ones(1)], None, False), ValueError, "outside"),
        (lambda: ex.leaf_sums(np.array([0, 1], np.int32), 3, [np.ones(2)], None, False), TypeError, "int64"),
        (lambda: ex.leaf_sums(np.array([0, 1]), 3, [np.ones(3)], None, False), ValueError, "rows"),
        (lambda: ex.leaf_sums(np.array([0, 1]), 3, [np.ones(2)], np.ones(1), False), ValueError, "rows"),
        (lambda: ex.leaf_sums(np.array([0, 1]), 3, [np.ones(2, np.int64)], None, False), TypeError, "float"),
        (lambda: ex.leaf_sums(np.array([0, 1]), 3, [np.ones(2).astype(">f8")], None, False), TypeError, "float"),
        (lambda: ex.leaf_sums(np.zeros((1, 1, 1), np.int64), 3, [], None, False), ValueError, "two dimensions"),
        (
            lambda: ex.leaf_sums(np.zeros((4, 2), np.int64)[:, :1], 3, [np.ones(4)], None, False),
            TypeError,
            "C-contiguous",
        ),
        (lambda: ex.leaf_sums(np.zeros((2, 3), np.int64), 3, [np.ones(3)], None, False), ValueError, "rows"),
        (lambda: ex.leaf_sums(np.array([0, 1]), -1, [], None, False), ValueError, "nkeys"),
        (lambda: ex.leaf_sums(np.array([0, 1]), 3, 5, None, False), TypeError, "sequence"),
        (lambda: ex.leaf_sums(np.array([0, 1]), 3, [object()], None, False), TypeError, None),
        (lambda: ex.merge([]), ValueError, "at least one"),
        (lambda: ex.merge([b"nonsense"]), ValueError, "malformed"),
        (
            lambda: ex.merge(
                [
                    ex.leaf_sums(np.zeros(1, np.int64), 2, [], None, False),
                    ex.leaf_sums(np.zeros(1, np.int64), 3, [], None, False),
                ]
            ),
            ValueError,
            "key spaces",
        ),
        (
            lambda: ex.finish(ex.leaf_sums(np.zeros(1, np.int64), 2, [np.ones(1)], None, False)[:-3]),
            ValueError,
            "truncated",
        ),
        (lambda: ex.finish("text"), TypeError, None),
    ],
)
def test_bad_input_is_refused(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_every_truncation_and_corruption_of_a_partial_is_refused_or_read():
    keys, v, w = random_rows(50, 5, 4)
    p = ex.leaf_sums(keys, 5, [v], w, True)
    for n in range(len(p)):
        with pytest.raises(ValueError):
            ex.finish(p[:n])
    rng = np.random.default_rng(5)
    for _ in range(300):
        b = bytearray(p)
        b[rng.integers(len(b))] ^= 1 << int(rng.integers(8))
        try:
            ex.finish(bytes(b))  # either refused or read as some other valid partial
            ex.merge([bytes(b), p, bytes(b)])
        except ValueError:
            pass


def test_counts_that_would_overflow_are_refused():
    p = bytearray(ex.leaf_sums(np.zeros(1, np.int64), 1, [np.ones(1)], None, False))
    # Header: magic, key space, columns, weighted, key count; then the key and its rows.
    rows_at = 4 + 4 * 8 + 8
    assert int.from_bytes(p[rows_at : rows_at + 8], "little") == 1
    p[rows_at : rows_at + 8] = (2**63 - 1).to_bytes(8, "little")
    assert finish(bytes(p))["rows"].tolist() == [2**63 - 1]
    with pytest.raises(ValueError, match="more rows than a count holds"):
        ex.merge([bytes(p), bytes(p)])


def crafted(nkeys, count, keys):
    """A partial of no columns, unweighted, declaring `count` keys of the key
    space `nkeys` and holding (key, rows) for each of `keys`."""
    b = b"QVX1" + b"".join(int(v).to_bytes(8, "little", signed=True) for v in (nkeys, 0, 0, count))
    return b + b"".join(int(k).to_bytes(8, "little") + (5).to_bytes(8, "little") for k in keys)


_BOUNDED = """
import resource, sys
from quorvanite.core.training import _exact as ex
sys.path.insert(0, {tests!r})
from test_exact import crafted
vm = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 256 * 2 ** 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
top = crafted(2 ** 28, 1, [2 ** 28 - 1])
nkeys, ncols, keys, rows, kept, sums, weights = ex.finish(ex.merge([top, top, crafted(2 ** 28, 1, [7])]))
print(nkeys, len(keys) // 8, int.from_bytes(keys[-8:], "little"), int.from_bytes(rows[-8:], "little"))
"""


def test_a_partial_takes_memory_for_the_keys_its_bytes_hold():
    # The largest key of the largest key space in 52 bytes: read, merged and
    # finished within a small address space (the key space is not allocated).
    top = crafted(2**28, 1, [2**28 - 1])
    assert len(top) == 52
    code = _BOUNDED.format(tests=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env={**os.environ})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(2**28), "2", str(2**28 - 1), "10"]
    # More keys declared than the bytes can hold: refused before any is read.
    for p in (crafted(2**28, 2**28, [0]), crafted(10, 2, [0]), crafted(10, 3, [0, 1])):
        with pytest.raises(ValueError, match="malformed or truncated"):
            ex.finish(p)
        with pytest.raises(ValueError, match="malformed or truncated"):
            ex.merge([crafted(10, 1, [0]), p])
    assert finish(crafted(10, 2, [0, 9]))["rows"].tolist() == [5, 5]


def test_no_reference_or_memory_leak():
    keys, v, w = random_rows(200, 7, 6)
    p = ex.leaf_sums(keys, 7, [v], w, True)
    objs = [keys, v, w, p]

    def run():
        q = ex.leaf_sums(keys, 7, [v], w, True)
        ex.finish(ex.merge([p, q]))
        for bad in (lambda: ex.leaf_sums(keys, 3, [v], w, True), lambda: ex.merge([p, b"x"])):
            try:
                bad()
            except ValueError:
                pass

    assert_refcounts_kept(objs, run, max(10, REPEAT // 10))


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", ex.__file__], capture_output=True, text=True, check=True)
    assert {line.split()[-1] for line in out.stdout.splitlines() if line.strip()} == {"PyInit__exact"}


# ---- the rules dask.py decides with ----


@pytest.mark.parametrize(
    "call, want",
    [
        # A name that is no str is left to the steps that read it.
        (lambda: ex.xgb_check_kind(None, None), None),
        (lambda: ex.xgb_check_kind(5, ["reg:logistic"]), None),
        (lambda: ex.xgb_check_kind("gbtree", "reg:pseudohubererror"), None),
        (lambda: ex.xgb_leaf_rule("reg:quantileerror"), "quantile"),
        (lambda: ex.xgb_leaf_rule("reg:squarederror"), "mean"),
        # The release and the updater the hyperparameters are read from: str
        # order of the version, grow_colmaker before grow_quantile_histmaker
        # wherever they stand, else the first grow_ updater; names that are no
        # str skipped; from 2.0.0 on the updaters are not looked at.
        (lambda: ex.xgb_hyperparameter_source("2.0.0", object()), "tree_train_param"),
        (lambda: ex.xgb_hyperparameter_source("10.0.0", ["grow_colmaker"]), "grow_colmaker"),
        (lambda: ex.xgb_hyperparameter_source("1.7.6", ["grow_quantile_histmaker", "grow_colmaker"]), "grow_colmaker"),
        (
            lambda: ex.xgb_hyperparameter_source("1.7.6", {"prune": 0, 3: 0, "grow_gpu_hist": 0, "grow_histmaker": 0}),
            "grow_gpu_hist",
        ),
        (lambda: ex.xgb_hyperparameter_source("1.7.6", ["grow_", "grow_histmaker"]), "grow_histmaker"),
        (lambda: ex.xgb_check_version("1.6.0rc1"), None),
        (lambda: ex.xgb_check_trees(2, 1), None),
        (lambda: ex.xgb_check_leaf_vector(2, 3), None),
        (lambda: ex.xgb_check_leaf_vector(2, "0"), None),
        (lambda: ex.xgb_check_columns(5, 5), None),
        (lambda: ex.xgb_check_iteration(True, 3), None),  # only ints are decided here
        (lambda: ex.xgb_check_iteration(2, 3), None),
        (lambda: ex.lgb_param_names("reg_alpha"), ("lambda_l1", "l1_regularization")),
        (lambda: ex.lgb_param_names("unknown"), ()),
        (
            lambda: ex.lgb_model_text_param(
                "objective=regression\nTree=0\nparameters:\n[lambda_l2: 0.5]\nend of parameters\n", "reg_lambda"
            ),
            "0.5",
        ),
        (lambda: ex.lgb_model_text_param("objective=regression\n", "reg_lambda"), None),
        (lambda: ex.lgb_check_model_text("objective=quantile\nTree=0\n"), ("quantile", "quantile", True)),
        (
            lambda: ex.lgb_check_model_text("Tree=0\nparameters:\n[boost_from_average: 0]\nend of parameters\n"),
            ("", "mean", False),
        ),
        (lambda: ex.lgb_initial_score_field(True, False, False), "leaf_value"),
        (lambda: ex.lgb_initial_score_field(False, True, True), "internal_value"),
        (lambda: ex.lgb_initial_score_field(False, True, False), None),
        (lambda: ex.lgb_initial_score_field(False, False, True), None),
        (
            lambda: [ex.lgb_keeps_initial_score(v) for v in (0.5, 0.0, -0.0, math.inf, math.nan)],
            [True, False, False, False, False],
        ),
        (lambda: ex.sklearn_y_layout(False, 1, (10,)), "mean"),
        (lambda: ex.sklearn_y_layout(False, 1, (10, 1)), "outputs"),
        (lambda: ex.sklearn_y_layout(False, 2, (math.nan, 2)), "outputs"),
        (lambda: ex.sklearn_y_layout(True, 1, (10,)), "classes"),
        (lambda: ex.sklearn_y_layout(True, 2, [10, 2]), "classes"),
        (
            lambda: [ex.sklearn_median_criterion(c) for c in ("absolute_error", "mae", "squared_error", None)],
            [True, True, False, False],
        ),
        (
            lambda: [ex.sklearn_stores_fractions(v) for v in ("1.3.2", "1.4.0", "1.10.1", "2.0", "1.4rc1", "0.24")],
            [False, True, True, True, True, False],
        ),
        (
            lambda: [ex.xgb_base_score_text(t) for t in ("[5E-1]", "5E-1", "[1E-1,2E-1]", 0.5)],
            ["5E-1", "5E-1", "[1E-1,2E-1]", 0.5],
        ),
        (
            lambda: ex.sklearn_unknown_label_message(np.int64(7), 3, 0, False),
            "y holds labels that are not among model.classes_: 7 in row 3",
        ),
        (
            lambda: ex.sklearn_unknown_label_message(np.float32(0.1), 3, 1, True),
            "y[:, 1] holds labels that are not among model.classes_[1]: 0.1 in row 3",
        ),
        (
            lambda: ex.sklearn_unknown_label_message("it's", 0, 0, False),
            'y holds labels that are not among model.classes_: "it\'s" in row 0',
        ),
    ],
)
def test_rules_decide_on_plain_values(call, want):
    assert call() == want


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: ex.xgb_check_kind("gblinear", None), ValueError, r"booster 'gblinear' is not one of them$"),
        (
            lambda: ex.xgb_check_kind("gbtree", "binary:hinge"),
            ValueError,
            r"objective 'binary:hinge' is not one of them$",
        ),
        (lambda: ex.xgb_check_kind("gbtree", "it's"), ValueError, 'objective "it\'s" is not one of them$'),
        (
            lambda: ex.xgb_check_version("1.10.0"),
            ValueError,
            r"^Refinement not supported on versions older than 1\.6\.0$",
        ),
        (lambda: ex.xgb_hyperparameter_source("1.7.6", {"prune": {}}), ValueError, r"^Can't find hyperparameters$"),
        (lambda: ex.xgb_hyperparameter_source("1.7.6", 5), TypeError, "updater names"),
        (lambda: ex.xgb_check_trees(4, 2), ValueError, "iteration 4 has 2 trees$"),
        (lambda: ex.xgb_check_leaf_vector(1, "2"), ValueError, "iteration 1 has one tree for 2 outputs"),
        (lambda: ex.xgb_check_columns(7, 5), ValueError, "has 7 columns but the booster has 5 features"),
        (lambda: ex.xgb_check_columns("7", 5), TypeError, None),
        (lambda: ex.xgb_check_iteration(3, 3), ValueError, r"current_iteration 3 is out of range.*\(0 to 2\)$"),
        (lambda: ex.xgb_check_iteration(-1, 0), ValueError, "no trees"),
        (
            lambda: ex.lgb_check_model_text("num_tree_per_iteration=3\nobjective=multiclass num_class:3\nTree=0\n"),
            ValueError,
            "this booster grows 3 trees per iteration",
        ),
        (lambda: ex.lgb_check_model_text(b"objective=regression"), TypeError, None),
        (lambda: ex.sklearn_y_layout(False, 1, (10, 3)), ValueError, r"the tree has 1 outputs, y has shape \(10, 3\)$"),
        (lambda: ex.sklearn_y_layout(True, 2, (np.float64(np.nan), 3)), ValueError, r"y has shape \(nan, 3\)$"),
        (lambda: ex.sklearn_y_layout(True, 2, 5), TypeError, None),
        (lambda: ex.sklearn_check_weights_shape((4, 1)), ValueError, r"got shape \(4, 1\)$"),
        (lambda: ex.dask_rows_in_one_place("f", "w", "mean"), ValueError, "'quantile' or 'median'"),
        (lambda: ex.dask_check_partition_count("y", 3, "X", 4), ValueError, "^y has 3 partitions, X has 4"),
        (lambda: ex.dask_check_partition_rows(2, "y", 5, 6), ValueError, "^partition 2: y has 5 rows, X has 6"),
    ],
)
def test_rules_refuse_with_their_message(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_rules_leak_nothing():
    class Loud:
        def __repr__(self):
            raise RuntimeError("repr")

    names = ["grow_a", 3, "grow_colmaker"]
    label = Loud()
    objs = [names, label]

    def run():
        ex.xgb_hyperparameter_source("1.7.6", names)
        for bad in (
            lambda: ex.xgb_check_kind("gbtree", "binary:logistic"),
            lambda: ex.xgb_hyperparameter_source("1.7.6", names[1:2]),
            lambda: ex.sklearn_y_layout(True, 2, (math.nan, 3)),
            lambda: ex.sklearn_unknown_label_message(label, 1, 0, False),
            lambda: ex.xgb_check_iteration(10**30, 3),
            lambda: ex.lgb_check_model_text("num_tree_per_iteration=2\n"),
        ):
            try:
                bad()
            except (ValueError, RuntimeError):
                pass
        ex.lgb_missing_hyperparameter_notes("reg_lambda")

    assert_refcounts_kept(objs, run, max(10, REPEAT // 10))
