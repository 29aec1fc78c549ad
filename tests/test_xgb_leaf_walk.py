"""The XGBoost callback's own walk of the new tree: each refinement row's leaf
is found natively instead of by XGBoost's pred_leaf where the walk is shown
to be the predictor's, and predicted by XGBoost everywhere else.

Either way the model is byte for byte plain training followed by
refine_last_tree_xgb for each iteration. A spy on XGBoost's native prediction
entry point counts the leaf predictions a training asked for: one per matrix
(the first walk checked against the library) where the walk serves, one per
iteration where it does not.
"""

import json

import numpy as np
import pytest
import scipy.sparse as sp
import xgboost as xgb

from quorvanite.core.training import refinement as r

PARAMS = {"max_depth": 4, "tree_method": "hist", "nthread": 2, "seed": 5}
ROUNDS = 6


@pytest.fixture
def leaf_predictions(monkeypatch):
    """How many leaf predictions (pred_leaf) were asked of XGBoost."""
    seen = []
    lib = xgb.core._LIB
    real = lib.XGBoosterPredictFromDMatrix

    def spy(handle, dmatrix, args, *rest):
        a = json.loads(args.value if hasattr(args, "value") else args)
        if a["type"] == 6:
            seen.append(1)
        return real(handle, dmatrix, args, *rest)

    monkeypatch.setattr(lib, "XGBoosterPredictFromDMatrix", spy)
    return seen


def numeric(rng, n):
    return rng.normal(size=(n, 4)).astype(np.float32)


def with_nan(rng, n):
    X = numeric(rng, n)
    X[rng.random(X.shape) < 0.2] = np.nan
    return X


def ties(rng, n):
    # Few distinct values: hist's split conditions are data values, so many
    # rows sit exactly on a threshold (float32 `<` sends them right).
    return rng.integers(0, 4, size=(n, 4)).astype(np.float32)


def sparse(rng, n):
    # Absent entries are missing; stored zeros are values.
    X = numeric(rng, n)
    X[rng.random(X.shape) < 0.4] = 0.0
    m = sp.csr_matrix(X)
    m.data[rng.random(m.data.shape) < 0.3] = 0.0
    return m


def wide_sparse(rng, n):
    # Too sparse for a dense copy: walked entry by entry.
    return sp.random(n, 600, density=0.01, format="csr", random_state=7, dtype=np.float32)


def target(X, rng):
    dense = X.toarray() if sp.issparse(X) else np.nan_to_num(X, nan=0.0)
    return (dense[:, 0] * 2 - dense[:, 1] + rng.normal(size=dense.shape[0])).astype(np.float32)


WALKED = {
    "numeric": (numeric, {}),
    "missing values": (with_nan, {}),
    "values on thresholds": (ties, {}),
    "sparse rows with stored zeros": (sparse, {}),
    "wide sparse rows": (wide_sparse, {}),
    "root-only trees": (numeric, {"min_child_weight": 1e9}),
    "exact": (with_nan, {"tree_method": "exact"}),
    "approx, one thread": (with_nan, {"tree_method": "approx", "nthread": 1}),
    "lossguide": (with_nan, {"grow_policy": "lossguide", "max_leaves": 9, "max_depth": 0}),
}


def run(make, params, monkeypatch, leaf_predictions, matrix=xgb.DMatrix, walk=True, n=300):
    rng = np.random.default_rng(0)
    X, Xr = make(rng, n), make(rng, 200)
    y, yr = target(X, rng), target(Xr, rng)
    params = dict(PARAMS, **params)

    def train(callbacks=()):
        return xgb.train(params, xgb.DMatrix(X, label=y), ROUNDS, callbacks=list(callbacks))

    want = train()
    dref = matrix(Xr, label=yr)
    for k in range(ROUNDS):
        r.refine_last_tree_xgb(want, dref, current_iteration=k)
    monkeypatch.setenv("QV_NATIVE_ROUTING", "1" if walk else "0")
    leaf_predictions.clear()
    got = train([r.RefinementCallbackXGB(dref, params)])
    return bytes(got.save_raw("json")), bytes(want.save_raw("json")), len(leaf_predictions)


@pytest.mark.parametrize("name", list(WALKED))
def test_walked_leaves_give_plain_training_then_each_tree_refined(name, monkeypatch, leaf_predictions):
    make, params = WALKED[name]
    got, want, asked = run(make, params, monkeypatch, leaf_predictions)
    assert got == want
    # Only the first tree is predicted by XGBoost too, to check the walk.
    assert asked == 1
    got, want, asked = run(make, params, monkeypatch, leaf_predictions, walk=False)
    assert got == want
    assert asked == ROUNDS


def categorical(rng, n):
    import pandas as pd

    return pd.DataFrame(
        {
            "c": pd.Categorical(rng.integers(0, 6, n), categories=range(6)),
            "x": rng.normal(size=n).astype(np.float32),
        }
    )


