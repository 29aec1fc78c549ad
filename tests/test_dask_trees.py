"""Every tree refined in order on Dask data (refine_trees_xgb,
refine_trees_lgb), on a real local cluster and the real libraries.

What is shown here: the refined model is byte for byte the single-machine
loop (each iteration's tree refined in turn from math.fsum sums, against the
library's own prediction of the earlier trees as refined), for 1, 3 and 16
partitions, rows in another order, dask DataFrames, empty partitions and a
cluster of threads, so the margins the workers keep are the library's; it is
the training callbacks' model within the rounding of their numpy sums; the
first n iterations are refined as the callbacks count them; what the one-tree
functions refuse is refused, before anything is written; and a worker lost
mid-way is made up for by recomputation."""

import json
import math
import os

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import lightgbm as lgb  # noqa: E402
import xgboost as xgb  # noqa: E402

from quorvanite.core.training import dask as qd  # noqa: E402
from quorvanite.core.training import refinement as qr  # noqa: E402

import formulations as F  # noqa: E402
from test_dask import (  # noqa: E402
    LGB_PARAMS,
    XGB_PARAMS,
    frame,
    lgb_copy,
    make_data,
    parts,
    process_cluster,
    thread_cluster,
    xgb_bytes,
    xgb_reference,
)

PARTITIONS = (1, 3, 16)
ROUNDS = 5


@pytest.fixture(scope="module")
def client():
    yield from process_cluster()


@pytest.fixture(scope="module")
def thread_client(client):
    yield from thread_cluster()


@pytest.fixture(scope="module")
def data():
    return make_data()


def fsum(values):
    return np.float64(math.fsum(np.asarray(values, np.float64).tolist()))


# ---- the single-machine loop, with math.fsum sums ----


def xgb_loop(booster, X, y, w=None, margin=None, count=ROUNDS):
    """refine_last_tree_xgb for iterations 0 to count - 1 in turn, with the sums by math.fsum."""
    b = booster
    for k in range(count):
        b = xgb_reference(b, X, y, w, margin, k)[0]
    return b


def lgb_loop(booster, X, y, w=None, count=ROUNDS):
    """Trees 0 to count - 1 refined in turn against the library's prediction
    of the earlier trees as refined, with the sums by math.fsum; tree 0 from
    the labels less the initial score it holds."""
    b = lgb_copy(booster)
    lr, alpha, lam = (booster.params[k] for k in ("learning_rate", "reg_alpha", "reg_lambda"))
    init = F.lgb_initial_score(booster, booster.dump_model(start_iteration=0, num_iteration=1)["tree_info"][0])
    for k in range(count):
        leaves = b.predict(X, start_iteration=k, num_iteration=1, pred_leaf=True).reshape(len(X), -1)[:, 0]
        if k == 0:
            targets = y if init is None else y - init
        else:
            targets = y - b.predict(X, start_iteration=0, num_iteration=k)
        for leaf in np.unique(leaves).astype(int):
            rows = (leaves == leaf) & np.isfinite(targets)
            if not rows.any():
                continue  # no finite target: the leaf keeps its value
            v = F.soft_threshold(fsum(targets[rows] * (1.0 if w is None else w[rows])), alpha)
            v = (v / (int(rows.sum()) + lam)) * lr
            if k == 0 and init is not None:
                v = init + v
            qr.lgb_set_leaf_output(b, tree_id=k, leaf_id=int(leaf), value=v)
    return b


