"""Last-tree refinement of an XGBoost booster and the XGBoost training callback.

The oracle is the refinement written plainly with numpy, step by step (in
formulations.py); the module must match it bit for bit, numpy scalar types
included.
"""

import json
import types

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r

from formulations import xgb_hyperparameters as config_hyper
from formulations import xgb_last_tree as oracle
from helpers import NumpySpy, assert_refcounts_kept, bits, json_editing, saved_state, twin

OLD_XGB = xgb.__version__ < "2.0.0"
set_split_conditions = r.set_split_conditions  # the real one, whatever a test rebinds


@pytest.fixture
def handed_over(monkeypatch):
    """Records the list refine_last_tree_xgb hands to set_split_conditions."""
    seen = []

    def spy(**kw):
        seen.append(kw)
        return set_split_conditions(**kw)

    monkeypatch.setattr(r, "set_split_conditions", spy)
    return seen


class LabelsAs(xgb.DMatrix):
    """A data matrix whose labels are any array (XGBoost refuses NaN labels)."""

    def __init__(self, X, labels, **kw):
        super().__init__(X, **kw)
        self.labels = labels

    def get_label(self):
        return self.labels


def make_data(rng, n, wide=False):
    X = rng.normal(size=(n, 4)).astype(np.float32)
    y = X[:, 0] * 3 + X[:, 1] ** 2 + rng.normal(size=n)
    if wide:  # magnitudes far apart, so the order of summation shows in the bits
        y = y * 10.0 ** rng.integers(-3, 6, size=n)
    return X, y.astype(np.float32)


PARAMS = {"learning_rate": 0.3, "reg_alpha": 0.7, "reg_lambda": 1.5, "max_depth": 3}

QUANTILE_OBJECTIVES = [
    {"objective": "reg:absoluteerror"},
    pytest.param(
        {"objective": "reg:quantileerror", "quantile_alpha": 0.9},
        marks=pytest.mark.skipif(OLD_XGB, reason="reg:quantileerror exists from XGBoost 2.0"),
    ),
    pytest.param(
        {"objective": "reg:quantileerror", "quantile_alpha": [0.05]},
        marks=pytest.mark.skipif(OLD_XGB, reason="reg:quantileerror exists from XGBoost 2.0"),
    ),
]


def check_against_oracle(booster, dmatrix, ci, seen, hyper=None):
    a, b = twin(booster), twin(booster)
    want_targets, want_sc = oracle(b, dmatrix, ci, hyper)
    got_targets = r.refine_last_tree_xgb(a, dmatrix, ci)
    assert got_targets.dtype == want_targets.dtype
    assert got_targets.tobytes() == want_targets.tobytes()
    assert bits(seen[-1]["split_conditions"]) == bits(want_sc)
    idx = booster.num_boosted_rounds() - 1 if ci is None else ci
    assert seen[-1]["tree_idx"] == idx and seen[-1]["booster"] is a and seen[-1]["copy"] is False
    b_sc = set_split_conditions(want_sc, b, idx)
    assert r.get_split_conditions(a, idx) == r.get_split_conditions(b_sc, idx)
    return a


# ---- refinement against the oracle ----


@pytest.mark.parametrize("tree_method", ["hist", "exact"])
@pytest.mark.parametrize("weights", [None, "float32"])
@pytest.mark.parametrize("n, depth, wide", [(20, 2, False), (3000, 4, True), (30000, 1, True)])
def test_matches_numpy_formulation(tree_method, weights, n, depth, wide, handed_over):
    rng = np.random.default_rng(n + depth)
    X, y = make_data(rng, n, wide)
    params = dict(PARAMS, tree_method=tree_method, max_depth=depth)
    booster = xgb.train(params, xgb.DMatrix(X, label=y), 4)
    Xr, yr = make_data(rng, n, wide)
    kw = {}
    if weights:
        kw["weight"] = rng.uniform(0.1, 5, size=n).astype(np.float32)
    d = xgb.DMatrix(Xr, label=yr, **kw)
    for ci in (0, 2, None):
        check_against_oracle(booster, d, ci, handed_over)


@pytest.mark.parametrize("labels_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("weights", [None, np.float32, np.float64])
@pytest.mark.parametrize("params", [{"reg_lambda": 0.0}, {"reg_lambda": 1.5}, {"objective": "reg:absoluteerror"}])
def test_non_finite_residuals_and_odd_inputs(labels_dtype, weights, params, handed_over):
    """NaN/inf residuals drop out with their weights; float64 labels and weights
    follow numpy's promotion; a leaf whose rows are all NaN keeps its value,
    whatever reg_lambda is (before, reg_lambda > 0 set it to 0)."""
    rng = np.random.default_rng(3)
    X, y = make_data(rng, 400)
    booster = xgb.train(dict(PARAMS, **params), xgb.DMatrix(X, label=y), 3)
    labels = y.astype(labels_dtype)
    labels[::7] = np.nan
    labels[1::11] = np.inf
    labels[2::13] = -np.inf
    # Every row of one leaf of the last tree non-finite.
    leaf = booster[2].predict(xgb.DMatrix(X), pred_leaf=True)
    labels[leaf == leaf[5]] = np.nan
    kw = {}
    if weights is not None:
        kw["weight"] = rng.uniform(0.5, 2, size=400).astype(weights)
    d = LabelsAs(X, labels, **kw)
    for ci in (0, 2):
        a = check_against_oracle(booster, d, ci, handed_over)
    assert r.get_split_conditions(a, 2)[int(leaf[5])] == r.get_split_conditions(booster, 2)[int(leaf[5])]


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_warnings_are_numpys(handed_over):
    """A product that overflows is left to numpy, which warns as usual."""
    rng = np.random.default_rng(4)
    X, y = make_data(rng, 50)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 2)
    w = np.full(50, 1e38, dtype=np.float32)
    d = xgb.DMatrix(X, label=y * 1e5, weight=w)
    with pytest.warns(RuntimeWarning, match="overflow"):
        check_against_oracle(booster, d, 1, handed_over)
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        r.refine_last_tree_xgb(booster.copy(), d, 1)


