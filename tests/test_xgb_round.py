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
from helpers import WithoutLoadConfig, bits, numpy_proxy, saved_state, twin

OLD_XGB = xgb.__version__ < "2.0.0"
needs_tree_train_param = pytest.mark.skipif(OLD_XGB, reason="XGBoost before 2.0 has no tree_train_param")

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
    y = (X[:, 0] + 0.7 * X[:, 1] ** 2 + rng.normal(scale=0.5, size=n))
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
    assert r.refine_last_round_xgb_c(booster, d, ci) is None
    assert len(recorded.docs) == 1
    got = recorded.docs[0]
    assert_same_document(got, want)

    # Only the round's trees changed, and within them only leaves.
    T = len(tree_list(json.loads(booster[0].save_raw(raw_format="json"))))
    rnd = booster.num_boosted_rounds() - 1 if ci is None else ci
    original = tree_list(json.loads(before_raw))
    for k, (old, new) in enumerate(zip(original, tree_list(want))):
        leaves = {i for i in range(len(old["parents"])) if i not in old["parents"]}
        for node, (a, b) in enumerate(zip(old["split_conditions"], new["split_conditions"])):
            if node not in leaves or not rnd * T <= k < rnd * T + T:
                assert struct.pack("<d", a) == struct.pack("<d", b)

    # The booster predicts from the refined trees (no stale cache), and its
    # training configuration is the one it had.
    fresh = xgb.Booster(model_file=bytearray(json.dumps(want, cls=r.NpEncoder).encode()))
    np.testing.assert_array_equal(booster.predict(d), fresh.predict(xgb.DMatrix(d.get_data(), label=d.get_label())))
    assert json.loads(booster.save_config()) == json.loads(before_config)
    return got


# ---- refinement against the numpy formulation ----

@needs_tree_train_param
@pytest.mark.parametrize("tree_method", ["hist", "exact"])
@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("ci", [0, 2, None])
def test_matches_numpy_formulation(tree_method, classes, ci, recorded):
    booster = train(classes, rounds=5, tree_method=tree_method)
    run_against_oracle(booster, refine_dmatrix(classes, 3000), ci, recorded)


@needs_tree_train_param
@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("ci", [0, 2])
def test_large_leaves_match(classes, ci, recorded):
    # Leaves of tens of thousands of rows: numpy's sum works in pieces of 8192.
    booster = train(classes, rounds=3, max_depth=1, n=2000, tree_method="hist")
    run_against_oracle(booster, refine_dmatrix(classes, 40000), ci, recorded)


@needs_tree_train_param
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


@needs_tree_train_param
def test_refines_one_round_after_another(recorded):
    # The configuration comes back after each load, so a second call reads the
    # booster's own hyperparameters again, not XGBoost's defaults.
    booster = train(3, rounds=4)
    d = refine_dmatrix(3, 1000)
    for ci in (1, 2, 3):
        recorded.docs.clear()
        run_against_oracle(booster, d, ci, recorded)


# ---- the step itself, on hand-made cases ----

