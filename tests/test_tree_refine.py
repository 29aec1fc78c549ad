"""refine_tree_sklearn against its plain numpy formulation, bit for bit."""

import copy
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeClassifier, ExtraTreeRegressor
from sklearn.tree._tree import TREE_LEAF

from quorvanite.core.training import refinement
from quorvanite.core.training.refinement import refine_tree_sklearn

import formulations
from formulations import stores_fractions
from formulations import tree_refine as refine_oracle
from helpers import NumpySpy, raw_bits, assert_refcounts_kept, stable_seed


def value_bits(model):
    return raw_bits(model.tree_.value).copy()


# ---- a stand-in estimator: any leaf ids, and a record of every write ----


class Recorder:
    def __init__(self, log):
        self.log = log

    def __setitem__(self, key, v):
        self.log.append((key, v))


class FakeTree:
    def __init__(self, children_left):
        self.children_left = children_left
        self.log = []
        self.fetches = 0

    @property
    def value(self):
        self.fetches += 1
        return Recorder(self.log)


class FakeModel:
    """apply() returns fixed leaf ids; tree_.value records assignments."""

    def __init__(self, leaf_ids, children_left):
        self.leaf_ids = leaf_ids
        self.tree_ = FakeTree(children_left)

    def apply(self, X):
        return self.leaf_ids


def fake_pair(leaf_ids, children_left):
    return FakeModel(leaf_ids, children_left), FakeModel(leaf_ids, children_left)


def same_scalar(a, b):
    """Same type and the same bits (NaNs included)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.floating):
        return np.asarray(a).tobytes() == np.asarray(b).tobytes()
    return a == b


def assert_same_log(got, want):
    assert len(got) == len(want)
    for (gk, gv), (wk, wv) in zip(got, want):
        assert type(gk) is type(wk) and gk == wk
        assert type(gv) is list and len(gv) == 1
        assert same_scalar(gv[0], wv[0]), (gk, gv, wv)


def random_leaves(rng, n_rows, n_nodes, unreached=0.3):
    """A children_left array (leaves marked TREE_LEAF) and per-row leaf ids;
    some leaves get no row, leaf sizes spread from one row to most of them."""
    children_left = rng.integers(1, n_nodes, n_nodes)
    leaves = np.sort(rng.choice(n_nodes, max(1, n_nodes // 2), replace=False))
    children_left[leaves] = TREE_LEAF
    reached = leaves[rng.random(leaves.size) >= unreached]
    if reached.size == 0:
        reached = leaves[:1]
    # Zipf-like sizes: a few huge leaves, many tiny ones.
    p = 1.0 / np.arange(1, reached.size + 1) ** 1.5
    leaf_ids = rng.choice(reached, n_rows, p=p / p.sum())
    return children_left, leaf_ids


def sized_leaves(rng):
    """Leaf sizes on every branch of the pairwise sum and its 8192 pieces, up
    to a leaf of 100000 rows, two leaves without rows; the rows of a leaf are
    scattered over the data."""
    sizes = [100_000, 1, 2, 7, 8, 9, 127, 128, 129, 1000, 8191, 8192, 8193, 16385, 0, 0]
    children_left = rng.integers(1, 40, 40)
    leaves = np.sort(rng.choice(40, len(sizes), replace=False))
    children_left[leaves] = TREE_LEAF
    return children_left, rng.permutation(np.repeat(leaves, sizes))


def labels(rng, dtype, n):
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)).astype(dtype)
    return rng.integers(-1000, 1000, n).astype(dtype)


def weights_of(rng, dtype, n):
    if dtype is None:
        return None
    if np.dtype(dtype).kind == "f":
        return (rng.random(n) * 5 + 0.01).astype(dtype)
    return rng.integers(1, 5, n).astype(dtype)


def every(*placements):
    """An edit of a floating array: each (step, value) puts value into every
    step-th element; a callable value is taken from the array's np.finfo."""

    def edit(a, rng):
        f = np.finfo(a.dtype)
        for step, value in placements:
            a[::step] = value(f) if callable(value) else value
        return a

    return edit


# The special values the native sums must meet as numpy meets them, as edits
# of a label or weight array (`edit(a, rng)` returns the edited array).
SPECIAL_VALUES = {
    "nan": every((500, np.nan), (1300, -np.nan)),  # NaNs of both signs meet in one sum
    "few_nan": every((1700, np.nan)),
    "inf": every((700, np.inf)),
    "inf_and_minus_inf": every((700, np.inf), (900, -np.inf)),
    "negzero": every((1, -0.0)),
    "signed": lambda a, rng: (rng.standard_normal(a.size) * 3).astype(a.dtype),
    "half_max": every((1, lambda f: f.max / 2)),  # products and sums overflow
    "quarter_max": every((1, lambda f: f.max / 4)),  # sums overflow
    "tiny": every((1, lambda f: f.tiny)),  # products underflow
    "subnormal": every((1, lambda f: f.smallest_subnormal), (3, lambda f: f.tiny)),  # fractions of subnormal sums
}


# ---- fitted scikit-learn trees ----


@pytest.mark.parametrize("kind", ["regressor", "extra"])
@pytest.mark.parametrize("ydt", [np.float32, np.float64, np.int64, np.int32])
@pytest.mark.parametrize("wdt", [None, np.float32, np.float64])
def test_fitted_trees_match_numpy_formulation(kind, ydt, wdt):
    rng = np.random.default_rng(stable_seed(kind, str(ydt), str(wdt)))
    X = rng.standard_normal((3000, 4))
    yfit = X[:, 0] + rng.standard_normal(3000) * 0.1
    if kind == "extra":
        model = ExtraTreeRegressor(max_leaf_nodes=60, random_state=0).fit(X, yfit)
    else:
        model = DecisionTreeRegressor(max_leaf_nodes=60, random_state=0).fit(X, yfit)
    # Refine on a shifted sample so that some leaves get no row.
    Xr = rng.standard_normal((2000, 4)) * 0.5 + 0.8
    y = labels(rng, ydt, 2000)
    w = weights_of(rng, wdt, 2000)
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    before = value_bits(model)
    args = (Xr, y) if w is None else (Xr, y, w)
    assert refine_tree_sklearn(got, *args) is got
    refine_oracle(want, *args)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))
    changed = (before != value_bits(got)).any(axis=(1, 2))
    assert changed.any() and not changed.all()


def test_unreached_leaves_and_internal_nodes_keep_their_values():
    rng = np.random.default_rng(2)
    X = rng.standard_normal((400, 1))
    model = DecisionTreeRegressor(max_leaf_nodes=8, random_state=0).fit(X, X[:, 0])
    before = model.tree_.value.copy()
    Xr = X[X[:, 0] > 0.5]
    refine_tree_sklearn(model, Xr, np.full(len(Xr), 7.0))
    reached = np.unique(model.apply(Xr))
    after = model.tree_.value
    assert (after[reached] == 7.0).all()
    others = np.setdiff1d(np.arange(model.tree_.node_count), reached)
    np.testing.assert_array_equal(after[others].view(np.uint64), before[others].view(np.uint64))
    np.testing.assert_array_equal(model.predict(Xr), 7.0)


def test_weights_one_and_three_give_three():
    X = np.array([[0.0], [0.0], [1.0], [1.0]])
    model = DecisionTreeRegressor(max_depth=1).fit(X, [0.0, 0.0, 1.0, 1.0])
    refine_tree_sklearn(model, X[:2], np.array([0.0, 4.0]), np.array([1.0, 3.0]))
    assert model.predict(X[:1])[0] == 3.0


def test_refitting_on_the_training_data_changes_nothing_but_rounding():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((1000, 3))
    y = rng.standard_normal(1000)
    w = rng.random(1000)
    model = DecisionTreeRegressor(max_leaf_nodes=30, random_state=0).fit(X, y, sample_weight=w)
    before = model.tree_.value.copy()
    refine_tree_sklearn(model, X, y, w)
    np.testing.assert_allclose(model.tree_.value, before, rtol=1e-12, atol=1e-12)