def test_underflow_is_numpys_too(handed_over):
    """A product that underflows raises where numpy's error state says so."""
    rng = np.random.default_rng(6)
    X, y = make_data(rng, 50)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 2)
    w = np.full(50, 1e-45, dtype=np.float32)  # the smallest subnormal: residual * w underflows
    d = xgb.DMatrix(X, label=y, weight=w)
    check_against_oracle(booster, d, 1, handed_over)  # numpy's default ignores underflow
    before = bytes(booster.save_raw())
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError, match="underflow"):
            oracle(booster, d, 1)
        with pytest.raises(FloatingPointError, match="underflow"):
            r.refine_last_tree_xgb(booster, d, 1)
    assert bytes(booster.save_raw()) == before


def test_stand_in_numpy_takes_the_numpy_path(monkeypatch, handed_over):
    """With `np` rebound, every numpy call goes through the rebound object."""
    rng = np.random.default_rng(5)
    X, y = make_data(rng, 200)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    d = xgb.DMatrix(X, label=y)
    spy = NumpySpy()
    calls = spy.calls
    monkeypatch.setattr(r, "np", spy)
    check_against_oracle(booster, d, 1, handed_over)
    assert {"float32", "where", "isnan", "isinf", "sum"} <= set(calls)
    # One where per leaf of the tree, one sum per reached leaf.
    leaves = sum(
        1
        for c in json.loads(booster[1].save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"]["trees"][0][
            "left_children"
        ]
        if c == -1
    )
    assert calls.count("where") == leaves and 0 < calls.count("sum") <= leaves


def test_parents_of_other_types(monkeypatch, handed_over):
    """Parents that are not a list of ints get the membership test itself."""
    rng = np.random.default_rng(16)
    X, y = make_data(rng, 200)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    d = xgb.DMatrix(X, label=y)

    def edit(doc):
        trees = doc.get("learner", {}).get("gradient_booster", {}).get("model", {}).get("trees", [])
        if len(trees) == 1:  # the one-round model only; the written-back one must stay loadable
            trees[0]["parents"] = tuple(float(p) for p in trees[0]["parents"])

    monkeypatch.setattr(r, "json", json_editing(edit))
    check_against_oracle(booster, d, 2, handed_over)


# ---- the formula on hand-made trees ----


# The L1 term soft-thresholds: sums within reg_alpha of zero become zero.
@pytest.mark.parametrize(
    "alpha, s, want",
    [
        (1.0, 3.0, 2.0),
        (1.0, 0.5, 0.0),
        (1.0, -0.5, 0.0),
        (1.0, -3.0, -2.0),
        (1.0, 1.0, 0.0),
        (1.0, -1.0, 0.0),
        (0.0, 3.0, 3.0),
        (0.0, -3.0, -3.0),
    ],
)
def test_l1_step(alpha, s, want):
    """One-leaf tree (a stump with every row on one side): S = sum of residuals."""
    X = np.zeros((4, 1), dtype=np.float32)
    X[:, 0] = [0, 0, 1, 1]
    y = np.float32([0, 0, 5, 5])
    params = {"max_depth": 1, "learning_rate": 1.0, "reg_alpha": alpha, "reg_lambda": 0.0, "base_score": 0.5}
    booster = xgb.train(params, xgb.DMatrix(X, label=y), 1)
    # Residuals y - base_score: make the left leaf's two rows sum to s with weight 1.
    yl = np.float32([0.5 + s / 2, 0.5 + s / 2, 0, 0])
    d = xgb.DMatrix(X[:2], label=yl[:2])
    booster.load_config(booster.save_config())
    r.refine_last_tree_xgb(booster, d, 0)
    leaf = int(booster.predict(d, pred_leaf=True)[0])
    assert r.get_split_conditions(booster, 0)[leaf] == pytest.approx(want / 2, rel=1e-6)


# ---- version routing, with a stand-in `xgb` and a booster whose configuration is crafted ----


class ConfigAs:
    """A real booster whose save_config answers a crafted document."""

    def __init__(self, real, config):
        self.real, self.config, self.loaded = real, config, []

    def save_config(self):
        return json.dumps(self.config)

    def load_config(self, text):
        self.loaded.append(text)

    def __getitem__(self, i):
        return self.real[i]

    def __getattr__(self, name):
        return getattr(self.real, name)


