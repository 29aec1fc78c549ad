"""LightGBM classifiers and count models: the leaves refined by the objective's Newton step.

The oracle is lgb_newton_last_tree in formulations.py: with the C library's
exp it must give the module's writes bit for bit, with numpy's exp within the
bound stated there. Real boosters refined on their own training rows get back
LightGBM's own leaves (to the float32 rounding of LightGBM's gradients), and the
callback's model is the plain training refined iteration by iteration.
"""

import ctypes
import types

import lightgbm as lgb
import numpy as np
import pytest

import quorvanite.core.training.refinement as r

import formulations as F
from helpers import scalar_bits, stable_seed

LGB4 = lgb.__version__ >= "4.0.0"

# ------------------------------------------------------------ stand-in


class Stand:
    """A booster of `classes` trees per iteration that returns chosen leaves and
    raw margins, with params only (no model text), recording its writes."""

    def __init__(self, leaves, margin, num_leaves, params, n_trees, init=None):
        self.leaves, self.margin, self.num_leaves, self.n_trees = leaves, margin, num_leaves, n_trees
        self.params, self.init, self.writes = params, init, []

    def num_trees(self):
        return self.n_trees

    def dump_model(self, start_iteration=0, num_iteration=1):
        trees = []
        for k in range(self.leaves.shape[1]):
            t = {"num_leaves": self.num_leaves, "shrinkage": 1}
            if self.init is not None:
                t["tree_structure"] = {"internal_value": self.init[k]}
            trees.append(t)
        return {"tree_info": trees}

    def predict(self, X, **kw):
        if kw.get("pred_leaf"):
            return self.leaves if self.leaves.shape[1] > 1 else self.leaves[:, 0]
        assert kw.get("raw_score") is True
        return self.margin if self.margin.shape[1] > 1 else self.margin[:, 0]

    def set_leaf_output(self, tree_id, leaf_id, value):
        self.writes.append((tree_id, leaf_id) + scalar_bits(value))


def labels(objective, rng, n, classes):
    if objective in ("binary",):
        return (rng.random(n) < 0.3).astype(float)
    if objective == "cross_entropy":
        return rng.random(n)
    if objective == "poisson":
        return rng.poisson(2.0, n).astype(float)
    if objective == "gamma":
        return rng.gamma(2.0, 1.5, n)
    return rng.integers(0, classes, n).astype(float)


def parameters(objective, case):
    p = dict(objective=objective, learning_rate=0.1, reg_lambda=1.0, reg_alpha=0.0)
    if objective.startswith("multi"):
        p["num_class"] = 3
    if case == "regularised":
        p.update(lambda_l1=0.4, max_leaf_output=0.05, sigmoid=1.7, tweedie_variance_power=1.2)
        p.pop("reg_alpha")
        if objective != "multiclass":
            p["unbalance"] = "true"
    if case == "scaled":
        p.update(scale_pos_weight=2.5, poisson_max_delta_step=0.3, reg_lambda=0)
    return p


CASES = ["plain", "regularised", "scaled"]