# ---- the stand-in estimator: dtypes, leaf sizes, exact scalars ----


@pytest.mark.parametrize("ydt", [np.float32, np.float64, np.int64, np.int32])
@pytest.mark.parametrize("wdt", [None, np.float32, np.float64, np.int64, np.int32])
@pytest.mark.parametrize("ids_dtype", [np.int64, np.float64])  # all leaves at once / leaf by leaf
def test_each_write_is_numpys_scalar(ydt, wdt, ids_dtype):
    rng = np.random.default_rng(17)
    children_left, leaf_ids = sized_leaves(rng)
    leaf_ids = leaf_ids.astype(ids_dtype)
    y = labels(rng, ydt, leaf_ids.size)
    w = weights_of(rng, wdt, leaf_ids.size)
    got, want = fake_pair(leaf_ids, children_left)
    args = (y,) if w is None else (y, w)
    refine_tree_sklearn(got, None, *args)
    refine_oracle(want, None, *args)
    assert_same_log(got.tree_.log, want.tree_.log)
    # tree_.value is fetched afresh for every leaf written
    assert got.tree_.fetches == len(got.tree_.log)


@pytest.mark.parametrize(
    "ids",
    [
        "int32",
        "float64",
        "float32",
        "strided",
        "uint8",
        "object",
        "list",
    ],
)
def test_leaf_ids_of_any_form(ids):
    rng = np.random.default_rng(4)
    children_left, leaf_ids = random_leaves(rng, 5000, 31)
    if ids == "strided":
        leaf_ids = np.repeat(leaf_ids, 2)[::2]
    elif ids == "list":
        leaf_ids = leaf_ids.tolist()
    else:
        leaf_ids = leaf_ids.astype(ids)
    if ids == "float64":
        leaf_ids[::7] += 0.5  # equals no leaf
    y = labels(rng, np.float64, 5000)
    got, want = fake_pair(leaf_ids, children_left)
    # (a list compares unequal to every leaf: nothing is written)
    refine_oracle(want, None, y)
    refine_tree_sklearn(got, None, y)
    assert_same_log(got.tree_.log, want.tree_.log)


@pytest.mark.parametrize(
    "y_edit,w_edit",
    [
        pytest.param("nan", "few_nan", id="nan"),
        pytest.param("inf", None, id="inf"),
        pytest.param("inf_and_minus_inf", None, id="inf_and_minus_inf"),
        pytest.param("negzero", None, id="negzero"),
        pytest.param(None, "signed", id="signed_weights"),
        pytest.param("half_max", None, id="huge32"),
        pytest.param("tiny", None, id="tiny"),
    ],
)
@pytest.mark.parametrize("dt", [np.float32, np.float64])
def test_special_values(y_edit, w_edit, dt):
    rng = np.random.default_rng(5)
    children_left, leaf_ids = random_leaves(rng, 20000, 21, unreached=0.0)
    y = labels(rng, dt, leaf_ids.size)
    w = weights_of(rng, dt, leaf_ids.size)
    if y_edit:
        y = SPECIAL_VALUES[y_edit](y, rng)
    if w_edit:
        w = SPECIAL_VALUES[w_edit](w, rng)
    got, want = fake_pair(leaf_ids, children_left)
    with warnings.catch_warnings(record=True) as wg, np.errstate(all="warn"):
        warnings.simplefilter("always")
        refine_tree_sklearn(got, None, y, w)
    with warnings.catch_warnings(record=True) as ww, np.errstate(all="warn"):
        warnings.simplefilter("always")
        refine_oracle(want, None, y, w)
    assert_same_log(got.tree_.log, want.tree_.log)
    assert [(w.category, str(w.message)) for w in wg] == [(w.category, str(w.message)) for w in ww]


def test_floating_point_errors_raise_as_numpy_raises():
    rng = np.random.default_rng(6)
    children_left, leaf_ids = random_leaves(rng, 3000, 11, unreached=0.0)
    y = np.full(3000, np.finfo(np.float32).max / 2, np.float32)
    w = np.full(3000, 3.0, np.float32)
    y[leaf_ids == leaf_ids.min()] = 1.0  # the first leaf is fine, the next ones overflow
    got, want = fake_pair(leaf_ids, children_left)
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError) as eg:
            refine_tree_sklearn(got, None, y, w)
        with pytest.raises(FloatingPointError) as ew:
            refine_oracle(want, None, y, w)
    assert str(eg.value) == str(ew.value)
    assert got.tree_.log == want.tree_.log == []  # every leaf is computed before the first write


def test_zero_weights_raise_before_anything_is_written():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((600, 2))
    model = DecisionTreeRegressor(max_leaf_nodes=10, random_state=0).fit(X, X[:, 0])
    leaves = np.where(model.tree_.children_left == TREE_LEAF)[0]
    ids = model.apply(X)
    bad = leaves[4]
    w = np.ones(600)
    w[ids == bad] = 0.0
    before = value_bits(model)
    with pytest.raises(ZeroDivisionError, match="^Weights sum to zero, can't be normalized$"):
        refine_tree_sklearn(model, X, np.full(600, 5.0), w)
    np.testing.assert_array_equal(value_bits(model), before)


def test_negative_zero_weight_sum_is_zero():
    children_left = np.array([TREE_LEAF, TREE_LEAF])
    model = FakeModel(np.array([0, 1]), children_left)
    with pytest.raises(ZeroDivisionError):
        refine_tree_sklearn(model, None, np.array([1.0, 2.0]), np.array([-0.0, 1.0]))
    assert model.tree_.log == []


# ---- inputs the native path leaves to numpy ----


def run_both(make_args, children_left, leaf_ids):
    """Runs module and oracle on fresh stand-ins; returns their logs and exceptions."""
    out = []
    for f in (refine_tree_sklearn, refine_oracle):
        m = FakeModel(leaf_ids, children_left)
        try:
            f(m, None, *make_args())
            exc = None
        except Exception as e:  # noqa: BLE001 - the exception itself is compared
            exc = e
        out.append((m.tree_.log, exc))
    return out


BAD_INPUTS = {
    "list_y": lambda y, w: (y.tolist(),),
    "list_weights": lambda y, w: (y, w.tolist()),
    "short_weights": lambda y, w: (y, w[:1500]),
    "short_y": lambda y, w: (y[:1500], w),
    "short_y_default_weights": lambda y, w: (y[:1500],),
    "longer_y_and_weights": lambda y, w: (np.concatenate([y, y]), np.concatenate([w, w])),
    "2d_y": lambda y, w: (np.stack([y, y], axis=1), w),
    "2d_y_default_weights": lambda y, w: (np.stack([y, y], axis=1),),
    "object_y": lambda y, w: (y.astype(object), w),
    "float16_y": lambda y, w: (y.astype(np.float16), w),
    "bool_y": lambda y, w: (y > 0, w),
    "uint8_weights": lambda y, w: (y.astype(np.float32), (w * 10).astype(np.uint8)),
    "byteswapped_y": lambda y, w: (y.astype(">f8"), w),
    "complex_weights": lambda y, w: (y, w.astype(complex)),
    "masked_y": lambda y, w: (np.ma.masked_array(y, mask=y > 1), w),
    "strided_views": lambda y, w: (np.repeat(y, 3)[::3], np.repeat(w, 2)[::-2][::-1]),
    "none_y": lambda y, w: (None,),
}