def train_param(lr, alpha, lam):
    return {"learning_rate": str(lr), "reg_alpha": str(alpha), "reg_lambda": str(lam)}


class NoIn(dict):
    def __contains__(self, key):
        raise AssertionError("updater read")


@pytest.mark.parametrize(
    "version, gb, want",
    [
        ("2.0.0", {"tree_train_param": train_param(0.1, 0.2, 3), "updater": NoIn()}, (0.1, 0.2, 3)),
        ("2.0.3", {"tree_train_param": train_param(0.2, 0, 1)}, (0.2, 0, 1)),
        ("2.1.1", {"tree_train_param": train_param(0.4, 1, 0.5)}, (0.4, 1, 0.5)),
        ("3.2.0", {"tree_train_param": train_param(0.4, 1, 0.5)}, (0.4, 1, 0.5)),
        (
            "1.7.6",
            {"updater": {"grow_colmaker": {"train_param": train_param(0.05, 0.5, 2)}, "prune": {}}},
            (0.05, 0.5, 2),
        ),
        (
            "1.7.6",
            {
                "updater": {
                    "grow_quantile_histmaker": {"train_param": train_param(0.6, 0, 4)},
                    "grow_colmaker": {"train_param": train_param(0.7, 0.1, 1)},
                }
            },
            (0.7, 0.1, 1),
        ),
        ("1.6.0rc1", {"updater": {"grow_quantile_histmaker": {"train_param": train_param(0.6, 0, 4)}}}, (0.6, 0, 4)),
        ("10.0.0", {"updater": {"grow_quantile_histmaker": {"train_param": train_param(0.6, 0, 4)}}}, (0.6, 0, 4)),
        ("1.7.6", {"updater": {"grow_histmaker": {"train_param": train_param(0.3, 0.2, 5)}}}, (0.3, 0.2, 5)),
        (
            "1.7.6",
            {
                "updater": {
                    "prune": {"train_param": train_param(0.1, 0, 1)},
                    "grow_gpu_hist": {"train_param": train_param(0.2, 1, 2)},
                    "grow_histmaker": {"train_param": train_param(0.3, 0.2, 5)},
                }
            },
            (0.2, 1, 2),
        ),
        (
            "1.7.6",
            {
                "updater": {
                    "grow_histmaker": {"train_param": train_param(0.3, 0.2, 5)},
                    "grow_quantile_histmaker": {"train_param": train_param(0.6, 0, 4)},
                }
            },
            (0.6, 0, 4),
        ),
        ("1.7.6", {"updater": {"prune": {}}}, "Can't find hyperparameters"),
        ("1.5.2", {"updater": {}}, "Can't find hyperparameters"),
        (
            "1.5.2",
            {"updater": {"grow_colmaker": {"train_param": train_param(0.05, 0.5, 2)}}},
            "Refinement not supported on versions older than 1.6.0",
        ),
        (
            "1.10.0",
            {"updater": {"grow_colmaker": {"train_param": train_param(0.05, 0.5, 2)}}},
            "Refinement not supported on versions older than 1.6.0",
        ),
        ("2.0.0", {"updater": {}}, KeyError),
    ],
)
def test_version_routing(version, gb, want, monkeypatch, handed_over):
    rng = np.random.default_rng(6)
    X, y = make_data(rng, 100)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    d = xgb.DMatrix(X, label=y)
    monkeypatch.setattr(r, "xgb", types.SimpleNamespace(__version__=version, Booster=xgb.Booster))
    fake = ConfigAs(booster, {"learner": {"gradient_booster": gb}})
    raw = booster.save_raw(raw_format="json")
    if isinstance(want, str) or want is KeyError:
        exc = ValueError if isinstance(want, str) else KeyError
        with pytest.raises(exc) as info:
            r.refine_last_tree_xgb(fake, d, 1)
        if isinstance(want, str):
            assert str(info.value) == want and type(info.value) is ValueError
        assert booster.save_raw(raw_format="json") == raw and not handed_over
        return
    hyper = tuple(np.float32(v) for v in want)
    ref = booster.copy()
    _, want_sc = oracle(ref, d, 1, hyper)
    r.refine_last_tree_xgb(fake, d, 1)
    assert bits(handed_over[-1]["split_conditions"]) == bits(want_sc)
    assert fake.loaded == [fake.save_config()]


@pytest.mark.parametrize("text, want", [("5E-1", 0.5), ("[5E-1]", 0.5), ("[-1.4844017E-1]", -1.4844017e-1)])
def test_base_score_forms(text, want, monkeypatch, handed_over):
    """Iteration 0 starts from the base score, plain or as a one-element list."""
    rng = np.random.default_rng(8)
    X, y = make_data(rng, 50)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 2)
    d = xgb.DMatrix(X, label=y)

    def edit(doc):
        if "learner" in doc and "learner_model_param" in doc["learner"]:
            doc["learner"]["learner_model_param"]["base_score"] = text

    monkeypatch.setattr(r, "json", json_editing(edit))
    targets = r.refine_last_tree_xgb(booster, d, 0)
    assert targets.tobytes() == (y - np.float32(want)).tobytes()