@pytest.mark.parametrize("version", ["4.7.0", "4.3.0"])
@pytest.mark.parametrize("objective", F.LGB_NEWTON)
def test_newton_step_matches_the_formulation(monkeypatch, objective, version):
    # 4.3.0: cross_entropy's gradient before its branched form.
    monkeypatch.setattr(r, "lgb", types.SimpleNamespace(__version__=version))
    monkeypatch.setattr(lgb, "__version__", version)
    rng = np.random.default_rng(stable_seed(objective, version))
    n, K = 3000, 3 if objective.startswith("multi") else 1
    for case in CASES:
        for first in (True, False):
            for w_dtype in (None, np.float64, np.float32):
                leaves = rng.integers(0, 11, size=(n, K))
                leaves[:40] = 12  # leaf 11 no row reaches
                margin = rng.normal(scale=1.5, size=(n, K))
                y = labels(objective, rng, n, K)
                w = None if w_dtype is None else rng.uniform(0.1, 3.0, n).astype(w_dtype)
                if not first:
                    margin[:5] = np.inf  # gradients that are not finite: left out
                    margin[5:10] = np.nan
                    if w is not None:
                        w[10] = np.nan
                    # every row of leaf 12 with a hessian that underflows to 0
                    margin[:40] = -800.0 if objective not in ("gamma",) else 800.0
                init = None if not first else rng.normal(size=K).tolist()
                params = parameters(objective, case)
                stands = [Stand(leaves, margin, 13, params, K * (1 if first else 4), init) for _ in range(3)]
                r.refine_last_tree_lgb(stands[0], None, y, w)
                with np.errstate(over="ignore", invalid="ignore"):
                    F.lgb_newton_last_tree(stands[1], None, y, w, exp=F.libm_exp)
                assert stands[0].writes == stands[1].writes and len(stands[0].writes) >= 10 * K
                reached = {(t, leaf) for t, leaf, *_ in stands[0].writes}
                assert not any(leaf == 11 for _, leaf in reached)
                if not first and params["reg_lambda"] == 0 and objective == "poisson":
                    assert not any(leaf == 12 for _, leaf in reached)  # H + lambda == 0 keeps its value
                # numpy's own exp: within the stated bound of the leaf's scale.
                with np.errstate(over="ignore", invalid="ignore"):
                    F.lgb_newton_last_tree(stands[2], None, y, w, exp=np.exp)
                assert [x[:2] for x in stands[2].writes] == [x[:2] for x in stands[0].writes]
                check_bound(stands[0], stands[2], objective, leaves, margin, y, w, params, first, init)


def check_bound(got, numpy_run, objective, leaves, margin, y, w, params, first, init):
    K = leaves.shape[1]
    y32 = y.astype(np.float32)
    w32 = None if w is None else w.astype(np.float32)
    p = {key: F.lgb_newton_param(types.SimpleNamespace(params=params), key, None) for key in F.LGB_NEWTON_PARAMS}
    m = margin if not first else np.tile(np.asarray(init), (len(y), 1))
    with np.errstate(over="ignore", invalid="ignore"):
        g, h = F.lgb_newton_gradients(objective, m[:, 0] if K == 1 else m, y32, w32, p, exp=F.libm_exp)
    g, h = g.reshape(-1, K), h.reshape(-1, K)
    lr = params["learning_rate"]
    lam = params["reg_lambda"]
    base = got.n_trees - K
    for (tree, leaf, _, a), (_, _, _, b) in zip(got.writes, numpy_run.writes):
        k = tree - base
        rows = np.where((leaves[:, k] == leaf) & np.isfinite(g[:, k]) & np.isfinite(h[:, k]))[0]
        wk = None if w32 is None else w32[rows]
        scale = F.lgb_newton_scale(g[rows, k], h[rows, k], y32[rows], wk, lr, lam)
        va, vb = np.frombuffer(a)[0], np.frombuffer(b)[0]
        assert abs(va - vb) <= F.LGB_NEWTON_RTOL * scale, (tree, leaf, va, vb, scale)


# ------------------------------------------------------ LightGBM's own leaves


def leaf_list(booster, trees):
    return [[F.lgb_leaf_values(booster, t)[i] for i in sorted(F.lgb_leaf_values(booster, t))] for t in trees]


def own_rows():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(600, 4))
    z = X[:, 0] - 0.5 * X[:, 1]
    return rng, X, z