@pytest.mark.parametrize("case", sorted(BAD_INPUTS))
def test_unusual_inputs_give_numpys_result_or_exception(case):
    rng = np.random.default_rng(8)
    children_left, leaf_ids = random_leaves(rng, 3000, 25)
    y = labels(rng, np.float64, 3000)
    w = weights_of(rng, np.float64, 3000)
    (glog, gexc), (wlog, wexc) = run_both(lambda: BAD_INPUTS[case](y, w), children_left, leaf_ids)
    assert type(gexc) is type(wexc)
    assert str(gexc) == str(wexc)
    assert len(glog) == len(wlog)
    for (gk, gv), (wk, wv) in zip(glog, wlog):
        assert gk == wk
        np.testing.assert_array_equal(np.asarray(gv[0]), np.asarray(wv[0]))
        assert type(gv[0]) is type(wv[0])


@pytest.mark.parametrize(
    "case,exc",
    [("short_weights", ValueError), ("short_y", ValueError), ("longer_y_and_weights", ValueError), ("2d_y", TypeError)],
)
def test_bad_inputs_raise_before_anything_is_written_on_real_trees(case, exc):
    rng = np.random.default_rng(9)
    X = rng.standard_normal((3000, 2))
    model = DecisionTreeRegressor(max_leaf_nodes=25, random_state=0).fit(X, X[:, 0])
    y = rng.standard_normal(3000)
    w = rng.random(3000) + 0.5
    order = np.argsort(model.apply(X), kind="stable")  # short weights fail at a later leaf
    X, y, w = X[order], y[order], w[order]
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    with pytest.raises(exc) as eg:
        refine_tree_sklearn(got, X, *BAD_INPUTS[case](y, w))
    with pytest.raises(exc) as ew:
        refine_oracle(want, X, *BAD_INPUTS[case](y, w))
    assert str(eg.value) == str(ew.value)
    np.testing.assert_array_equal(value_bits(got), value_bits(model))
    np.testing.assert_array_equal(value_bits(want), value_bits(model))


def test_model_errors_pass_through():
    with pytest.raises(Exception) as eg:
        refine_tree_sklearn(DecisionTreeRegressor(), np.zeros((2, 1)), np.zeros(2))
    with pytest.raises(Exception) as ew:
        refine_oracle(DecisionTreeRegressor(), np.zeros((2, 1)), np.zeros(2))
    assert type(eg.value) is type(ew.value) and str(eg.value) == str(ew.value)

    class NoTree:
        def apply(self, X):
            return np.zeros(2, np.int64)

    with pytest.raises(TypeError, match="DecisionTreeRegressor, .*; a NoTree has no tree_$"):
        refine_tree_sklearn(NoTree(), None, np.zeros(2))


# ---- module globals are looked up when used ----


def test_rebound_np_is_used_for_medians(monkeypatch):
    rng = np.random.default_rng(30)
    children_left, leaf_ids = random_leaves(rng, 2000, 15)
    y = labels(rng, np.float64, 2000)
    y[::9] = np.nan
    fake = NumpySpy(calls_only=True)
    got, want = fake_pair(leaf_ids, children_left)
    got.criterion = want.criterion = "absolute_error"
    refine_oracle(want, None, y)
    monkeypatch.setattr(refinement, "np", fake, raising=False)
    refine_tree_sklearn(got, None, y)
    assert_same_log(got.tree_.log, want.tree_.log)
    assert fake.calls.count("cumsum") == len(got.tree_.log)


def test_rebound_np_is_used_for_every_step(monkeypatch):
    rng = np.random.default_rng(10)
    children_left, leaf_ids = random_leaves(rng, 2000, 15)
    y = labels(rng, np.float32, 2000)
    fake = NumpySpy(calls_only=True)
    monkeypatch.setattr(refinement, "np", fake, raising=False)
    got, want = fake_pair(leaf_ids, children_left)
    refine_tree_sklearn(got, None, y)
    n_leaves = int((children_left == TREE_LEAF).sum())
    n_reached = len(got.tree_.log)
    assert fake.calls == ["ones", "where"] + ["where"] * n_leaves + ["isfinite", "average"] * n_reached
    refine_oracle(want, None, y)
    assert_same_log(got.tree_.log, want.tree_.log)


def test_replaced_np_average_is_called(monkeypatch):
    seen = []

    def average(a, weights=None):
        seen.append((a.copy(), weights.copy()))
        return np.float64(42.0)

    model = FakeModel(np.array([0, 2, 2, 0]), np.array([TREE_LEAF, TREE_LEAF, TREE_LEAF]))
    monkeypatch.setattr(np, "average", average)
    refine_tree_sklearn(model, None, np.array([1.0, 2.0, 3.0, 4.0]))
    assert [k for k, _ in model.tree_.log] == [0, 2]
    assert all(v == [42.0] for _, v in model.tree_.log)
    np.testing.assert_array_equal(seen[0][0], [1.0, 4.0])
    np.testing.assert_array_equal(seen[1][0], [2.0, 3.0])


@pytest.fixture
def namespace():
    """The module's namespace, put back afterwards with every name in its place:
    a name deleted and set again (as monkeypatch.delattr undoes it) would come
    back last, and the namespace's order is part of the module (test_frame)."""
    ns = vars(refinement)
    saved = dict(ns)
    yield ns
    ns.clear()
    ns.update(saved)


def test_missing_tree_leaf_global_is_a_name_error(namespace):
    del namespace["TREE_LEAF"]
    model = FakeModel(np.array([0]), np.array([TREE_LEAF]))
    with pytest.raises(NameError, match="name 'TREE_LEAF' is not defined"):
        refine_tree_sklearn(model, None, np.array([1.0]))


# ---- references ----


class NoTreeModel:
    def apply(self, X):
        return np.zeros(len(X), np.int64)


def test_repeated_calls_leave_reference_counts_unchanged():
    rng = np.random.default_rng(11)
    X = rng.standard_normal((300, 2))
    model = DecisionTreeRegressor(max_leaf_nodes=12, random_state=0).fit(X, X[:, 0])
    labels_ = np.array(["a", "b", "c"])[rng.integers(0, 3, 300)]
    clf = DecisionTreeClassifier(max_leaf_nodes=12, random_state=0).fit(X, labels_)
    multi = DecisionTreeRegressor(max_leaf_nodes=12, random_state=0).fit(X, X)
    y = rng.standard_normal(300)
    w = rng.random(300)
    w32 = w.astype(np.float32)
    wz = np.zeros(300)
    ylist = y.tolist()
    series = pd.Series(y, index=rng.permutation(300))
    unknown = labels_.copy()
    unknown[7] = "d"
    median = DecisionTreeRegressor(criterion="absolute_error", max_leaf_nodes=12, random_state=0).fit(X, X[:, 0])
    median2 = DecisionTreeRegressor(criterion="absolute_error", max_leaf_nodes=12, random_state=0).fit(X, X[:, :2])
    ynan = np.where(np.arange(300) % 7 == 0, np.nan, y)
    wneg = np.where(np.arange(300) == 3, -1.0, w)
    big = np.full(300, np.finfo(np.float64).max / 4)
    forest = NoTreeModel()
    objs = [
        model,
        clf,
        multi,
        X,
        y,
        w,
        w32,
        wz,
        ylist,
        series,
        labels_,
        unknown,
        median,
        median2,
        ynan,
        wneg,
        big,
        forest,
    ]

    def run():
        refine_tree_sklearn(model, X, y)
        refine_tree_sklearn(model, X, y, w)
        refine_tree_sklearn(model, X, ylist)
        refine_tree_sklearn(model, X, series, series)
        refine_tree_sklearn(clf, X, labels_, w32)
        refine_tree_sklearn(clf, X, labels_, w.astype(object))
        refine_tree_sklearn(multi, X, X, w)
        refine_tree_sklearn(model, X, ynan, w)
        refine_tree_sklearn(median, X, ynan, w32)
        refine_tree_sklearn(median, X, ynan.astype(np.float16))
        refine_tree_sklearn(median2, X, np.column_stack([ynan, y]), w)
        for bad in (
            (model, X, y, wz),
            (model, X, y, w[:10]),
            (model, X, y[:10]),
            (clf, X, unknown),
            (clf, X, labels_, wz),
            (clf, X, labels_[:10]),
            (multi, X, X[:, :1].repeat(3, axis=1)),
            (multi, X, y),
            (median, X, y, wneg),
            (median, X, y, wz),
            (median, X, y, big),
            (median2, X, X[:, :2], wz),
            (forest, X, y),
        ):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                with pytest.raises((ZeroDivisionError, IndexError, ValueError, TypeError)):
                    refine_tree_sklearn(*bad)

    assert_refcounts_kept(objs, run, 50)


