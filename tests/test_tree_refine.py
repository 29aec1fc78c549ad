"""refine_tree_sklearn against its plain numpy formulation, bit for bit."""
import copy
import sys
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


def stores_fractions():
    """scikit-learn 1.4 and later keep class fractions in tree_.value, earlier
    versions weighted class counts."""
    major, minor = (int(p) for p in sklearn.__version__.split(".")[:2])
    return (major, minor) >= (1, 4)


def refine_oracle(model, X, y, weights=None):
    """The numpy formulation, statement for statement."""
    y = y if isinstance(y, np.ndarray) else np.asarray(y)
    if weights is not None and not isinstance(weights, np.ndarray):
        weights = np.asarray(weights)
    if weights is None:
        weights = np.ones(len(y))
    leaf_ids = model.apply(X)
    node_idxs_dict = {}
    children = np.where(model.tree_.children_left == TREE_LEAF)[0]
    classes = getattr(model, "classes_", None)
    if classes is not None or (np.ndim(y) == 2 and y.shape[1] == getattr(model, "n_outputs_", None)):
        return refine_per_output_oracle(model, y, weights, leaf_ids, children, classes)
    for t in children:
        node_idxs_dict[t] = np.where(leaf_ids == t)[0]
    for node, idxs in node_idxs_dict.items():
        if len(idxs) == 0:
            continue
        idxs = node_idxs_dict[node]
        targets_ = y[idxs]
        w_ = weights[idxs]
        average = np.average(targets_, weights=w_)
        model.tree_.value[node] = [average]
    return model


def refine_per_output_oracle(model, y, weights, leaf_ids, children, classes):
    """A classifier (weighted class frequencies, or counts before scikit-learn
    1.4), or a regressor given one column of y per output (one mean each)."""
    if classes is None:
        outputs = [None] * model.n_outputs_
    else:
        outputs = classes if isinstance(classes, (list, tuple)) else [classes]
    Y = y[:, None] if y.ndim == 1 else y
    if Y.ndim != 2 or Y.shape[1] != len(outputs) or (classes is None and y.ndim != 2):
        raise ValueError("y must have one column per output of the tree")
    if weights.ndim != 1 or len(weights) != len(leaf_ids) or len(Y) != len(leaf_ids):
        raise ValueError("y and weights must have the rows of X")
    for k, cls in enumerate(outputs):
        if cls is not None and not np.isin(Y[:, k], cls).all():
            raise ValueError("y holds labels that are not among model.classes_")
    fractions = stores_fractions()
    for t in children:
        idxs = np.where(leaf_ids == t)[0]
        if len(idxs) == 0:
            continue
        targets_, w_ = Y[idxs], weights[idxs]
        if classes is None:
            model.tree_.value[t, :, 0] = [np.average(targets_[:, k], weights=w_) for k in range(len(outputs))]
            continue
        total = w_.sum()
        if total == 0:
            raise ZeroDivisionError("Weights sum to zero, can't be normalized")
        for k, cls in enumerate(outputs):
            counts = [w_[targets_[:, k] == c].sum() for c in cls]
            model.tree_.value[t, k, :len(cls)] = [c / total for c in counts] if fractions else counts
    return model


def value_bits(model):
    return model.tree_.value.view(np.uint64).copy()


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


# ---- fitted scikit-learn trees ----

@pytest.mark.parametrize("kind", ["regressor", "extra"])
@pytest.mark.parametrize("ydt", [np.float32, np.float64, np.int64, np.int32])
@pytest.mark.parametrize("wdt", [None, np.float32, np.float64])
def test_fitted_trees_match_numpy_formulation(kind, ydt, wdt):
    rng = np.random.default_rng(hash((kind, str(ydt), str(wdt))) % 2**32)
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
    # Leaf sizes on every branch of the pairwise sum and its 8192 pieces, up
    # to a leaf of 100000 rows; rows of a leaf are scattered over the data.
    sizes = [100_000, 1, 2, 7, 8, 9, 127, 128, 129, 1000, 8191, 8192, 8193, 16385, 0, 0]
    children_left = rng.integers(1, 40, 40)
    leaves = np.sort(rng.choice(40, len(sizes), replace=False))
    children_left[leaves] = TREE_LEAF
    leaf_ids = rng.permutation(np.repeat(leaves, sizes)).astype(ids_dtype)
    y = labels(rng, ydt, leaf_ids.size)
    w = weights_of(rng, wdt, leaf_ids.size)
    got, want = fake_pair(leaf_ids, children_left)
    args = (y,) if w is None else (y, w)
    refine_tree_sklearn(got, None, *args)
    refine_oracle(want, None, *args)
    assert_same_log(got.tree_.log, want.tree_.log)
    # tree_.value is fetched afresh for every leaf written
    assert got.tree_.fetches == len(got.tree_.log)


