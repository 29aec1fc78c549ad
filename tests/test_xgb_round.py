"""Last-round refinement of an XGBoost classifier.

The oracle is the refinement written plainly with numpy, step by step (in
formulations.py). The module must produce the very document the oracle would
load, bit for bit, numpy scalar types included; the documents are caught at
json.dumps.
"""

import copy
import json
import struct
import warnings

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r

from formulations import trees_of as tree_list
from formulations import xgb_last_round as oracle
from helpers import bits, numpy_proxy, raw_bits, saved_state, twin


PARAMS = {"learning_rate": 0.3, "reg_alpha": 0.7, "reg_lambda": 1.5, "max_depth": 3, "nthread": 1}


# ---- helpers ----


def snapshot(booster):
    return bytes(booster.save_raw(raw_format="json")), booster.save_config()


class RecordingJson:
    """Stands in for the module's `json`: the real functions, with the documents handed to dumps kept."""

    def __init__(self):
        self.docs = []
        self.loads = json.loads

    def dumps(self, obj, **kw):
        self.docs.append(obj)
        return json.dumps(obj, **kw)


@pytest.fixture
def recorded(monkeypatch):
    rec = RecordingJson()
    monkeypatch.setattr(r, "json", rec)
    return rec


def assert_same_document(got, want):
    got, want = copy.deepcopy(got), copy.deepcopy(want)
    gt, wt = tree_list(got), tree_list(want)
    assert len(gt) == len(wt)
    for k, (g, w) in enumerate(zip(gt, wt)):
        assert bits(g["split_conditions"]) == bits(w["split_conditions"]), f"tree {k}"
    for t in gt + wt:
        del t["split_conditions"]
    assert got == want


def make_data(rng, n, classes):
    X = rng.normal(size=(n, 4))
    y = X[:, 0] + 0.7 * X[:, 1] ** 2 + rng.normal(scale=0.5, size=n)
    y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.float32)
    return X, y


def train(classes, rounds=4, seed=0, n=400, **extra):
    rng = np.random.default_rng(seed)
    X, y = make_data(rng, n, classes)
    params = dict(PARAMS, **extra)
    if classes == 2 and "objective" not in extra:
        params["objective"] = "binary:logistic"
    elif "objective" not in extra:
        params.update(objective="multi:softprob", num_class=classes)
    return xgb.train(params, xgb.DMatrix(X, label=y), rounds)


def refine_dmatrix(classes, n, seed=1):
    X, y = make_data(np.random.default_rng(seed), n, classes)
    return xgb.DMatrix(X, label=y)


def run_against_oracle(booster, d, ci, recorded):
    want = oracle(twin(booster), d, ci)
    before_raw, before_config = snapshot(booster)
    rnd = booster.num_boosted_rounds() - 1 if ci is None else ci
    assert r.refine_last_round_xgb_c(booster, d, ci) is None
    # Round 0 first loads its trees with zero leaves, for XGBoost's start margin.
    assert len(recorded.docs) == (2 if rnd == 0 else 1)
    got = recorded.docs[-1]
    assert_same_document(got, want)

    # Only the round's trees changed, and within them only leaves some row reaches.
    T = len(tree_list(json.loads(booster[0].save_raw(raw_format="json"))))
    reached = booster[rnd].predict(d, pred_leaf=True, strict_shape=True)[:, 0, :, 0]
    original = tree_list(json.loads(before_raw))
    for k, (old, new) in enumerate(zip(original, tree_list(want))):
        in_round = rnd * T <= k < rnd * T + T
        touched = set(reached[:, k - rnd * T].tolist()) if in_round else set()
        for node, (a, b) in enumerate(zip(old["split_conditions"], new["split_conditions"])):
            if node not in touched:
                assert struct.pack("<d", a) == struct.pack("<d", b)

    # The booster predicts from the refined trees (no stale cache), and its
    # training configuration is the one it had.
    fresh = xgb.Booster(model_file=bytearray(json.dumps(want, cls=r.NpEncoder).encode()))
    np.testing.assert_array_equal(booster.predict(d), fresh.predict(xgb.DMatrix(d.get_data(), label=d.get_label())))
    assert json.loads(booster.save_config()) == json.loads(before_config)
    return got


# ---- refinement against the numpy formulation ----


@pytest.mark.parametrize("tree_method", ["hist", "exact"])
@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("ci", [0, 2, None])
def test_matches_numpy_formulation(tree_method, classes, ci, recorded):
    booster = train(classes, rounds=5, tree_method=tree_method)
    run_against_oracle(booster, refine_dmatrix(classes, 3000), ci, recorded)


