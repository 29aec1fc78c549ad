"""The XGBoost callback on multi-class boosters: each refined iteration's whole
round (one tree per class) is refined as refine_last_round_xgb_c refines it,
against the earlier rounds as refined, and every refined tree is written when
training ends.

The reference for each training is plain training followed by
refine_last_round_xgb_c for each refined round in order: the models must be
byte for byte the same, with the kept per-class margin and with
QV_MARGIN_CACHE=0 (every refined round asks XGBoost for the earlier rounds'
probabilities). multi:softmax grows softprob's trees and is refined as they
are; its model differs from softprob's only in the objective's name.
"""

import json

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r

from test_xgb_callback import model_bytes, structure, trees, with_cache

OLD_XGB = xgb.__version__ < "2.0.0"
CLASSES = 3
PARAMS = {
    "objective": "multi:softprob",
    "num_class": CLASSES,
    "max_depth": 3,
    "tree_method": "hist",
    "nthread": 1,
    "seed": 3,
}
ROUNDS = 6


@pytest.fixture
def predictions(monkeypatch):
    """(type, iteration_begin, iteration_end) of every probability or margin
    prediction asked of XGBoost (leaf predictions left out)."""
    seen = []
    lib = xgb.core._LIB
    real = lib.XGBoosterPredictFromDMatrix

    def spy(handle, dmatrix, args, *rest):
        a = json.loads(args.value if hasattr(args, "value") else args)
        if a["type"] in (0, 1):
            seen.append((a["type"], a["iteration_begin"], a["iteration_end"]))
        return real(handle, dmatrix, args, *rest)

    monkeypatch.setattr(lib, "XGBoosterPredictFromDMatrix", spy)
    return seen


def data(n=300, m=200, seed=0, nan=False, drift=0.0):
    """Three classes from a noisy score; `drift` moves the refinement rows'
    score, so their class priors differ from training's."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n + m, 5)).astype(np.float32)
    score = X[:, 0] + 0.6 * X[:, 1] * X[:, 2] + 0.5 * rng.normal(size=n + m)
    score[n:] += drift
    y = np.digitize(score, [-0.5, 0.5]).astype(np.float32)
    if nan:
        X[rng.random(X.shape) < 0.15] = np.nan
    return X[:n], y[:n], X[n:], y[n:]


def noisy(labels, classes=CLASSES, share=0.3):
    """Labels with a share drawn at random: a validation set on which early
    stopping stops after a few rounds."""
    rng = np.random.default_rng(5)
    out = labels.copy()
    flip = rng.random(len(out)) < share
    out[flip] = rng.integers(0, classes, flip.sum())
    return out


def refined_after(booster, dref, rounds):
    """Plain training's booster with each round refined in order, in place."""
    for k in rounds:
        r.refine_last_round_xgb_c(booster, dref, k)
    return booster


def gradient_booster(booster):
    return json.loads(model_bytes(booster))["learner"]["gradient_booster"]


# ---- the model: plain training's trees, each round refined in order ----

CONFIGS = {
    "softprob": {},
    "four classes": {"classes": 4},
    "weights": {"ref": {"weight": True}},
    "base margin": {"ref": {"base_margin": True}, "train_dm": {"base_margin": True}},
    "missing values": {"data": {"nan": True}},
    "exact": {"params": {"tree_method": "exact"}},
    "reg terms": {"params": {"reg_alpha": 0.4, "reg_lambda": 2.0, "learning_rate": 0.2}},
    # 12 rows reach few of the leaves; rows of weight 0 with no reg_lambda
    # leave some reached leaves with H + lambda == 0: both keep their values.
    "unreached and weightless leaves": {
        "data": {"m": 12},
        "params": {"reg_lambda": 0.0},
        "ref": {"weight": True, "zero_weights": True},
    },
    "drifted priors": {"data": {"drift": 0.8}},
    "some steps": {"steps": 3},
    "early stopping": {"rounds": 30, "early_stopping": True},
    "early stopping, some steps": {"rounds": 30, "early_stopping": True, "steps": 2},
}


