"""The last-tree refinement of XGBoost boosters whose prediction is a transform
of the margin (logistic, Poisson, gamma, Tweedie): XGBoost's own Newton step
on the float32 gradient pairs its objective computes.

Against the numpy formulation bit for bit when the formulation is given the
C library's expf (the function the module and XGBoost call); numpy's own exp
is a few units in the last place from it, and the bound of the formulation's
default exp is tested here too. Against XGBoost itself: a one-iteration model
refined on its own training rows gets its own leaves back, up to the order in
which XGBoost sums the pairs.
"""

import ctypes
import ctypes.util
import json

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r

import formulations as F
from helpers import NumpySpy, raw_bits, saved_state, twin

OLD_XGB = xgb.__version__ < "2.0.0"
PARAMS = {"max_depth": 3, "tree_method": "hist", "nthread": 1, "seed": 5, "learning_rate": 0.3}

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]
_expf = np.frompyfunc(lambda v: _libm.expf(float(v)), 1, 1)


def c_exp(x):
    """The C library's expf, element by element, as float32."""
    return np.asarray(_expf(np.asarray(x, np.float32)), dtype=np.float32)


def labels(objective, rng, X):
    """Labels the objective accepts, depending on the first two columns."""
    signal = X[:, 0] - 0.5 * X[:, 1]
    if objective in ("binary:logistic", "reg:logistic", "binary:logitraw"):
        return (signal + rng.normal(size=len(X)) > 0.4).astype(np.float32)
    if objective == "reg:gamma":
        return (rng.gamma(2.0, np.exp(0.4 * signal)) + 0.05).astype(np.float32)
    return rng.poisson(np.exp(0.5 * signal)).astype(np.float32)


def rows(objective, n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)).astype(np.float32)
    return X, labels(objective, rng, X), rng


OBJECTIVES = list(F.XGB_NEWTON)

# extra training parameters, refinement-matrix options
CASES = [
    ({}, {}),
    ({"reg_alpha": 0.8, "reg_lambda": 0.0}, {"weight": True}),
    ({"max_delta_step": 0.2, "scale_pos_weight": 3.0}, {"base_margin": True}),
    ({"reg_lambda": 3.0, "tweedie_variance_power": 1.2, "max_delta_step": 0.7}, {"weight": True, "base_margin": True}),
]


def booster_and_rows(objective, extra, options, seed=0, rounds=3, n=300):
    X, y, rng = rows(objective, n, seed)
    params = dict(PARAMS, objective=objective, **extra)
    if objective != "reg:tweedie":
        params.pop("tweedie_variance_power", None)
    if objective not in ("binary:logistic", "reg:logistic", "binary:logitraw", "reg:gamma"):
        params.pop("scale_pos_weight", None)
    booster = xgb.train(params, xgb.DMatrix(X, label=y), rounds)
    Xr, yr, _ = rows(objective, n, seed + 1)
    kw = {}
    if options.get("weight"):
        kw["weight"] = rng.uniform(0.0, 3.0, n).astype(np.float32)
    if options.get("base_margin"):
        kw["base_margin"] = rng.normal(0, 0.5, n).astype(np.float32)
    return booster, xgb.DMatrix(Xr, label=yr, **kw)


def formulation_model(booster, d, ci, exp=c_exp):
    """The formulation's gradients, and `booster`'s twin with its new values written."""
    b = twin(booster)
    g, sc = F.xgb_newton_last_tree(b, d, ci, exp=exp)
    return g, r.set_split_conditions(sc, twin(booster), ci)


def same_model(a, b, ci):
    return (
        raw_bits(np.float32(r.get_split_conditions(a, ci))).tolist()
        == raw_bits(np.float32(r.get_split_conditions(b, ci))).tolist()
    )


@pytest.mark.parametrize("objective", OBJECTIVES)
@pytest.mark.parametrize("case", range(len(CASES)))
def test_matches_the_formulation_bit_for_bit(objective, case):
    extra, options = CASES[case]
    booster, d = booster_and_rows(objective, extra, options, seed=case)
    for ci in (0, 2):
        want_g, want = formulation_model(booster, d, ci)
        got = twin(booster)
        got_g = r.refine_last_tree_xgb(got, d, ci)
        assert got_g.dtype == np.float32 and raw_bits(got_g).tobytes() == raw_bits(want_g).tobytes()
        assert same_model(got, want, ci)
        assert r.get_split_conditions(got, ci) != r.get_split_conditions(booster, ci)


@pytest.mark.parametrize("objective", ["binary:logistic", "count:poisson", "reg:tweedie"])
def test_numpy_path_gives_the_same_model(objective, monkeypatch):
    booster, d = booster_and_rows(objective, *CASES[1], seed=7)
    native = twin(booster)
    r.refine_last_tree_xgb(native, d, 1)
    monkeypatch.setattr(r, "np", NumpySpy())
    through_numpy = twin(booster)
    r.refine_last_tree_xgb(through_numpy, d, 1)
    assert same_model(native, through_numpy, 1)


def test_formulation_exp_is_within_one_unit_of_the_c_library():
    """numpy's float32 exp is up to 2 units in the last place from expf; the
    formulation's exp (through float64) is at most 1 from it."""
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.normal(0, 4, 20000), rng.uniform(-87, 88, 20000)]).astype(np.float32)
    ulps = np.abs(raw_bits(F.exp32(x)).astype(np.int64) - raw_bits(c_exp(x)).astype(np.int64))
    assert ulps.max() <= 1