def xgb_newton_loop(booster, X, y, w=None, margin=None, count=ROUNDS):
    """refine_last_tree_xgb's Newton step for iterations 0 to count - 1 in
    turn (the float32 gradient pairs at XGBoost's margin of the earlier trees
    as refined, with the C library's expf), with G and H by math.fsum."""
    b = booster.copy()
    config = b.save_config()
    cfg = json.loads(config)
    kind = F.XGB_NEWTON[cfg["learner"]["objective"]["name"]]
    lr, alpha, lam = F.xgb_hyperparameters(cfg)
    mds = F.xgb_tree_max_delta_step(cfg)
    params = F.xgb_objective_params(cfg)
    dm = xgb.DMatrix(X, base_margin=margin)
    for k in range(count):
        sub = b[k]
        tree = F.trees_of(json.loads(sub.save_raw(raw_format="json")))[-1]
        leaves = sub.predict(dm, pred_leaf=True).reshape(len(X), -1)[:, 0]
        if k == 0:
            m = F.xgb_round_start_margin(sub, dm)[:, 0]
        else:
            m = b.predict(dm, iteration_range=(0, k), output_margin=True)
        g, h = F.xgb_gradient_pairs(kind, params, m, y, w, exp=F.libm_expf)
        sc = tree["split_conditions"]
        for t in np.unique(leaves).astype(int):
            rows = (leaves == t) & np.isfinite(g)
            if not rows.any():
                continue
            G, H = fsum(g[rows]), fsum(h[rows])
            if H + lam == 0:
                continue
            step = -F.soft_threshold(G, alpha) / (H + lam)
            if mds > 0 and np.abs(step) > mds:
                step = np.copysign(mds, step)
            sc[t] = step * lr
        qr.set_split_conditions(sc, b, k)
        b.load_config(config)
    return b


def lgb_newton_loop(booster, X, y, w=None, count=ROUNDS):
    """refine_last_tree_lgb's Newton step for trees 0 to count - 1 in turn
    (LightGBM's double gradients at the earlier trees' raw score as refined,
    the initial score before tree 0), with G and H by math.fsum and the C
    library's exp."""
    b = lgb_copy(booster)
    text = booster.model_to_string()
    objective = F.lgb_objective(booster, text).split(" ")[0]
    lr, alpha, lam = (booster.params[k] for k in ("learning_rate", "reg_alpha", "reg_lambda"))
    p = {key: F.lgb_newton_param(booster, key, text) for key in F.LGB_NEWTON_PARAMS}
    init = F.lgb_initial_score(booster, booster.dump_model(start_iteration=0, num_iteration=1)["tree_info"][0])
    label = y.astype(np.float32)
    w32 = None if w is None else w.astype(np.float32)
    for k in range(count):
        leaves = b.predict(X, start_iteration=k, num_iteration=1, pred_leaf=True).reshape(len(X), -1)[:, 0]
        if k == 0:
            margin = np.full(len(X), init or 0.0)
        else:
            margin = b.predict(X, start_iteration=0, num_iteration=k, raw_score=True)
        g, h = F.lgb_newton_gradients(
            objective,
            margin,
            label,
            w32,
            p,
            exp=F.libm_exp,
            since_4_0=not lgb.__version__ < "4.0.0",
            since_4_4=not lgb.__version__ < "4.4.0",
        )
        finite = np.isfinite(g) & np.isfinite(h)
        for leaf in np.unique(leaves).astype(int):
            rows = (leaves == leaf) & finite
            if not rows.any():
                continue
            G, H = fsum(g[rows]), fsum(h[rows])
            if H + lam == 0:
                continue
            v = -(F.soft_threshold(G, alpha) / (H + lam))
            if p["max_delta_step"] > 0 and abs(v) > p["max_delta_step"]:
                v = np.sign(v) * p["max_delta_step"]
            v = v * lr
            if k == 0 and init is not None:
                v = init + v
            qr.lgb_set_leaf_output(b, tree_id=k, leaf_id=int(leaf), value=v)
    return b


def xgb_model(X, y, **extra):
    return xgb.train({**XGB_PARAMS, **extra}, xgb.DMatrix(X[:600], label=y[:600]), num_boost_round=ROUNDS)


def lgb_model(X, y, **extra):
    return lgb.train({**LGB_PARAMS, **extra}, lgb.Dataset(X[:600], label=y[:600]), num_boost_round=ROUNDS)


def refined(family, c, model, X, y, w=None, margin=None, steps="all"):
    """A refined copy of `model` (XGBoost or LightGBM) from the collections; its bytes."""
    if family == "xgb":
        b = model.copy()
        assert qd.refine_trees_xgb(c, b, X, y, w, margin, n_refinement_steps=steps) is b
        return xgb_bytes(b)
    b = lgb_copy(model)
    assert qd.refine_trees_lgb(c, b, X, y, w, n_refinement_steps=steps) is b
    return b.model_to_string()