def setup(cfg):
    X, y, Xr, yr = data(**cfg.get("data", {}))
    classes = cfg.get("classes", CLASSES)
    if classes != CLASSES:
        y = np.minimum(y + (X[:, 3] > 1), classes - 1).astype(np.float32)
        yr = np.minimum(yr + (Xr[:, 3] > 1), classes - 1).astype(np.float32)
    # Every class among the refinement rows, however few.
    yr[:classes] = np.arange(classes)
    params = dict(PARAMS, num_class=classes, **cfg.get("params", {}))
    rng = np.random.default_rng(1)
    kw = {}
    if cfg.get("ref", {}).get("weight"):
        kw["weight"] = rng.uniform(0.1, 3.0, len(yr)).astype(np.float32)
        if cfg["ref"].get("zero_weights"):
            kw["weight"][::2] = 0.0
    if cfg.get("ref", {}).get("base_margin"):
        kw["base_margin"] = rng.normal(size=(len(yr), classes)).astype(np.float32)
    dref = xgb.DMatrix(Xr, label=yr, **kw)
    tkw = {}
    if cfg.get("train_dm", {}).get("base_margin"):
        tkw["base_margin"] = rng.normal(size=(len(y), classes)).astype(np.float32)
    train_kw = {}
    if cfg.get("early_stopping"):
        dvalid = xgb.DMatrix(Xr[1::2], label=noisy(yr[1::2], classes))
        train_kw.update(evals=[(dvalid, "valid")], early_stopping_rounds=2, verbose_eval=False)

    def train(callbacks=(), objective="multi:softprob"):
        dtrain = xgb.DMatrix(X, label=y, **tkw)
        return xgb.train(
            dict(params, objective=objective),
            dtrain,
            cfg.get("rounds", ROUNDS),
            callbacks=list(callbacks),
            **train_kw,
        )

    return params, dref, train


@pytest.mark.parametrize("name", list(CONFIGS))
def test_model_is_plain_training_then_each_round_refined(name, monkeypatch, predictions):
    cfg = CONFIGS[name]
    params, dref, train = setup(cfg)
    steps = cfg.get("steps", "all")
    plain = train()
    rounds = plain.num_boosted_rounds()
    if cfg.get("early_stopping"):
        assert 2 < rounds < cfg["rounds"]
    refined = range(min(rounds, steps if steps != "all" else rounds))
    want = model_bytes(refined_after(train(), dref, refined))
    assert want != model_bytes(plain)
    for cache in (True, False):
        with_cache(monkeypatch, cache)
        predictions.clear()
        booster = train([r.RefinementCallbackXGB(dref, params, steps)])
        assert structure(booster) == structure(plain)
        assert model_bytes(booster) == want
        # The kept margin spares every prediction of the earlier rounds;
        # without it each refined round after the first asks for their
        # probabilities, as the one-shot refinement does.
        assert [p for p in predictions if p[2] > 0] == ([] if cache else [(0, 0, k) for k in refined if k > 0])


@pytest.mark.parametrize("cache", [True, False], ids=["kept margin", "library's margin"])
@pytest.mark.parametrize("name", ["softprob", "base margin", "some steps"])
def test_softmax_grows_and_refines_softprobs_trees(name, cache, monkeypatch):
    """multi:softmax predicts the class; its round is refined from the
    probabilities softprob would predict, so its trees are softprob's."""
    cfg = CONFIGS[name]
    params, dref, train = setup(cfg)
    steps = cfg.get("steps", "all")
    want = refined_after(train(), dref, range(steps if steps != "all" else ROUNDS))
    with_cache(monkeypatch, cache)
    got = train([r.RefinementCallbackXGB(dref, params, steps)], objective="multi:softmax")
    assert gradient_booster(got) == gradient_booster(want)
    assert json.loads(got.save_config())["learner"]["objective"]["name"] == "multi:softmax"