def division_case(case, dt):
    """Leaf 0 ordinary; leaf 1 whose final division numpy reports."""
    f = np.finfo(dt)
    if case == "overflow":  # weights nearly cancel
        y1, w1 = [f.max / 2, 0.0], [1.0, -(1.0 - f.eps / 2)]
    elif case == "underflow":  # the mean of subnormal labels
        y1, w1 = [f.tiny / 2**10, f.tiny / 2**11], [1.0, 2.0]  # exact sums, inexact tiny quotient
    else:  # inf / inf (an infinite weight: infinite labels are left out)
        y1, w1 = [2.0, 1.0], [np.inf, 1.0]
    y = np.array([1.0, 2.0] + y1 + [5.0], dt)
    w = np.array([1.0, 1.0] + w1 + [1.0], dt)
    ids = np.array([0, 0, 1, 1, 2])
    return ids, y, w


@pytest.mark.parametrize("case", ["overflow", "underflow", "inf_over_inf"])
@pytest.mark.parametrize("dt", [np.float32, np.float64])
@pytest.mark.parametrize("mode", ["warn", "raise"])
def test_final_division_reports_as_numpy_does(case, dt, mode):
    ids, y, w = division_case(case, dt)
    children_left = np.full(3, TREE_LEAF)
    out = []
    for f in (refine_tree_sklearn, refine_oracle):
        m = FakeModel(ids, children_left)
        with warnings.catch_warnings(record=True) as rec, np.errstate(all=mode):
            warnings.simplefilter("always")
            try:
                f(m, None, y, w)
                exc = None
            except FloatingPointError as e:
                exc = str(e)
        out.append((m.tree_.log, exc, [(r.category, str(r.message)) for r in rec]))
    (glog, gexc, gwarn), (wlog, wexc, wwarn) = out
    assert_same_log(glog, wlog)
    assert gexc == wexc and gwarn == wwarn
    assert wexc or wwarn  # the case does make numpy report something


def test_multi_output_regressor_refuses_one_dimensional_y():
    rng = np.random.default_rng(12)
    X = rng.standard_normal((800, 3))
    model = DecisionTreeRegressor(max_leaf_nodes=20, random_state=0).fit(X, X[:, :2] * [1.0, 2.0])
    before = value_bits(model)
    for y in (rng.standard_normal(800).astype(np.float32), rng.standard_normal((800, 3))):
        with pytest.raises(ValueError, match=r"^y must have one column per output of the tree: the tree has 2 outputs"):
            refine_tree_sklearn(model, X, y, rng.random(800))
        np.testing.assert_array_equal(value_bits(model), before)


def test_trees_with_very_many_nodes():
    # past the node count up to which all leaves are summed in one pass
    rng = np.random.default_rng(13)
    n_nodes = 70_001
    children_left = np.arange(1, n_nodes + 1)
    children_left[::2] = TREE_LEAF
    leaves = np.where(children_left == TREE_LEAF)[0]
    leaf_ids = rng.choice(leaves[-3000:], 4000)
    y = labels(rng, np.float32, 4000)
    w = weights_of(rng, np.float32, 4000)
    got, want = fake_pair(leaf_ids, children_left)
    refine_tree_sklearn(got, None, y, w)
    refine_oracle(want, None, y, w)
    assert_same_log(got.tree_.log, want.tree_.log)


def test_rebound_len_is_used(monkeypatch):
    children_left = np.array([1, TREE_LEAF, TREE_LEAF, TREE_LEAF])
    ids = np.array([1, 3, 1])
    y = np.array([1.0, 2.0, 4.0])
    calls = []

    def counting_len(x):
        calls.append(type(x))
        return len(x)

    monkeypatch.setattr(refinement, "len", counting_len, raising=False)
    got = FakeModel(ids, children_left)
    refine_tree_sklearn(got, None, y)
    assert calls == [np.ndarray] * 4  # len(y), then one per leaf
    assert [(k, v[0]) for k, v in got.tree_.log] == [(1, 2.5), (3, 2.0)]

    # A len that lets unreached leaves through: np.average of no rows fails.
    monkeypatch.setattr(refinement, "len", lambda x: 1)
    monkeypatch.setattr(formulations, "len", lambda x: 1, raising=False)
    (glog, gexc), (wlog, wexc) = run_both(lambda: (y, np.ones(3)), children_left, ids)
    assert type(gexc) is type(wexc) is ZeroDivisionError
    assert glog == wlog == []


# ---- classifiers: weighted class frequencies (counts before scikit-learn 1.4) ----

INSTALLED_STORES_FRACTIONS = stores_fractions()


@pytest.fixture(params=["fractions", "counts"])
def value_form(request, monkeypatch):
    """Runs a test with each form of tree_.value, whatever scikit-learn is
    installed: the module reads the version when it refines."""
    monkeypatch.setattr(sklearn, "__version__", "1.4.0" if request.param == "fractions" else "1.3.2")
    return request.param


# Class labels as users have them: contiguous and scattered integers, text, floats.
LABEL_SETS = {
    "int": np.array([0, 1, 2, 3]),
    "scattered_int": np.array([-5, 3, 40, 1000]),
    "str": np.array(["setosa", "versicolor", "virginica", "zz"]),
    "float": np.array([0.0, 1.0, 3.0, 8.0]),
}


def class_data(rng, n, label_set, noise=0.3):
    X = rng.standard_normal((n, 4))
    codes = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5) + (X[:, 2] > 1)
    flip = rng.random(n) < noise
    codes[flip] = rng.integers(0, 4, flip.sum())
    return X, LABEL_SETS[label_set][codes]


def leaf_nodes(model):
    return np.where(model.tree_.children_left == TREE_LEAF)[0]


@pytest.mark.parametrize("label_set", sorted(LABEL_SETS))
@pytest.mark.parametrize("wdt", [None, np.float32, np.float64, np.int64, np.int32])
def test_classifiers_match_numpy_formulation(label_set, wdt, value_form):
    rng = np.random.default_rng(stable_seed(label_set, str(wdt), value_form))
    X, y = class_data(rng, 3000, label_set)
    model = DecisionTreeClassifier(max_leaf_nodes=60, random_state=0).fit(X, y)
    # A shifted sample, so that some leaves get no row.
    Xr, yr = class_data(rng, 2000, label_set)
    Xr = Xr * 0.5 + 0.8
    w = weights_of(rng, wdt, 2000)
    args = (Xr, yr) if w is None else (Xr, yr, w)
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    before = value_bits(model)
    assert refine_tree_sklearn(got, *args) is got
    refine_oracle(want, *args)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))
    changed = (before != value_bits(got)).any(axis=(1, 2))
    assert changed.any() and not changed[leaf_nodes(model)].all()


def test_classifier_leaf_gets_weighted_class_frequencies():
    X = np.array([[0.0], [0.0], [0.0], [1.0], [1.0]])
    model = DecisionTreeClassifier(max_depth=1).fit(X, ["a", "b", "a", "b", "b"])
    refine_tree_sklearn(model, X, ["b", "b", "a", "a", "b"], [1.0, 3.0, 1.0, 2.0, 3.0])
    left, right = leaf_nodes(model)
    # weights of class a, b: 1 and 4 on the left, 2 and 3 on the right
    if stores_fractions():
        np.testing.assert_array_equal(model.tree_.value[[left, right], 0], [[0.2, 0.8], [0.4, 0.6]])
    else:
        np.testing.assert_array_equal(model.tree_.value[[left, right], 0], [[1.0, 4.0], [2.0, 3.0]])
    # predict_proba gives the frequencies on every version
    np.testing.assert_array_equal(model.predict_proba(X), [[0.2, 0.8]] * 3 + [[0.4, 0.6]] * 2)
    assert list(model.predict(X)) == ["b"] * 5