def loop_bytes(family, model, X, y, w=None, margin=None, count=ROUNDS):
    if family == "xgb":
        return xgb_bytes(xgb_loop(model, X, y, w, margin, count))
    return lgb_loop(model, X, y, w, count).model_to_string()


# ---- the same model for any partitioning, equal to the loop ----

# family, weighted, base margin, NaN labels, n_refinement_steps, trees refined
CASES = {
    "xgb weighted": ("xgb", True, False, False, "all", ROUNDS),
    "xgb base margin": ("xgb", False, True, False, "all", ROUNDS),
    "xgb NaN labels, first 2.5": ("xgb", True, False, True, 2.5, 3),
    "xgb first 2 (numpy)": ("xgb", True, True, False, np.int64(2), 2),
    "lgb weighted": ("lgb", True, False, False, "all", ROUNDS),
    "lgb unweighted, no initial score": ("lgb", False, False, False, "all", ROUNDS),
    "lgb NaN labels, first 2": ("lgb", True, False, True, 2, 2),
    "lgb more steps than trees": ("lgb", False, False, False, 10**30, ROUNDS),
}


@pytest.mark.parametrize("case", CASES)
def test_every_tree_the_loop_gives_for_any_partitioning(client, data, case):
    X, y, w = data
    family, weighted, margin, nan, steps, count = CASES[case]
    extra = {"boost_from_average": False} if "no initial score" in case else {}
    model = (xgb_model if family == "xgb" else lgb_model)(X, y, **extra)
    if nan:
        y = y.copy()
        y[::97] = np.nan
    ww = w if weighted else None
    bm = np.linspace(-1, 1, len(X)) if margin else None
    expected = loop_bytes(family, model, X, y, ww, bm, count)
    for n in PARTITIONS:
        got = refined(
            family,
            client,
            model,
            parts(X, n),
            parts(y, n),
            None if ww is None else parts(ww, n),
            None if bm is None else parts(bm, n),
            steps,
        )
        assert got == expected, n
    # The rows in another order, in other partitions: the same sums, the same model.
    order = np.random.default_rng(3).permutation(len(X))
    got = refined(
        family,
        client,
        model,
        parts(X[order], 5),
        parts(y[order], 5),
        None if ww is None else parts(ww[order], 5),
        None if bm is None else parts(bm[order], 5),
        steps,
    )
    assert got == expected
    if count < ROUNDS:
        # The later trees keep their values: the loop stopped where the steps end.
        assert expected != loop_bytes(family, model, X, y, ww, bm, count + 1)


def test_frames_empty_partitions_and_a_cluster_of_threads(client, thread_client, data):
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    X, y, w = data
    models = {"xgb": xgb_model(X, y), "lgb": lgb_model(X, y)}
    kept = np.r_[0:600, 1200:2400]
    names = [f"f{i}" for i in range(X.shape[1])]
    df = dd.from_pandas(pd.DataFrame(X, columns=names).assign(y=y, w=w, row=np.arange(len(y))), npartitions=4)
    some = df[(df["row"] < 600) | (df["row"] >= 1200)]
    chunks = ((0, 700, 0, 1000, 700, 0),)
    arrays = [da.from_array(a, chunks=chunks + tuple((s,) for s in a.shape[1:])) for a in (X, y, w)]
    for family, model in models.items():
        expected = loop_bytes(family, model, X, y, w)
        # 0-row chunks of dask arrays, first, inside and last; a cluster of threads.
        assert refined(family, client, model, *arrays) == expected
        assert refined(family, thread_client, model, parts(X, 6), parts(y, 6), parts(w, 6)) == expected
        # A filtered dask DataFrame, whose second partition of four has no row left.
        expected = loop_bytes(family, model, X[kept], y[kept], w[kept])
        for c in (client, thread_client):
            assert refined(family, c, model, some[names], some["y"], some["w"]) == expected


# ---- the Newton step of the objectives that transform the margin ----