@pytest.mark.parametrize("ids", [
    "int32", "float64", "float32", "strided", "uint8", "object", "list",
])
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


@pytest.mark.parametrize("case", ["nan", "inf", "inf_and_minus_inf", "negzero", "signed_weights",
                                  "huge32", "tiny"])
@pytest.mark.parametrize("dt", [np.float32, np.float64])
def test_special_values(case, dt):
    rng = np.random.default_rng(5)
    children_left, leaf_ids = random_leaves(rng, 20000, 21, unreached=0.0)
    y = labels(rng, dt, leaf_ids.size)
    w = weights_of(rng, dt, leaf_ids.size)
    if case == "nan":
        y[::500] = np.nan
        y[::1300] = -np.nan   # NaNs of both signs meet in one sum
        w[::1700] = np.nan
    elif case == "inf":
        y[::700] = np.inf
    elif case == "inf_and_minus_inf":
        y[::700] = np.inf
        y[::900] = -np.inf
    elif case == "negzero":
        y[:] = -0.0
    elif case == "signed_weights":
        w = (rng.standard_normal(leaf_ids.size) * 3).astype(dt)
    elif case == "huge32":
        y[:] = np.finfo(dt).max / 2   # products and sums overflow
    elif case == "tiny":
        y[:] = np.finfo(dt).tiny       # products underflow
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
    y[leaf_ids == leaf_ids.min()] = 1.0   # the first leaf is fine, the next ones overflow
    got, want = fake_pair(leaf_ids, children_left)
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError) as eg:
            refine_tree_sklearn(got, None, y, w)
        with pytest.raises(FloatingPointError) as ew:
            refine_oracle(want, None, y, w)
    assert str(eg.value) == str(ew.value)
    assert_same_log(got.tree_.log, want.tree_.log)
    assert len(got.tree_.log) == 1


def test_zero_weights_raise_with_earlier_leaves_written():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((600, 2))
    model = DecisionTreeRegressor(max_leaf_nodes=10, random_state=0).fit(X, X[:, 0])
    leaves = np.where(model.tree_.children_left == TREE_LEAF)[0]
    ids = model.apply(X)
    bad = leaves[4]
    w = np.ones(600)
    w[ids == bad] = 0.0
    before = model.tree_.value.copy()
    with pytest.raises(ZeroDivisionError, match="^Weights sum to zero, can't be normalized$"):
        refine_tree_sklearn(model, X, np.full(600, 5.0), w)
    after = model.tree_.value
    assert (after[leaves[:4]] == 5.0).all()
    np.testing.assert_array_equal(after[leaves[4:]], before[leaves[4:]])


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


@pytest.mark.parametrize("case,exc", [("short_weights", IndexError), ("2d_y", TypeError)])
def test_bad_inputs_raise_numpys_exception_on_real_trees(case, exc):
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
    np.testing.assert_array_equal(value_bits(got), value_bits(want))


def test_model_errors_pass_through():
    with pytest.raises(Exception) as eg:
        refine_tree_sklearn(DecisionTreeRegressor(), np.zeros((2, 1)), np.zeros(2))
    with pytest.raises(Exception) as ew:
        refine_oracle(DecisionTreeRegressor(), np.zeros((2, 1)), np.zeros(2))
    assert type(eg.value) is type(ew.value) and str(eg.value) == str(ew.value)

    class NoTree:
        def apply(self, X):
            return np.zeros(2, np.int64)

    with pytest.raises(AttributeError):
        refine_tree_sklearn(NoTree(), None, np.zeros(2))


