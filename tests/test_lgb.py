"""LightGBM refinement: the leaf setter, last-tree refinement and the callback.

The oracle is the refinement written as plain numpy statements (in
formulations.py); the module's writes are compared with it bit for bit, on
stand-in boosters that return chosen arrays and on copies of real LightGBM
boosters.
"""

import copy
import ctypes
import types
import warnings

import lightgbm as lgb
import numpy as np
import pytest

import quorvanite.core.training.refinement as r

from formulations import lgb_initial_score as initial_score
from formulations import lgb_last_tree as oracle
from formulations import lgb_leaf_values as leaf_values
from helpers import NumpySpy, assert_refcounts_kept, scalar_bits, stable_seed

LGB4 = lgb.__version__ >= "4.0.0"


# ------------------------------------------------------------ stand-ins


class Fake:
    """A stand-in booster returning chosen arrays and recording what is asked of it."""

    def __init__(self, leaves, pred=None, num_leaves=4, params=None, n_trees=3, done=None, fail_at=None, tree=None):
        self.leaves, self.pred, self.num_leaves, self.n_trees = leaves, pred, num_leaves, n_trees
        self.tree = tree or {}
        self.done = n_trees if done is None else done
        self.params = dict(learning_rate=0.3, reg_lambda=1.0, reg_alpha=0.25) if params is None else params
        self.log, self.writes, self.fail_at = [], [], fail_at

    def current_iteration(self):
        self.log.append(("current_iteration",))
        return self.done

    def num_trees(self):
        self.log.append(("num_trees",))
        return self.n_trees

    def dump_model(self, *args, **kw):
        self.log.append(("dump_model", args, list(kw.items())))
        return {"tree_info": [{"num_leaves": self.num_leaves, **self.tree}]}

    def predict(self, X, *args, **kw):
        self.log.append(("predict", args, list(kw.items())))
        return self.leaves if kw.get("pred_leaf") else self.pred

    def set_leaf_output(self, *args, **kw):
        if self.fail_at is not None and len(self.writes) == self.fail_at:
            raise RuntimeError("write failed")
        self.writes.append((args, list(kw)) + scalar_bits(kw["value"]) + (kw["tree_id"], kw["leaf_id"]))
        return self


@pytest.fixture
def lgb4(monkeypatch):
    """Route the module's writes to `booster.set_leaf_output` whatever LightGBM is installed."""
    monkeypatch.setattr(r, "lgb", types.SimpleNamespace(__version__="4.7.0"))


def trees(iteration):
    """The tree count of a stand-in whose last tree is that of `iteration`."""
    return iteration + 1


def outcome(fn, booster, *args, **kw):
    """What a refinement did: its writes and the exception it ended with, if any."""
    try:
        fn(booster, *args, **kw)
        err = None
    except Exception as e:  # compared between module and oracle
        err = (type(e), str(e))
    return booster.writes, err


def run_both(make, X, y, weights=None, **kw):
    """The module's and the oracle's outcome on two equal stand-ins."""
    with warnings.catch_warnings(record=True) as w_mod:
        warnings.simplefilter("always")
        got = outcome(r.refine_last_tree_lgb, make(), X, y, weights, **kw)
    with warnings.catch_warnings(record=True) as w_ora:
        warnings.simplefilter("always")
        want = outcome(oracle, make(), X, y, weights, **kw)
    return got, want, [(x.category, str(x.message)) for x in w_mod], [(x.category, str(x.message)) for x in w_ora]


# ------------------------------------------------------- random differential