def stump(alpha, lam, lr=1.0):
    """A depth-1 binary model: feature 0 splits near 0."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 2))
    y = (X[:, 0] > 0).astype(np.float32)
    params = {"objective": "binary:logistic", "max_depth": 1, "learning_rate": lr,
              "reg_alpha": alpha, "reg_lambda": lam, "tree_method": "exact", "nthread": 1}
    return xgb.train(params, xgb.DMatrix(X, label=y), 2)


@needs_tree_train_param
def test_two_class_round_zero_formula(recorded):
    # Every row starts at 0.5: a leaf of m rows, m1 labelled 1, gets
    # g = 0.5·m − m1 and h = 0.25·m.
    booster = stump(0.0, 1.5, lr=0.3)
    rng = np.random.default_rng(4)
    X = rng.normal(size=(101, 2))
    y = rng.integers(0, 2, 101).astype(np.float32)
    d = xgb.DMatrix(X, label=y)
    leaf = booster[0].predict(d, pred_leaf=True).astype(int)
    r.refine_last_round_xgb_c(booster, d, 0)
    sc = tree_list(recorded.docs[0])[0]["split_conditions"]
    for node in np.unique(leaf):
        m, m1 = np.sum(leaf == node), np.sum(y[leaf == node])
        assert sc[node] == pytest.approx(-(0.5 * m - m1) / (0.25 * m + 1.5) * 0.3, rel=1e-6)


@needs_tree_train_param
@pytest.mark.parametrize("labels, want", [
    ([0] * 6, 2.0),   # g = 3 moves down by alpha
    ([0], 1.5),       # 0.5 is below alpha: moves up
    ([1] * 6, -2.0),  # -3 moves up
    ([0, 0], 1.0),    # exactly alpha stays
])
def test_l1_step_follows_sign_of_g_minus_alpha(labels, want, recorded):
    # reg_alpha 1, reg_lambda 0, learning rate 1: value = -g' / (0.25·m).
    booster = stump(1.0, 0.0)
    m = len(labels)
    X = np.column_stack([np.full(m, -3.0), np.zeros(m)])
    d = xgb.DMatrix(X, label=np.float32(labels))
    leaf = int(booster[0].predict(d, pred_leaf=True)[0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the unreached leaf divides by zero
        r.refine_last_round_xgb_c(booster, d, 0)
    value = tree_list(recorded.docs[0])[0]["split_conditions"][leaf]
    assert -value * 0.25 * m == want


@needs_tree_train_param
@pytest.mark.parametrize("alpha, lam, check", [
    (0.0, 1.5, lambda v: v == 0 and np.signbit(v)),                              # negative zero
    # g_sum is a float64 (of float32 reg_alpha's value), h_sum + reg_lambda a float32 1.5
    (0.7, 1.5, lambda v: v == -np.float64(np.float32(0.7)) / np.float32(1.5) * np.float32(0.3)),
    (0.0, 0.0, lambda v: np.isnan(v)),                                         # not finite, written as is
])
def test_unreached_leaves(alpha, lam, check, recorded):
    booster = stump(alpha, lam, lr=0.3)
    d = xgb.DMatrix(np.array([[-3.0, 0.0]]), label=np.float32([1]))
    reached = int(booster[1].predict(d, pred_leaf=True)[0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r.refine_last_round_xgb_c(booster, d, 1)
    assert bool(caught) == (lam == 0.0)
    sc = tree_list(recorded.docs[0])[1]["split_conditions"]
    parents = tree_list(recorded.docs[0])[1]["parents"]
    unreached = [i for i in range(len(parents)) if i not in parents and i != reached]
    assert unreached
    for leaf in unreached:
        assert type(sc[leaf]) is np.float64 and check(sc[leaf])


@needs_tree_train_param
@pytest.mark.parametrize("ci", [0, 1])
def test_value_types(ci, recorded):
    # grad is float64 always; hess float64 in round 0, float32 after: the values
    # are float64 scalars whose bits tell which (the oracle comparison checks them).
    booster = train(3, rounds=2)
    r.refine_last_round_xgb_c(booster, refine_dmatrix(3, 500), ci)
    tree = tree_list(recorded.docs[0])[3 * ci]
    leaves = [i for i in range(len(tree["parents"])) if i not in tree["parents"]]
    assert {type(tree["split_conditions"][i]) for i in leaves} == {np.float64}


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


def bad_inputs():
    two_of_three = lambda d: xgb.DMatrix(d.get_data(), label=np.minimum(d.get_label(), 1))
    return [
        ("lacks the highest class, round 0", dict(classes=3), two_of_three, 0),
        ("lacks the highest class, round 2", dict(classes=3), two_of_three, 2),
        ("parallel trees", dict(classes=3, num_parallel_tree=2), None, 1),
        ("parallel trees, round 0", dict(classes=3, num_parallel_tree=2), None, 0),
        ("binary parallel trees", dict(classes=2, num_parallel_tree=2), None, 1),
    ]


@needs_tree_train_param
@pytest.mark.parametrize("case, model, data, ci", bad_inputs(), ids=[c[0] for c in bad_inputs()])
@pytest.mark.parametrize("numpy_global", ["real", "proxy"])
def test_bad_input_raises_numpys_error_and_writes_nothing(case, model, data, ci, numpy_global, monkeypatch):
    booster = train(rounds=3, **model)
    d = refine_dmatrix(model["classes"], 300)
    d = data(d) if data else d
    with pytest.raises(Exception) as want:
        oracle(twin(booster), d, ci)
    if numpy_global == "proxy":
        monkeypatch.setattr(r, "np", numpy_proxy())
    before = snapshot(booster)
    with pytest.raises(type(want.value)) as got:
        r.refine_last_round_xgb_c(booster, d, ci)
    assert str(got.value) == str(want.value)
    assert snapshot(booster) == before


@pytest.mark.skipif(not OLD_XGB, reason="tree_train_param exists from XGBoost 2.0")
def test_old_xgboost_has_no_tree_train_param():
    # The lookup has one path whatever the version; before 2.0 it is missing.
    booster = train(3, rounds=2)
    before = snapshot(booster)
    with pytest.raises(KeyError, match="tree_train_param"):
        r.refine_last_round_xgb_c(booster, refine_dmatrix(3, 50))
    assert snapshot(booster) == before


def test_missing_round_raises_xgboosts_error():
    booster = train(2, rounds=2)
    before = snapshot(booster)
    if OLD_XGB:
        pytest.skip("the configuration lookup fails first before XGBoost 2.0")
    with pytest.raises(Exception) as e:
        booster[5]
    with pytest.raises(type(e.value)):
        r.refine_last_round_xgb_c(booster, refine_dmatrix(2, 50), 5)
    assert snapshot(booster) == before


# ---- models and data users pass: what is served, what is refused ----

@pytest.mark.parametrize("model, named, hint", [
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
])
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


@needs_tree_train_param
@pytest.mark.parametrize("classes", [2, 3])
def test_data_wider_than_the_booster_is_refused(classes, recorded):
    booster = train(classes, rounds=3)
    d = refine_dmatrix(classes, 100)
    wide = xgb.DMatrix(np.hstack([d.get_data().toarray(), np.ones((100, 2))]), label=d.get_label())
    before = saved_state(booster)
    with pytest.raises(ValueError, match=r"^refine_last_round_xgb_c: the DMatrix has 6 columns but the booster "
                                         r"has 4 features"):
        r.refine_last_round_xgb_c(booster, wide, 1)
    assert saved_state(booster) == before and not recorded.docs


@needs_tree_train_param
def test_vector_leaves_are_refused(recorded):
    booster = train(3, rounds=3, tree_method="hist", multi_strategy="multi_output_tree")
    before = saved_state(booster)
    with pytest.raises(ValueError, match=r"^refine_last_round_xgb_c refines classifiers with one tree per class "
                                         r"and round; round 1 has one tree for 3 classes \(vector leaves"):
        r.refine_last_round_xgb_c(booster, refine_dmatrix(3, 100), 1)
    assert saved_state(booster) == before and not recorded.docs


@needs_tree_train_param
def test_missing_load_config_fails_before_the_write(recorded):
    booster = train(3, rounds=3)
    before = saved_state(booster)
    with pytest.raises(AttributeError, match="load_config"):
        r.refine_last_round_xgb_c(WithoutLoadConfig(booster), refine_dmatrix(3, 100), 1)
    assert saved_state(booster) == before and not recorded.docs


def test_common_mistakes_get_a_note():
    X, y = make_data(np.random.default_rng(2), 100, 3)
    model = xgb.XGBClassifier(n_estimators=2, max_depth=2).fit(X, y)
    with pytest.raises(AttributeError) as e:
        r.refine_last_round_xgb_c(model, xgb.DMatrix(X, label=y))
    assert str(e.value) == "'XGBClassifier' object has no attribute 'num_boosted_rounds'"
    assert e.value.__notes__ == ["booster is the scikit-learn wrapper XGBClassifier, not an xgboost.Booster: "
                                 "pass model.get_booster()"]
    booster = model.get_booster()
    before = saved_state(booster)
    with pytest.raises(AttributeError) as e:
        r.refine_last_round_xgb_c(booster, X)
    assert str(e.value) == "'numpy.ndarray' object has no attribute 'get_label'"
    assert e.value.__notes__ == ["dmatrix is a numpy.ndarray, not an xgboost.DMatrix: wrap the data in "
                                 "xgb.DMatrix(X, label=y, weight=w)"]
    assert saved_state(booster) == before


@needs_tree_train_param
def test_pandas_frames_and_the_scikit_learn_wrapper_are_served(recorded):
    pd = pytest.importorskip("pandas")
    X, y = make_data(np.random.default_rng(3), 600, 3)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = xgb.XGBClassifier(n_estimators=30, max_depth=3, early_stopping_rounds=2, learning_rate=0.5,
                              reg_alpha=0.3)
    model.fit(frame[:400], y[:400], eval_set=[(frame[400:], y[400:])], verbose=False)
    booster = model.get_booster()
    d = xgb.DMatrix(frame, label=y)
    want = oracle(twin(booster), d, None)
    r.refine_last_round_xgb_c(booster, d)
    assert_same_document(recorded.docs[0], want)