# ---- module globals are looked up when used ----

class CountingNumpy:
    """Delegates to numpy and counts the calls made through it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        f = getattr(np, name)
        if callable(f):
            def wrapped(*a, **k):
                self.calls.append(name)
                return f(*a, **k)
            return wrapped
        return f


def test_rebound_np_is_used_for_every_step(monkeypatch):
    rng = np.random.default_rng(10)
    children_left, leaf_ids = random_leaves(rng, 2000, 15)
    y = labels(rng, np.float32, 2000)
    fake = CountingNumpy()
    monkeypatch.setattr(refinement, "np", fake, raising=False)
    got, want = fake_pair(leaf_ids, children_left)
    refine_tree_sklearn(got, None, y)
    n_leaves = int((children_left == TREE_LEAF).sum())
    n_reached = len(got.tree_.log)
    assert fake.calls == ["ones", "where"] + ["where"] * n_leaves + ["average"] * n_reached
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


def test_missing_tree_leaf_global_is_a_name_error(monkeypatch):
    monkeypatch.delattr(refinement, "TREE_LEAF")
    model = FakeModel(np.array([0]), np.array([TREE_LEAF]))
    with pytest.raises(NameError, match="name 'TREE_LEAF' is not defined"):
        refine_tree_sklearn(model, None, np.array([1.0]))


# ---- references ----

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
    objs = [model, clf, multi, X, y, w, w32, wz, ylist, series, labels_, unknown]

    def run():
        refine_tree_sklearn(model, X, y)
        refine_tree_sklearn(model, X, y, w)
        refine_tree_sklearn(model, X, ylist)
        refine_tree_sklearn(model, X, series, series)
        refine_tree_sklearn(clf, X, labels_, w32)
        refine_tree_sklearn(clf, X, labels_, w.astype(object))
        refine_tree_sklearn(multi, X, X, w)
        for bad in ((model, X, y, wz), (model, X, y, w[:10]), (clf, X, unknown), (clf, X, labels_, wz),
                    (clf, X, labels_[:10]), (multi, X, X[:, :1].repeat(3, axis=1))):
            with pytest.raises((ZeroDivisionError, IndexError, ValueError, TypeError)):
                refine_tree_sklearn(*bad)

    run()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(50):
        run()
    assert [sys.getrefcount(o) for o in objs] == before


def division_case(case, dt):
    """Leaf 0 ordinary; leaf 1 whose final division numpy reports."""
    f = np.finfo(dt)
    if case == "overflow":   # weights nearly cancel
        y1, w1 = [f.max / 2, 0.0], [1.0, -(1.0 - f.eps / 2)]
    elif case == "underflow":  # the mean of subnormal labels
        y1, w1 = [f.tiny / 2**10, f.tiny / 2**11], [1.0, 2.0]  # exact sums, inexact tiny quotient
    else:  # inf / inf
        y1, w1 = [np.inf, 1.0], [np.inf, 1.0]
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
    assert (wexc or wwarn)  # the case does make numpy report something


def test_in_place_write_matches_assignment_on_multi_output_trees():
    rng = np.random.default_rng(12)
    X = rng.standard_normal((800, 3))
    Y = np.stack([X[:, 0], X[:, 1] * 2], axis=1)
    model = DecisionTreeRegressor(max_leaf_nodes=20, random_state=0).fit(X, Y)
    assert model.tree_.value.shape[1] == 2
    y = rng.standard_normal(800).astype(np.float32)
    w = rng.random(800).astype(np.float32)
    got, want = copy.deepcopy(model), copy.deepcopy(model)
    refine_tree_sklearn(got, X, y, w)
    refine_oracle(want, X, y, w)
    np.testing.assert_array_equal(value_bits(got), value_bits(want))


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
    this = sys.modules[__name__]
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
    monkeypatch.setattr(this, "len", lambda x: 1, raising=False)
    (glog, gexc), (wlog, wexc) = run_both(lambda: (y, np.ones(3)), children_left, ids)
    assert type(gexc) is type(wexc) is ZeroDivisionError
    assert_same_log(glog, wlog)
    assert len(glog) == 1