def test_several_base_scores_are_refused(monkeypatch):
    rng = np.random.default_rng(8)
    X, y = make_data(rng, 50)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 2)

    def edit(doc):
        if "learner_model_param" in doc.get("learner", {}):
            doc["learner"]["learner_model_param"]["base_score"] = "[1E-1,2E-1]"

    monkeypatch.setattr(r, "json", json_editing(edit))
    raw = booster.save_raw(raw_format="json")
    with pytest.raises(ValueError, match="could not convert string to float"):
        r.refine_last_tree_xgb(booster, xgb.DMatrix(X, label=y), 0)
    assert booster.save_raw(raw_format="json") == raw


# ---- faults the module guards against ----


@pytest.mark.parametrize(
    "params, label",
    [
        ({}, "target"),  # one tree per target, XGBoost's default multi_strategy
        ({"num_parallel_tree": 2, "subsample": 0.8, "colsample_bynode": 0.8}, "parallel"),
    ],
)
def test_several_trees_per_iteration_refused(params, label):
    rng = np.random.default_rng(9)
    X, y = make_data(rng, 200)
    if label == "target":
        y = np.stack([y, X[:, 2], -y], axis=1)
    booster = xgb.train(dict(PARAMS, **params), xgb.DMatrix(X, label=y), 3)
    d = xgb.DMatrix(X, label=y)
    raw, config = booster.save_raw(raw_format="json"), booster.save_config()
    for ci in (0, 1, None):
        with pytest.raises(ValueError, match="refines boosters with one tree per iteration"):
            r.refine_last_tree_xgb(booster, d, ci)
    assert booster.save_raw(raw_format="json") == raw and booster.save_config() == config


def test_configuration_survives_refinement(handed_over):
    """Loading the refined model resets XGBoost's training configuration; the
    refinement puts it back, so refining iteration after iteration keeps the
    caller's learning rate and regularisation."""
    rng = np.random.default_rng(10)
    X, y = make_data(rng, 300)
    params = dict(PARAMS, tree_method="exact")
    booster = xgb.train(params, xgb.DMatrix(X, label=y), 4)
    d = xgb.DMatrix(*make_data(rng, 300)[:1], label=make_data(rng, 300)[1])
    before = booster.save_config()
    hyper = config_hyper(json.loads(before))
    ref = booster.copy()
    for ci in (1, 2, 3):
        r.refine_last_tree_xgb(booster, d, ci)
        assert booster.save_config() == before
        _, sc = oracle(ref, d, ci, hyper)
        ref = set_split_conditions(sc, ref, ci)
        assert bits(handed_over[-1]["split_conditions"]) == bits(sc)


def test_iteration_zero_does_not_predict_and_later_ones_do(monkeypatch, handed_over):
    rng = np.random.default_rng(11)
    X, y = make_data(rng, 100)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    d = xgb.DMatrix(X, label=y)
    calls = []
    real_predict = xgb.Booster.predict

    def predict(self, *a, **kw):
        calls.append((self is booster, kw))
        return real_predict(self, *a, **kw)

    monkeypatch.setattr(xgb.Booster, "predict", predict)
    r.refine_last_tree_xgb(booster, d, 0)
    assert calls == [(False, {"pred_leaf": True})]
    calls.clear()
    r.refine_last_tree_xgb(booster, d)
    assert calls == [(False, {"pred_leaf": True}), (True, {"iteration_range": (0, 2)})]


RANGE = "refine_last_tree_xgb: current_iteration {} is out of range; the booster has 3 iterations (0 to 2)"


@pytest.mark.parametrize(
    "rounds, ci, exc, message",
    [
        (3, True, TypeError, "Argument 'current_iteration' has incorrect type (expected int, got bool)"),
        (3, np.int64(1), TypeError, "Argument 'current_iteration' has incorrect type (expected int, got numpy.int64)"),
        (3, 1.0, TypeError, "Argument 'current_iteration' has incorrect type (expected int, got float)"),
        # Before, XGBoost's own slicing answered: an IndexError, or a check of its C++ code.
        (3, 3, ValueError, RANGE.format(3)),
        (3, 7, ValueError, RANGE.format(7)),
        (3, -1, ValueError, RANGE.format(-1)),
        (0, None, ValueError, "refine_last_tree_xgb: the booster has no trees to refine"),
        (0, 0, ValueError, "refine_last_tree_xgb: the booster has no trees to refine"),
    ],
)
def test_bad_iteration(rounds, ci, exc, message):
    rng = np.random.default_rng(12)
    X, y = make_data(rng, 30)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), rounds)
    raw = booster.save_raw(raw_format="json")
    with pytest.raises(exc) as e:
        r.refine_last_tree_xgb(booster, xgb.DMatrix(X, label=y), ci)
    assert type(e.value) is exc and str(e.value) == message
    assert booster.save_raw(raw_format="json") == raw