def random_case(rng, n, num_leaves, y_dtype, pred_dtype, w_dtype, nonfinite=0.03):
    """Leaf ids with unreached leaves and one leaf far larger than numpy's 8192-element chunks."""
    reached = np.sort(rng.choice(num_leaves, size=max(1, num_leaves * 2 // 3), replace=False))
    p = rng.random(len(reached))
    p[0] += len(reached)  # the big leaf
    keys = rng.choice(reached, size=n, p=p / p.sum()).astype(np.int32).reshape(n, 1)
    y = (rng.normal(size=n) * 10).astype(y_dtype)
    pred = rng.normal(size=n).astype(pred_dtype)
    bad = rng.random(n) < nonfinite
    y[bad] = rng.choice([np.nan, np.inf, -np.inf], size=bad.sum())
    w = None if w_dtype is None else rng.uniform(0.1, 3.0, size=n).astype(w_dtype)
    return keys, y, pred, w


@pytest.mark.parametrize("iteration", [0, 2])
@pytest.mark.parametrize("w_dtype", [None, np.float32, np.float64])
@pytest.mark.parametrize("pred_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("y_dtype", [np.float32, np.float64])
def test_matches_numpy_bit_for_bit(lgb4, y_dtype, pred_dtype, w_dtype, iteration):
    rng = np.random.default_rng(stable_seed(y_dtype, pred_dtype, w_dtype, iteration))
    keys, y, pred, w = random_case(rng, 30000, 31, y_dtype, pred_dtype, w_dtype)
    y_before, w_before = y.copy(), None if w is None else w.copy()
    params = dict(learning_rate=0.1, reg_lambda=2.0, reg_alpha=5.0)
    got, want, _, _ = run_both(lambda: Fake(keys, pred, 31, params, n_trees=trees(iteration)), None, y, w)
    assert got == want
    assert got[1] is None and 0 < len(got[0]) < 31
    np.testing.assert_array_equal(y, y_before)
    if w is not None:
        np.testing.assert_array_equal(w, w_before)


def _big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


N = 64
_rng = np.random.default_rng(7)
KEYS = _rng.integers(0, 5, size=N).astype(np.int32)
Y = _rng.normal(size=N)
Y[[3, 9]] = [np.nan, -np.inf]
W = _rng.uniform(0.5, 2.0, size=N)
PRED = _rng.normal(size=N)

# (keys, y, weights, iteration[, pred]) the native path must leave to numpy, or read exactly.
UNUSUAL = {
    "keys int64 1-D": (KEYS.astype(np.int64), Y, W, 2),
    "keys float with 1.5, -1 and NaN": (
        np.where(np.arange(N) % 7 == 0, [1.5, -1.0, np.nan, 2.0] * 16, KEYS).reshape(N, 1),
        Y,
        None,
        2,
    ),
    "keys float32": (KEYS.astype(np.float32).reshape(N, 1), Y, W, 2),
    "keys int16": (KEYS.astype(np.int16), Y, W, 2),
    "keys two columns": (np.stack([KEYS, KEYS[::-1]], axis=1), Y, W, 2),
    "keys list": (KEYS.tolist(), Y, None, 2),
    "keys big-endian": (_big_endian(KEYS), Y, W, 2),
    "y int64 at iteration 0": (KEYS, np.arange(N), None, 0),
    "y int64 at iteration 2": (KEYS, np.arange(N), W, 2),
    "y bool at iteration 0": (KEYS, np.arange(N) % 3 == 0, W, 0),
    "y float16 at iteration 0": (KEYS, Y.astype(np.float16), W, 0),
    "y list at iteration 0": (KEYS, Y.tolist(), None, 0),
    "y list at iteration 2": (KEYS, Y.tolist(), None, 2),
    "y 2-D at iteration 0": (KEYS, Y.reshape(N, 1), None, 0),
    "y 2-D at iteration 2": (KEYS, Y.reshape(N, 1), None, 2),
    "y big-endian": (KEYS, _big_endian(Y), W, 0),
    "y strided": (KEYS, np.repeat(Y, 2)[::2], W, 2),
    "y object dtype": (KEYS, Y.astype(object), None, 0),
    "prediction float32, y float32": (KEYS, Y.astype(np.float32), W, 2, PRED.astype(np.float32)),
    "prediction strided": (KEYS, Y, W, 2, np.repeat(PRED, 2)[::2]),
    "prediction 2-D": (KEYS, Y, W, 2, PRED.reshape(N, 1)),
    "prediction list": (KEYS, Y, W, 2, PRED.tolist()),
    "weights int64": (KEYS, Y, np.arange(N), 2),
    "weights float32 with float32 y": (KEYS, Y.astype(np.float32), W.astype(np.float32), 0),
    "weights strided": (KEYS, Y, np.repeat(W, 3)[::3], 2),
    "weights list": (KEYS, Y, W.tolist(), 0),
    "weights with NaN": (KEYS, Y, np.where(np.arange(N) == 5, np.nan, W), 0),
}


@pytest.mark.parametrize("case", UNUSUAL.values(), ids=UNUSUAL.keys())
def test_unusual_inputs_behave_as_numpy(lgb4, case):
    keys, y, weights, iteration, pred = case + (PRED,) * (5 - len(case))
    got, want, warn_got, warn_want = run_both(lambda: Fake(keys, pred, 5, n_trees=trees(iteration)), None, y, weights)
    assert got == want
    assert warn_got == warn_want


def test_rebound_np_is_used_for_every_leaf(lgb4, monkeypatch):
    spy = NumpySpy()
    seen = spy.calls
    monkeypatch.setattr(r, "np", spy)
    got, want, _, _ = run_both(lambda: Fake(KEYS, PRED, 6), None, Y, W)
    assert got == want
    # np.where for each of the six leaves, the rest for the five reached ones.
    assert seen.count("where") == 6 and seen.count("sum") == 5 and seen.count("isinf") == 5


BIG, TINY = np.full(N, 1e300), np.full(N, 1e-300)


@pytest.mark.parametrize(
    "errstate,y,pred,w,noisy",
    [
        ({}, np.full(N, 3e38, np.float32), None, None, True),  # float32 sum overflows
        ({}, np.full(N, 1e30, np.float32), None, np.full(N, 1e10, np.float32), True),  # product overflows
        ({}, np.full(N, 1e-30, np.float32), None, np.full(N, 1e-30, np.float32), False),  # underflow is ignored
        ({"over": "raise"}, BIG, None, BIG, True),
        ({"under": "raise"}, TINY, None, TINY, True),
        ({}, np.full(N, 1.7e308), np.full(N, -1.7e308), None, True),  # the residual overflows
        ({}, np.full(N, np.inf), np.full(N, np.inf), W, True),  # inf - inf
        ({"invalid": "raise"}, np.full(N, np.inf), np.full(N, np.inf), W, True),
        ({}, np.full(N, 1e200), PRED, BIG, True),  # residual fine, product overflows
        ({}, np.where(KEYS == 0, 1e200, Y), None, np.where(KEYS == 0, 1e200, W), True),  # in leaf 0 only
    ],
)
def test_floating_point_warnings_are_numpys(lgb4, errstate, y, pred, w, noisy):
    iteration = 0 if pred is None else 2
    with np.errstate(**errstate):
        got, want, warn_got, warn_want = run_both(lambda: Fake(KEYS, pred, 5, n_trees=trees(iteration)), None, y, w)
    assert got == want
    assert warn_got == warn_want
    assert bool(warn_got or got[1]) == noisy


# ------------------------------------------------------------ chosen values


def one_leaf_each(targets, weights=None, **params):
    """Writes for leaves that each hold the rows of one row of `targets` (list of lists)."""
    keys = np.concatenate([np.full(len(t), i, np.int32) for i, t in enumerate(targets)])
    y = np.concatenate([np.asarray(t, float) for t in targets])
    w = None if weights is None else np.concatenate([np.asarray(x, float) for x in weights])
    p = dict(learning_rate=1.0, reg_lambda=0.0, reg_alpha=0.0) | params
    booster = Fake(keys, None, len(targets), p, n_trees=1)
    r.refine_last_tree_lgb(booster, None, y, w)
    return [float(np.frombuffer(x[3], np.float64)[0]) for x in booster.writes]


@pytest.mark.parametrize(
    "targets,weights,params,values",
    [
        # The L1 term soft-thresholds: sums within reg_alpha of zero become zero.
        ([[3.0], [1.0], [0.5], [-0.5], [-3.0]], None, dict(reg_alpha=1.0), [2.0, 0.0, 0.0, 0.0, -2.0]),
        ([[-3.0, 1.0]], None, {}, [-1.0]),  # reg_alpha 0 leaves negative sums alone
        ([[1.0, np.nan, 3.0]], [[1, 5, 1]], {}, [2.0]),  # NaN dropped with its weight
        ([[1.0, np.inf, 3.0, -np.inf]], None, {}, [2.0]),
        ([[1.0, 3.0]], [[2.0, 2.0]], {}, [4.0]),  # weights in the numerator only
        ([[1.0, 3.0]], None, dict(reg_lambda=2.0, learning_rate=0.5), [0.5]),
        # A leaf without a finite target keeps its value, whatever reg_lambda.
        ([[np.nan], [2.0]], None, dict(reg_lambda=1.0, reg_alpha=0.5), [0.75]),
        ([[np.inf, -np.inf], [np.nan], [2.0]], None, dict(reg_lambda=3.0), [0.5]),
    ],
)
def test_leaf_values(lgb4, targets, weights, params, values):
    assert one_leaf_each(targets, weights, **params) == values


def test_leaf_without_finite_target_and_no_l2_term_keeps_its_value(lgb4):
    # 0/0 would otherwise be written as NaN into the model.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert one_leaf_each([[np.nan, np.inf], [2.0]]) == [2.0]


def test_writes_only_reached_leaves_in_ascending_order(lgb4):
    booster = Fake(np.array([[3], [0], [2], [0], [3]], np.int32), None, 4, n_trees=1)
    r.refine_last_tree_lgb(booster, None, np.arange(5.0), None)
    assert [(w[0], w[1], w[4], w[5]) for w in booster.writes] == [
        ((), ["tree_id", "leaf_id", "value"], 0, k) for k in (0, 2, 3)
    ]
    assert all(w[2] is np.float64 for w in booster.writes)


# ------------------------------------------------------ order of the steps


def steps(n_trees, pred=True):
    log = [
        ("num_trees",),
        ("dump_model", (), [("start_iteration", n_trees - 1), ("num_iteration", 1)]),
        ("predict", (), [("start_iteration", n_trees - 1), ("num_iteration", 1), ("pred_leaf", True)]),
    ]
    if pred:
        log += [("num_trees",), ("predict", (), [("start_iteration", 0), ("num_iteration", n_trees - 1)])]
    return log


@pytest.mark.parametrize(
    "n_trees,done,given,expected",
    [
        (10, 10, None, steps(10)),
        (1, 1, None, steps(1, pred=False)),  # the first tree: the labels themselves
        # The iteration number decides nothing: with earlier trees the targets
        # are their residuals (the labels alone would undo them) ...
        (10, 10, 0, steps(10)),
        (10, 1, None, steps(10)),
        (10, 10, False, steps(10)),
        (10, 10, 5, steps(10)),  # still the last tree, residuals of nine trees
        # ... and without any, there is nothing to predict (num_iteration=0
        # would mean every tree to LightGBM).
        (1, 1, 5, steps(1, pred=False)),
    ],
)
def test_reads_in_order_before_any_write(lgb4, n_trees, done, given, expected):
    booster = Fake(KEYS, PRED, 5, n_trees=n_trees, done=done)
    booster.set_leaf_output = lambda **kw: booster.log.append(("write", kw["tree_id"]))
    r.refine_last_tree_lgb(booster, None, Y, None, given)
    n = len(expected)
    assert booster.log[:n] == expected
    assert booster.log[n:] == [("write", n_trees - 1)] * 5


@pytest.mark.parametrize("missing", ["learning_rate", "reg_lambda", "reg_alpha"])
def test_missing_hyperparameter_raises_before_predict_or_write(lgb4, missing):
    params = dict(learning_rate=0.3, reg_lambda=1.0, reg_alpha=0.0)
    del params[missing]
    params["lambda_l1_typo"] = 1.0
    booster = Fake(KEYS, PRED, 5, params)
    with pytest.raises(KeyError) as e:
        r.refine_last_tree_lgb(booster, None, Y)
    assert e.value.args == (missing,)
    (note,) = e.value.__notes__
    assert "'learning_rate', 'reg_alpha' and 'reg_lambda'" in note and "lgb.train" in note and "booster.params" in note
    assert not any(x[0] == "predict" for x in booster.log) and booster.writes == []


@pytest.mark.parametrize(
    "params",
    [
        dict(shrinkage_rate=0.3, lambda_l2=1.0, lambda_l1=0.25),
        dict(eta=0.3, reg_lambda=1.0, l1_regularization=0.25),
        dict(learning_rate=0.3, l2_regularization=1.0, reg_alpha=0.25),
        dict(learning_rate=0.3, reg_lambda=1.0, reg_alpha=0.25, lambda_l2=9.0, lambda_l1=9.0, eta=9.0),  # exact first
        dict(learning_rate=0.3, reg_lambda=9.0, lambda_l2=1.0, reg_alpha=0.25)  # exact key before LightGBM's own name
        | {"reg_lambda": 1.0},
        dict(learning_rate=0.3, lambda_l2=1.0, **{"lambda": 9.0}, reg_alpha=0.25),  # LightGBM's own name first
    ],
)
def test_hyperparameters_under_lightgbm_names_and_aliases(lgb4, params):
    want = Fake(KEYS, PRED, 5)
    r.refine_last_tree_lgb(want, None, Y, W)
    got = Fake(KEYS, PRED, 5, params)
    r.refine_last_tree_lgb(got, None, Y, W)
    assert got.writes == want.writes


@pytest.mark.parametrize("key", ["learning_rate", "reg_lambda", "reg_alpha"])
def test_text_hyperparameter_fails_as_numpy_does(lgb4, key):
    params = dict(learning_rate=0.3, reg_lambda=1.0, reg_alpha=0.0)
    params[key] = "0.5"
    got, want, _, _ = run_both(lambda: Fake(KEYS, PRED, 5, params), None, Y, W)
    assert got == want
    assert got[0] == [] and issubclass(got[1][0], TypeError)


def test_failing_write_ends_the_call_with_earlier_leaves_written(lgb4):
    booster = Fake(KEYS, PRED, 5, fail_at=2)
    with pytest.raises(RuntimeError, match="write failed"):
        r.refine_last_tree_lgb(booster, None, Y, W)
    assert [w[5] for w in booster.writes] == [0, 1]


@pytest.mark.parametrize(
    "version,through_module",
    [("3.3.5", True), ("4.1.0", False), ("4.0.0", False), ("10.0.0", True), ("3.9.9.dev0", True)],
)
def test_version_text_chooses_the_writer(monkeypatch, version, through_module):
    calls = []
    monkeypatch.setattr(r, "lgb", types.SimpleNamespace(__version__=version))
    monkeypatch.setattr(r, "lgb_set_leaf_output", lambda *a, **kw: calls.append(("module", a, list(kw))))
    booster = Fake(KEYS, PRED, 2)
    booster.set_leaf_output = lambda *a, **kw: calls.append(("method", a, list(kw)))
    r.refine_last_tree_lgb(booster, None, Y)
    kw = ["tree_id", "leaf_id", "value"]
    expected = ("module", (booster,), kw) if through_module else ("method", (), kw)
    assert calls == [expected, expected]


def test_no_references_leak(lgb4):
    keys, y, w, pred = KEYS.copy(), Y.copy(), W.copy(), PRED.copy()
    booster, bad = Fake(keys, pred, 5), Fake(keys, pred, 5, fail_at=1)

    def run():
        booster.writes.clear()
        r.refine_last_tree_lgb(booster, None, y, w)
        r.refine_last_tree_lgb(booster, None, y, w, 0)
        bad.writes.clear()
        with pytest.raises(RuntimeError):
            r.refine_last_tree_lgb(bad, None, y, w)

    assert_refcounts_kept([booster, y, w, pred, keys], run, 200, warmup=0)


# ------------------------------------------------------------ real LightGBM


def raw_write(booster):
    """A writer straight through LightGBM's C API, for the oracle."""
    handle = booster.handle if hasattr(booster, "handle") else booster._handle

    def write(tree_id, leaf_id, value):
        lgb.basic._safe_call(
            lgb.basic._LIB.LGBM_BoosterSetLeafValue(
                handle, ctypes.c_int(tree_id), ctypes.c_int(leaf_id), ctypes.c_double(value)
            )
        )

    return write


PARAMS = dict(
    objective="regression",
    num_leaves=15,
    learning_rate=0.3,
    reg_lambda=2.0,
    reg_alpha=0.5,
    verbose=-1,
    min_data_in_leaf=3,
    num_threads=1,
)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(600, 5))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + 0.2 * rng.normal(size=600)
    return X, y


@pytest.fixture(scope="module")
def trained(data):
    X, y = data
    return lgb.train(PARAMS, lgb.Dataset(X, y), num_boost_round=4)


@pytest.mark.parametrize("iteration", [None, 0])
@pytest.mark.parametrize("w_dtype", [None, np.float32, np.float64])
@pytest.mark.parametrize("y_dtype", [np.float32, np.float64])
def test_real_booster_matches_numpy(trained, data, y_dtype, w_dtype, iteration):
    X, y = data
    y = y.astype(y_dtype)
    y[::17] = np.nan
    w = None if w_dtype is None else np.random.default_rng(1).uniform(0.2, 2.0, len(y)).astype(w_dtype)
    a, b = copy.deepcopy(trained), copy.deepcopy(trained)
    a.params = b.params = dict(PARAMS)
    before = leaf_values(a)
    r.refine_last_tree_lgb(a, X, y, w, iteration)
    oracle(b, X, y, w, iteration, write=raw_write(b))
    got, want = leaf_values(a), leaf_values(b)
    assert np.array_equal(np.array(list(got.values())).view(np.int64), np.array(list(want.values())).view(np.int64))
    assert got.keys() == want.keys() and got != before
    assert leaf_values(a, 0) == leaf_values(trained, 0)  # only the last tree changes


# ------------------------------------------- which boosters are served


def small_booster(data, rounds=3, labels=None, fobj=None, **params):
    X, y = data
    p = dict(PARAMS, **params)
    if LGB4 or fobj is None:
        if fobj is not None:
            p["objective"] = fobj
        return lgb.train(p, lgb.Dataset(X, y if labels is None else labels(y)), num_boost_round=rounds)
    return lgb.train(p, lgb.Dataset(X, y if labels is None else labels(y)), num_boost_round=rounds, fobj=fobj)


def squared_error(preds, dataset):
    return preds - dataset.get_label(), np.ones_like(preds)


def binary(y):
    return (y > 0).astype(float)


def classes(y):
    return np.digitize(y, [-1.0, 1.0]).astype(float)


def counts(y):
    return np.round(np.exp(y / 2))


def ranks(y):
    return np.clip(np.round(y + 2), 0, 4)


REFUSED = {
    "xentlambda": (dict(objective="cross_entropy_lambda"), binary, "'cross_entropy_lambda'"),
    "sqrt regression": (dict(objective="regression", reg_sqrt=True), np.abs, "'regression sqrt'"),
    "multiclass dart": (dict(objective="multiclass", num_class=3, boosting="dart"), classes, "'dart'"),
    "lambdarank": (dict(objective="lambdarank"), ranks, "'lambdarank'"),
    "rank_xendcg": (dict(objective="rank_xendcg"), ranks, "'rank_xendcg'"),
    "rf": (dict(boosting="rf", bagging_freq=1, bagging_fraction=0.5), None, "'rf'"),
    "dart": (dict(boosting_type="dart"), None, "'dart'"),
    "linear_tree": (dict(linear_tree=True), None, "linear_tree"),
}


@pytest.fixture(scope="module", params=REFUSED.values(), ids=REFUSED.keys())
def refused(request, data):
    params, labels, named = request.param
    if params.get("objective") in ("lambdarank", "rank_xendcg"):
        X, y = data
        ds = lgb.Dataset(X, ranks(y), group=[100] * 6)
        booster = lgb.train(dict(PARAMS, **params), ds, num_boost_round=3)
    else:
        booster = small_booster(data, labels=labels, **params)
    return booster, named


@pytest.mark.parametrize("loaded", [False, True], ids=["trained", "loaded from its model string"])
def test_boosters_the_formula_does_not_fit_are_refused_before_anything(refused, data, loaded):
    booster, named = refused
    X, y = data
    if loaded:
        # A loaded booster's params may name nothing at all (LightGBM 3.3 leaves them empty).
        booster = lgb.Booster(model_str=booster.model_to_string())
        booster.params = dict(learning_rate=0.3, reg_lambda=2.0, reg_alpha=0.5)
    before = booster.model_to_string()
    asked = []
    booster.predict = lambda *a, **kw: asked.append(kw)
    with pytest.raises(ValueError, match="refine_last_tree_lgb refines boosters whose predict is the plain sum") as e:
        r.refine_last_tree_lgb(booster, X, y)
    assert named in str(e.value)
    assert asked == [] and booster.model_to_string() == before


def test_refused_in_training_at_the_first_refinement(data):
    X, y = data
    with pytest.raises(ValueError, match="'cross_entropy_lambda'"):
        lgb.train(
            dict(PARAMS, objective="cross_entropy_lambda"),
            lgb.Dataset(X, binary(y)),
            num_boost_round=3,
            callbacks=[r.RefinementCallbackLGB(X, binary(y))],
        )


SERVED = {
    "mse": dict(objective="mse"),
    "l2_root": dict(objective="l2_root"),
    "mae": dict(objective="mae"),
    "huber": dict(objective="huber"),
    "fair": dict(objective="fair"),
    "quantile": dict(objective="quantile", alpha=0.3),
    "mape": dict(objective="mape"),
    "goss": dict(boosting="goss") if not LGB4 else dict(data_sample_strategy="goss"),
    "custom objective": dict(fobj=squared_error),
}


@pytest.mark.parametrize("params", SERVED.values(), ids=SERVED.keys())
def test_identity_output_boosters_refine_as_numpy(data, params):
    X, y = data
    a = small_booster(data, **params)
    b = lgb.Booster(model_str=a.model_to_string())
    a.params = b.params = dict(PARAMS)
    r.refine_last_tree_lgb(a, X, y)
    oracle(b, X, y, write=raw_write(b))
    assert leaf_values(a) == leaf_values(b)


PARAM_KINDS = {
    "objective": ({"objective": "lambdarank"}, "'lambdarank'"),
    "objective alias and value alias": ({"application": "xentlambda"}, "'cross_entropy_lambda'"),
    "loss, upper case": ({"loss": "Rank_XENDCG"}, "'rank_xendcg'"),
    "reg_sqrt": ({"objective": "l2", "reg_sqrt": True}, "'regression sqrt'"),
    "num_class": ({"objective": "softmax", "num_class": 4, "boosting": "rf"}, "'rf'"),
    "boosting_type": ({"boosting_type": "dart"}, "'dart'"),
    "boost random_forest": ({"boost": "random_forest"}, "'rf'"),
    "linear_trees": ({"linear_trees": True}, "linear_tree"),
}


@pytest.mark.parametrize("kind,named", PARAM_KINDS.values(), ids=PARAM_KINDS.keys())
def test_without_model_text_the_params_name_the_kind(lgb4, kind, named):
    booster = Fake(KEYS, PRED, 5, params=dict(learning_rate=0.3, reg_lambda=1.0, reg_alpha=0.0, **kind))
    with pytest.raises(ValueError, match="refine_last_tree_lgb refines") as e:
        r.refine_last_tree_lgb(booster, None, Y)
    assert named in str(e.value)
    assert booster.log == [("num_trees",)] and booster.writes == []


@pytest.mark.parametrize("objective", ["regression_l2", "rmse", "l1", "huber", "custom", "none", squared_error])
def test_without_model_text_identity_objectives_are_served(lgb4, objective):
    booster = Fake(KEYS, PRED, 5, params=dict(learning_rate=0.3, reg_lambda=1.0, reg_alpha=0.0, objective=objective))
    r.refine_last_tree_lgb(booster, None, Y)
    assert len(booster.writes) == 5


# --------------------------------------------------- y and weights by position


def test_pandas_and_lists_are_taken_by_position(trained, data):
    pd = pytest.importorskip("pandas")
    X, y = data
    w = np.random.default_rng(4).uniform(0.5, 2.0, len(y))
    frame, labels, weights = pd.DataFrame(X), pd.Series(y), pd.Series(w)

    def refined(X_, y_, w_):
        b = copy.deepcopy(trained)
        b.params = dict(PARAMS)
        r.refine_last_tree_lgb(b, X_, y_, w_)
        return leaf_values(b)

    order = labels.sort_values().index.to_numpy()  # labels no longer match positions
    want = refined(X[order], y[order], w[order])
    assert refined(frame.loc[order], labels.loc[order], weights.loc[order]) == want
    assert refined(X[order], list(y[order]), list(w[order])) == want
    picked = labels.sample(frac=0.5, random_state=0).index.to_numpy()  # missing labels: once a KeyError
    assert refined(frame.loc[picked], labels.loc[picked], weights.loc[picked]) == refined(
        X[picked], y[picked], w[picked]
    )


def test_callback_keeps_a_series_and_refines_by_position(data):
    pd = pytest.importorskip("pandas")
    X, y = data
    order = np.argsort(y)
    labels = pd.Series(y).iloc[order]
    cb = r.RefinementCallbackLGB(pd.DataFrame(X).iloc[order], labels, n_refinement_steps=2)
    assert cb.y is labels
    by_series = lgb.train(PARAMS, lgb.Dataset(X, y), num_boost_round=3, callbacks=[cb])
    by_array = lgb.train(
        PARAMS,
        lgb.Dataset(X, y),
        num_boost_round=3,
        callbacks=[r.RefinementCallbackLGB(X[order], y[order], n_refinement_steps=2)],
    )
    assert by_series.model_to_string() == by_array.model_to_string()


# ------------------------------------------------------------- first tree


def test_explicit_iteration_zero_on_later_tree_uses_residuals(trained, data):
    X, y = data
    a, b = copy.deepcopy(trained), copy.deepcopy(trained)
    a.params = b.params = dict(PARAMS)
    r.refine_last_tree_lgb(a, X, y, None, 0)
    r.refine_last_tree_lgb(b, X, y)
    assert leaf_values(a) == leaf_values(b) != leaf_values(trained)
    # The labels alone would have undone the three trees before it.
    assert np.sqrt(np.mean((a.predict(X) - y) ** 2)) < np.sqrt(np.mean((trained.predict(X) - y) ** 2)) * 1.05


def const_tree_score(data, **params):
    """LightGBM's own initial score: the leaf of a first tree that cannot split."""
    X, y = data
    b = lgb.train(dict(PARAMS, min_data_in_leaf=10**6, **params), lgb.Dataset(X, y), 1, keep_training_booster=True)
    return b.dump_model()["tree_info"][0]["tree_structure"]["leaf_value"]


@pytest.mark.parametrize(
    "params,tolerance",
    [
        (dict(objective="regression"), 1e-9),
        (dict(objective="regression", reg_alpha=0.0), 1e-9),  # LightGBM 4 adds the root step, near zero
        (dict(objective="l1"), 1e-9),
        (dict(objective="quantile", alpha=0.3), 1e-9),
        (dict(objective="huber"), 1e-4),  # the root step of clipped gradients is not near zero
    ],
)
def test_first_tree_keeps_the_initial_score(data, params, tolerance):
    X, y = data
    y = y + 50
    score = const_tree_score((X, y), **params)
    booster = lgb.train(dict(PARAMS, **params), lgb.Dataset(X, y), 1, keep_training_booster=True)
    tree = booster.dump_model()["tree_info"][0]
    read = initial_score(booster, tree)
    assert read == pytest.approx(score, rel=tolerance, abs=0)
    if not LGB4 or params.get("reg_alpha", 0.5) > 0 and params["objective"] == "regression":
        assert read == score  # exact where the root holds no step of its own
    copy_ = lgb.Booster(model_str=booster.model_to_string())
    booster.params = copy_.params = dict(PARAMS, **params)
    oracle(copy_, X, y, write=raw_write(copy_), scored=booster)
    r.refine_last_tree_lgb(booster, X, y)
    got = leaf_values(booster)
    assert got == leaf_values(copy_)
    # Every refined leaf is the score plus a step of the size of plain training's.
    assert np.allclose(
        list(got.values()),
        list(leaf_values(lgb.train(dict(PARAMS, **params), lgb.Dataset(X, y), 1)).values()),
        atol=1.0,
    )


@pytest.mark.parametrize("boost_from_average", [True, False])
def test_single_leaf_first_tree(data, boost_from_average):
    X, y = data
    y = y + 50
    booster = lgb.train(
        dict(PARAMS, min_data_in_leaf=10**6, boost_from_average=boost_from_average),
        lgb.Dataset(X, y),
        1,
        keep_training_booster=True,
    )
    (held,) = leaf_values(booster).values()
    booster.params = dict(PARAMS)
    r.refine_last_tree_lgb(booster, X[:100], y[:100])
    (got,) = leaf_values(booster).values()
    s = np.sum(y[:100] - held)
    s = s - 0.5 if s > 0.5 else s + 0.5
    assert got == held + s / (100 + 2.0) * 0.3
    assert abs(got - np.mean(y[:100])) < abs(held - np.mean(y[:100]))


def test_without_an_initial_score_the_first_tree_takes_the_labels(data):
    X, y = data
    y = y + 5
    booster = lgb.train(dict(PARAMS, boost_from_average=False), lgb.Dataset(X, y), 1, keep_training_booster=True)
    tree = booster.dump_model()["tree_info"][0]
    assert tree["num_leaves"] > 1 and initial_score(booster, tree) is None
    copy_ = lgb.Booster(model_str=booster.model_to_string())
    booster.params = copy_.params = dict(PARAMS)
    r.refine_last_tree_lgb(booster, X, y)
    oracle(copy_, X, y, write=raw_write(copy_), initial=False)
    assert leaf_values(booster) == leaf_values(copy_)


@pytest.mark.parametrize("steps", [1, 10])
def test_refining_the_first_iterations_keeps_the_error_of_plain_training(steps):
    rng = np.random.default_rng(11)
    X = rng.uniform(size=(3000, 5))
    y = (
        10 * np.sin(np.pi * X[:, 0] * X[:, 1])
        + 20 * (X[:, 2] - 0.5) ** 2
        + 10 * X[:, 3]
        + 5 * X[:, 4]
        + rng.normal(size=3000)
    )
    train, test = slice(0, 2000), slice(2000, None)
    params = dict(PARAMS, num_leaves=15, learning_rate=0.1, min_data_in_leaf=20)

    def error(shift, refine):
        cb = [r.RefinementCallbackLGB(X[train], y[train] + shift, n_refinement_steps=steps)] if refine else []
        b = lgb.train(params, lgb.Dataset(X[train], y[train] + shift), 60, callbacks=cb)
        return np.sqrt(np.mean((b.predict(X[test]) - shift - y[test]) ** 2))

    plain = error(0.0, False)
    assert error(50.0, True) < plain * 1.02
    assert error(0.0, True) < plain * 1.02


# ----------------------------------------------------------------- threads


@pytest.mark.parametrize(
    "threads,passed",
    [
        ({"num_threads": 1}, 1),
        ({"n_jobs": 2}, 2),
        ({"nthread": 3}, 3),
        ({}, None),
        ({"num_threads": 0}, None),
        ({"num_threads": -1}, None),
        ({"num_threads": True}, None),
    ],
)
def test_predicts_with_the_training_thread_count(trained, data, threads, passed):
    X, y = data
    b = copy.deepcopy(trained)
    b.params = {k: v for k, v in PARAMS.items() if k != "num_threads"} | threads
    asked, real = [], b.predict
    b.predict = lambda *a, **kw: asked.append(kw.get("num_threads")) or real(*a, **kw)
    r.refine_last_tree_lgb(b, X, y)
    assert asked == [passed, passed]
    # The count changes nothing in the result.
    want = copy.deepcopy(trained)
    want.params = dict(b.params)
    oracle(want, X, y, write=raw_write(want))
    assert leaf_values(b) == leaf_values(want)


# ------------------------------------------------------------------- notes


def test_sklearn_wrapper_gets_a_note(data):
    X, y = data
    model = lgb.LGBMRegressor(n_estimators=3, verbose=-1).fit(X, y)
    with pytest.raises(AttributeError) as e:
        r.refine_last_tree_lgb(model, X, y)
    assert str(e.value) == "'LGBMRegressor' object has no attribute 'num_trees'"
    assert any("booster_" in n for n in e.value.__notes__)
    with pytest.raises(AttributeError) as e:
        r.refine_last_tree_lgb(object(), X, y)
    assert not hasattr(e.value, "__notes__")


@pytest.mark.parametrize("how", ["bare lgb.train", "loaded from its model string", "params emptied"])
def test_hyperparameters_missing_from_params_come_from_the_model_text(data, how):
    # lgb.train({"objective": "regression"}) keeps no learning_rate, reg_alpha or
    # reg_lambda in params: LightGBM's defaults stand in its model text.
    X, y = data
    p = dict(objective="regression", verbose=-1, num_threads=1) if how == "bare lgb.train" else dict(PARAMS)
    b = lgb.train(p, lgb.Dataset(X, y), num_boost_round=3)
    if how == "loaded from its model string":
        b = lgb.Booster(model_str=b.model_to_string())
    elif how == "params emptied":
        b.params = {}
    want = lgb.Booster(model_str=b.model_to_string())
    hyper = (
        dict(learning_rate=0.1, reg_lambda=0.0, reg_alpha=0.0)
        if how == "bare lgb.train"
        else dict(learning_rate=0.3, reg_lambda=2.0, reg_alpha=0.5)
    )
    want.params = hyper
    before = leaf_values(b)
    r.refine_last_tree_lgb(b, X, y)
    oracle(want, X, y, write=raw_write(want))
    assert leaf_values(b) == leaf_values(want) != before


def test_set_leaf_output_on_real_booster(trained):
    b = copy.deepcopy(trained)
    assert r.lgb_set_leaf_output(b, 0, 1, 2) is b
    assert r.lgb_set_leaf_output(b, 3, 2, np.float32(0.1)) is b
    assert leaf_values(b, 0)[1] == 2.0
    assert leaf_values(b, 3)[2] == float(np.float32(0.1))
    with pytest.raises(lgb.basic.LightGBMError):
        r.lgb_set_leaf_output(b, 0, 999, 1.0)
    assert not hasattr(lgb.Booster, "lgb_set_leaf_output")


def test_set_leaf_output_lookups_and_handle(monkeypatch):
    log = []

    class Logged(types.SimpleNamespace):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                log.append(name)
            return super().__getattribute__(name)

    def native(*args):
        log.append(("native", args))
        return 0

    fake_lgb = Logged(
        basic=Logged(_safe_call=lambda rc: log.append(("checked", rc)), _LIB=Logged(LGBM_BoosterSetLeafValue=native))
    )
    fake_ctypes = Logged(
        c_int=lambda v: ("int", v),
        c_double=lambda v: ("double", type(v), v),
        c_void_p=ctypes.c_void_p,
        _Pointer=ctypes._Pointer,
    )
    monkeypatch.setattr(r, "lgb", fake_lgb)
    monkeypatch.setattr(r, "ctypes", fake_ctypes)

    handle = ctypes.c_void_p(0x1234)
    old = Logged(handle=handle, _handle="unused")
    assert r.lgb_set_leaf_output(old, 1, 2, 3) is old
    assert log == [
        "basic", "_safe_call", "basic", "_LIB", "LGBM_BoosterSetLeafValue", "handle", "c_void_p",
        "c_int", "c_int", "c_double",
        ("native", (handle, ("int", 1), ("int", 2), ("double", float, 3.0))), ("checked", 0),
    ]  # fmt: skip

    log.clear()
    new = Logged(_handle=ctypes.pointer(ctypes.c_int(4)))  # a LightGBM 4 booster keeps only `_handle`
    r.lgb_set_leaf_output(new, 0, 0, 0.5)
    assert log[5:7] == ["handle", "_handle"] and log[-2][1][0] is new._handle

    with pytest.raises(AttributeError, match="'handle'"):
        r.lgb_set_leaf_output(object(), 0, 0, 0.5)


@pytest.mark.parametrize(
    "handle",
    [None, 0, 0x1234, 2**40, ctypes.c_void_p(), ctypes.c_void_p(0), ctypes.POINTER(ctypes.c_int)(), "H", 1.5],
    ids=repr,
)
def test_set_leaf_output_refuses_what_is_not_a_live_pointer(handle):
    # Integers and null pointers would reach the native library as addresses.
    class Holder:
        pass

    holder = Holder()
    holder.handle = handle
    with pytest.raises(ValueError, match="non-null ctypes pointer"):
        r.lgb_set_leaf_output(holder, 0, 0, 1.0)


@pytest.mark.parametrize("tree_id,leaf_id", [(2**32, 0), (0, 2**32 + 1), (2**31, 0), (0, -(2**31) - 1), (2**70, 0)])
def test_set_leaf_output_refuses_ids_beyond_a_c_int(trained, tree_id, leaf_id):
    b = copy.deepcopy(trained)
    before = b.model_to_string()
    with pytest.raises(OverflowError, match="does not fit a 32-bit C int"):
        r.lgb_set_leaf_output(b, tree_id, leaf_id, 7.0)
    assert b.model_to_string() == before
    # The edge of the range still reaches LightGBM, which reports the bad index.
    with pytest.raises(lgb.basic.LightGBMError):
        r.lgb_set_leaf_output(b, 2**31 - 1, 0, 7.0)
    assert b.model_to_string() == before


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("tree_id,leaf_id", [(np.int64(3), np.int32(2)), (Index(3), np.uint8(2)), (3, True)])
def test_set_leaf_output_takes_any_integer_id_as_lightgbm_does(trained, tree_id, leaf_id):
    b = copy.deepcopy(trained)
    assert r.lgb_set_leaf_output(b, tree_id, leaf_id, 0.125) is b
    assert leaf_values(b, 3)[int(leaf_id)] == 0.125


@pytest.mark.parametrize(
    "args,message",
    [
        ((0.0, 1, 0.5), "Argument 'tree_id' has incorrect type (expected int, got float)"),
        ((0, None, 0.5), "Argument 'leaf_id' has incorrect type (expected int, got NoneType)"),
        (("0", "1", 0.5), "Argument 'tree_id' has incorrect type (expected int, got str)"),
        ((0.0, 1, "x"), "must be real number, not str"),  # value converts first
    ],
)
def test_set_leaf_output_type_tests(args, message):
    with pytest.raises(TypeError) as e:
        r.lgb_set_leaf_output(object(), *args)
    assert message in str(e.value)


# ---------------------------------------------------------------- callback


def test_callback_attributes_and_call(monkeypatch):
    calls = []
    monkeypatch.setattr(r, "refine_last_tree_lgb", lambda *a, **kw: calls.append((a, kw)) or "ignored")
    X, y, w = object(), object(), object()
    cb = r.RefinementCallbackLGB(X, y, w)
    assert (cb.X, cb.y, cb.weights, cb.n_refinement_steps) == (X, y, w, "all")
    assert not hasattr(cb, "sample_weight")
    env = types.SimpleNamespace(model="booster", iteration=7, params={}, evaluation_result_list=[])
    assert cb(env) is None
    assert calls == [(("booster",), {"X": X, "y": y, "weights": w})]
    assert list(calls[0][1]) == ["X", "y", "weights"]
    assert r.RefinementCallbackLGB(X, y).weights is None


@pytest.mark.parametrize(
    "steps,refined",
    [
        ("all", [0, 1, 2, 3, 4, 5]),
        (3, [0, 1, 2]),
        (0, []),
        (-2, []),
        (2.5, [0, 1, 2]),
        (np.float32(1.5), [0, 1]),
        (np.int64(2), [0, 1]),
        (Index(1), [0]),
    ],
)
def test_callback_selects_iterations(monkeypatch, steps, refined):
    calls = []
    monkeypatch.setattr(r, "refine_last_tree_lgb", lambda b, **kw: calls.append(b))
    cb = r.RefinementCallbackLGB(None, None, n_refinement_steps=steps)
    for i in range(6):
        assert cb(types.SimpleNamespace(model=i, iteration=i)) is None
    assert calls == refined


STEPS = 'n_refinement_steps must be "all" or a number of iterations; got '


@pytest.mark.parametrize(
    "steps,error,message",
    [
        ("some", ValueError, STEPS + "the text 'some'"),
        ("ALL", ValueError, STEPS + "the text 'ALL'"),
        (None, TypeError, STEPS + "NoneType"),
        (True, TypeError, STEPS + "bool"),
        ([3], TypeError, STEPS + "list"),
    ],
)
def test_callback_refuses_wrong_steps_at_construction(steps, error, message):
    with pytest.raises(error) as e:
        r.RefinementCallbackLGB(None, None, None, steps)
    assert type(e.value) is error and str(e.value) == message


def test_callback_reads_model_then_iteration_on_every_call():
    log = []

    class Env:
        def __getattr__(self, name):
            log.append(name)
            if name == "iteration":
                return 5
            raise AttributeError(name)

    with pytest.raises(AttributeError, match="model"):
        r.RefinementCallbackLGB(None, None, None, 0)(Env())

    class Env2(Env):
        model = "m"

        def __getattribute__(self, name):
            log.append(name)
            return {"model": "m", "iteration": 5}[name]

    log.clear()
    r.RefinementCallbackLGB(None, None, None, 0)(Env2())
    assert log == ["model", "iteration"]


def test_training_refines_the_chosen_iterations(data, monkeypatch):
    X, y = data
    w = np.random.default_rng(2).uniform(0.5, 1.5, len(y))
    refined = []
    real = r.refine_last_tree_lgb

    def spy(booster, **kw):
        refined.append(booster.current_iteration() - 1)
        assert kw["weights"] is w
        return real(booster, **kw)

    monkeypatch.setattr(r, "refine_last_tree_lgb", spy)
    plain = lgb.train(PARAMS, lgb.Dataset(X, y), num_boost_round=6)
    tuned = lgb.train(PARAMS, lgb.Dataset(X, y), num_boost_round=6, callbacks=[r.RefinementCallbackLGB(X, y, w, 3)])
    assert refined == [0, 1, 2]
    # LightGBM keeps its cached training scores when a leaf value is written,
    # so the trees after the refined ones are exactly those of plain training.
    changed = [leaf_values(plain, t) != leaf_values(tuned, t) for t in range(6)]
    assert changed == [True, True, True, False, False, False]


# ------------------------------------------------------ percentile objectives

PERCENTILE = {
    "quantile 0.9": dict(objective="quantile", alpha=0.9),
    "quantile 0.3": dict(objective="quantile", alpha=0.3),
    "l1": dict(objective="l1"),
    "mape": dict(objective="mape"),
}


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("params", PERCENTILE.values(), ids=PERCENTILE.keys())
def test_percentile_objectives_get_lightgbms_own_leaves(params, weighted):
    # Refined on its own training rows (float32 labels, as LightGBM holds
    # them), a later tree gets back exactly the leaves LightGBM renewed it with.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(500, 3))
    y = (X[:, 0] + 2 * rng.normal(size=500)).astype(np.float32)
    w = rng.uniform(0.5, 2.0, 500).astype(np.float32) if weighted else None
    p = dict(params, verbose=-1, num_threads=1, num_leaves=7, learning_rate=0.3, min_data_in_leaf=5, reg_lambda=5.0)
    b = lgb.train(p, lgb.Dataset(X, y, weight=w), 3)
    before = leaf_values(b)
    r.refine_last_tree_lgb(b, X, y, w)
    assert leaf_values(b) == before
    copy_ = lgb.Booster(model_str=b.model_to_string())
    r.refine_last_tree_lgb(b, X[:200], y[:200], None if w is None else w[:200])
    oracle(copy_, X[:200], y[:200], None if w is None else w[:200], write=raw_write(copy_))
    assert leaf_values(b) == leaf_values(copy_) != before


@pytest.mark.parametrize("since", [(True, True), (True, False), (False, False)])
@pytest.mark.parametrize("w_dtype", [None, np.float32, np.float64])
@pytest.mark.parametrize("y_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("objective", ["quantile", "regression_l1", "mape"])
def test_percentile_rule_matches_numpy_bit_for_bit(monkeypatch, objective, y_dtype, w_dtype, since):
    version = {(True, True): "4.7.0", (True, False): "4.6.0", (False, False): "4.0.5"}[since]
    monkeypatch.setattr(r, "lgb", types.SimpleNamespace(__version__=version))
    rng = np.random.default_rng(stable_seed(objective, y_dtype, w_dtype, since))
    keys, y, pred, w = random_case(rng, 5000, 31, y_dtype, np.float64, w_dtype, nonfinite=0.05)
    keys[:7] = 30  # a leaf of few rows, another of one row, one with no finite target
    keys[7] = 29
    keys[8:10], y[8:10] = 31, np.nan
    y[::13] = np.round(y[::13])  # ties
    w = None if w is None else np.where(np.arange(len(y)) % 3 == 0, w * 0.3, w).astype(w.dtype)  # weights below 1
    params = dict(learning_rate=0.1, objective=objective, alpha=0.8)
    for iteration in (0, 2):
        got = Fake(keys, pred, 32, params, n_trees=trees(iteration))
        want = Fake(keys, pred, 32, params, n_trees=trees(iteration))
        r.refine_last_tree_lgb(got, None, y, w)
        oracle(want, None, y, w, since_4_1=since[0], since_4_7=since[1])
        assert got.writes == want.writes and len(got.writes) > 10
        assert 31 not in [x[5] for x in got.writes]


def test_percentile_rule_on_unusual_inputs_behaves_as_numpy(lgb4):
    params = dict(learning_rate=0.1, objective="mape")
    for keys, y, w, it in [
        (KEYS, np.arange(N), None, 0),
        (KEYS, Y.tolist(), W.tolist(), 2),
        (KEYS, Y.astype(np.float16), W, 2),
    ]:
        a, b = Fake(keys, PRED, 5, params, n_trees=trees(it)), Fake(keys, PRED, 5, params, n_trees=trees(it))
        r.refine_last_tree_lgb(a, None, y, w)
        oracle(b, None, y, w, since_4_1=True, since_4_7=True)
        assert a.writes == b.writes and a.writes


def test_quantile_callback_keeps_coverage():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 4))
    y = X[:, 0] + rng.normal(size=3000) * (1 + np.abs(X[:, 1]))
    p = dict(objective="quantile", alpha=0.9, verbose=-1, num_threads=1, learning_rate=0.1)
    tr, te = slice(0, 2000), slice(2000, None)
    plain = lgb.train(p, lgb.Dataset(X[tr], y[tr]), 60)
    b = lgb.train(p, lgb.Dataset(X[tr], y[tr]), 60, callbacks=[r.RefinementCallbackLGB(X[tr], y[tr])])
    covered = np.mean(y[te] <= b.predict(X[te]))
    assert covered > np.mean(y[te] <= plain.predict(X[te])) - 0.02 and covered > 0.8  # the mean rule gave about 0.5


# ------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    "case,message",
    [
        (lambda X, y: (X, y[:-1], None), "y has 599 rows, but X has 600"),
        (lambda X, y: (X, np.concatenate([y, y]), None), "y has 1200 rows, but X has 600"),
        (lambda X, y: (X, y, np.ones(10)), "weights has 10 rows, but X has 600"),
        (lambda X, y: (X, y, np.ones(601)), "weights has 601 rows, but X has 600"),
        (lambda X, y: (X[:0], y[:0], None), "X has no rows"),
        (lambda X, y: ([], [], None), "X has no rows"),
    ],
)
def test_rows_that_do_not_match_raise_before_anything_is_written(trained, data, case, message):
    X, y, w = case(*data)
    b = copy.deepcopy(trained)
    b.params = dict(PARAMS)
    before = b.model_to_string()
    with pytest.raises(ValueError, match=message):
        r.refine_last_tree_lgb(b, X, y, w)
    assert b.model_to_string() == before