def categorical_target(X, rng):
    codes = X["c"].cat.codes.to_numpy()
    return (np.where(codes % 2 == 0, 2.0, -1.0) + X["x"].to_numpy() + rng.normal(size=len(X))).astype(np.float32)


def test_trees_with_categorical_splits_are_predicted_by_xgboost(monkeypatch, leaf_predictions):
    pytest.importorskip("pandas")
    rng = np.random.default_rng(0)
    X, Xr = categorical(rng, 300), categorical(rng, 200)
    y, yr = categorical_target(X, rng), categorical_target(Xr, rng)
    params = dict(PARAMS, max_cat_to_onehot=1)

    def train(callbacks=()):
        d = xgb.DMatrix(X, label=y, enable_categorical=True)
        return xgb.train(params, d, ROUNDS, callbacks=list(callbacks))

    want = train()
    dref = xgb.DMatrix(Xr, label=yr, enable_categorical=True)
    for k in range(ROUNDS):
        r.refine_last_tree_xgb(want, dref, current_iteration=k)
    leaf_predictions.clear()
    got = train([r.RefinementCallbackXGB(dref, params)])
    assert bytes(got.save_raw("json")) == bytes(want.save_raw("json"))
    tree_list = json.loads(bytes(want.save_raw("json")))["learner"]["gradient_booster"]["model"]["trees"]
    with_categories = sum(1 for t in tree_list if any(t.get("split_type", [])))
    assert with_categories > 0
    assert len(leaf_predictions) >= with_categories


def quantile_matrix(X, label):
    return xgb.QuantileDMatrix(X, label=label)


class OwnRows(xgb.DMatrix):
    pass


@pytest.mark.parametrize(
    "matrix, patch",
    [
        (quantile_matrix, None),
        (OwnRows, None),
        (xgb.DMatrix, (xgb.DMatrix, "get_data")),
        (xgb.DMatrix, (xgb.Booster, "predict")),
    ],
    ids=["QuantileDMatrix", "a DMatrix subclass", "get_data replaced", "predict replaced"],
)
def test_what_the_walk_cannot_stand_for_is_predicted_by_xgboost(matrix, patch, monkeypatch, leaf_predictions):
    if matrix is quantile_matrix and xgb.__version__ < "3.0.0":
        pytest.skip("XGBoost before 3.0 predicts no leaves of a QuantileDMatrix")
    if patch:
        owner, name = patch
        original = getattr(owner, name)
        monkeypatch.setattr(owner, name, lambda self, *a, **k: original(self, *a, **k))
    got, want, asked = run(with_nan, {}, monkeypatch, leaf_predictions, matrix=matrix)
    assert got == want
    assert asked == ROUNDS


class Batches(xgb.DataIter):
    def __init__(self, X, y, prefix):
        self.parts = [(X[i : i + 70], y[i : i + 70]) for i in range(0, len(X), 70)]
        self.i = 0
        super().__init__(cache_prefix=prefix)

    def next(self, input_data):
        if self.i == len(self.parts):
            return 0
        input_data(data=self.parts[self.i][0], label=self.parts[self.i][1])
        self.i += 1
        return 1

    def reset(self):
        self.i = 0


def test_rows_xgboost_cannot_give_are_predicted_by_xgboost(tmp_path, monkeypatch, leaf_predictions):
    # A matrix in external memory pages: get_data refuses it, the library
    # predicts its leaves, and the training goes on.
    def external(X, label):
        return xgb.DMatrix(Batches(X, label, str(tmp_path / "cache")))

    got, want, asked = run(with_nan, {}, monkeypatch, leaf_predictions, matrix=external)
    assert got == want
    assert asked == ROUNDS


def test_another_matrix_mid_training_is_read_and_checked_again(monkeypatch, leaf_predictions):
    rng = np.random.default_rng(0)
    X, Xr, Xo = with_nan(rng, 300), with_nan(rng, 200), with_nan(rng, 150)
    y, yr, yo = target(X, rng), target(Xr, rng), target(Xo, rng)
    dref, dother = xgb.DMatrix(Xr, label=yr), xgb.DMatrix(Xo, label=yo)

    class Swap(xgb.callback.TrainingCallback):
        def __init__(self, cb):
            super().__init__()
            self.cb = cb

        def before_iteration(self, model, epoch, evals_log):
            if epoch == 3:
                self.cb.dmatrix = dother
            return False

    want = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS)
    for k in range(ROUNDS):
        r.refine_last_tree_xgb(want, dref if k < 3 else dother, current_iteration=k)
    leaf_predictions.clear()
    cb = r.RefinementCallbackXGB(dref, PARAMS)
    got = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb, Swap(cb)])
    assert bytes(got.save_raw("json")) == bytes(want.save_raw("json"))
    assert len(leaf_predictions) == 2