@pytest.mark.parametrize("ci", [None, 0, 1])
def test_data_without_labels_is_refused(ci, handed_over):
    """Before: numpy's broadcast error from the residuals."""
    rng = np.random.default_rng(23)
    X, y = make_data(rng, 40)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    before = saved_state(booster)
    with pytest.raises(ValueError) as e:
        r.refine_last_tree_xgb(booster, xgb.DMatrix(X), ci)
    assert str(e.value) == (
        "refine_last_tree_xgb: the DMatrix has no labels; refinement needs the rows' labels: xgb.DMatrix(X, label=y)"
    )
    with pytest.raises(
        ValueError, match="^refine_last_tree_xgb: the DMatrix has 39 labels for 40 rows; pass one label per row$"
    ):
        r.refine_last_tree_xgb(booster, LabelsAs(X, y[:39]), ci)
    assert saved_state(booster) == before and not handed_over


def test_iteration_zero_starts_from_the_base_margin(handed_over):
    """XGBoost predicts a matrix's base margin in place of the base score.
    Before, iteration 0 took labels - base score: a one-tree model trained
    with base margin 5, refined on its own rows, went from RMSE 0.29 to 5.0."""
    rng = np.random.default_rng(24)
    X, y = make_data(rng, 1000)
    d = xgb.DMatrix(X, label=y, base_margin=np.full(1000, 5, np.float32))
    params = {"max_depth": 4, "learning_rate": 1.0, "reg_lambda": 0}
    booster = xgb.train(params, d, 1)
    rmse = lambda b: float(np.sqrt(np.mean((b.predict(d) - y) ** 2)))
    plain = rmse(booster)
    refined = check_against_oracle(booster, d, 0, handed_over)
    assert r.refine_last_tree_xgb(booster.copy(), d, 0).tobytes() == (y - d.get_base_margin()).tobytes()
    assert rmse(refined) == pytest.approx(plain, rel=1e-4)
    booster = xgb.train(params, d, 3)
    for ci in (0, 1, 2):  # later iterations see the margin through predict
        check_against_oracle(booster, d, ci, handed_over)


def test_num_boosted_rounds_must_give_an_int():
    class Odd:
        def num_boosted_rounds(self):
            return 3.0

    with pytest.raises(TypeError, match="^Expected int, got float$"):
        r.refine_last_tree_xgb(Odd(), None)


def test_no_reference_leaks():
    rng = np.random.default_rng(13)
    X, y = make_data(rng, 100)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    d = xgb.DMatrix(X, label=y)
    multi = xgb.train(
        dict(PARAMS, objective="multi:softprob", num_class=3), xgb.DMatrix(X, label=np.arange(100) % 3), 2
    )

    median = xgb.train(dict(PARAMS, objective="reg:absoluteerror"), xgb.DMatrix(X, label=y), 2)
    dw = xgb.DMatrix(X, label=y, weight=np.ones(100, np.float32), base_margin=np.zeros(100, np.float32))
    unlabelled = xgb.DMatrix(X)

    def run():
        r.refine_last_tree_xgb(booster, d)
        r.refine_last_tree_xgb(booster, d, 0)
        r.refine_last_tree_xgb(median, dw, 0)
        r.refine_last_tree_xgb(median, d)
        with pytest.raises(ValueError):
            r.refine_last_tree_xgb(multi, d)
        with pytest.raises(ValueError):
            r.refine_last_tree_xgb(booster, unlabelled)
        with pytest.raises(ValueError):
            r.refine_last_tree_xgb(booster, d, 5)
        with pytest.raises(TypeError):
            r.RefinementCallbackXGB(d, PARAMS, None)

    assert_refcounts_kept([booster, d, multi, median, dw, unlabelled], run, 5)


# ---- RefinementCallbackXGB ----


@pytest.fixture
def training(monkeypatch):
    """Real training with the callback; records refinements and set_param calls."""
    rng = np.random.default_rng(14)
    X, y = make_data(rng, 500)
    Xr, yr = make_data(rng, 500)
    dtrain = xgb.DMatrix(X, label=y)
    dref = xgb.DMatrix(Xr, label=yr)
    events = []
    real_refine = r.refine_last_tree_xgb

    def refine(model, dmatrix, current_iteration):
        assert dmatrix is dref
        _, want = oracle(twin(model), dmatrix, current_iteration)
        out = real_refine(model, dmatrix, current_iteration=current_iteration)
        got = np.float32(r.get_split_conditions(model, current_iteration))
        np.testing.assert_array_equal(got, np.float32(want))
        events.append(("refine", current_iteration, got))
        return out

    monkeypatch.setattr(r, "refine_last_tree_xgb", refine)
    real_set_param = xgb.Booster.set_param

    def set_param(self, params, value=None):
        if params is PARAMS_T:
            events.append(("set_param",))
        return real_set_param(self, params, value)

    monkeypatch.setattr(xgb.Booster, "set_param", set_param)
    return dtrain, dref, events


PARAMS_T = dict(PARAMS, tree_method="hist")