@pytest.mark.parametrize("load", [load_iris, load_breast_cancer], ids=["iris", "breast_cancer"])
@pytest.mark.parametrize("weighted", [False, True])
def test_refined_classifier_predicts_each_leafs_majority(load, weighted):
    X, y = load(return_X_y=True)
    Xa, Xb, ya, yb = train_test_split(X, y, test_size=0.5, random_state=0)
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(Xa, ya)
    w = np.random.default_rng(0).random(len(yb)) + 0.5 if weighted else np.ones(len(yb))
    accuracy_before = np.average(model.predict(Xb) == yb, weights=w)
    refine_tree_sklearn(model, Xb, yb, w if weighted else None)
    proba = model.predict_proba(Xb)
    leaves = model.apply(Xb)
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        freq = np.bincount(yb[rows], weights=w[rows], minlength=len(model.classes_)) / w[rows].sum()
        np.testing.assert_allclose(proba[rows], np.broadcast_to(freq, proba[rows].shape), rtol=1e-12)
    # The weighted majority of each leaf's own rows: no constant per leaf does better.
    assert np.average(model.predict(Xb) == yb, weights=w) >= accuracy_before


@pytest.mark.parametrize("tree", [DecisionTreeClassifier, ExtraTreeClassifier])
def test_refining_a_classifier_on_its_training_data_changes_nothing_but_rounding(tree):
    # tree_.value holds fractions or counts as this scikit-learn stores them
    rng = np.random.default_rng(14)
    X, y = class_data(rng, 2000, "str")
    w = rng.random(2000) + 0.1
    model = tree(max_leaf_nodes=40, random_state=0).fit(X, y, sample_weight=w)
    before = model.tree_.value.copy()
    proba = model.predict_proba(X)
    refine_tree_sklearn(model, X, y, w)
    np.testing.assert_allclose(model.tree_.value, before, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(model.predict_proba(X), proba, rtol=1e-12, atol=1e-12)


def test_zero_weights_in_a_classifier_leaf_raise_before_anything_is_written(value_form):
    rng = np.random.default_rng(15)
    X, y = class_data(rng, 600, "int")
    model = DecisionTreeClassifier(max_leaf_nodes=10, random_state=0).fit(X, y)
    leaves = leaf_nodes(model)
    w = np.ones(600)
    w[model.apply(X) == leaves[4]] = 0.0
    y = rng.permutation(y)  # labels the leaves were not fitted on
    before = model.tree_.value.copy()
    want = copy.deepcopy(model)
    with pytest.raises(ZeroDivisionError, match="^Weights sum to zero, can't be normalized$"):
        refine_tree_sklearn(model, X, y, w)
    with pytest.raises(ZeroDivisionError):
        refine_oracle(want, X, y, w)
    np.testing.assert_array_equal(value_bits(model), value_bits(want))
    np.testing.assert_array_equal(model.tree_.value, before)


# ---- a stand-in classifier: any leaf ids, leaf sizes and weights ----


class ArrayTree:
    def __init__(self, children_left, value):
        self.children_left = children_left
        self.value = value


class FakeClassifier:
    """apply() returns fixed leaf ids; tree_.value is a real array of distinct values."""

    def __init__(self, leaf_ids, children_left, classes):
        self.leaf_ids = leaf_ids
        self.classes_ = classes
        outputs = classes if isinstance(classes, list) else [classes]
        width = max(len(c) for c in outputs)
        value = np.arange(len(children_left) * len(outputs) * width, dtype=np.float64) + 0.5
        self.tree_ = ArrayTree(children_left, value.reshape(len(children_left), len(outputs), width))

    def apply(self, X):
        return self.leaf_ids


def run_classifiers(leaf_ids, children_left, classes, y, w, mode="warn"):
    """Module and oracle on fresh stand-ins: their values, exceptions and warnings."""
    out = []
    for f in (refine_tree_sklearn, refine_oracle):
        m = FakeClassifier(leaf_ids, children_left, classes)
        with warnings.catch_warnings(record=True) as rec, np.errstate(all=mode):
            warnings.simplefilter("always")
            try:
                f(m, None, y, w)
                exc = None
            except (FloatingPointError, ZeroDivisionError) as e:
                exc = (type(e), str(e))
        out.append((m.tree_.value.view(np.uint64), exc, [(r.category, str(r.message)) for r in rec]))
    (gv, gexc, gwarn), (wv, wexc, wwarn) = out
    np.testing.assert_array_equal(gv, wv)
    assert gexc == wexc and gwarn == wwarn
    return gexc, gwarn


@pytest.mark.parametrize("wdt", [None, np.float32, np.float64, np.int64, np.int32, np.float16, np.uint8])
@pytest.mark.parametrize("ids", ["int64", "float64", "list"])  # grouped natively / through np.where
def test_class_sums_are_numpys_on_every_leaf_size(wdt, ids, value_form):
    rng = np.random.default_rng(16)
    children_left, leaf_ids = sized_leaves(rng)
    leaf_ids = leaf_ids.tolist() if ids == "list" else leaf_ids.astype(ids)
    classes = np.array([2, 5, 9])
    y = classes[rng.integers(0, 3, len(leaf_ids))]
    w = (
        weights_of(rng, wdt, len(leaf_ids))
        if wdt not in (np.float16, np.uint8)
        else (rng.random(len(leaf_ids)) * 4 + 0.5).astype(wdt)
    )
    run_classifiers(leaf_ids, children_left, classes, y, w)


@pytest.mark.parametrize("case", ["nan", "inf", "inf_and_minus_inf", "signed", "quarter_max", "subnormal"])
@pytest.mark.parametrize("dt", [np.float32, np.float64])
@pytest.mark.parametrize("mode", ["warn", "raise"])
def test_classifier_special_weights(case, dt, mode, value_form):
    rng = np.random.default_rng(17)
    children_left, leaf_ids = random_leaves(rng, 20000, 21, unreached=0.0)
    classes = np.array(["a", "b", "c"])
    y = classes[rng.integers(0, 3, leaf_ids.size)]
    w = SPECIAL_VALUES[case](weights_of(rng, dt, leaf_ids.size), rng)
    exc, warned = run_classifiers(leaf_ids, children_left, classes, y, w, mode)
    if case == "quarter_max":
        assert exc or warned


@pytest.mark.parametrize("case", ["overflow", "underflow"])
@pytest.mark.parametrize("mode", ["warn", "raise"])
def test_classifier_final_division_reports_as_numpy_does(case, mode, value_form):
    # leaf 0 ordinary; in leaf 1 the weights nearly cancel (a huge fraction)
    # or one class's weight is subnormal next to a large total
    f = np.finfo(np.float64)
    w1 = [f.max / 2, -(f.max / 2) * (1 - f.eps)] if case == "overflow" else [f.tiny / 2**10, 1e300]
    y = np.array([0, 1, 0, 1, 1])
    w = np.array([1.0, 1.0] + w1 + [1.0])
    run_classifiers(np.array([0, 0, 1, 1, 2]), np.full(3, TREE_LEAF), np.array([0, 1]), y, w, mode)


# ---- multi-output trees: one mean, or one frequency vector, per output ----


@pytest.mark.parametrize("ydt", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("wdt", [None, np.float32, np.float64])
def test_multi_output_regressor_gets_a_mean_per_output(ydt, wdt):
    rng = np.random.default_rng(18)
    X = rng.standard_normal((2000, 3))
    model = DecisionTreeRegressor(max_leaf_nodes=30, random_state=0).fit(X, X[:, :2] * [1.0, -3.0])
    Xr = rng.standard_normal((1500, 3)) * 0.5 + 0.7
    Y = labels(rng, ydt, 3000).reshape(1500, 2)
    w = weights_of(rng, wdt, 1500)
    args = (Xr, Y) if w is None else (Xr, Y, w)
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    refine_tree_sklearn(got, *args)
    refine_oracle(want, *args)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))
    # each output exactly as np.average of its column gives it
    ids, ww = model.apply(Xr), np.ones(1500) if w is None else w
    for leaf in np.unique(ids):
        rows = ids == leaf
        for k in range(2):
            assert got.tree_.value[leaf, k, 0] == np.average(Y[rows, k], weights=ww[rows])