def newton_labels(X, kind):
    rng = np.random.default_rng(11)
    if kind == "binary":
        return (X[:, 0] - X[:, 1] + rng.normal(size=len(X)) > 0.8).astype(np.float64)
    return rng.poisson(np.exp(0.4 * X[:, 0] - 0.3 * X[:, 2])).astype(np.float64)


# family, training parameters, labels, weighted, base margin, NaN labels
NEWTON = {
    "xgb binary:logistic, scale_pos_weight, base margin": (
        "xgb",
        dict(objective="binary:logistic", scale_pos_weight=2.5, max_delta_step=0.6),
        "binary",
        True,
        True,
        False,
    ),
    "xgb count:poisson": ("xgb", dict(objective="count:poisson"), "counts", True, False, False),
    "xgb reg:tweedie, NaN labels": ("xgb", dict(objective="reg:tweedie"), "counts", False, False, True),
    "lgb binary, is_unbalance": ("lgb", dict(objective="binary", is_unbalance=True), "binary", True, False, False),
    "lgb poisson": ("lgb", dict(objective="poisson", max_delta_step=0.3), "counts", False, False, False),
    "lgb cross_entropy, NaN labels": ("lgb", dict(objective="cross_entropy"), "binary", True, False, True),
}


@pytest.mark.parametrize("case", NEWTON)
def test_newton_step_objectives_give_the_loop_for_any_partitioning(client, data, case):
    X, _, w = data
    family, extra, labels, weighted, margin, nan = NEWTON[case]
    y = newton_labels(X, labels)
    model = (xgb_model if family == "xgb" else lgb_model)(X, y, **extra)
    if nan:
        # Their rows' gradients are not finite: left out of both sums.
        y = y.copy()
        y[::97] = np.nan
    ww = w if weighted else None
    bm = np.linspace(-1, 1, len(X)) if margin else None
    if family == "xgb":
        expected = xgb_bytes(xgb_newton_loop(model, X, y, ww, bm))
    else:
        expected = lgb_newton_loop(model, X, y, ww).model_to_string()
    assert expected != _state(family, model)
    # One partition; three with an empty one between (which counts no label).
    for chunks in ((len(X),), (1100, 0, len(X) - 1100)):

        def split(a):
            return None if a is None else da.from_array(a, chunks=(chunks,) + tuple((s,) for s in a.shape[1:]))

        assert refined(family, client, model, split(X), split(y), split(ww), split(bm)) == expected, chunks


# ---- the callbacks' model ----


def test_the_callbacks_model_within_the_rounding_of_their_sums(thread_client, data):
    # The same rules: the callbacks sum with numpy's pairwise sums (float32
    # for XGBoost), these functions exactly; so the trees are the same and
    # the leaves agree to rounding.
    X, y, w = data
    Xn, yn, wn = X[600:], y[600:], w[600:]
    c = thread_client
    dtrain = xgb.DMatrix(X[:600], label=y[:600])
    cb = qr.RefinementCallbackXGB(xgb.DMatrix(Xn, label=yn, weight=wn), XGB_PARAMS)
    trained = xgb.train(XGB_PARAMS, dtrain, num_boost_round=ROUNDS, callbacks=[cb])
    b = qd.refine_trees_xgb(
        c, xgb.train(XGB_PARAMS, dtrain, num_boost_round=ROUNDS), parts(Xn, 3), parts(yn, 3), parts(wn, 3)
    )
    for k in range(ROUNDS):
        np.testing.assert_allclose(
            qr.get_split_conditions(b, k), qr.get_split_conditions(trained, k), rtol=1e-4, atol=1e-6
        )
    # The labels' scale varies by 2^40: the margins differ by float32 steps of the largest leaves.
    theirs = trained.predict(xgb.DMatrix(X))
    np.testing.assert_allclose(b.predict(xgb.DMatrix(X)), theirs, rtol=1e-4, atol=1e-6 * np.abs(theirs).max())

    dtrain = lgb.Dataset(X[:600], label=y[:600])
    cb = qr.RefinementCallbackLGB(Xn, yn, wn)
    trained = lgb.train(LGB_PARAMS, dtrain, ROUNDS, callbacks=[cb], keep_training_booster=True)
    plain = lgb.train(LGB_PARAMS, dtrain, ROUNDS, keep_training_booster=True)
    qd.refine_trees_lgb(c, plain, parts(Xn, 3), parts(yn, 3), parts(wn, 3))
    for k in range(ROUNDS):
        mine, theirs = F.lgb_leaf_values(plain, k), F.lgb_leaf_values(trained, k)
        assert sorted(mine) == sorted(theirs)
        np.testing.assert_allclose([mine[i] for i in sorted(mine)], [theirs[i] for i in sorted(mine)], rtol=1e-9)