@pytest.mark.parametrize(
    "steps, refined", [("all", [0, 1, 2, 3, 4]), (3, [0, 1, 2]), (0, []), (-1, []), (2.5, [0, 1, 2])]
)
def test_callback_refines_the_right_epochs(steps, refined, training):
    dtrain, dref, events = training
    cb = r.RefinementCallbackXGB(dref, PARAMS_T, steps)
    assert (cb.dmatrix, cb.model_params, cb.n_refinement_steps) == (dref, PARAMS_T, steps)
    booster = xgb.train(PARAMS_T, dtrain, 5, callbacks=[cb])
    want = []
    for e in range(5):
        if e in refined:
            want.append("refine")
        want.append("set_param")
    assert [ev[0] for ev in events] == want
    assert [ev[1] for ev in events if ev[0] == "refine"] == refined
    # Later iterations leave the refined trees alone.
    for _, e, sc in (ev for ev in events if ev[0] == "refine"):
        np.testing.assert_array_equal(np.float32(r.get_split_conditions(booster, e)), sc)
    assert config_hyper(json.loads(booster.save_config())) == tuple(
        np.float32(PARAMS_T[k]) for k in ("learning_rate", "reg_alpha", "reg_lambda")
    )


def test_training_grows_plain_trainings_trees():
    """The trees grow from the unrefined model: at every iteration the
    training matrix predicts what plain training's booster predicts."""
    rng = np.random.default_rng(15)
    X, y = make_data(rng, 500)
    dref = xgb.DMatrix(*make_data(rng, 500))
    seen = {}

    class Watch(xgb.callback.TrainingCallback):
        def __init__(self, key):
            super().__init__()
            self.key = key

        def after_iteration(self, model, epoch, log):
            seen.setdefault(self.key, []).append(model.predict(xgb.DMatrix(X)))
            return False

    xgb.train(PARAMS_T, xgb.DMatrix(X, label=y), 4, callbacks=[r.RefinementCallbackXGB(dref, PARAMS_T), Watch("cb")])
    xgb.train(PARAMS_T, xgb.DMatrix(X, label=y), 4, callbacks=[Watch("plain")])
    for a, b in zip(seen["cb"], seen["plain"]):
        np.testing.assert_array_equal(a, b)


def test_callback_starts_from_the_base_margin(training):
    """The refinement rows' base margin is their prediction before tree 0."""
    dtrain, dref, events = training
    dref.set_base_margin(np.full(dref.num_row(), 5, np.float32))
    xgb.train(PARAMS_T, dtrain, 3, callbacks=[r.RefinementCallbackXGB(dref, PARAMS_T)])
    assert [ev[1] for ev in events if ev[0] == "refine"] == [0, 1, 2]  # each checked against the formulation


@pytest.mark.parametrize("params", QUANTILE_OBJECTIVES)
def test_callback_on_the_training_rows_keeps_a_quantile_model(params):
    """Refining on the rows XGBoost trained on gives its own leaves back, so
    the model trained with the callback is the one trained without it."""
    rng = np.random.default_rng(27)
    X, y = make_data(rng, 2000)
    d = xgb.DMatrix(X, label=y, weight=rng.uniform(0.5, 2, size=2000).astype(np.float32))
    p = dict(PARAMS_T, **params)
    plain = xgb.train(p, d, 5)
    refined = xgb.train(p, d, 5, callbacks=[r.RefinementCallbackXGB(d, p)])
    assert bits([r.get_split_conditions(refined, i) for i in range(5)]) == bits(
        [r.get_split_conditions(plain, i) for i in range(5)]
    )


def test_callback_protocol(training):
    dtrain, dref, events = training
    cb = r.RefinementCallbackXGB(dref, PARAMS_T)
    assert isinstance(cb, xgb.callback.TrainingCallback) and cb.n_refinement_steps == "all"
    assert r.RefinementCallbackXGB.__init__.__defaults__ == ("all",)
    booster = xgb.train(PARAMS_T, dtrain, 2)
    assert cb.after_iteration(booster, 1, None) is None
    assert [e[0] for e in events] == ["refine", "set_param"]


STEPS = 'n_refinement_steps must be "all" or a number of iterations; got '


@pytest.mark.parametrize(
    "steps, exc, message",
    [
        ("some", ValueError, STEPS + "the text 'some'"),
        ("", ValueError, STEPS + "the text ''"),
        (None, TypeError, STEPS + "NoneType"),
        (True, TypeError, STEPS + "bool"),
        ([3], TypeError, STEPS + "list"),
        (1j, TypeError, STEPS + "complex"),
    ],
)
def test_callback_bad_steps_fail_at_construction(steps, exc, message, training):
    """Before, the constructor took them and training failed at its first
    iteration with the interpreter's comparison error."""
    dtrain, dref, events = training
    with pytest.raises(exc) as e:
        r.RefinementCallbackXGB(dref, PARAMS_T, steps)
    assert type(e.value) is exc and str(e.value) == message
    with pytest.raises(exc):
        r.RefinementCallbackXGB(dmatrix=dref, model_params=PARAMS_T, n_refinement_steps=steps)
    assert events == []