@pytest.mark.parametrize("wdt", [None, np.float32, np.float64])
@pytest.mark.parametrize("as_frame", [False, True])
def test_multi_output_classifier_gets_frequencies_per_output(wdt, as_frame, value_form):
    rng = np.random.default_rng(19)
    X, y0 = class_data(rng, 3000, "str")
    y1 = (X[:, 3] > 0).astype(int) * 7  # two classes: the third column of output 1 is padding
    model = DecisionTreeClassifier(max_leaf_nodes=40, random_state=0).fit(X, np.column_stack([y0, y1]))
    Xr, y0r = class_data(rng, 2000, "str")
    Y = np.column_stack([y0r, (Xr[:, 3] > 0.3).astype(int) * 7]).astype(object)
    w = weights_of(rng, wdt, 2000)
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    before = model.tree_.value.copy()
    Yg = pd.DataFrame(Y, index=rng.permutation(2000)) if as_frame else Y
    refine_tree_sklearn(got, Xr, Yg, w)
    refine_oracle(want, Xr, Y, w)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))
    np.testing.assert_array_equal(got.tree_.value[:, 1, 2], before[:, 1, 2])
    if (value_form == "fractions") == INSTALLED_STORES_FRACTIONS:
        for proba in got.predict_proba(Xr):
            np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6 if wdt is np.float32 else 1e-12)


# ---- refused before anything is written ----


def refusal_models():
    rng = np.random.default_rng(20)
    X, y = class_data(rng, 300, "int")
    single = DecisionTreeClassifier(max_leaf_nodes=8, random_state=0).fit(X, y)
    multi = DecisionTreeClassifier(max_leaf_nodes=8, random_state=0).fit(X, np.column_stack([y, y % 2]))
    return X, y, single, multi


REFUSALS = {
    "unknown_int": (
        "single",
        lambda y: np.where(np.arange(300) == 17, 9, y),
        None,
        r"^y holds labels that are not among model.classes_: 9 in row 17$",
    ),
    "text_for_int_classes": ("single", lambda y: y.astype(str), None, r"^y holds labels .*: '\d' in row 0$"),
    "nan": ("single", lambda y: np.where(np.arange(300) == 3, np.nan, y), None, r": nan in row 3$"),
    # Shown as numpy 1.x shows the scalar on both numpy lines, not as np.float32(0.1).
    "unknown_float32": (
        "single",
        lambda y: np.where(np.arange(300) == 4, 0.1, y).astype(np.float32),
        None,
        r"^y holds labels that are not among model.classes_: 0.1 in row 4$",
    ),
    "second_output": (
        "multi",
        lambda y: np.column_stack([y, np.where(np.arange(300) == 5, 2, y % 2)]),
        None,
        r"^y\[:, 1\] holds labels that are not among model.classes_\[1\]: 2 in row 5$",
    ),
    "one_column_for_two_outputs": (
        "multi",
        lambda y: y,
        None,
        r"^y must have one column per output of the tree: the tree has 2 outputs, "
        r"y has shape \(300,\)$",
    ),
    "three_columns": ("multi", lambda y: np.column_stack([y, y, y]), None, r"the tree has 2 outputs"),
    "short_y": ("single", lambda y: y[:299], None, r"^y has 299 rows, X has 300$"),
    "short_weights": ("single", lambda y: y, np.ones(299), r"^weights has 299 rows, X has 300$"),
    "two_dimensional_weights": (
        "single",
        lambda y: y,
        np.ones((300, 2)),
        r"^weights must be one-dimensional, got shape \(300, 2\)$",
    ),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_classifier_refusals_write_nothing(case):
    X, y, single, multi = refusal_models()
    which, make_y, w, message = REFUSALS[case]
    model = single if which == "single" else multi
    before = value_bits(model)
    with pytest.raises(ValueError, match=message):
        refine_tree_sklearn(model, X, make_y(y), w)
    np.testing.assert_array_equal(value_bits(model), before)


def test_column_vector_y_is_one_output():
    X, y, single, _ = refusal_models()
    got, want = copy.deepcopy(single), copy.deepcopy(single)
    refine_tree_sklearn(got, X, y[:, None])
    refine_tree_sklearn(want, X, y)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))


# ---- labels and weights by position ----


def regression_case():
    rng = np.random.default_rng(21)
    X = rng.standard_normal((2000, 3))
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + rng.standard_normal(2000) * 0.1
    w = rng.random(2000) + 0.5
    frame = pd.DataFrame(X, columns=["a", "b", "c"]).assign(y=y, w=w)
    model = DecisionTreeRegressor(max_depth=5, random_state=0).fit(frame[["a", "b", "c"]], frame.y)
    return model, frame


REORDERINGS = {
    "sort_values": lambda f: f.sort_values("a"),
    "sample": lambda f: f.sample(frac=1.0, random_state=1),
    "train_test_split": lambda f: train_test_split(f, test_size=0.4, random_state=2)[1],
    "string_index": lambda f: f.set_axis([f"r{i}" for i in range(len(f))]),
}


@pytest.mark.parametrize("order", sorted(REORDERINGS))
@pytest.mark.parametrize("weighted", [False, True])
def test_series_are_taken_by_position(order, weighted):
    model, frame = regression_case()
    part = REORDERINGS[order](frame)
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    X = part[["a", "b", "c"]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the DataFrame reaches apply() with its feature names
        refine_tree_sklearn(got, X, part.y, part.w if weighted else None)
    refine_oracle(want, X, part.y.to_numpy(), part.w.to_numpy() if weighted else None)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))


@pytest.mark.parametrize("form", ["list", "tuple", "series", "categorical"])
def test_classifier_labels_in_any_container(form):
    rng = np.random.default_rng(22)
    X, y = class_data(rng, 1000, "str")
    model = DecisionTreeClassifier(max_leaf_nodes=20, random_state=0).fit(X, y)
    w = rng.random(1000)
    index = rng.permutation(1000)
    wrap = {
        "list": list,
        "tuple": tuple,
        "series": lambda a: pd.Series(a, index=index),
        "categorical": lambda a: pd.Series(pd.Categorical(a), index=index),
    }[form]
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    refine_tree_sklearn(got, X, wrap(y), wrap(w))
    refine_oracle(want, X, y, w)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))


def test_list_labels_and_weights_on_a_regressor():
    model, frame = regression_case()
    X = frame[["a", "b", "c"]].to_numpy()
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # fitted with feature names, given an array
        refine_tree_sklearn(got, X, frame.y.tolist(), frame.w.tolist())
        refine_oracle(want, X, frame.y.to_numpy(), frame.w.to_numpy())
    np.testing.assert_array_equal(value_bits(got), value_bits(want))


def test_classifier_with_very_many_nodes(value_form):
    # past the number of (leaf, class) keys summed in one pass
    rng = np.random.default_rng(23)
    children_left = np.arange(1, 30_002)
    children_left[::2] = TREE_LEAF
    leaf_ids = rng.choice(np.where(children_left == TREE_LEAF)[0][-2000:], 40_000)
    classes = np.array([1, 2, 4])
    run_classifiers(
        leaf_ids, children_left, classes, classes[rng.integers(0, 3, 40_000)], weights_of(rng, np.float32, 40_000)
    )