@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("ci", [0, 2])
def test_large_leaves_match(classes, ci, recorded):
    # Leaves of tens of thousands of rows: numpy's sum works in pieces of 8192.
    booster = train(classes, rounds=3, max_depth=1, n=2000, tree_method="hist")
    run_against_oracle(booster, refine_dmatrix(classes, 40000), ci, recorded)


@pytest.mark.parametrize("classes", [2, 3])
def test_plain_numpy_path_matches(classes, recorded, monkeypatch):
    booster = train(classes, rounds=3)
    d = refine_dmatrix(classes, 2000)
    native = twin(booster)
    r.refine_last_round_xgb_c(native, d, 2)
    monkeypatch.setattr(r, "np", numpy_proxy())
    recorded.docs.clear()
    run_against_oracle(booster, d, 2, recorded)
    assert booster.save_raw(raw_format="json") == native.save_raw(raw_format="json")


def test_refines_one_round_after_another(recorded):
    # The configuration comes back after each load, so a second call reads the
    # booster's own hyperparameters again, not XGBoost's defaults.
    booster = train(3, rounds=4)
    d = refine_dmatrix(3, 1000)
    for ci in (1, 2, 3):
        recorded.docs.clear()
        run_against_oracle(booster, d, ci, recorded)


# ---- the step itself, on hand-made cases ----


def stump(alpha, lam, lr=1.0, rounds=2, **extra):
    """A depth-1 binary model: feature 0 splits near 0."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 2))
    y = (X[:, 0] > 0).astype(np.float32)
    params = {
        "objective": "binary:logistic",
        "max_depth": 1,
        "learning_rate": lr,
        "base_score": 0.5,
        "reg_alpha": alpha,
        "reg_lambda": lam,
        "tree_method": "exact",
        "nthread": 1,
        **extra,
    }
    return xgb.train(params, xgb.DMatrix(X, label=y), rounds)


def test_two_class_round_zero_formula(recorded):
    # With base score 0.5 every row starts at 0.5: a leaf of m rows, m1
    # labelled 1, gets g = 0.5·m − m1 and h = 0.25·m.
    booster = stump(0.0, 1.5, lr=0.3)
    rng = np.random.default_rng(4)
    X = rng.normal(size=(101, 2))
    y = rng.integers(0, 2, 101).astype(np.float32)
    d = xgb.DMatrix(X, label=y)
    leaf = booster[0].predict(d, pred_leaf=True).astype(int)
    r.refine_last_round_xgb_c(booster, d, 0)
    sc = tree_list(recorded.docs[-1])[0]["split_conditions"]
    for node in np.unique(leaf):
        m, m1 = np.sum(leaf == node), np.sum(y[leaf == node])
        assert sc[node] == -(0.5 * m - m1) / (0.25 * m + np.float32(1.5)) * np.float32(0.3)


@pytest.mark.parametrize(
    "labels, want",
    [
        ([0] * 6, 2.0),  # g = 3 shrinks by alpha
        ([1] * 6, -2.0),  # -3 likewise
        ([0], 0.0),  # 0.5 lies within alpha of 0: no step
        ([0, 0], 0.0),  # exactly alpha: no step
    ],
)
def test_l1_term_soft_thresholds_the_gradient_sum(labels, want, recorded):
    # reg_alpha 1, reg_lambda 0, learning rate 1: value = -T(g) / (0.25·m).
    booster = stump(1.0, 0.0)
    m = len(labels)
    X = np.column_stack([np.full(m, -3.0), np.zeros(m)])
    d = xgb.DMatrix(X, label=np.float32(labels))
    leaf = int(booster[0].predict(d, pred_leaf=True)[0])
    r.refine_last_round_xgb_c(booster, d, 0)
    value = tree_list(recorded.docs[-1])[0]["split_conditions"][leaf]
    assert type(value) is np.float64 and -value * 0.25 * m == want


@pytest.mark.parametrize("alpha, lam", [(0.0, 1.5), (0.7, 1.5), (0.0, 0.0)])
def test_leaves_no_row_reaches_keep_their_values(alpha, lam, recorded):
    # They used to get -alpha/lambda·lr: -0.0, a constant, or NaN with lambda 0.
    booster = train(2, rounds=3, reg_alpha=alpha, reg_lambda=lam)
    d = xgb.DMatrix(np.array([[-3.0, 0.0, 0.0, 0.0]]), label=np.float32([1]))
    before = tree_list(json.loads(booster.save_raw(raw_format="json")))[1]["split_conditions"]
    reached = int(booster[1].predict(d, pred_leaf=True)[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r.refine_last_round_xgb_c(booster, d, 1)
    tree = tree_list(json.loads(booster.save_raw(raw_format="json")))[1]
    leaves = [i for i in range(len(tree["parents"])) if i not in tree["parents"]]
    assert len(leaves) > 2
    for leaf in leaves:
        if leaf != reached:
            assert tree["split_conditions"][leaf] == before[leaf]
    assert tree["split_conditions"][reached] != before[reached]


def test_leaf_with_zero_divisor_keeps_its_value(recorded):
    # Rows of weight 0 and reg_lambda 0: H + lambda is 0, nothing to step by.
    booster = stump(0.0, 0.0, rounds=3)
    X = np.array([[-3.0, 0.0], [3.0, 0.0], [3.0, 0.0]])
    d = xgb.DMatrix(X, label=np.float32([1, 0, 1]), weight=np.float32([0, 1, 2]))
    before = tree_list(json.loads(booster.save_raw(raw_format="json")))[2]["split_conditions"]
    left, right = (int(v) for v in booster[2].predict(xgb.DMatrix(X[:2]), pred_leaf=True))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r.refine_last_round_xgb_c(booster, d, 2)
    sc = tree_list(recorded.docs[-1])[2]["split_conditions"]
    assert sc[left] == before[left] and sc[right] != before[right]


@pytest.mark.parametrize("ci", [0, 1])
def test_value_types(ci, recorded):
    # grad is float64 always; hess float64 in round 0, float32 after: the values
    # are float64 scalars whose bits tell which (the oracle comparison checks them).
    booster = train(3, rounds=2)
    r.refine_last_round_xgb_c(booster, refine_dmatrix(3, 500), ci)
    tree = tree_list(recorded.docs[-1])[3 * ci]
    leaves = [i for i in range(len(tree["parents"])) if i not in tree["parents"]]
    assert {type(tree["split_conditions"][i]) for i in leaves} == {np.float64}


# ---- where each round starts, and what each row weighs ----


def skewed(classes, seed=5, n=3000):
    """Data with one class far more frequent than the others: XGBoost 2.0 and
    later estimate a base score far from 0.5 (1/K) for it."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    s = X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.8, size=n)
    cuts = [1.3] if classes == 2 else [0.9, 1.6]
    return X, np.digitize(s, cuts).astype(np.float32)