class IndexOnly:
    """An integer-like count: it has __index__ and nothing else."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "steps, refined", [(np.int64(2), [0, 1]), (np.float32(1.5), [0, 1]), (-3, []), (IndexOnly(1), [0])]
)
def test_callback_takes_numbers_of_any_kind(steps, refined, training):
    dtrain, dref, events = training
    xgb.train(PARAMS_T, dtrain, 3, callbacks=[r.RefinementCallbackXGB(dref, PARAMS_T, steps)])
    assert [ev[1] for ev in events if ev[0] == "refine"] == refined


# ---- models and data users pass: what is served, what is refused ----


def train_kind(params, rounds=3, n=200, seed=16, **train_kw):
    """A booster of `params` on data its objective accepts, and that data."""
    rng = np.random.default_rng(seed)
    X, y = make_data(rng, n)
    objective = params.get("objective", "")
    if objective.startswith(("binary:", "reg:logistic")):
        y = (y > np.median(y)).astype(np.float32)
    elif objective.startswith(("count:", "reg:gamma", "reg:tweedie", "survival:")):
        y = np.abs(y) + 0.1
    elif objective.startswith("multi:"):
        y = (np.arange(n) % 3).astype(np.float32)
    elif objective == "reg:squaredlogerror":
        y = np.abs(y)
    return xgb.train(dict(PARAMS, **params), xgb.DMatrix(X, label=y), rounds, **train_kw), xgb.DMatrix(X, label=y)


ROUND_HINT = "refine_last_round_xgb_c refines multi:softprob classifiers"


# binary:logistic, binary:logitraw, reg:logistic, count:poisson, reg:gamma and
# reg:tweedie are served by the Newton step (test_xgb_objectives.py).
@pytest.mark.parametrize(
    "params, named, hint",
    [
        ({"objective": "binary:hinge"}, "objective 'binary:hinge'", False),
        ({"objective": "multi:softprob", "num_class": 3}, "objective 'multi:softprob'", True),
        ({"objective": "survival:cox"}, "objective 'survival:cox'", False),
        ({"objective": "rank:pairwise"}, "objective 'rank:pairwise'", False),
        ({"booster": "dart"}, "booster 'dart'", False),
        ({"booster": "gblinear"}, "booster 'gblinear'", False),
    ],
)
def test_refuses_models_the_formula_is_wrong_for(params, named, hint, handed_over):
    booster, d = train_kind(params)
    before = saved_state(booster)
    for ci in (0, 2, None):
        with pytest.raises(ValueError) as e:
            r.refine_last_tree_xgb(booster, d, ci)
        msg = str(e.value)
        assert type(e.value) is ValueError and msg.startswith("refine_last_tree_xgb refines ") and named in msg
        assert (ROUND_HINT in msg) is hint
    assert saved_state(booster) == before and not handed_over


def squared_error(pred, dtrain):
    return pred - dtrain.get_label(), np.ones_like(pred)


@pytest.mark.parametrize(
    "params, train_kw",
    [
        ({"objective": "reg:squarederror"}, {}),
        ({"objective": "reg:squaredlogerror"}, {}),
        ({"objective": "reg:pseudohubererror"}, {}),
        ({"objective": "reg:absoluteerror"}, {}),
        pytest.param(
            {"objective": "reg:quantileerror", "quantile_alpha": 0.3},
            {},
            marks=pytest.mark.skipif(OLD_XGB, reason="reg:quantileerror exists from XGBoost 2.0"),
        ),
        ({}, {"obj": squared_error}),  # custom objective: the configuration keeps the default name
    ],
)
def test_serves_margin_regression_and_custom_objectives(params, train_kw, handed_over):
    booster, d = train_kind(params, **train_kw)
    for ci in (0, 2):
        check_against_oracle(booster, d, ci, handed_over)


@pytest.mark.parametrize("params", QUANTILE_OBJECTIVES)
@pytest.mark.parametrize("tree_method", ["hist", "approx"])
@pytest.mark.parametrize("weighted", [False, True])
def test_quantile_objectives_get_xgboosts_own_leaves(params, tree_method, weighted, handed_over):
    """XGBoost sets each leaf of these objectives to the (weighted) quantile of
    its rows' residuals times the learning rate, regularisation aside: every
    tree refined in order on the training rows comes back bit for bit. Before,
    the mean rule turned a 0.9-quantile model's coverage from 0.88 to 0.45."""
    rng = np.random.default_rng(25)
    X, y = make_data(rng, 3000)
    w = rng.uniform(0.1, 3, size=3000).astype(np.float32) if weighted else None
    d = xgb.DMatrix(X, label=y, weight=w)
    booster = xgb.train(dict(PARAMS, tree_method=tree_method, **params), d, 4)
    before = [r.get_split_conditions(booster, i) for i in range(4)]
    for ci in range(4):
        check_against_oracle(booster, d, ci, handed_over)
        r.refine_last_tree_xgb(booster, d, ci)
    assert bits([r.get_split_conditions(booster, i) for i in range(4)]) == bits(before)


@pytest.mark.parametrize("params", QUANTILE_OBJECTIVES)
@pytest.mark.parametrize("weights", [None, np.float32, np.float64])
def test_quantile_rule_on_ties_and_other_rows(params, weights, monkeypatch, handed_over):
    """Other rows than the training ones, with tied residuals (the weighted
    cdf then depends on the order of ties), against the formulation; the
    numpy path too."""
    rng = np.random.default_rng(26)
    X, y = make_data(rng, 500)
    booster = xgb.train(dict(PARAMS, **params), xgb.DMatrix(X, label=y), 3)
    Xr, yr = make_data(rng, 500)
    kw = {"weight": rng.integers(1, 4, size=500).astype(weights) / 4} if weights else {}
    d = LabelsAs(Xr, np.round(yr), **kw)
    for ci in (0, 2):
        check_against_oracle(booster, d, ci, handed_over)
    monkeypatch.setattr(r, "np", NumpySpy())
    check_against_oracle(booster, d, 1, handed_over)