def test_what_the_kept_margin_cannot_follow_is_predicted_again(monkeypatch, predictions):
    """Another refinement matrix, then a changed base margin, between rounds:
    the next round asks XGBoost for the earlier rounds' margin, and the model
    is the one every round predicted by XGBoost gives."""
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)

    class Disturb(xgb.callback.TrainingCallback):
        def __init__(self, cb):
            super().__init__()
            self.cb = cb

        def before_iteration(self, model, epoch, evals_log):
            if epoch == 2:
                self.cb.dmatrix = xgb.DMatrix(Xr, label=yr)
            if epoch == 4:
                self.cb.dmatrix.set_base_margin(np.full(len(yr) * CLASSES, 0.25, np.float32))
            return False

    def train(cache):
        with_cache(monkeypatch, cache)
        cb = r.RefinementCallbackXGB(dref, PARAMS)
        return model_bytes(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb, Disturb(cb)]))

    forced = train(False)
    predictions.clear()
    assert train(True) == forced
    assert [p for p in predictions if p[2] > 0] == [(1, 0, 2), (1, 0, 4)]


# ---- the libraries' workflows ----


@pytest.mark.parametrize("first", [True, False], ids=["early stopping first", "refinement first"])
def test_early_stopping_with_save_best_returns_the_refined_model_cut(first):
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    dvalid = xgb.DMatrix(Xr[1::2], label=noisy(yr[1::2]))

    def train(extra):
        es = xgb.callback.EarlyStopping(rounds=2, save_best=True)
        callbacks = [es] + extra if first else extra + [es]
        return xgb.train(
            PARAMS, xgb.DMatrix(X, label=y), 30, evals=[(dvalid, "v")], verbose_eval=False, callbacks=callbacks
        )

    plain = train([])
    n = plain.num_boosted_rounds()
    assert 1 < n < 30
    got = train([r.RefinementCallbackXGB(dref, PARAMS)])
    assert got.num_boosted_rounds() == n
    assert model_bytes(got) == model_bytes(refined_after(plain, dref, range(n)))


@pytest.mark.parametrize("steps", ["all", 2])
def test_continued_training_refines_the_rounds_it_adds(steps):
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    first = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3)
    got = xgb.train(
        PARAMS, xgb.DMatrix(X, label=y), 3, xgb_model=first, callbacks=[r.RefinementCallbackXGB(dref, PARAMS, steps)]
    )
    plain = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3, xgb_model=first)
    assert got.num_boosted_rounds() == 6
    assert model_bytes(got) == model_bytes(refined_after(plain, dref, range(3, 6 if steps == "all" else 5)))
    assert trees(got)[: 3 * CLASSES] == trees(first)


@pytest.mark.parametrize("first", [True, False], ids=["schedule first", "refinement first"])
def test_learning_rate_schedule_refines_each_round_at_its_own_rate(first):
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    rates = [0.4 * 0.7**i for i in range(ROUNDS)]

    def train(extra):
        sched = xgb.callback.LearningRateScheduler(lambda i: rates[i])
        return xgb.train(
            PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[sched] + extra if first else extra + [sched]
        )

    got = train([r.RefinementCallbackXGB(dref, PARAMS)])
    plain = train([])
    assert structure(got) == structure(plain)
    # Round k grows at the rate the schedule set after round k - 1 (round 0
    # at the training's own): each is refined at that rate.
    for k in range(ROUNDS):
        plain.set_param("learning_rate", 0.3 if k == 0 else rates[k - 1])
        r.refine_last_round_xgb_c(plain, dref, k)
    assert model_bytes(got) == model_bytes(plain)