def own_leaf_values(booster, rnd):
    return [np.array(t["split_conditions"]) for t in tree_list(json.loads(booster[rnd].save_raw(raw_format="json")))]


@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("case", ["plain", "weights", "reg_alpha", "base score 0.2", "base margin"])
@pytest.mark.parametrize("rnd", [0, 2])
def test_refining_on_the_training_rows_gives_xgboosts_own_leaves(classes, case, rnd, recorded):
    # XGBoost grew each leaf with this very Newton step, from the margin before
    # the round, the rows' weights and the soft-thresholded gradient sum: refined
    # on its own training rows, a round gets its own leaf values back (up to
    # XGBoost's float32 gradients). Round 0 used to start from 0.5 (1/K) and to
    # ignore weights; the L1 term moved sums away from zero.
    X, y = skewed(classes)
    rng = np.random.default_rng(6)
    extra = {"weight": rng.uniform(0.2, 3.0, len(y)).astype(np.float32)} if case == "weights" else {}
    if case == "base margin":
        shape = (len(y), classes) if classes > 2 else len(y)
        extra["base_margin"] = rng.normal(scale=0.5, size=shape).astype(np.float32)
    d = xgb.DMatrix(X, label=y, **extra)
    params = {
        "max_depth": 3,
        "learning_rate": 0.3,
        "reg_lambda": 1.0,
        "tree_method": "exact",
        "nthread": 1,
        "reg_alpha": 2.0 if case == "reg_alpha" else 0.0,
    }
    params.update(
        {"objective": "binary:logistic"} if classes == 2 else {"objective": "multi:softprob", "num_class": classes}
    )
    if case == "base score 0.2":
        params["base_score"] = 0.2
    booster = xgb.train(params, d, 3)
    want = own_leaf_values(booster, rnd)
    doc = oracle(twin(booster), d, rnd)
    r.refine_last_round_xgb_c(booster, d, rnd)
    assert_same_document(recorded.docs[-1], doc)
    for got, own in zip(own_leaf_values(booster, rnd), want):
        np.testing.assert_allclose(got, own, rtol=2e-4, atol=1e-6)