@pytest.mark.skipif(OLD_XGB, reason="reg:quantileerror exists from XGBoost 2.0")
def test_several_quantiles_are_refused(handed_over):
    booster, d = train_kind({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9]})
    before = saved_state(booster)
    with pytest.raises(
        ValueError,
        match=r"^refine_last_tree_xgb refines boosters of one quantile; quantile_alpha "
        r"\[1E-1,9E-1\] holds several$",
    ):
        r.refine_last_tree_xgb(booster, d, 1)
    assert saved_state(booster) == before and not handed_over


@pytest.mark.parametrize("tree_method", ["approx", "hist", "exact"])
def test_every_tree_method_finds_its_hyperparameters(tree_method, handed_over):
    """Before 2.0, "approx" grows with grow_histmaker, whose train_param holds
    them; before, XGBoost 1.7 raised "Can't find hyperparameters"."""
    booster, d = train_kind({"tree_method": tree_method, "reg_alpha": 0.25, "learning_rate": 0.2})
    assert config_hyper(json.loads(booster.save_config())) == (np.float32(0.2), np.float32(0.25), np.float32(1.5))
    check_against_oracle(booster, d, 1, handed_over)


def test_callback_refuses_a_classifier_at_the_first_iteration():
    """Measured before: the callback on a binary:logistic model, refined by the
    mean rule, took test log loss from 0.040 to 0.248; a classifier the Newton
    step does not serve stops training at once with the refusal."""
    booster, d = train_kind({"objective": "binary:hinge"})
    params = dict(PARAMS, objective="binary:hinge")
    with pytest.raises(ValueError, match="objective 'binary:hinge' is not one of them"):
        xgb.train(params, d, 3, callbacks=[r.RefinementCallbackXGB(d, params)])


@pytest.mark.parametrize("ci", [0, 2])
def test_data_narrower_than_the_booster_is_served(ci, handed_over):
    """Fewer columns are XGBoost's missing values (wider data is refused with
    the other shared guards)."""
    booster, d = train_kind({})
    X = np.random.default_rng(17).normal(size=(200, 3)).astype(np.float32)
    check_against_oracle(booster, xgb.DMatrix(X, label=d.get_label()), ci, handed_over)


def test_pandas_frames_and_the_scikit_learn_wrapper_are_served(handed_over):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(19)
    X, y = make_data(rng, 600)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    booster = xgb.train(PARAMS, xgb.DMatrix(frame, label=y), 3)
    check_against_oracle(booster, xgb.DMatrix(frame, label=y), None, handed_over)

    model = xgb.XGBRegressor(n_estimators=50, max_depth=3, early_stopping_rounds=2, learning_rate=0.5)
    model.fit(frame[:400], y[:400], eval_set=[(frame[400:], y[400:])], verbose=False)
    d = xgb.DMatrix(frame, label=y)
    check_against_oracle(model.get_booster(), d, None, handed_over)
    check_against_oracle(model.get_booster(), d, 0, handed_over)


DATA_NOTE = "dmatrix is a {}, not an xgboost.DMatrix: wrap the data in xgb.DMatrix(X, label=y, weight=w)"


@pytest.mark.parametrize("func", ["refine_last_tree_xgb", "refine_last_round_xgb_c"])
def test_x_and_y_in_place_of_a_dmatrix_get_a_note(func):
    # Called as the LightGBM refinement is, y lands in current_iteration and
    # the binding's TypeError names that parameter; the note says where to look.
    rng = np.random.default_rng(22)
    X, y = make_data(rng, 100)
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    before = saved_state(booster)
    with pytest.raises(TypeError) as e:
        getattr(r, func)(booster, X, y)
    assert str(e.value) == "Argument 'current_iteration' has incorrect type (expected int, got numpy.ndarray)"
    assert e.value.__notes__ == [DATA_NOTE.format("numpy.ndarray")]
    with pytest.raises(TypeError) as e:
        getattr(r, func)(booster, xgb.DMatrix(X, label=y), 1.0)
    assert not hasattr(e.value, "__notes__")  # a plain type slip gets no note
    assert saved_state(booster) == before


def test_callback_notes_data_that_is_not_a_dmatrix():
    rng = np.random.default_rng(21)
    X, y = make_data(rng, 100)
    with pytest.raises(AttributeError, match="get_weight") as e:
        xgb.train(PARAMS, xgb.DMatrix(X, label=y), 2, callbacks=[r.RefinementCallbackXGB(X, PARAMS)])
    assert e.value.__notes__ == [
        "dmatrix is a numpy.ndarray, not an xgboost.DMatrix: wrap the data in xgb.DMatrix(X, label=y, weight=w)"
    ]