def test_rows_with_non_finite_pairs_are_left_out():
    """A base margin whose exp overflows gives a row an infinite gradient:
    it drops out of its leaf's sums; a leaf of such rows only keeps its value."""
    booster, d = booster_and_rows("count:poisson", {}, {})
    X = np.asarray(d.get_data().todense(), np.float32)
    leaves = booster[0].predict(d, pred_leaf=True)
    bm = np.zeros(len(X), np.float32)
    first = leaves == leaves[0]
    bm[first] = 200.0  # exp(200) overflows float32
    bm[np.flatnonzero(~first)[:5]] = np.nan
    dm = xgb.DMatrix(X, label=d.get_label(), base_margin=bm)
    want_g, want = formulation_model(booster, dm, 0)
    got = twin(booster)
    g = r.refine_last_tree_xgb(got, dm, 0)
    assert np.isnan(g[first]).all() and np.isnan(g[np.flatnonzero(~first)[:5]]).all()
    assert raw_bits(g).tobytes() == raw_bits(want_g).tobytes() and same_model(got, want, 0)
    before, after = r.get_split_conditions(booster, 0), r.get_split_conditions(got, 0)
    assert after[int(leaves[0])] == before[int(leaves[0])]
    assert after != before


def ulps(a, b):
    a, b = np.float32(a), np.float32(b)
    return np.abs(raw_bits(a).astype(np.int64) - raw_bits(b).astype(np.int64))


@pytest.mark.parametrize("objective", OBJECTIVES)
@pytest.mark.parametrize("tree_method", ["exact", "hist"])
@pytest.mark.parametrize(
    "extra, weighted",
    [({}, False), ({"reg_alpha": 0.5, "reg_lambda": 2.0, "max_delta_step": 0.25, "scale_pos_weight": 2.5}, True)],
)
def test_one_iteration_refined_on_its_training_rows_keeps_xgboosts_leaves(objective, tree_method, extra, weighted):
    """XGBoost sums the same float32 pairs in double in its own order and
    rounds the step to float32 before the learning rate: its leaves and the
    refined ones are at most 2 units in the last place apart (1 was seen)."""
    X, y, rng = rows(objective, 400, 11)
    w = rng.uniform(0.2, 3.0, len(y)).astype(np.float32) if weighted else None
    params = dict(PARAMS, objective=objective, tree_method=tree_method, max_depth=4, **extra)
    if objective not in ("binary:logistic", "reg:logistic", "binary:logitraw", "reg:gamma"):
        params.pop("scale_pos_weight", None)
    d = xgb.DMatrix(X, label=y, weight=w)
    booster = xgb.train(params, d, 1)
    before = r.get_split_conditions(booster, 0)
    r.refine_last_tree_xgb(booster, d, 0)
    after = r.get_split_conditions(booster, 0)
    tree = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"][0]
    leaves = [i for i, left in enumerate(tree["left_children"]) if left == -1]
    assert len(leaves) > 2
    assert max(int(ulps(before[i], after[i])) for i in leaves) <= 2


REFUSED = [
    ({"objective": "multi:softprob", "num_class": 3}, "objective 'multi:softprob'"),
    ({"objective": "multi:softmax", "num_class": 3}, "objective 'multi:softmax'"),
    ({"objective": "binary:hinge"}, "objective 'binary:hinge'"),
    ({"objective": "survival:cox"}, "objective 'survival:cox'"),
    ({"objective": "rank:pairwise"}, "objective 'rank:pairwise'"),
    ({"objective": "binary:logistic", "booster": "dart"}, "booster 'dart'"),
    ({"objective": "count:poisson", "booster": "gblinear"}, "booster 'gblinear'"),
    ({"objective": "binary:logistic", "num_parallel_tree": 2}, "iteration 1 has 2 trees"),
]
if not OLD_XGB:
    REFUSED.append(
        ({"objective": "binary:logistic", "multi_strategy": "multi_output_tree", "tree_method": "hist"}, None)
    )


@pytest.mark.parametrize("params, named", REFUSED)
def test_still_refused_before_anything_is_written(params, named):
    X, y, _ = rows("binary:logistic", 120, 2)
    if params["objective"].startswith("multi:"):
        y = (np.arange(len(y)) % 3).astype(np.float32)
    if named is None:  # vector leaves: two targets in one tree
        y = np.stack([y, 1 - y], axis=1)
        named = "vector leaves"
    d = xgb.DMatrix(X, label=y)
    booster = xgb.train(dict(PARAMS, **params), d, 2)
    before = saved_state(booster)
    with pytest.raises(ValueError) as e:
        r.refine_last_tree_xgb(booster, d, 1)
    assert type(e.value) is ValueError and named in str(e.value)
    assert saved_state(booster) == before
    hint = "refine_last_round_xgb_c refines multi:softprob classifiers"
    assert (hint in str(e.value)) is params["objective"].startswith("multi:")


@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("ci", [0, 2])
def test_a_binary_classifiers_tree_gets_the_steps_of_its_round(ci, seed):
    """refine_last_round_xgb_c takes its gradients in float64 from XGBoost's
    float32 probabilities (without the hessian's floor), this refinement
    XGBoost's own float32 pairs: on a binary:logistic booster the two give
    leaves apart by at most one float32 unit in the last place at the scale of
    the largest leaf (a small leaf may differ in more of its own units)."""
    booster, d = booster_and_rows("binary:logistic", {"reg_alpha": 0.3}, {"weight": True}, seed=seed)
    tree, rnd = twin(booster), twin(booster)
    r.refine_last_tree_xgb(tree, d, ci)
    r.refine_last_round_xgb_c(rnd, d, ci)
    a, b = r.get_split_conditions(tree, ci), r.get_split_conditions(rnd, ci)
    assert a != r.get_split_conditions(booster, ci)
    scale = max(abs(x) for x in a)
    assert max(abs(x - y) for x, y in zip(a, b)) <= np.spacing(np.float32(scale))