@pytest.mark.parametrize("classes", [2, 3])
def test_start_margin_is_xgboosts_own(classes):
    # The margin every round 0 starts from is XGBoost's prediction before any
    # tree, bit for bit: for each row the base score as a margin (XGBoost 2.0
    # and later estimate it from the labels) or the matrix's base margin.
    X, y = skewed(classes)
    params = {"max_depth": 2, "nthread": 1}
    params.update(
        {"objective": "binary:logistic"} if classes == 2 else {"objective": "multi:softprob", "num_class": classes}
    )
    booster = xgb.train(params, xgb.DMatrix(X, label=y), 2)
    from formulations import xgb_round_start_margin, xgb_round_start_probability

    margin = xgb_round_start_margin(booster[0], xgb.DMatrix(X[:5]))
    assert margin.dtype == np.float32 and margin.shape == (5, classes if classes > 2 else 1)
    text = json.loads(booster.save_raw(raw_format="json"))["learner"]["learner_model_param"]["base_score"]
    score = np.float32(text.strip("[]").split(",")) if classes == 2 else None
    if classes == 2:
        # binary:logistic keeps the base score as a probability; its margin is the logit in float32
        logit = -np.float32(np.log(np.float64(np.float32(1) / score[0] - np.float32(1))))
        np.testing.assert_allclose(margin, logit, rtol=1e-6)
        np.testing.assert_allclose(xgb_round_start_probability(margin), score[0], rtol=1e-6)
    else:
        np.testing.assert_allclose(xgb_round_start_probability(margin).sum(axis=1), 1.0, rtol=1e-12)
    base = np.random.default_rng(1).normal(size=margin.shape).astype(np.float32)
    with_margin = xgb_round_start_margin(booster[0], xgb.DMatrix(X[:5], base_margin=base))
    assert raw_bits(with_margin).tolist() == raw_bits(base).tolist()


def test_default_base_score_starts_where_it_always_did(recorded):
    # A model whose base score is 0.5 starts at exactly 0.5 and 1/K, so its
    # round-0 values keep their bits: the oracle of those rounds is unchanged.
    for classes in (2, 3):
        booster = train(classes, rounds=2, base_score=0.5)
        from formulations import xgb_round_start_margin, xgb_round_start_probability

        p = xgb_round_start_probability(xgb_round_start_margin(booster[0], refine_dmatrix(classes, 10)))
        assert (p == (0.5 if classes == 2 else 1 / classes)).all()


# ---- what must leave the booster alone ----


@pytest.mark.parametrize("ci, name", [(True, "bool"), (np.int64(0), "numpy.int64"), (1.0, "float")])
def test_current_iteration_type(ci, name):
    booster = train(3, rounds=2)
    before = snapshot(booster)
    msg = f"Argument 'current_iteration' has incorrect type (expected int, got {name})"
    with pytest.raises(TypeError) as e:
        r.refine_last_round_xgb_c(booster, refine_dmatrix(3, 50), ci)
    assert str(e.value) == msg
    assert snapshot(booster) == before


def test_default_round_must_be_an_int():
    class Rounds:
        def num_boosted_rounds(self):
            return np.int64(3)

    with pytest.raises(TypeError, match="^Expected int, got numpy.int64$"):
        r.refine_last_round_xgb_c(Rounds(), None)


def relabel(labels):
    return lambda d: xgb.DMatrix(d.get_data(), label=labels(d.get_label()))


def bad_inputs():
    """(case, model, data edit, round, message start): refused before anything is written."""
    lab = "refine_last_round_xgb_c: "
    binary_labels = lab + "a binary:logistic round is refined on labels 0 and 1; row 3 has label "
    class_labels = lab + "a round of 3 classes is refined on integer labels 0 to 2; row 3 has label "

    # Labels used to be truncated to integers silently; a class lacking from the
    # data raised numpy's broadcast error when it was the highest.
    def at_row_3(v):
        return relabel(lambda y: np.concatenate([y[:3], np.float32([v]), y[4:]]))

    return [
        ("binary label 2", dict(classes=2), at_row_3(2), 1, binary_labels + "2"),
        ("binary label 0.5", dict(classes=2), at_row_3(0.5), 0, binary_labels + "0.5"),
        ("binary label -1", dict(classes=2), at_row_3(-1), 1, binary_labels + "-1"),
        ("class 1.5", dict(classes=3), at_row_3(1.5), 1, class_labels + "1.5"),
        ("class 3 of 3", dict(classes=3), at_row_3(3), 0, class_labels + "3"),
        ("class -1", dict(classes=3), at_row_3(-1), 2, class_labels + "-1"),
        (
            "lacks the highest class, round 0",
            dict(classes=3),
            relabel(lambda y: np.minimum(y, 1)),
            0,
            lab + "no row of the DMatrix has class 2; a round of 3 classes is refined on rows of every class",
        ),
        (
            "lacks class 0, round 2",
            dict(classes=3),
            relabel(lambda y: np.maximum(y, 1)),
            2,
            lab + "no row of the DMatrix has class 0; a round of 3 classes",
        ),
        (
            "no labels",
            dict(classes=3),
            lambda d: xgb.DMatrix(d.get_data()),
            1,
            lab + "the DMatrix has no labels; the step needs each row's class",
        ),
        (
            "parallel trees",
            dict(classes=3, num_parallel_tree=2),
            None,
            1,
            "refine_last_round_xgb_c refines classifiers with one tree per class and round; round 1 has 6 trees "
            "for 3 classes (num_parallel_tree=2)",
        ),
        (
            "binary parallel trees, round 0",
            dict(classes=2, num_parallel_tree=2),
            None,
            0,
            "refine_last_round_xgb_c refines classifiers with one tree per class and round; round 0 has 2 trees "
            "for 1 class (num_parallel_tree=2)",
        ),
    ]