def test_xgb_cv_refines_each_fold():
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)

    class Folds(xgb.callback.TrainingCallback):
        def after_training(self, model):
            self.boosters = [f.bst for f in model.cvfolds]
            return model

    def cv(extra):
        keep = Folds()
        result = xgb.cv(
            PARAMS, xgb.DMatrix(X, label=y), ROUNDS, nfold=2, seed=4, callbacks=extra + [keep], as_pandas=False
        )
        return result, keep.boosters

    got_result, got = cv([r.RefinementCallbackXGB(dref, PARAMS)])
    plain_result, plain = cv([])
    # The evaluation during training sees the rounds as grown.
    assert got_result == plain_result
    assert [model_bytes(b) for b in got] == [model_bytes(refined_after(b, dref, range(ROUNDS))) for b in plain]


def test_scikit_learn_classifier_trains_with_its_own_parameters():
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    kw = dict(n_estimators=ROUNDS, max_depth=2, learning_rate=0.1, tree_method="hist", n_jobs=1, random_state=3)
    got = xgb.XGBClassifier(callbacks=[r.RefinementCallbackXGB(dref, {"max_depth": 8})], **kw).fit(X, y)
    plain = xgb.XGBClassifier(**kw).fit(X, y).get_booster()
    assert structure(got.get_booster()) == structure(plain)
    assert model_bytes(got.get_booster()) == model_bytes(refined_after(plain, dref, range(ROUNDS)))
    assert got.predict_proba(Xr).shape == (len(Xr), CLASSES)


def test_an_error_mid_training_writes_nothing():
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    seen = []

    class Boom(xgb.callback.TrainingCallback):
        def after_iteration(self, model, epoch, evals_log):
            seen.append(model)
            if epoch == 2:
                raise RuntimeError("stop here")
            return False

    with pytest.raises(RuntimeError, match="stop here"):
        xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[r.RefinementCallbackXGB(dref, PARAMS), Boom()])
    assert trees(seen[-1]) == trees(xgb.train(PARAMS, xgb.DMatrix(X, label=y), 3))


@pytest.mark.parametrize(
    "labels, message",
    [
        (lambda yr: np.where(yr == 2, 3, yr), "a round of 3 classes is refined on integer labels 0 to 2; row"),
        (lambda yr: np.where(yr == 1, 0, yr), "no row of the DMatrix has class 1"),
        (lambda yr: yr + 0.5, "a round of 3 classes is refined on integer labels 0 to 2; row 0 has label"),
    ],
    ids=["out of range", "a class missing", "not integers"],
)
def test_labels_that_do_not_fit_the_round_raise_before_anything_is_written(labels, message):
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=labels(yr).astype(np.float32))
    seen = []

    class Keep(xgb.callback.TrainingCallback):
        # XGBoost 2.x and before keep the callbacks in a set, so they run in
        # no fixed order: the booster trained is kept before training begins.
        def before_training(self, model):
            seen.append(model)
            return model

    with pytest.raises(ValueError, match=message):
        xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[Keep(), r.RefinementCallbackXGB(dref, PARAMS)])
    assert trees(seen[-1]) == trees(xgb.train(PARAMS, xgb.DMatrix(X, label=y), 1))


@pytest.mark.parametrize(
    "extra, message",
    [
        ({"booster": "dart"}, r"^refine_last_tree_xgb refines tree boosters .* booster 'dart' is not one of them$"),
        ({"num_parallel_tree": 2}, r"^refine_last_round_xgb_c refines classifiers with one tree per class and round; "),
        pytest.param(
            {"multi_strategy": "multi_output_tree"},
            r"^refine_last_round_xgb_c refines classifiers with one tree per class and round; round 0 has one tree "
            r"for 3 classes \(vector leaves",
            marks=pytest.mark.skipif(OLD_XGB, reason="vector leaves exist from XGBoost 2.0"),
        ),
    ],
    ids=["dart", "parallel trees", "vector leaves"],
)
def test_multi_class_boosters_the_round_rule_does_not_fit_are_refused(extra, message):
    X, y, Xr, yr = data()
    params = dict(PARAMS, **extra)
    cb = r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), params)
    with pytest.raises(ValueError, match=message):
        xgb.train(params, xgb.DMatrix(X, label=y), 2, callbacks=[cb])