def test_the_newton_step_within_the_rounding_of_the_callbacks_sums(thread_client, data):
    # The callbacks sum the gradients with numpy's pairwise sums, these
    # functions exactly: the same trees, the leaves agree to rounding.
    X, _, w = data
    y = newton_labels(X, "binary")
    Xn, yn, wn = X[600:], y[600:], w[600:]
    c = thread_client
    params = {**XGB_PARAMS, "objective": "binary:logistic", "scale_pos_weight": 2.5}
    dtrain = xgb.DMatrix(X[:600], label=y[:600])
    cb = qr.RefinementCallbackXGB(xgb.DMatrix(Xn, label=yn, weight=wn), params)
    trained = xgb.train(params, dtrain, num_boost_round=ROUNDS, callbacks=[cb])
    b = qd.refine_trees_xgb(
        c, xgb.train(params, dtrain, num_boost_round=ROUNDS), parts(Xn, 3), parts(yn, 3), parts(wn, 3)
    )
    for k in range(ROUNDS):
        np.testing.assert_allclose(
            qr.get_split_conditions(b, k), qr.get_split_conditions(trained, k), rtol=1e-5, atol=1e-7
        )

    params = {**LGB_PARAMS, "objective": "binary", "is_unbalance": True}
    dtrain = lgb.Dataset(X[:600], label=y[:600])
    cb = qr.RefinementCallbackLGB(Xn, yn, wn)
    trained = lgb.train(params, dtrain, ROUNDS, callbacks=[cb], keep_training_booster=True)
    plain = lgb.train(params, dtrain, ROUNDS, keep_training_booster=True)
    qd.refine_trees_lgb(c, plain, parts(Xn, 3), parts(yn, 3), parts(wn, 3))
    for k in range(ROUNDS):
        mine, theirs = F.lgb_leaf_values(plain, k), F.lgb_leaf_values(trained, k)
        assert sorted(mine) == sorted(theirs)
        np.testing.assert_allclose([mine[i] for i in sorted(mine)], [theirs[i] for i in sorted(mine)], rtol=1e-9)


# ---- refusals and checks, before anything is written ----


def _state(family, model):
    return xgb_bytes(model) if family == "xgb" else model.model_to_string()


def _call(family, c, model, X, y, w=None, steps="all"):
    if family == "xgb":
        return qd.refine_trees_xgb(c, model, X, y, w, n_refinement_steps=steps)
    return qd.refine_trees_lgb(c, model, X, y, w, n_refinement_steps=steps)


STEPS_REFUSED = [("every", ValueError), (None, TypeError), (True, TypeError), ([3], TypeError)]


@pytest.mark.parametrize("family", ["xgb", "lgb"])
@pytest.mark.parametrize("steps, error", STEPS_REFUSED)
def test_refinement_steps_are_checked_as_the_callbacks_check_them(client, data, family, steps, error):
    X, y, w = data
    model = (xgb_model if family == "xgb" else lgb_model)(X, y)
    with pytest.raises(error) as theirs:
        if family == "xgb":
            qr.RefinementCallbackXGB(xgb.DMatrix(X, label=y), XGB_PARAMS, steps)
        else:
            qr.RefinementCallbackLGB(X, y, None, steps)
    before = _state(family, model)
    with pytest.raises(error) as ours:
        _call(family, client, model, parts(X, 3), parts(y, 3), steps=steps)
    assert str(ours.value) == str(theirs.value)
    assert _state(family, model) == before