@pytest.mark.parametrize("case, model, data, ci, message", bad_inputs(), ids=[c[0] for c in bad_inputs()])
@pytest.mark.parametrize("numpy_global", ["real", "proxy"])
def test_bad_input_is_refused_before_anything_is_written(
    case, model, data, ci, message, numpy_global, monkeypatch, recorded
):
    booster = train(rounds=3, **model)
    d = refine_dmatrix(model["classes"], 300)
    d = data(d) if data else d
    with pytest.raises(ValueError) as want:
        oracle(twin(booster), d, ci)
    if numpy_global == "proxy":
        monkeypatch.setattr(r, "np", numpy_proxy())
    before = saved_state(booster)
    with pytest.raises(ValueError) as got:
        r.refine_last_round_xgb_c(booster, d, ci)
    assert type(got.value) is ValueError and str(got.value) == str(want.value)
    assert str(got.value).startswith(message)
    assert saved_state(booster) == before and not recorded.docs


def test_missing_round_raises_xgboosts_error():
    booster = train(2, rounds=2)
    before = snapshot(booster)
    with pytest.raises(Exception) as e:
        booster[5]
    with pytest.raises(type(e.value)):
        r.refine_last_round_xgb_c(booster, refine_dmatrix(2, 50), 5)
    assert snapshot(booster) == before


# ---- models and data users pass: what is served, what is refused ----


@pytest.mark.parametrize(
    "model, named, hint",
    [
        # Regression boosters used to be accepted silently and got Newton steps of a
        # classification loss.
        (dict(classes=2, objective="reg:squarederror"), "objective 'reg:squarederror'", "refine_last_tree_xgb"),
        (dict(classes=2, objective="reg:logistic"), "objective 'reg:logistic'", None),
        (dict(classes=2, objective="binary:logitraw"), "objective 'binary:logitraw'", None),
        (dict(classes=2, objective="binary:hinge"), "objective 'binary:hinge'", None),
        # multi:softmax predicts labels: numpy's broadcasting error after round 0,
        # and round 0 refined as if it were multi:softprob.
        (dict(classes=3, objective="multi:softmax", num_class=3), "objective 'multi:softmax'", "multi:softprob grows"),
        (dict(classes=2, booster="dart"), "booster 'dart'", None),
        (dict(classes=2, booster="gblinear"), "booster 'gblinear'", None),
    ],
)
def test_refuses_what_is_not_a_probability_classifier(model, named, hint, recorded):
    booster = train(rounds=3, **model)
    d = refine_dmatrix(model["classes"], 100)
    before = saved_state(booster)
    for ci in (0, 2):
        with pytest.raises(ValueError) as e:
            r.refine_last_round_xgb_c(booster, d, ci)
        msg = str(e.value)
        assert type(e.value) is ValueError and msg.startswith("refine_last_round_xgb_c refines ") and named in msg
        assert hint is None or hint in msg
    assert saved_state(booster) == before and not recorded.docs


def test_pandas_frames_and_the_scikit_learn_wrapper_are_served(recorded):
    pd = pytest.importorskip("pandas")
    X, y = make_data(np.random.default_rng(3), 600, 3)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = xgb.XGBClassifier(n_estimators=30, max_depth=3, early_stopping_rounds=2, learning_rate=0.5, reg_alpha=0.3)
    model.fit(frame[:400], y[:400], eval_set=[(frame[400:], y[400:])], verbose=False)
    booster = model.get_booster()
    d = xgb.DMatrix(frame, label=y)
    want = oracle(twin(booster), d, None)
    r.refine_last_round_xgb_c(booster, d)
    assert_same_document(recorded.docs[0], want)