# ---- regressors: the rows of X, labels that are not finite ----


def length_models():
    rng = np.random.default_rng(24)
    X = rng.standard_normal((300, 3))
    return X, {
        "mean": DecisionTreeRegressor(max_leaf_nodes=16, random_state=0).fit(X, X[:, 0]),
        "median": DecisionTreeRegressor(criterion="absolute_error", max_leaf_nodes=16, random_state=0).fit(X, X[:, 0]),
        "two_outputs": DecisionTreeRegressor(max_leaf_nodes=16, random_state=0).fit(X, X[:, :2]),
    }


@pytest.mark.parametrize("model_kind", ["mean", "median", "two_outputs"])
@pytest.mark.parametrize(
    "case,message",
    [
        ("short_y", r"^y has 299 rows, X has 300$"),
        ("long_y", r"^y has 301 rows, X has 300$"),
        ("short_weights", r"^weights has 299 rows, X has 300$"),
        ("long_weights", r"^weights has 301 rows, X has 300$"),
    ],
)
def test_rows_of_y_and_weights_are_checked_before_anything_is_written(model_kind, case, message):
    X, models = length_models()
    model = models[model_kind]
    order = np.argsort(model.apply(X), kind="stable")  # a short y or weights would fail late
    X = X[order]
    y = X[:, :2].copy() if model_kind == "two_outputs" else X[:, 1].copy()
    n_y = {"short_y": 299, "long_y": 301}.get(case, 300)
    y = np.concatenate([y, y])[:n_y]
    w = None if case.endswith("_y") else np.ones({"short_weights": 299, "long_weights": 301}[case])
    before = value_bits(model)
    with pytest.raises(ValueError, match=message):
        refine_tree_sklearn(model, X, y, w)
    np.testing.assert_array_equal(value_bits(model), before)
    with pytest.raises(ValueError, match=message):
        refine_oracle(copy.deepcopy(model), X, y, w)


def nonfinite_labels(rng, dt, leaf_ids, dead_leaf):
    """Labels with NaNs of both signs and infinities scattered over every leaf,
    and one leaf whose labels are all NaN."""
    y = labels(rng, dt, leaf_ids.size)
    y[rng.random(y.size) < 0.05] = np.nan
    y[rng.random(y.size) < 0.02] = -np.nan
    y[rng.random(y.size) < 0.02] = np.inf
    y[rng.random(y.size) < 0.02] = -np.inf
    y[leaf_ids == dead_leaf] = np.nan
    return y


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
@pytest.mark.parametrize("dt", [np.float32, np.float64])
@pytest.mark.parametrize("wdt", [None, np.float32, np.float64])
@pytest.mark.parametrize("ids_dtype", [np.int64, np.float64])  # all leaves at once / leaf by leaf
def test_rows_with_nonfinite_labels_are_left_out(criterion, dt, wdt, ids_dtype):
    rng = np.random.default_rng(stable_seed(criterion, str(dt), str(wdt), str(ids_dtype)))
    children_left, leaf_ids = sized_leaves(rng)
    reached = np.unique(leaf_ids)
    dead = reached[3]
    y = nonfinite_labels(rng, dt, leaf_ids, dead)
    w = weights_of(rng, wdt, leaf_ids.size)
    got, want = fake_pair(leaf_ids.astype(ids_dtype), children_left)
    got.criterion = want.criterion = criterion
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing left for numpy to report
        refine_tree_sklearn(got, None, y, w)
    refine_oracle(want, None, y, w)
    assert_same_log(got.tree_.log, want.tree_.log)
    written = [k for k, _ in got.tree_.log]
    assert dead not in written and len(written) >= len(reached) - 3  # small leaves may have no finite label
    assert all(np.isfinite(v[0]) for _, v in got.tree_.log)


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_nonfinite_labels_on_fitted_trees(criterion):
    rng = np.random.default_rng(25)
    X = rng.standard_normal((3000, 3))
    yfit = X[:, 0] + rng.standard_normal(3000) * 0.3
    model = DecisionTreeRegressor(criterion=criterion, max_leaf_nodes=40, random_state=0).fit(X, yfit)
    multi = DecisionTreeRegressor(criterion=criterion, max_leaf_nodes=40, random_state=0).fit(
        X, np.column_stack([yfit, -yfit])
    )
    Xr = rng.standard_normal((2000, 3))
    ids = model.apply(Xr)
    y = X[:2000, 0].copy()
    y[rng.random(2000) < 0.1] = np.nan
    y[ids == ids[0]] = np.nan  # a leaf without a finite label keeps its value
    w = rng.random(2000) + 0.5
    Y = np.column_stack([y, np.where(np.isnan(y), 1.0, np.nan)])  # the second output: the other rows
    for m, labels_ in ((model, y), (multi, Y)):
        got, want = copy.deepcopy(m), copy.deepcopy(m)
        refine_tree_sklearn(got, Xr, labels_, w)
        refine_oracle(want, Xr, labels_, w)
        np.testing.assert_array_equal(value_bits(got), value_bits(want))
        assert np.isfinite(got.predict(rng.standard_normal((500, 3)))).all()
        np.testing.assert_array_equal(got.tree_.value[ids[0], 0], m.tree_.value[ids[0], 0])


# ---- trees grown with the absolute error: weighted medians ----