REAL = {
    "binary": (dict(objective="binary"), lambda rng, z: (z + rng.normal(size=len(z)) > 1.0).astype(float)),
    "binary unbalanced": (
        dict(objective="binary", is_unbalance=True),
        lambda rng, z: (z + rng.normal(size=len(z)) > 1.0).astype(float),
    ),
    "binary scale_pos_weight, sigmoid": (
        dict(objective="binary", scale_pos_weight=3.0, sigmoid=0.7, max_delta_step=0.2),
        lambda rng, z: (z + rng.normal(size=len(z)) > 1.0).astype(float),
    ),
    "cross_entropy": (dict(objective="cross_entropy"), lambda rng, z: 1 / (1 + np.exp(-z))),
    "poisson": (dict(objective="poisson"), lambda rng, z: rng.poisson(np.exp(0.5 * z)).astype(float)),
    "gamma": (dict(objective="gamma"), lambda rng, z: rng.gamma(2.0, np.exp(0.3 * z))),
    "tweedie": (
        dict(objective="tweedie", tweedie_variance_power=1.3),
        lambda rng, z: rng.poisson(np.exp(0.5 * z)).astype(float),
    ),
    "multiclass": (dict(objective="multiclass", num_class=3), lambda rng, z: np.digitize(z, [-0.5, 0.5])),
    "multiclassova": (
        dict(objective="multiclassova", num_class=3, is_unbalance=True),
        lambda rng, z: np.digitize(z, [-0.5, 0.5]),
    ),
}


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("case", REAL.values(), ids=REAL.keys())
def test_refined_on_its_own_rows_a_tree_gets_lightgbms_leaves(case, weighted):
    # LightGBM rounds every gradient and hessian to float32 before its
    # histograms sum them; the refinement sums them in double: the leaves agree
    # to that rounding. Tree 0 holds the initial score as its dump prints it
    # (six digits) and, for LightGBM 4's unbalanced binary losses, with the
    # root's own step in it: there only the later tree is compared.
    params, make = case
    rng, X, z = own_rows()
    y = make(rng, z)
    w = rng.uniform(0.5, 2.0, len(y)).astype(np.float32) if weighted else None
    p = dict(params, verbose=-1, num_threads=1, num_leaves=7, learning_rate=0.3, min_data_in_leaf=5, lambda_l2=1.0)
    K = p.get("num_class", 1)
    unbalanced = p.get("is_unbalance") or p.get("scale_pos_weight", 1) != 1
    for rounds in (1, 2):
        b = lgb.train(p, lgb.Dataset(X, y, weight=w), rounds)
        trees = range(b.num_trees() - K, b.num_trees())
        before = leaf_list(b, trees)
        r.refine_last_tree_lgb(b, X, y, w)
        after = leaf_list(b, trees)
        if rounds == 1 and unbalanced and LGB4:
            assert after != before
            continue
        atol = 2e-5 if rounds == 1 else 1e-7
        for a, c in zip(after, before):
            np.testing.assert_allclose(a, c, rtol=2e-5, atol=atol)


# ------------------------------------------------------------- the callback


def callback_data(objective):
    rng, X, z = own_rows()
    make = REAL[{"binary": "binary", "poisson": "poisson", "multiclass": "multiclass"}[objective]][1]
    y = make(rng, z)
    Xr = X[:250] + rng.normal(scale=0.3, size=(250, 4))
    yr = make(rng, Xr[:, 0] - 0.5 * Xr[:, 1])
    return X[250:], y[250:], Xr, yr, rng.uniform(0.5, 2.0, 250)


@pytest.mark.parametrize("cache", ["1", "0"])
@pytest.mark.parametrize("objective", ["binary", "poisson", "multiclass"])
def test_callback_is_training_refined_iteration_by_iteration(monkeypatch, objective, cache):
    monkeypatch.setenv("QV_MARGIN_CACHE", cache)
    X, y, Xr, yr, wr = callback_data(objective)
    p = dict(objective=objective, verbose=-1, num_threads=2, num_leaves=7, learning_rate=0.3, lambda_l1=0.1)
    if objective == "multiclass":
        p["num_class"] = 3
    asked = []
    real = lgb.Booster.predict

    def spy(self, data, *args, **kw):
        if kw.get("raw_score"):
            asked.append(kw.get("num_iteration"))
        return real(self, data, *args, **kw)

    monkeypatch.setattr(lgb.Booster, "predict", spy)
    tuned = lgb.train(p, lgb.Dataset(X, y), 5, callbacks=[r.RefinementCallbackLGB(Xr, yr, wr)])
    cached = list(asked)
    by_hand = lgb.train(
        p, lgb.Dataset(X, y), 5, callbacks=[lambda env: r.refine_last_tree_lgb(env.model, X=Xr, y=yr, weights=wr)]
    )
    assert tuned.model_to_string() == by_hand.model_to_string()
    plain = lgb.train(p, lgb.Dataset(X, y), 5)
    assert tuned.model_to_string() != plain.model_to_string()
    if cache == "1":
        assert cached == []  # the margin cache holds the raw margins: LightGBM is not asked for them


