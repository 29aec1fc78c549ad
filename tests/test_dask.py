"""The refinements on Dask data (quorvanite.core.training.dask), on a real
local cluster of worker processes and the real libraries.

What is shown here: the refined model is byte for byte the same for 1, 3 and
16 partitions (and dask DataFrames, empty partitions, a cluster of threads),
and equal to what exact summation with math.fsum on one machine followed by
the same leaf formula and write-back gives; the models the refinement module
refuses are refused with its very message; bad data raises before anything is
written."""

import json
import math
import pickle

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import lightgbm as lgb  # noqa: E402
import xgboost as xgb  # noqa: E402
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeRegressor  # noqa: E402

from quorvanite.core.training import dask as qd  # noqa: E402
from quorvanite.core.training import refinement as qr  # noqa: E402

import formulations as F  # noqa: E402

PARTITIONS = (1, 3, 16)


def process_cluster():
    """A client of three worker processes, the default client while it lasts
    (the body of the `client` fixtures here and in test_dask_trees.py)."""
    cluster = distributed.LocalCluster(
        n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None, memory_limit="2GiB"
    )
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def thread_cluster():
    """A client of two workers that are threads of this process: the scatter
    hands them the driver's objects as they are, never pickled. Not the
    default client."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=False, dashboard_address=None)
    c = distributed.Client(cluster, set_as_default=False)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


@pytest.fixture(scope="module")
def client():
    yield from process_cluster()


@pytest.fixture(scope="module")
def thread_client(client):
    # Made after `client`, which stays the default client.
    yield from thread_cluster()


def parts(a, n):
    """`a` as a dask array of n row partitions of uneven sizes (the first one
    half as large), so that the partition boundaries fall anywhere."""
    if n == 1:
        return da.from_array(a, chunks=(len(a),) + a.shape[1:])
    base = len(a) // n
    sizes = [base // 2] + [base] * (n - 2)
    sizes.append(len(a) - sum(sizes))
    return da.from_array(a, chunks=(tuple(sizes),) + tuple((s,) for s in a.shape[1:]))


def frame(a, n, columns=None):
    """`a` as a dask DataFrame (2-D) or Series (1-D) of n partitions."""
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    obj = pd.DataFrame(a, columns=columns) if a.ndim == 2 else pd.Series(a)
    return dd.from_pandas(obj, npartitions=n, sort=False)


def make_data():
    rng = np.random.default_rng(7)
    n = 2400
    X = rng.normal(size=(n, 5))
    y = 3 * X[:, 0] - 2 * X[:, 1] ** 2 + rng.normal(size=n) * 2.0 ** rng.integers(-20, 20, n)
    w = rng.random(n) * 2
    return X, y, w


@pytest.fixture(scope="module")
def data():
    return make_data()


# ---- one-machine references with math.fsum ----


def fsum(values):
    return np.float64(math.fsum(np.asarray(values, np.float64).tolist()))


def sklearn_reference(model, X, y, w):
    """refine_tree_sklearn with every sum by math.fsum, written as it writes."""
    m = pickle.loads(pickle.dumps(model))
    leaves = m.apply(X)
    w = np.ones(len(X)) if w is None else w
    classes = getattr(m, "classes_", None)
    for t in np.unique(leaves):
        rows = leaves == t
        total = fsum(w[rows])
        if classes is not None:
            counts = [fsum(w[rows & (y == c)]) for c in classes]
            m.tree_.value[t, 0, : len(classes)] = [c / total for c in counts] if F.stores_fractions() else counts
        else:
            Y = y[:, None] if y.ndim == 1 else y
            for k in range(Y.shape[1]):
                kept = rows & np.isfinite(Y[:, k])
                if kept.any():  # an output of no finite label keeps its value
                    m.tree_.value[t, k, 0] = fsum(Y[kept, k] * w[kept]) / fsum(w[kept])
    return m


def xgb_reference(booster, X, y, w, margin=None, iteration=None, hyper=None):
    """refine_last_tree_xgb with the leaf sums by math.fsum over the float64
    products of the finite float32 residuals and weights, written through
    set_split_conditions."""
    b = booster.copy()
    config = b.save_config()
    it = b.num_boosted_rounds() - 1 if iteration is None else iteration
    lr, alpha, lam = F.xgb_hyperparameters(json.loads(config)) if hyper is None else hyper
    sub = b[it]
    doc = json.loads(sub.save_raw(raw_format="json"))
    tree = F.trees_of(doc)[-1]
    dm = xgb.DMatrix(X, base_margin=margin)
    leaves = sub.predict(dm, pred_leaf=True).reshape(len(X), -1)[:, 0]
    y32 = y.astype(np.float32)
    if it == 0 and margin is not None:
        targets = y32 - np.asarray(margin).astype(np.float32)
    elif it == 0:
        text = doc["learner"]["learner_model_param"]["base_score"].strip("[]")
        targets = y32 - np.float32(text)
    else:
        targets = y32 - b.predict(dm, iteration_range=(0, it))
    w = np.ones(len(X)) if w is None else w.astype(np.float32)
    sc = tree["split_conditions"]
    for t in np.unique(leaves).astype(int):
        rows = (leaves == t) & np.isfinite(targets)
        if not rows.any():
            continue  # no finite residual: the leaf keeps its value
        v = fsum(targets[rows].astype(np.float64) * w[rows].astype(np.float64))
        v = F.soft_threshold(v, alpha)
        divisor = int(rows.sum()) + lam
        if divisor == 0:
            continue
        sc[t] = v / divisor * lr
    qr.set_split_conditions(sc, b, it)
    b.load_config(config)
    return b, targets


def lgb_reference(booster, X, y, w, hyperparameters=None):
    """refine_last_tree_lgb with the leaf sums by math.fsum, written through
    lgb_set_leaf_output; `hyperparameters` (learning_rate, reg_alpha,
    reg_lambda) where booster.params lacks them."""
    b = lgb.Booster(model_str=booster.model_to_string())
    b.params = dict(booster.params)
    n = booster.num_trees()
    leaves = booster.predict(X, start_iteration=n - 1, num_iteration=1, pred_leaf=True).reshape(len(X), -1)[:, 0]
    init = None
    if n == 1:
        init = F.lgb_initial_score(booster, booster.dump_model(start_iteration=0, num_iteration=1)["tree_info"][0])
        targets = y if init is None else y - init
    else:
        targets = y - booster.predict(X, start_iteration=0, num_iteration=n - 1)
    if hyperparameters is None:
        hyperparameters = tuple(booster.params[k] for k in ("learning_rate", "reg_alpha", "reg_lambda"))
    lr, alpha, lam = hyperparameters
    for leaf in np.unique(leaves).astype(int):
        rows = (leaves == leaf) & np.isfinite(targets)
        kept = int(rows.sum())
        if kept == 0:
            continue  # no finite target: the leaf keeps its value
        v = fsum(targets[rows] * (1.0 if w is None else w[rows]))
        v = F.soft_threshold(v, alpha)
        v = (v / (kept + lam)) * lr
        if init is not None:
            v = init + v
        qr.lgb_set_leaf_output(b, tree_id=n - 1, leaf_id=int(leaf), value=v)
    return b


# ---- models ----


def sk_regressor(X, y):
    return DecisionTreeRegressor(max_depth=5, random_state=0).fit(X[:600], y[:600])


def sk_classifier(X, y):
    return DecisionTreeClassifier(max_depth=4, random_state=0).fit(X[:600], (y[:600] > 0).astype(int) + (y[:600] > 3))


XGB_PARAMS = {
    "objective": "reg:squarederror",
    "eta": 0.3,
    "max_depth": 4,
    "reg_alpha": 0.05,
    "reg_lambda": 0.5,
    "nthread": 1,
}
LGB_PARAMS = {
    "objective": "regression",
    "learning_rate": 0.2,
    "num_leaves": 15,
    "reg_alpha": 0.05,
    "reg_lambda": 0.5,
    "verbose": -1,
    "num_threads": 1,
    "min_data_in_leaf": 5,
}


def xgb_booster(X, y, rounds=4, **extra):
    return xgb.train({**XGB_PARAMS, **extra}, xgb.DMatrix(X[:600], label=y[:600]), num_boost_round=rounds)


def lgb_booster(X, y, rounds=3, **extra):
    return lgb.train({**LGB_PARAMS, **extra}, lgb.Dataset(X[:600], label=y[:600]), num_boost_round=rounds)


def sk_bytes(model):
    return model.tree_.value.tobytes()


def xgb_bytes(booster):
    return bytes(booster.save_raw(raw_format="ubj"))


def lgb_copy(booster):
    b = lgb.Booster(model_str=booster.model_to_string())
    b.params = dict(booster.params)
    return b


def test_threads_of_one_worker_share_the_shipped_models(data):
    # The models arrive once per worker and its threads predict with them at
    # once: the result must not change.
    X, y, w = data
    booster, lbooster, tree = xgb_booster(X, y), lgb_booster(X, y), sk_regressor(X, y)
    expected = (
        xgb_bytes(xgb_reference(booster, X, y, w)[0]),
        lgb_reference(lbooster, X, y, w).model_to_string(),
        sk_bytes(sklearn_reference(tree, X, y, w)),
    )
    with (
        distributed.LocalCluster(n_workers=1, threads_per_worker=4, processes=True, dashboard_address=None) as cl,
        distributed.Client(cl) as c,
    ):
        b, lb, t = booster.copy(), lgb_copy(lbooster), pickle.loads(pickle.dumps(tree))
        qd.refine_last_tree_xgb(c, b, parts(X, 16), parts(y, 16), parts(w, 16))
        qd.refine_last_tree_lgb(c, lb, parts(X, 16), parts(y, 16), parts(w, 16))
        qd.refine_tree_sklearn(c, t, parts(X, 16), parts(y, 16), parts(w, 16))
    assert (xgb_bytes(b), lb.model_to_string(), sk_bytes(t)) == expected


def refine_all(c, models, X, y, w):
    """The three refinements of copies of `models` (XGBoost, LightGBM, tree)
    from the same collections; their bytes."""
    booster, lbooster, tree = models
    b, lb, t = booster.copy(), lgb_copy(lbooster), pickle.loads(pickle.dumps(tree))
    qd.refine_last_tree_xgb(c, b, X, y, w)
    qd.refine_last_tree_lgb(c, lb, X, y, w)
    qd.refine_tree_sklearn(c, t, X, y, w)
    return xgb_bytes(b), lb.model_to_string(), sk_bytes(t)


def test_a_cluster_of_threads_gives_what_one_of_processes_gives(thread_client, data):
    X, y, w = data
    models = xgb_booster(X, y), lgb_booster(X, y), sk_regressor(X, y)
    expected = (
        xgb_bytes(xgb_reference(models[0], X, y, w)[0]),
        lgb_reference(models[1], X, y, w).model_to_string(),
        sk_bytes(sklearn_reference(models[2], X, y, w)),
    )
    assert refine_all(thread_client, models, parts(X, 6), parts(y, 6), parts(w, 6)) == expected
    # The booster's slice is loaded once and serves every later call's tasks.
    assert refine_all(thread_client, models, parts(X, 3), parts(y, 3), parts(w, 3)) == expected


def test_empty_partitions_contribute_nothing(client, thread_client, data):
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    X, y, w = data
    models = xgb_booster(X, y), lgb_booster(X, y), sk_regressor(X, y)
    kept = np.r_[0:600, 1200:2400]

    def expected(rows):
        return (
            xgb_bytes(xgb_reference(models[0], X[rows], y[rows], w[rows])[0]),
            lgb_reference(models[1], X[rows], y[rows], w[rows]).model_to_string(),
            sk_bytes(sklearn_reference(models[2], X[rows], y[rows], w[rows])),
        )

    # 0-row chunks of dask arrays, first, inside and last.
    chunks = ((0, 700, 0, 1000, 700, 0),)
    arrays = [da.from_array(a, chunks=chunks + tuple((s,) for s in a.shape[1:])) for a in (X, y, w)]
    assert refine_all(client, models, *arrays) == expected(slice(None))
    # A filtered dask DataFrame: its second partition of four has no row left.
    names = [f"f{i}" for i in range(X.shape[1])]
    df = dd.from_pandas(pd.DataFrame(X, columns=names).assign(y=y, w=w, row=np.arange(len(y))), npartitions=4)
    some = df[(df["row"] < 600) | (df["row"] >= 1200)]
    assert some.map_partitions(len).compute().tolist() == [600, 0, 600, 600]
    for c in (client, thread_client):
        assert refine_all(c, models, some[names].to_dask_array(), some["y"], some["w"]) == expected(kept)
    # Nothing left at all: every model as it was.
    none = df[df["row"] < 0]
    assert refine_all(client, models, none[names].to_dask_array(), none["y"], none["w"]) == (
        xgb_bytes(models[0]),
        models[1].model_to_string(),
        sk_bytes(models[2]),
    )


# ---- scikit-learn ----

SK_CASES = {
    "regressor weighted": (sk_regressor, lambda y: y, True),
    "regressor unweighted": (sk_regressor, lambda y: y, False),
    "classifier weighted": (sk_classifier, lambda y: (y > 0).astype(int) + (y > 3), True),
    "classifier unweighted": (sk_classifier, lambda y: (y > 0).astype(int) + (y > 3), False),
    "extra tree, float32 labels": (
        lambda X, y: ExtraTreeRegressor(max_depth=6, random_state=1).fit(X[:600], y[:600]),
        lambda y: y.astype(np.float32),
        True,
    ),
}


@pytest.mark.parametrize("case", SK_CASES)
def test_sklearn_same_for_any_partitioning_and_equal_to_fsum(client, data, case):
    X, y, w = data
    make, labels, weighted = SK_CASES[case]
    model = make(X, y)
    yy = labels(y)
    ww = w if weighted else None
    got = set()
    for n in PARTITIONS:
        m = pickle.loads(pickle.dumps(model))
        assert qd.refine_tree_sklearn(client, m, parts(X, n), parts(yy, n), None if ww is None else parts(ww, n)) is m
        got.add(sk_bytes(m))
    order = np.random.default_rng(5).permutation(len(X))
    m = pickle.loads(pickle.dumps(model))
    qd.refine_tree_sklearn(
        client, m, parts(X[order], 5), parts(yy[order], 5), None if ww is None else parts(ww[order], 5)
    )
    got.add(sk_bytes(m))  # the rows in another order: the same tree
    assert len(got) == 1
    expected = sklearn_reference(model, X, yy.astype(np.float64) if yy.dtype == np.float32 else yy, ww)
    assert got == {sk_bytes(expected)}
    # And within rounding of the refinement module's own (numpy-pairwise) sums.
    one = qr.refine_tree_sklearn(pickle.loads(pickle.dumps(model)), X, yy, ww)
    np.testing.assert_allclose(one.tree_.value, expected.tree_.value, rtol=1e-6 if yy.dtype == np.float32 else 1e-12)


def test_sklearn_multi_output_and_frames(client, data):
    X, y, w = data
    Y = np.stack([y, -2 * y + X[:, 2]], axis=1)
    model = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X[:600], Y[:600])
    expected = sk_bytes(sklearn_reference(model, X, Y, w))
    for n in PARTITIONS:
        m = pickle.loads(pickle.dumps(model))
        qd.refine_tree_sklearn(client, m, parts(X, n), parts(Y, n), parts(w, n))
        assert sk_bytes(m) == expected
    # Dask DataFrames and Series: partitions of unknown length, same result.
    m = pickle.loads(pickle.dumps(model))
    qd.refine_tree_sklearn(None, m, frame(X, 5), frame(Y, 5), frame(w, 5))
    assert sk_bytes(m) == expected
    # One column for two outputs: refused, not written into both.
    m = pickle.loads(pickle.dumps(model))
    with pytest.raises(ValueError, match=r"one column per output of the tree: the tree has 2 outputs, y has shape"):
        qd.refine_tree_sklearn(client, m, parts(X, 3), parts(y, 3), parts(w, 3))
    assert sk_bytes(m) == sk_bytes(model)


@pytest.mark.parametrize("weighted", [True, False])
def test_sklearn_regressor_leaves_out_labels_that_are_not_finite(client, data, weighted):
    X, y, w = data
    ww = w if weighted else None
    single = sk_regressor(X, y)
    leaves = single.apply(X)
    y1 = y.copy()
    y1[::53] = np.nan
    y1[7::89] = -np.inf
    y1[leaves == leaves[1]] = np.nan  # a leaf of no finite label keeps its value
    Y = np.stack([y, -2 * y + X[:, 2]], axis=1)
    multi = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X[:600], Y[:600])
    Y[::31, 0] = np.inf  # only that output's sums leave such a row
    Y[multi.apply(X) == multi.apply(X)[2], 1] = np.nan
    for model, labels in ((single, y1), (multi, Y)):
        m = pickle.loads(pickle.dumps(model))
        qd.refine_tree_sklearn(client, m, parts(X, 4), parts(labels, 4), None if ww is None else parts(ww, 4))
        expected = sklearn_reference(model, X, labels, ww)
        assert sk_bytes(m) == sk_bytes(expected)
        assert np.isfinite(m.tree_.value).all()
    node = int(leaves[1])
    m = pickle.loads(pickle.dumps(single))
    qd.refine_tree_sklearn(client, m, parts(X, 4), parts(y1, 4), None if ww is None else parts(ww, 4))
    assert m.tree_.value[node].tolist() == single.tree_.value[node].tolist()


CLASS_LABELS = {
    "strings in a Series": lambda X: np.where(X[:, 0] > 0, "pos", np.where(X[:, 1] > 0, "mid", "neg")),
    "floats for int classes": lambda X: (X[:, 0] > 0).astype(int),
    "two outputs": lambda X: np.stack([(X[:, 0] > 0).astype(int), 2 * (X[:, 1] > 0) + (X[:, 2] > 1)], axis=1),
}


@pytest.mark.parametrize("case", CLASS_LABELS)
def test_sklearn_classifier_labels_are_matched_like_the_refinement_module(client, data, case):
    # Unweighted, a leaf's class weights are row counts, exact either way: so
    # the result is the refinement module's own, to the bit.
    X, y, w = data
    labels = CLASS_LABELS[case](X)
    model = DecisionTreeClassifier(max_depth=4, random_state=0).fit(X[:600], labels[:600])
    given = labels.astype(float) if case == "floats for int classes" else labels
    expected = qr.refine_tree_sklearn(pickle.loads(pickle.dumps(model)), X, given)
    m = pickle.loads(pickle.dumps(model))
    yd = frame(given, 4) if case == "strings in a Series" else parts(given, 4)
    qd.refine_tree_sklearn(client, m, frame(X, 4) if case == "strings in a Series" else parts(X, 4), yd)
    assert sk_bytes(m) == sk_bytes(expected)


@pytest.mark.parametrize(
    "bad, error, match",
    [
        ("label outside classes_", ValueError, "not among model.classes_"),
        ("zero weights in a leaf", ZeroDivisionError, "Weights sum to zero"),
        ("y of another partitioning", ValueError, "partitioned differently"),
        ("y of fewer partitions", ValueError, "partitions"),
        ("frame partitions of other lengths", ValueError, "rows"),
        ("y missing", TypeError, "y must be a dask array"),
        ("y of three columns", ValueError, "one column per output"),
    ],
)
def test_sklearn_bad_inputs_raise_before_anything_is_written(client, data, bad, error, match):
    X, y, w = data
    labels = (y > 0).astype(int) + (y > 3)
    model = sk_classifier(X, y)
    before = sk_bytes(model)
    Xd, yd, wd = parts(X, 4), parts(labels, 4), parts(w, 4)
    if bad == "label outside classes_":
        yd = parts(np.where(np.arange(len(y)) == len(y) - 3, 7, labels), 4)
    elif bad == "zero weights in a leaf":
        leaves = model.apply(X)
        wd = parts(np.where(leaves == leaves[-1], 0.0, w), 4)
    elif bad == "y of another partitioning":
        yd = parts(labels, 5).rechunk({0: (600, 600, 600, 600)})
    elif bad == "y of fewer partitions":
        yd = parts(labels, 3)
    elif bad == "frame partitions of other lengths":
        # As many partitions, of other lengths, which only the workers can see.
        dd = pytest.importorskip("dask.dataframe")
        Xd, yd, wd = frame(X, 4), dd.from_dask_array(parts(labels, 4)), None
    elif bad == "y missing":
        yd = None
    elif bad == "y of three columns":
        yd = parts(np.stack([labels] * 3, axis=1), 4)
    with pytest.raises(error, match=match):
        qd.refine_tree_sklearn(client, model, Xd, yd, wd)
    assert sk_bytes(model) == before


# ---- XGBoost ----


@pytest.mark.parametrize(
    "iteration, weighted, margin, nan",
    [
        (None, True, False, False),
        (None, False, False, False),
        (0, True, False, False),
        (0, True, True, False),  # the first tree starts from the matrix's margin
        (2, True, True, False),
        (None, True, False, True),
    ],
)
def test_xgb_same_for_any_partitioning_and_equal_to_fsum(client, data, iteration, weighted, margin, nan):
    X, y, w = data
    booster = xgb_booster(X, y)
    if nan:
        # Rows whose residual is not finite are dropped from their leaf (a
        # DMatrix refuses such labels, so only this module can be given them).
        y = y.copy()
        y[::97] = np.nan
    ww = w if weighted else None
    bm = np.linspace(-1, 1, len(X)) if margin else None
    got, residuals = set(), []
    for n in PARTITIONS:
        b = booster.copy()
        out, r = qd.refine_last_tree_xgb(
            client,
            b,
            parts(X, n),
            parts(y, n),
            None if ww is None else parts(ww, n),
            None if bm is None else parts(bm, n),
            current_iteration=iteration,
        )
        assert out is b
        got.add(xgb_bytes(b))
        assert r.chunks == parts(X, n).chunks[:1]
        residuals.append(r.compute())
        assert b.save_config() == booster.save_config()  # the configuration the load reset is back
    # The rows in another order, in other partitions: the same sums, the same model.
    order = np.random.default_rng(3).permutation(len(X))
    b = booster.copy()
    qd.refine_last_tree_xgb(
        client,
        b,
        parts(X[order], 5),
        parts(y[order], 5),
        None if ww is None else parts(ww[order], 5),
        None if bm is None else parts(bm[order], 5),
        current_iteration=iteration,
    )
    got.add(xgb_bytes(b))
    assert len(got) == 1
    expected, targets = xgb_reference(booster, X, y, ww, bm, iteration)
    assert got == {xgb_bytes(expected)}
    for r in residuals:
        np.testing.assert_array_equal(r, targets)
        assert r.dtype == np.float32
    if nan or (margin and iteration == 0):
        return
    # The refinement module's residuals are the same numbers; its leaf values
    # differ at most in float32 rounding of its float32 sums.
    one = booster.copy()
    t = qr.refine_last_tree_xgb(one, xgb.DMatrix(X, label=y, weight=ww, base_margin=bm), current_iteration=iteration)
    np.testing.assert_array_equal(t, targets)
    it = booster.num_boosted_rounds() - 1 if iteration is None else iteration
    np.testing.assert_allclose(
        qr.get_split_conditions(one, it), qr.get_split_conditions(expected, it), rtol=1e-4, atol=1e-6
    )


def test_xgb_first_tree_of_a_model_trained_with_a_base_margin(client, data):
    # Refined on its own training rows, the one tree is refit to labels less
    # that margin: the model stays as good as trained (it was 4.5 worse when
    # the base score was taken off instead).
    X, y, w = data
    margin = np.full(len(X), 5.0)
    target = 5 + X[:, 0]
    booster = xgb.train({**XGB_PARAMS, "reg_alpha": 0.0}, xgb.DMatrix(X, label=target, base_margin=margin), 1)

    def rmse(b):
        return float(np.sqrt(np.mean((b.predict(xgb.DMatrix(X, base_margin=margin)) - target) ** 2)))

    b = booster.copy()
    qd.refine_last_tree_xgb(client, b, parts(X, 4), parts(target, 4), base_margin=parts(margin, 4))
    assert xgb_bytes(b) == xgb_bytes(xgb_reference(booster, X, target, None, margin)[0])
    assert rmse(b) <= rmse(booster) + 1e-3


def test_xgb_before_2_0_with_tree_method_approx(client, data):
    if xgb.__version__ >= "2.0.0":
        pytest.skip("XGBoost 2.0 and later keep the hyperparameters in tree_train_param")
    X, y, w = data
    booster = xgb_booster(X, y, tree_method="approx")
    up = json.loads(booster.save_config())["learner"]["gradient_booster"]["updater"]
    assert list(up) == ["grow_histmaker"]
    hyper = tuple(
        np.float32(up["grow_histmaker"]["train_param"][k]) for k in ("learning_rate", "reg_alpha", "reg_lambda")
    )
    b = booster.copy()
    qd.refine_last_tree_xgb(client, b, parts(X, 3), parts(y, 3), parts(w, 3))
    assert xgb_bytes(b) == xgb_bytes(xgb_reference(booster, X, y, w, hyper=hyper)[0])


def test_xgb_frames_with_feature_names(client, data):
    X, y, w = data
    names = [f"f{i}" for i in range(X.shape[1])]
    import pandas as pd

    booster = xgb.train(XGB_PARAMS, xgb.DMatrix(pd.DataFrame(X[:600], columns=names), label=y[:600]), 3)
    expected, targets = xgb_reference(booster, pd.DataFrame(X, columns=names), y, w)
    b = booster.copy()
    _, r = qd.refine_last_tree_xgb(client, b, frame(X, 6, names), frame(y, 6), frame(w, 6))
    assert xgb_bytes(b) == xgb_bytes(expected)
    # Partitions of unknown length give residuals of unknown chunks, in row order.
    np.testing.assert_array_equal(r.compute(), targets)


XGB_REFUSED = {
    "binary:hinge": dict(objective="binary:hinge"),
    "rank:pairwise": dict(objective="rank:pairwise"),
    "dart": dict(booster="dart"),
    "gblinear": dict(booster="gblinear"),
    "parallel trees": dict(num_parallel_tree=2),
    "several targets": dict(multi_strategy="one_output_per_tree"),
    "vector leaves": dict(multi_strategy="multi_output_tree", tree_method="hist"),
}


@pytest.mark.parametrize("case", XGB_REFUSED)
def test_xgb_refuses_what_the_refinement_module_refuses_with_its_message(client, data, case):
    X, y, w = data
    extra = XGB_REFUSED[case]
    label = (y[:600] > 0).astype(float)
    if case in ("several targets", "vector leaves"):
        if xgb.__version__ < "2.0.0":
            pytest.skip("several targets need XGBoost 2.0")
        label = np.stack([y[:600], -y[:600]], axis=1)
    booster = xgb.train({**XGB_PARAMS, **extra}, xgb.DMatrix(X[:600], label=label), 2)
    with pytest.raises(ValueError) as theirs:
        qr.refine_last_tree_xgb(booster.copy(), xgb.DMatrix(X, label=y))
    before = xgb_bytes(booster)
    with pytest.raises(ValueError) as ours:
        qd.refine_last_tree_xgb(client, booster, parts(X, 3), parts(y, 3))
    assert str(ours.value) == str(theirs.value)
    assert xgb_bytes(booster) == before


def test_xgb_refuses_wider_data_and_misaligned_rows(client, data):
    X, y, w = data
    booster = xgb_booster(X, y)
    before = xgb_bytes(booster)
    wide = np.hstack([X, X[:, :1]])
    with pytest.raises(ValueError) as theirs:
        qr.refine_last_tree_xgb(booster.copy(), xgb.DMatrix(wide, label=y))
    with pytest.raises(ValueError) as ours:
        qd.refine_last_tree_xgb(client, booster, parts(wide, 3), parts(y, 3))
    assert str(ours.value) == str(theirs.value)
    with pytest.raises(ValueError, match="base_margin has 3 partitions"):
        qd.refine_last_tree_xgb(client, booster, parts(X, 4), parts(y, 4), base_margin=parts(y, 3))
    with pytest.raises(ValueError, match="partition 3: weights has 599 rows, X has 600"):
        qd.refine_last_tree_xgb(client, booster, frame(X, 4), frame(y, 4), frame(w[1:], 4))
    with pytest.raises(TypeError, match="y must be a dask array"):
        qd.refine_last_tree_xgb(client, booster, parts(X, 4), None)
    with pytest.raises(TypeError, match="X must be a dask array.*for rows in memory use"):
        qd.refine_last_tree_xgb(client, booster, X, parts(y, 4))
    assert xgb_bytes(booster) == before


# ---- LightGBM ----


@pytest.mark.parametrize(
    "rounds, weighted, extra",
    [
        (3, True, {}),
        (3, False, {}),
        (1, True, {}),  # the first tree: its initial score is kept
        (2, True, {"objective": "huber"}),
        (2, True, {"reg_lambda": 0.0}),
    ],
)
def test_lgb_same_for_any_partitioning_and_equal_to_fsum(client, data, rounds, weighted, extra):
    X, y, w = data
    y = y.copy()
    y[5::101] = np.inf
    booster = lgb_booster(X, y, rounds, **extra)
    ww = w if weighted else None
    got = set()
    for n in PARTITIONS:
        b = lgb_copy(booster)
        assert qd.refine_last_tree_lgb(client, b, parts(X, n), parts(y, n), None if ww is None else parts(ww, n)) is b
        got.add(b.model_to_string())
    order = np.random.default_rng(4).permutation(len(X))
    b = lgb_copy(booster)
    qd.refine_last_tree_lgb(
        client, b, parts(X[order], 5), parts(y[order], 5), None if ww is None else parts(ww[order], 5)
    )
    got.add(b.model_to_string())  # the rows in another order: the same model
    assert len(got) == 1
    assert got == {lgb_reference(booster, X, y, ww).model_to_string()}
    b = lgb_copy(booster)
    qd.refine_last_tree_lgb(client, b, frame(X, 7), frame(y, 7), None if ww is None else frame(ww, 7))
    assert b.model_to_string() in got
    # Within rounding of the refinement module's own (numpy-pairwise) sums.
    one = lgb_copy(booster)
    qr.refine_last_tree_lgb(one, X, y, ww)
    mine, theirs = F.lgb_leaf_values(b), F.lgb_leaf_values(one)
    assert sorted(mine) == sorted(theirs)
    np.testing.assert_allclose([mine[k] for k in sorted(mine)], [theirs[k] for k in sorted(theirs)], rtol=1e-9)


LGB_REFUSED = {
    "rf": dict(boosting="rf", bagging_fraction=0.5, bagging_freq=1),
    "dart": dict(boosting="dart"),
    "linear trees": dict(linear_tree=True),
}


@pytest.mark.parametrize("case", LGB_REFUSED)
def test_lgb_refuses_what_the_refinement_module_refuses_with_its_message(client, data, case):
    X, y, w = data
    booster = lgb.train({**LGB_PARAMS, **LGB_REFUSED[case]}, lgb.Dataset(X[:600], label=y[:600]), num_boost_round=2)
    with pytest.raises(ValueError) as theirs:
        qr.refine_last_tree_lgb(lgb_copy(booster), X, y)
    before = booster.model_to_string()
    with pytest.raises(ValueError) as ours:
        qd.refine_last_tree_lgb(client, booster, parts(X, 3), parts(y, 3))
    assert str(ours.value) == str(theirs.value)
    assert booster.model_to_string() == before


# The refinement module refines these by LightGBM's Newton step; the Dask
# refinement sums residuals, so it refuses them before anything is written.
LGB_NEWTON = {
    "binary": dict(objective="binary"),
    "poisson": dict(objective="poisson"),
    "multiclass": dict(objective="multiclass", num_class=3),
}


@pytest.mark.parametrize("case", LGB_NEWTON)
def test_lgb_refuses_the_objectives_the_refinement_module_refines_by_newton_steps(client, data, case):
    X, y, w = data
    label = {
        "binary": (y[:600] > 0).astype(float),
        "poisson": np.abs(y[:600]),
        "multiclass": (y[:600] > 0).astype(int) + (y[:600] > 3),
    }[case]
    booster = lgb.train({**LGB_PARAMS, **LGB_NEWTON[case]}, lgb.Dataset(X[:600], label=label), num_boost_round=2)
    before = booster.model_to_string()
    with pytest.raises(ValueError, match="refine_last_tree_lgb refines boosters whose predict is the plain sum"):
        qd.refine_last_tree_lgb(client, booster, parts(X, 3), parts(y, 3))
    assert booster.model_to_string() == before


def _without_parameters(text):
    head, _, rest = text.partition("\nparameters:\n")
    return head + rest.partition("end of parameters\n")[2] if rest else text


def test_lgb_hyperparameters_under_other_names(client, data):
    # The exact key first, then LightGBM's own name and its aliases, then the
    # model text's parameters section; only where none holds it, the KeyError.
    X, y, w = data
    plain = lgb.train(
        {"objective": "regression", "verbose": -1, "num_threads": 1},
        lgb.Dataset(X[:600], label=y[:600]),
        num_boost_round=3,
    )
    aliased = lgb.train(
        {
            "objective": "regression",
            "verbose": -1,
            "num_threads": 1,
            "eta": 0.2,
            "lambda": 0.5,
            "l1_regularization": 0.05,
            "min_data_in_leaf": 5,
        },
        lgb.Dataset(X[:600], label=y[:600]),
        3,
    )
    loaded = lgb.Booster(model_str=aliased.model_to_string())
    exact = lgb_copy(aliased)
    exact.params.update(learning_rate=0.3, reg_alpha=0.0, reg_lambda=2.0)
    for booster, hyper in (
        (plain, (0.1, 0.0, 0.0)),
        (aliased, (0.2, 0.05, 0.5)),
        (loaded, (0.2, 0.05, 0.5)),
        (exact, (0.3, 0.0, 2.0)),
    ):
        b = lgb_copy(booster)
        qd.refine_last_tree_lgb(client, b, parts(X, 3), parts(y, 3), parts(w, 3))
        assert b.model_to_string() == lgb_reference(booster, X, y, w, hyper).model_to_string()
    b = lgb.Booster(model_str=_without_parameters(plain.model_to_string()))
    b.params = {}
    before = b.model_to_string()
    with pytest.raises(KeyError, match="learning_rate") as e:
        qd.refine_last_tree_lgb(client, b, parts(X, 3), parts(y, 3))
    assert any("shrinkage_rate, eta" in n for n in e.value.__notes__)
    assert b.model_to_string() == before


def test_lgb_misaligned_rows(client, data):
    X, y, w = data
    booster = lgb_booster(X, y)
    before = booster.model_to_string()
    with pytest.raises(ValueError, match="partitioned differently"):
        qd.refine_last_tree_lgb(client, booster, parts(X, 3), parts(y, 3).rechunk(1000))
    with pytest.raises(ValueError, match="y has 2401 rows"):
        qd.refine_last_tree_lgb(client, booster, frame(X, 1), frame(np.append(y, [1.0]), 1))
    with pytest.raises(TypeError, match="y must be a dask array"):
        qd.refine_last_tree_lgb(client, booster, parts(X, 3), None)
    assert booster.model_to_string() == before


# ---- a leaf whose rows all have non-finite residuals ----


@pytest.mark.parametrize("family", ["xgb", "lgb"])
@pytest.mark.parametrize("reg_lambda", [0.0, 0.5])
def test_leaf_of_only_non_finite_residuals(client, data, family, reg_lambda):
    # Such a leaf keeps its value for every reg_lambda, like a leaf no row
    # reaches: there is nothing to refine it from.
    X, y, w = data
    if family == "xgb":
        booster = xgb_booster(X, y, reg_lambda=reg_lambda)
        leaves = booster[booster.num_boosted_rounds() - 1].predict(xgb.DMatrix(X), pred_leaf=True).ravel()
    else:
        booster = lgb_booster(X, y, reg_lambda=reg_lambda)
        leaves = booster.predict(X, start_iteration=booster.num_trees() - 1, num_iteration=1, pred_leaf=True).ravel()
    y = np.where(leaves == leaves[0], np.nan, y)
    if family == "xgb":
        b = booster.copy()
        qd.refine_last_tree_xgb(client, b, parts(X, 3), parts(y, 3), parts(w, 3))
        assert xgb_bytes(b) == xgb_bytes(xgb_reference(booster, X, y, w)[0])
        it = booster.num_boosted_rounds() - 1
        old, new = qr.get_split_conditions(booster, it), qr.get_split_conditions(b, it)
        node = int(leaves[0])
    else:
        b = lgb_copy(booster)
        qd.refine_last_tree_lgb(client, b, parts(X, 3), parts(y, 3), parts(w, 3))
        assert b.model_to_string() == lgb_reference(booster, X, y, w).model_to_string()
        old, new = F.lgb_leaf_values(booster), F.lgb_leaf_values(b)
        node = int(leaves[0])
    assert new[node] == old[node]
    changed = [k for k in (old if isinstance(old, dict) else range(len(old))) if new[k] != old[k]]
    assert len(changed) > 1  # the other leaves are refined


# ---- refused on Dask data, served in memory ----


def _absolute_error_tree(X, y):
    return DecisionTreeRegressor(criterion="absolute_error", max_depth=3, random_state=0).fit(X[:300], y[:300])


ROWS_IN_ONE_PLACE = {
    "xgb reg:absoluteerror": ("xgb", dict(objective="reg:absoluteerror"), "1.7.0"),
    "xgb reg:quantileerror": ("xgb", dict(objective="reg:quantileerror", quantile_alpha=0.9), "2.0.0"),
    "lgb regression_l1": ("lgb", dict(objective="regression_l1"), None),
    "lgb quantile": ("lgb", dict(objective="quantile", alpha=0.9), None),
    "lgb mape": ("lgb", dict(objective="mape"), None),
    "tree of absolute_error": ("sk", None, None),
}


@pytest.mark.parametrize("case", ROWS_IN_ONE_PLACE)
def test_leaf_rules_that_need_a_leafs_rows_in_one_place_are_refused(client, data, case):
    X, y, w = data
    family, extra, since = ROWS_IN_ONE_PLACE[case]
    if since and xgb.__version__ < since:
        pytest.skip(f"XGBoost {since} and later")
    Xd, yd = parts(X, 3), parts(y, 3)
    if family == "xgb":
        model = xgb_booster(X, y, rounds=2, **extra)
        before, call = lambda: xgb_bytes(model), lambda: qd.refine_last_tree_xgb(client, model, Xd, yd)
    elif family == "lgb":
        model = lgb_booster(X, np.abs(y) + 1, rounds=2, **extra)
        before, call = model.model_to_string, lambda: qd.refine_last_tree_lgb(client, model, Xd, yd)
    else:
        model = _absolute_error_tree(X, y)
        before, call = lambda: sk_bytes(model), lambda: qd.refine_tree_sklearn(client, model, Xd, yd)
    was = before()
    with pytest.raises(
        ValueError,
        match=r"has a leaf rule \(.*\) that needs each leaf's rows in one place: refine it on the "
        r"rows in memory with quorvanite\.core\.training\.refinement\.refine_",
    ):
        call()
    assert before() == was


def test_sklearn_ensembles_are_refused_naming_what_is_served(client, data):
    from sklearn.ensemble import GradientBoostingRegressor, HistGradientBoostingRegressor, RandomForestRegressor

    X, y, w = data
    for make in (
        lambda: RandomForestRegressor(n_estimators=2, max_depth=2),
        lambda: GradientBoostingRegressor(n_estimators=2, max_depth=2),
        lambda: HistGradientBoostingRegressor(max_iter=2),
    ):
        model = make().fit(X[:200], y[:200])
        with pytest.raises(TypeError, match=f"decision trees .*; {type(model).__name__} is not one of them"):
            qd.refine_tree_sklearn(client, model, parts(X, 3), parts(y, 3))


def test_scikit_learn_wrappers_get_the_refinement_modules_note(client, data):
    xd = pytest.importorskip("xgboost.dask")
    ld = pytest.importorskip("lightgbm.dask")
    X, y, w = data
    dm = xgb.DMatrix(X, label=y)
    for model in (xgb.XGBRegressor(n_estimators=2, max_depth=2).fit(X[:200], y[:200]), xd.DaskXGBRegressor()):
        with pytest.raises(Exception) as theirs:
            qr.refine_last_tree_xgb(model, dm)
        with pytest.raises(Exception) as ours:
            qd.refine_last_tree_xgb(client, model, parts(X, 3), parts(y, 3))
        note = [n for n in theirs.value.__notes__ if "get_booster()" in n]
        assert note and note[0] in ours.value.__notes__
    fitted = lgb.LGBMRegressor(n_estimators=2, verbose=-1).fit(X[:200], y[:200])
    for model in (fitted, ld.DaskLGBMRegressor()):
        with pytest.raises(AttributeError) as ours:
            qd.refine_last_tree_lgb(client, model, parts(X, 3), parts(y, 3))
        assert any("model.booster_" in n for n in ours.value.__notes__)
    if hasattr(fitted, "booster_"):
        with pytest.raises(AttributeError) as theirs:
            qr.refine_last_tree_lgb(fitted, X, y)
        assert [n for n in theirs.value.__notes__ if "booster_" in n][0] in ours.value.__notes__


# ---- the refusals current releases cannot make, and other bad input ----


class ConfigAs:
    """A real booster whose save_config answers a crafted document."""

    def __init__(self, real, config):
        self.real, self.config = real, config

    def save_config(self):
        return json.dumps(self.config)

    def load_config(self, text):
        pass

    def __getitem__(self, i):
        return self.real[i]

    def __getattr__(self, name):
        return getattr(self.real, name)


def _grow(name):
    return {name: {"train_param": {"learning_rate": "0.1", "reg_alpha": "0", "reg_lambda": "1"}}}


def _gb(gb):
    return {"learner": {"gradient_booster": gb}}


# (xgboost.__version__, configuration): boosters of releases, or of tree
# methods, that the installed XGBoost cannot make, and names no release
# writes; each is refused by both functions, alike.
XGB_CRAFTED = {
    "no grow updater before 2.0": ("1.7.6", _gb({"updater": {"prune": {}}})),
    "no updater before 2.0": ("1.5.2", _gb({"updater": {}})),
    "no updater entry before 2.0": ("1.7.6", _gb({})),
    "release 1.5": ("1.5.2", _gb({"updater": _grow("grow_colmaker")})),
    "release 1.10 orders before 1.6": ("1.10.0", _gb({"updater": _grow("grow_colmaker")})),
    "no tree_train_param from 2.0": ("2.0.0", _gb({"updater": {}})),
    "grow_colmaker without train_param": ("1.7.6", _gb({"updater": {"grow_colmaker": {}, **_grow("grow_histmaker")}})),
    "booster name quoted": (None, _gb({"name": "gb'linear"})),
    "objective name quoted": (None, {"learner": {"objective": {"name": 'reg:"odd"'}}}),
    "objective a classifier": (None, {"learner": {"objective": {"name": "multi:softmax"}}}),
}


@pytest.mark.parametrize("case", XGB_CRAFTED)
def test_xgb_refusals_of_crafted_boosters_are_the_refinement_modules(client, data, case, monkeypatch):
    X, y, w = data
    version, config = XGB_CRAFTED[case]
    if version is not None:
        monkeypatch.setattr(xgb, "__version__", version)
    booster = xgb_booster(X, y, rounds=3)
    before = xgb_bytes(booster)
    with pytest.raises(Exception) as theirs:
        qr.refine_last_tree_xgb(ConfigAs(booster, config), xgb.DMatrix(X, label=y), 1)
    with pytest.raises(Exception) as ours:
        qd.refine_last_tree_xgb(client, ConfigAs(booster, config), parts(X, 3), parts(y, 3), current_iteration=1)
    assert type(theirs.value) in (ValueError, KeyError)
    assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))
    assert xgb_bytes(booster) == before


@pytest.mark.parametrize("rounds, iteration", [(3, 3), (3, -1), (3, 10**30), (0, None)])
def test_xgb_iterations_the_booster_lacks_are_refused_alike(client, data, rounds, iteration):
    X, y, w = data
    booster = xgb_booster(X, y, rounds=rounds)
    with pytest.raises(ValueError) as theirs:
        qr.refine_last_tree_xgb(booster.copy(), xgb.DMatrix(X, label=y), iteration)
    with pytest.raises(ValueError) as ours:
        qd.refine_last_tree_xgb(client, booster, parts(X, 3), parts(y, 3), current_iteration=iteration)
    assert str(ours.value) == str(theirs.value)


def test_lgb_hyperparameter_found_nowhere_is_refused_with_the_modules_note(client, data):
    X, y, w = data
    plain = lgb.train(
        {"objective": "regression", "verbose": -1, "num_threads": 1},
        lgb.Dataset(X[:600], label=y[:600]),
        num_boost_round=2,
    )
    b = lgb.Booster(model_str=_without_parameters(plain.model_to_string()))
    b.params = {}
    with pytest.raises(KeyError) as theirs:
        qr.refine_last_tree_lgb(lgb_copy(b), X, y)
    with pytest.raises(KeyError) as ours:
        qd.refine_last_tree_lgb(client, b, parts(X, 3), parts(y, 3))
    assert str(ours.value) == str(theirs.value)
    assert set(theirs.value.__notes__) <= set(ours.value.__notes__)


def test_sklearn_refusals_are_the_refinement_modules(client, data):
    from sklearn.linear_model import LinearRegression

    X, y, w = data
    labels = (y > 0).astype(int) + (y > 3)
    model = sk_classifier(X, y)
    before = sk_bytes(model)
    wide = np.stack([labels] * 3, axis=1)
    for given in (wide, wide.astype(float)):
        with pytest.raises(ValueError) as theirs:
            qr.refine_tree_sklearn(model, X, given)
        with pytest.raises(ValueError) as ours:
            qd.refine_tree_sklearn(client, model, parts(X, 4), parts(given, 4))
        assert str(ours.value) == str(theirs.value)
    # A label none of the classes: the same text (the label as the module
    # shows it), the row counted within its partition.
    for bad in (7, 7.5):
        given = np.where(np.arange(len(y)) == len(y) - 3, bad, labels)
        with pytest.raises(ValueError) as theirs:
            qr.refine_tree_sklearn(model, X, given)
        yd = parts(given, 4)
        with pytest.raises(ValueError) as ours:
            qd.refine_tree_sklearn(client, model, parts(X, 4), yd)
        row = len(y) - 3 - sum(yd.chunks[0][:3])
        assert str(theirs.value).endswith(f" in row {len(y) - 3}")
        assert str(ours.value) == str(theirs.value).rpartition(" in row ")[0] + f" in row {row} of partition 3"
    assert sk_bytes(model) == before
    linear = LinearRegression().fit(X[:100], y[:100])
    with pytest.raises(TypeError) as theirs:
        qr.refine_tree_sklearn(linear, X, y)
    with pytest.raises(TypeError) as ours:
        qd.refine_tree_sklearn(client, linear, parts(X, 3), parts(y, 3))
    assert str(ours.value) == str(theirs.value)