def median_fit_data(seed):
    """Training data with ties, duplicate labels and weights that make exact
    half-weight splits likely, as well as plain continuous data."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(30, 400))
    X = rng.standard_normal((n, 3))
    kind = seed % 4
    y = [
        rng.standard_normal(n),
        rng.integers(0, 5, n).astype(float),
        rng.integers(-3, 3, n) * 0.5,
        rng.standard_normal(n) * 1e3,
    ][kind]
    w = [None, rng.integers(1, 4, n).astype(float), rng.random(n) + 0.1, rng.integers(1, 4, n) * 0.25][seed // 4 % 4]
    return X, y, w


@pytest.mark.parametrize("tree", [DecisionTreeRegressor, ExtraTreeRegressor])
@pytest.mark.parametrize("outputs", [1, 2])
def test_refining_an_absolute_error_tree_on_its_training_data_gives_its_values(tree, outputs):
    # scikit-learn's own leaf values, exactly, over many seeds and shapes
    for seed in range(40):
        X, y, w = median_fit_data(seed)
        if outputs == 2:
            y = np.column_stack([y, np.random.default_rng(seed).integers(0, 4, len(y)) * 1.5])
        model = tree(
            criterion="absolute_error",
            max_leaf_nodes=int(3 + seed % 25),
            min_samples_leaf=1 + seed % 4,
            random_state=seed,
        ).fit(X, y, sample_weight=w)
        before = model.tree_.value.copy()
        refine_tree_sklearn(model, X, y, w)
        np.testing.assert_array_equal(model.tree_.value, before, err_msg=f"seed {seed}")


@pytest.mark.parametrize("ydt", [np.float32, np.float64, np.int64, np.int32])
@pytest.mark.parametrize("wdt", [None, np.float32, np.float64, np.int64])
@pytest.mark.parametrize("ids_dtype", [np.int64, np.float64])
def test_medians_match_numpy_formulation(ydt, wdt, ids_dtype):
    rng = np.random.default_rng(stable_seed(str(ydt), str(wdt), str(ids_dtype), "median"))
    children_left, leaf_ids = sized_leaves(rng)
    y = labels(rng, ydt, leaf_ids.size)
    dup = rng.random(y.size) < 0.3
    y[dup] = y[rng.integers(0, y.size, dup.sum())]  # duplicates
    w = weights_of(rng, wdt, leaf_ids.size)
    if w is not None:
        w[::11] = 0
        w[np.unique(leaf_ids, return_index=True)[1]] = 1  # no leaf of zero weight
    got, want = fake_pair(leaf_ids.astype(ids_dtype), children_left)
    got.criterion = want.criterion = "absolute_error"
    refine_tree_sklearn(got, None, y, w)
    refine_oracle(want, None, y, w)
    assert_same_log(got.tree_.log, want.tree_.log)


@pytest.mark.parametrize(
    "case",
    [
        "list_weights",
        "short_weights",
        "object_y",
        "float16_y",
        "bool_y",
        "uint8_weights",
        "byteswapped_y",
        "strided_views",
        "masked_y",
    ],
)
def test_medians_of_unusual_inputs_give_numpys_result_or_exception(case):
    rng = np.random.default_rng(29)
    children_left, leaf_ids = random_leaves(rng, 3000, 25)
    y = labels(rng, np.float64, 3000)
    w = weights_of(rng, np.float64, 3000)
    out = []
    for f in (refine_tree_sklearn, refine_oracle):
        m = FakeModel(leaf_ids, children_left)
        m.criterion = "absolute_error"
        try:
            f(m, None, *BAD_INPUTS[case](y, w))
            exc = None
        except Exception as e:  # noqa: BLE001 - the exception itself is compared
            exc = (type(e), str(e))
        out.append((m.tree_.log, exc))
    (glog, gexc), (wlog, wexc) = out
    assert gexc == wexc
    assert_same_log(glog, wlog)


@pytest.mark.parametrize("criterion", ["absolute_error", "mae"])
def test_median_rule_on_small_leaves(criterion):
    # leaf 0: weights 1, 3 -> 4; leaf 1: half the weight exactly at 2 -> (2 + 5) / 2,
    # the zero-weight 4 between them carries nothing; leaf 2: the mean rule would give 34
    children_left = np.full(3, TREE_LEAF)
    ids = np.array([0, 0, 1, 1, 1, 1, 2, 2, 2])
    y = np.array([0.0, 4.0, 5.0, 2.0, 4.0, 1.0, 1.0, 100.0, 1.0])
    w = np.array([1.0, 3.0, 2.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0])
    model = FakeModel(ids, children_left)
    model.criterion = criterion
    refine_tree_sklearn(model, None, y, w)
    assert [(k, v[0]) for k, v in model.tree_.log] == [(0, 4.0), (1, 3.5), (2, 1.0)]
    assert all(type(v[0]) is np.float64 for _, v in model.tree_.log)


@pytest.mark.parametrize("mode", ["warn", "raise"])
def test_median_midpoint_reports_as_numpy_does(mode):
    big = np.finfo(np.float64).max
    children_left = np.full(2, TREE_LEAF)
    ids = np.array([0, 0, 1, 1])
    y = np.array([1.0, 3.0, big * 0.75, big * 0.875])  # leaf 1: the two middle labels overflow their sum
    out = []
    for f in (refine_tree_sklearn, refine_oracle):
        m = FakeModel(ids, children_left)
        m.criterion = "absolute_error"
        with warnings.catch_warnings(record=True) as rec, np.errstate(all=mode):
            warnings.simplefilter("always")
            try:
                f(m, None, y)
                exc = None
            except FloatingPointError as e:
                exc = str(e)
        out.append((m.tree_.log, exc, [(r.category, str(r.message)) for r in rec]))
    (glog, gexc, gwarn), (wlog, wexc, wwarn) = out
    assert_same_log(glog, wlog)
    assert gexc == wexc and gwarn == wwarn and (wexc or wwarn)


MEDIAN_REFUSALS = {
    "negative": (
        lambda w: np.where(np.arange(300) == 17, -1.0, w),
        ValueError,
        r"^weights must be finite and not negative for a tree grown with criterion='absolute_error' "
        r"\(its leaves are weighted medians\): weights\[17\] is -1.0$",
    ),
    "nan": (lambda w: np.where(np.arange(300) == 5, np.nan, w), ValueError, r"weights\[5\] is nan$"),
    "inf": (lambda w: np.where(np.arange(300) == 9, np.inf, w).astype(np.float32), ValueError, r"weights\[9\] is inf$"),
    "zero_leaf": (None, ZeroDivisionError, r"^Weights sum to zero, can't be normalized$"),
    "sum_overflows": (
        lambda w: np.full(300, np.finfo(np.float64).max / 4),
        ValueError,
        r"^the weights of a leaf's rows sum past the float64 range$",
    ),
}


@pytest.mark.parametrize("case", sorted(MEDIAN_REFUSALS))
@pytest.mark.parametrize("outputs", [1, 2])
def test_median_weights_refused_before_anything_is_written(case, outputs):
    rng = np.random.default_rng(26)
    X = rng.standard_normal((300, 2))
    Y = X if outputs == 2 else X[:, 0]
    model = DecisionTreeRegressor(criterion="absolute_error", max_leaf_nodes=10, random_state=0).fit(X, Y)
    make_w, exc, message = MEDIAN_REFUSALS[case]
    w = rng.random(300) + 0.5
    if make_w is None:
        w[model.apply(X) == leaf_nodes(model)[6]] = 0.0
    else:
        w = make_w(w)
    before = value_bits(model)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # numpy's overflow warning on the way
        with pytest.raises(exc, match=message):
            refine_tree_sklearn(model, X, Y, w)
        with pytest.raises(exc, match=message):
            refine_oracle(copy.deepcopy(model), X, Y, w)
    np.testing.assert_array_equal(value_bits(model), before)


def test_only_absolute_error_trees_get_medians():
    rng = np.random.default_rng(27)
    X = rng.standard_normal((1000, 2))
    y = np.exp(rng.standard_normal(1000) * 2)  # skewed: mean and median differ
    leaves_of = {}
    for criterion in ("squared_error", "friedman_mse", "poisson", "absolute_error"):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", FutureWarning)  # friedman_mse, deprecated in 1.9
                model = DecisionTreeRegressor(criterion=criterion, max_depth=3, random_state=0).fit(X, y)
        except ValueError:
            continue  # not a criterion of this scikit-learn
        refine_tree_sklearn(model, X, y)
        ids = model.apply(X)
        leaves_of[criterion] = [(model.tree_.value[t, 0, 0], y[ids == t]) for t in np.unique(ids)]
    for criterion, leaves in leaves_of.items():
        for value, rows in leaves:
            want = np.median(rows) if criterion == "absolute_error" else np.mean(rows)
            np.testing.assert_allclose(value, want, rtol=1e-12)


# ---- what is served ----


def ensembles():
    from sklearn.ensemble import (
        ExtraTreesRegressor,
        GradientBoostingClassifier,
        GradientBoostingRegressor,
        HistGradientBoostingRegressor,
        RandomForestClassifier,
        RandomForestRegressor,
    )

    return [
        RandomForestRegressor(n_estimators=3),
        RandomForestClassifier(n_estimators=3),
        ExtraTreesRegressor(n_estimators=3),
        GradientBoostingRegressor(n_estimators=3),
        GradientBoostingClassifier(n_estimators=3),
        HistGradientBoostingRegressor(max_iter=3),
    ]


@pytest.mark.parametrize("fitted", [True, False])
def test_ensembles_are_refused_by_name(fitted):
    rng = np.random.default_rng(28)
    X = rng.standard_normal((200, 2))
    y = (X[:, 0] > 0).astype(int)
    for model in ensembles():
        if fitted:
            model.fit(X, y)
        name = type(model).__name__
        message = (
            r"^refine_tree_sklearn refines one decision tree \(DecisionTreeRegressor, DecisionTreeClassifier, "
            rf"ExtraTreeRegressor, ExtraTreeClassifier\) through its tree_; a {name} has no tree_$"
        )
        with pytest.raises(TypeError, match=message):
            refine_tree_sklearn(model, X, y.astype(float))
        with pytest.raises(TypeError, match=message):
            refine_oracle(model, X, y.astype(float))