# ------------------------------------------------------------------ refusals


def multiclass_booster(**extra):
    rng, X, z = own_rows()
    y = np.digitize(z, [-0.5, 0.5])
    p = dict(objective="multiclass", num_class=3, verbose=-1, num_threads=1, num_leaves=5, **extra)
    return lgb.train(p, lgb.Dataset(X, y), 2), X, y


def regression_of_three_trees():
    b, X, y = multiclass_booster()
    text = b.model_to_string().replace("objective=multiclass num_class:3", "objective=regression")
    return lgb.Booster(model_str=text), X, y


REFUSALS = {
    "three trees per iteration, not classes": (regression_of_three_trees, None, "3 trees per iteration"),
    "multiclass rf": (
        lambda: multiclass_booster(boosting="rf", bagging_freq=1, bagging_fraction=0.5),
        None,
        "'rf'",
    ),
    "multiclass linear trees": (lambda: multiclass_booster(linear_tree=True), None, "linear_tree"),
    "multiclass label out of range": (multiclass_booster, lambda y: np.where(y == 2, 3, y), r"\[0, 3\)"),
    "multiclass label not a number": (multiclass_booster, lambda y: np.where(y == 2, np.nan, y), r"\[0, 3\)"),
    "y of another length": (multiclass_booster, lambda y: y[:-1], "y has 599 rows"),
}


@pytest.mark.parametrize("make,relabel,message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_before_anything_is_written(make, relabel, message):
    b, X, y = make()
    before = b.model_to_string()
    with pytest.raises(ValueError, match=message):
        r.refine_last_tree_lgb(b, X, relabel(y) if relabel else y)
    assert b.model_to_string() == before


OWN_SETTER = {
    "binary": lambda z: (z > 0).astype(float),
    "cross_entropy": lambda z: 1 / (1 + np.exp(-z)),
    "poisson": lambda z: np.round(np.exp(z / 2)),
    "multiclassova": lambda z: np.digitize(z, [-0.5, 0.5]),
}


@pytest.mark.parametrize("objective", OWN_SETTER)
def test_real_booster_matches_the_formulation_bit_for_bit(objective):
    # On the installed LightGBM's own gradient forms (3.3's poisson and
    # cross_entropy in that environment), written as C doubles.
    rng, X, z = own_rows()
    y = OWN_SETTER[objective](z)
    p = dict(objective=objective, verbose=-1, num_threads=1, num_leaves=5, max_delta_step=0.1)
    if objective == "multiclassova":
        p["num_class"] = 3
    b = lgb.train(p, lgb.Dataset(X, y), 2)
    oracle = lgb.Booster(model_str=b.model_to_string())
    handle = oracle._handle if hasattr(oracle, "_handle") else oracle.handle

    def write(tree_id, leaf_id, value):
        lgb.basic._LIB.LGBM_BoosterSetLeafValue(
            handle, ctypes.c_int(tree_id), ctypes.c_int(leaf_id), ctypes.c_double(value)
        )

    r.refine_last_tree_lgb(b, X[:300], y[:300])
    F.lgb_newton_last_tree(oracle, X[:300], y[:300], exp=F.libm_exp, write=write)
    assert b.model_to_string() == oracle.model_to_string()


def test_callback_when_growing_stops_is_training_refined_by_hand():
    # Iterations that grow no tree: the cache writes nothing, refining by hand
    # writes the same values again.
    X, y, Xr, yr, wr = callback_data("binary")
    p = dict(objective="binary", verbose=-1, num_threads=2, num_leaves=7, learning_rate=0.3, min_gain_to_split=3.0)
    tuned = lgb.train(p, lgb.Dataset(X, y), 12, callbacks=[r.RefinementCallbackLGB(Xr, yr, wr)])
    by_hand = lgb.train(
        p, lgb.Dataset(X, y), 12, callbacks=[lambda env: r.refine_last_tree_lgb(env.model, X=Xr, y=yr, weights=wr)]
    )
    assert tuned.num_trees() < 12
    assert tuned.model_to_string() == by_hand.model_to_string()