@pytest.mark.parametrize("family", ["xgb", "lgb"])
def test_no_step_refines_nothing(client, data, family):
    X, y, w = data
    model = (xgb_model if family == "xgb" else lgb_model)(X, y)
    before = _state(family, model)
    for steps in (0, -2, 0.0, np.float32(-0.5), float("nan")):
        assert _call(family, client, model, parts(X, 3), parts(y, 3), steps=steps) is model
        assert _state(family, model) == before


REFUSED = {
    "xgb reg:absoluteerror": ("xgb", dict(objective="reg:absoluteerror"), "refine_last_tree_xgb, iteration by"),
    "xgb reg:quantileerror": ("xgb", dict(objective="reg:quantileerror", quantile_alpha=0.9), "refine_last_tree_xgb"),
    "lgb quantile": ("lgb", dict(objective="quantile", alpha=0.9), "RefinementCallbackLGB, during training"),
    "lgb mape": ("lgb", dict(objective="mape"), "RefinementCallbackLGB"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_leaf_rules_that_need_a_leafs_rows_in_one_place_are_refused(client, data, case):
    X, y, w = data
    family, extra, serves = REFUSED[case]
    if family == "xgb" and extra["objective"] == "reg:quantileerror" and xgb.__version__ < "2.0.0":
        pytest.skip("XGBoost 2.0.0 and later")
    model = (xgb_model if family == "xgb" else lgb_model)(X, np.abs(y) + 1, **extra)
    before = _state(family, model)
    function = "refine_trees_xgb" if family == "xgb" else "refine_trees_lgb"
    with pytest.raises(
        ValueError,
        match=rf"^{function} on Dask data .* in one place: refine it on the rows in "
        rf"memory with quorvanite\.core\.training\.refinement\.{serves}",
    ):
        _call(family, client, model, parts(X, 3), parts(y, 3))
    assert _state(family, model) == before


def test_what_the_one_tree_functions_refuse_is_refused_alike(client, data):
    X, y, w = data
    cases = [
        ("xgb", xgb.train({**XGB_PARAMS, "num_parallel_tree": 2}, xgb.DMatrix(X[:600], label=y[:600]), 2)),
        ("xgb", xgb.train(XGB_PARAMS, xgb.DMatrix(X[:600], label=y[:600]), 0)),
        ("lgb", lgb.train({**LGB_PARAMS, "boosting": "dart"}, lgb.Dataset(X[:600], label=y[:600]), 2)),
    ]
    for family, model in cases:
        with pytest.raises(ValueError) as theirs:
            if family == "xgb":
                qr.refine_last_tree_xgb(
                    model.copy(), xgb.DMatrix(X, label=y), 0 if model.num_boosted_rounds() else None
                )
            else:
                qr.refine_last_tree_lgb(lgb_copy(model), X, y)
        before = _state(family, model)
        with pytest.raises(ValueError) as ours:
            _call(family, client, model, parts(X, 3), parts(y, 3))
        assert str(ours.value) == str(theirs.value)
        assert _state(family, model) == before


def test_multiclass_boosters_are_refused_as_the_one_tree_dask_functions_refuse_them(client, data):
    # The Newton step of one tree per class and iteration is not served on
    # Dask data: both Dask functions refuse it alike, before anything is written.
    X, y, w = data
    classes = np.digitize(y, [-1.0, 1.0]).astype(np.float64)
    cases = [
        (
            "xgb",
            xgb.train(
                {**XGB_PARAMS, "objective": "multi:softprob", "num_class": 3},
                xgb.DMatrix(X[:600], label=classes[:600]),
                2,
            ),
        ),
        (
            "lgb",
            lgb.train(
                {**LGB_PARAMS, "objective": "multiclass", "num_class": 3},
                lgb.Dataset(X[:600], label=classes[:600]),
                2,
            ),
        ),
    ]
    for family, model in cases:
        one_tree = qd.refine_last_tree_xgb if family == "xgb" else qd.refine_last_tree_lgb
        with pytest.raises(ValueError) as theirs:
            one_tree(client, model, parts(X, 3), parts(classes, 3))
        before = _state(family, model)
        with pytest.raises(ValueError) as ours:
            _call(family, client, model, parts(X, 3), parts(classes, 3))
        assert str(ours.value) == str(theirs.value)
        assert _state(family, model) == before


@pytest.mark.parametrize("family", ["xgb", "lgb"])
def test_bad_data_raises_before_anything_is_written(client, data, family):
    X, y, w = data
    model = (xgb_model if family == "xgb" else lgb_model)(X, y)
    before = _state(family, model)
    dd = pytest.importorskip("dask.dataframe")
    bad = [
        ((parts(X, 3), parts(y, 3).rechunk(1000)), ValueError, "partitioned differently"),
        ((parts(X, 3), None), TypeError, "y must be a dask array"),
        ((X, parts(y, 3)), TypeError, "X must be a dask array"),
        # As many partitions, of other lengths, which only the workers see.
        ((frame(X, 4), dd.from_dask_array(parts(y, 4))), ValueError, "partition 0: y has"),
    ]
    if family == "xgb":
        bad.append(((parts(np.c_[X, X], 3), parts(y, 3)), ValueError, "features"))
    for args, error, match in bad:
        with pytest.raises(error, match=match):
            _call(family, client, model, *args)
        assert _state(family, model) == before


def test_scikit_learn_wrappers_get_the_one_tree_functions_note(client, data):
    X, y, w = data
    model = xgb.XGBRegressor(n_estimators=2, max_depth=2).fit(X[:200], y[:200])
    with pytest.raises(Exception) as ours:
        qd.refine_trees_xgb(client, model, parts(X, 3), parts(y, 3))
    assert any("get_booster()" in n for n in ours.value.__notes__)
    model = lgb.LGBMRegressor(n_estimators=2, verbose=-1).fit(X[:200], y[:200])
    with pytest.raises(AttributeError) as ours:
        qd.refine_trees_lgb(client, model, parts(X, 3), parts(y, 3))
    assert any("model.booster_" in n for n in ours.value.__notes__)


def test_the_stored_values_are_xgboosts_own(data):
    # What the margins add: the float32 each tree holds, read from the binary
    # model; the base score plus tree 0's value is XGBoost's own margin.
    import json

    from quorvanite.core.training import _exact

    X, y, w = data
    booster = xgb_model(X, y)
    stored = _exact.xgb_stored_values(bytes(booster.save_raw(raw_format="ubj")))
    assert len(stored) == ROUNDS
    values = np.frombuffer(stored[0], np.float32)
    assert len(values) == len(qr.get_split_conditions(booster, 0))
    dm = xgb.DMatrix(X)
    leaves = booster.predict(dm, pred_leaf=True).astype(np.int64)[:, 0]
    base = qd._xgb_base_score(json.loads(booster.save_raw(raw_format="json")))
    margin = booster.predict(dm, output_margin=True, iteration_range=(0, 1))
    np.testing.assert_array_equal(margin, base + values[leaves])
    for bad in (b"", b"{junk", bytes(booster.save_raw(raw_format="json"))):
        assert _exact.xgb_stored_values(bad) is None


# ---- a worker lost mid-way ----


async def _exit_now():
    os._exit(1)


def test_a_worker_lost_mid_way_is_made_up_for_by_recomputation(client, data, monkeypatch):
    # After the third tree's sums a worker holding states dies; they come
    # back from their lineage on the other workers (the nanny starts a new
    # one meanwhile), and the model is the same. The last test of the file:
    # the cluster has a new worker after it.
    X, y, w = data
    model = xgb_model(X, y)
    expected = loop_bytes("xgb", model, X, y, w)
    formula = qd._xgb_leaf_values
    calls, victims = [], []

    def leaf_values(*args):
        calls.append(None)
        if len(calls) == 3:
            victim = sorted(client.scheduler_info()["workers"])[0]
            assert client.has_what()[victim]  # it holds states
            victims.append(victim)
            client.run(_exit_now, workers=[victim], wait=False)
        return formula(*args)

    monkeypatch.setattr(qd, "_xgb_leaf_values", leaf_values)
    assert refined("xgb", client, model, parts(X, 6), parts(y, 6), parts(w, 6)) == expected
    assert len(calls) == ROUNDS
    assert victims and victims[0] not in client.scheduler_info()["workers"]
