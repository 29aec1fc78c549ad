"""The XGBoost callback: training grows the trees plain training grows, the
refined leaves are computed against the earlier trees as refined, and every
refined tree is written when training ends.

The reference for each training is plain training followed by
refine_last_tree_xgb for each refined iteration in order: the models must be
byte for byte the same, with the cache of the earlier trees' prediction and
with QV_MARGIN_CACHE=0 (every refined iteration predicts the earlier trees
with XGBoost). A spy on XGBoost's native prediction entry point shows which
predictions of earlier trees a run asked for.
"""

import copy
import gc
import json
import threading
import weakref

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r

from helpers import json_stand_in

OLD_XGB = xgb.__version__ < "2.0.0"
PARAMS = {"max_depth": 3, "tree_method": "hist", "nthread": 1, "seed": 3}
ROUNDS = 8


@pytest.fixture
def predictions(monkeypatch):
    """(iteration_begin, iteration_end) of every value prediction asked of XGBoost."""
    seen = []
    lib = xgb.core._LIB
    real = lib.XGBoosterPredictFromDMatrix

    def spy(handle, dmatrix, args, *rest):
        a = json.loads(args.value if hasattr(args, "value") else args)
        # Values, and the margins the Newton-step objectives start from.
        if a["type"] == 0 or (a["type"] == 1 and a["iteration_end"] > 0):
            seen.append((a["iteration_begin"], a["iteration_end"]))
        return real(handle, dmatrix, args, *rest)

    monkeypatch.setattr(lib, "XGBoosterPredictFromDMatrix", spy)
    return seen


def data(n=400, m=300, seed=0, nan=False, positive=False, binary=False, counts=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n + m, 5)).astype(np.float32)
    y = (2 * X[:, 0] - X[:, 1] * X[:, 2] + rng.normal(size=n + m)).astype(np.float32)
    if positive:
        y = np.abs(y)
    if binary:
        y = (y > 1).astype(np.float32)
    if counts:
        y = rng.poisson(np.exp(0.3 * X[:, 0] - 0.2 * X[:, 1])).astype(np.float32)
    if nan:
        X[rng.random(X.shape) < 0.15] = np.nan
    return X[:n], y[:n], X[n:], y[n:]


def with_cache(monkeypatch, on):
    monkeypatch.setenv("QV_MARGIN_CACHE", "1" if on else "0")


def model_bytes(booster):
    return bytes(booster.save_raw("json"))


def trees(booster):
    return json.loads(model_bytes(booster))["learner"]["gradient_booster"]["model"]["trees"]


def structure(booster):
    keys = ("left_children", "right_children", "split_indices", "default_left")
    return [[t[k] for k in keys] for t in trees(booster)]


def refined_after(booster, dref, iterations):
    """Plain training's booster with each iteration refined in order, in place."""
    for k in iterations:
        r.refine_last_tree_xgb(booster, dref, current_iteration=k)
    return booster


def custom_squared_error(predt, dtrain):
    d = predt - dtrain.get_label()
    return d, np.ones_like(d)


# ---- the model: plain training's trees, refined in order ----

CONFIGS = {
    "squarederror": {},
    "squaredlogerror": {"params": {"objective": "reg:squaredlogerror"}, "data": {"positive": True}},
    "pseudohuber": {"params": {"objective": "reg:pseudohubererror"}},
    "absoluteerror": {"params": {"objective": "reg:absoluteerror"}},
    "quantile": {"params": {"objective": "reg:quantileerror", "quantile_alpha": 0.3}, "new": True},
    "custom objective": {"train": {"obj": custom_squared_error}},
    "weights": {"ref": {"weight": True}},
    "base margin": {"ref": {"base_margin": True}, "train_dm": {"base_margin": True}},
    "missing values": {"data": {"nan": True}},
    "exact": {"params": {"tree_method": "exact"}},
    "approx": {"params": {"tree_method": "approx"}, "new": True},
    "exact with missing values": {"params": {"tree_method": "exact"}, "data": {"nan": True}},
    "sampled": {"params": {"subsample": 0.7, "colsample_bynode": 0.6}},
    "some steps": {"steps": 5},
    "early stopping": {"rounds": 40, "early_stopping": True},
    "early stopping, some steps": {"rounds": 40, "early_stopping": True, "steps": 3},
    "reg terms": {"params": {"reg_alpha": 0.5, "reg_lambda": 2.0, "learning_rate": 0.2}},
    "binary:logistic, scale_pos_weight": {
        "params": {"objective": "binary:logistic", "scale_pos_weight": 2.0, "max_delta_step": 0.5},
        "data": {"binary": True},
        "ref": {"weight": True},
        "rounds": 5,
    },
    "count:poisson, base margin": {
        "params": {"objective": "count:poisson"},
        "data": {"counts": True},
        "ref": {"base_margin": True},
        "train_dm": {"base_margin": True},
        "rounds": 5,
    },
    "reg:tweedie": {"params": {"objective": "reg:tweedie", "reg_alpha": 0.3}, "data": {"counts": True}, "rounds": 5},
    "reg:gamma": {"params": {"objective": "reg:gamma"}, "data": {"positive": True}, "rounds": 5},
}


def setup(cfg):
    X, y, Xr, yr = data(**cfg.get("data", {}))
    rng = np.random.default_rng(1)
    params = dict(PARAMS, **cfg.get("params", {}))
    kw = {}
    if cfg.get("ref", {}).get("weight"):
        kw["weight"] = rng.uniform(0.1, 3.0, len(yr)).astype(np.float32)
    if cfg.get("ref", {}).get("base_margin"):
        kw["base_margin"] = rng.normal(size=len(yr)).astype(np.float32)
    dref = xgb.DMatrix(Xr, label=yr, **kw)
    tkw = {}
    if cfg.get("train_dm", {}).get("base_margin"):
        tkw["base_margin"] = rng.normal(size=len(y)).astype(np.float32)
    train_kw = dict(cfg.get("train", {}))
    if cfg.get("early_stopping"):
        dvalid = xgb.DMatrix(Xr[::2], label=yr[::2] + 0.5)
        train_kw.update(evals=[(dvalid, "valid")], early_stopping_rounds=2, verbose_eval=False)

    def train(callbacks=()):
        dtrain = xgb.DMatrix(X, label=y, **tkw)
        return xgb.train(params, dtrain, cfg.get("rounds", ROUNDS), callbacks=list(callbacks), **train_kw)

    return params, dref, train


@pytest.mark.parametrize("name", list(CONFIGS))
def test_model_is_plain_training_then_each_tree_refined(name, monkeypatch, predictions):
    cfg = CONFIGS[name]
    if cfg.get("new") and OLD_XGB:
        pytest.skip("not served before XGBoost 2.0")
    params, dref, train = setup(cfg)
    steps = cfg.get("steps", "all")
    plain = train()
    rounds = plain.num_boosted_rounds()
    if cfg.get("early_stopping"):
        assert rounds < cfg["rounds"]
    refined = range(min(rounds, steps if steps != "all" else rounds))
    predictions.clear()
    want = model_bytes(refined_after(train(), dref, refined))
    results = {}
    # Without the cache the earlier trees are predicted on a copy of the
    # model, whose new learner reseeds XGBoost's global random generator:
    # sampled trainings then grow other trees, so only the cache is compared.
    for cache in (True, False) if "subsample" not in params else (True,):
        with_cache(monkeypatch, cache)
        predictions.clear()
        booster = train([r.RefinementCallbackXGB(dref, params, steps)])
        results[cache] = (model_bytes(booster), list(predictions))
        assert structure(booster) == structure(plain)
    assert results[True][0] == want
    # With the cache no iteration asks XGBoost for the earlier trees' prediction.
    assert results[True][1] == []
    if False in results:
        assert results[False][0] == want
        assert results[False][1] == [(0, k) for k in refined if k > 0]


def test_what_the_cache_cannot_follow_is_predicted_again(monkeypatch, predictions):
    """Another refinement matrix, or a changed base margin, between iterations:
    the next iteration predicts with XGBoost, and the model stays the reference."""
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)

    class Disturb(xgb.callback.TrainingCallback):
        def __init__(self, cb):
            super().__init__()
            self.cb = cb

        def before_iteration(self, model, epoch, evals_log):
            if epoch == 3:
                self.cb.dmatrix = xgb.DMatrix(Xr, label=yr)
            if epoch == 5:
                self.cb.dmatrix.set_base_margin(np.full(len(yr), 0.25, np.float32))
            return False

    def train(cache):
        with_cache(monkeypatch, cache)
        cb = r.RefinementCallbackXGB(dref, PARAMS)
        return model_bytes(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb, Disturb(cb)]))

    forced = train(False)
    predictions.clear()
    assert train(True) == forced
    assert predictions == [(0, 3), (0, 5)]


@pytest.mark.parametrize(
    "owner, name, make",
    [
        (r, "json", lambda: json_stand_in()),
        (xgb.Booster, "predict", lambda: float64_predict()),
    ],
    ids=["the JSON document road", "a prediction of another type"],
)
def test_roads_the_cache_does_not_take_give_the_same_model(owner, name, make, monkeypatch, predictions):
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    want = model_bytes(refined_after(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS), dref, range(ROUNDS)))
    monkeypatch.setattr(owner, name, make())
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[r.RefinementCallbackXGB(dref, PARAMS)])
    assert model_bytes(booster) == want


def float64_predict():
    real = xgb.Booster.predict

    def predict(self, *a, **kw):
        out = real(self, *a, **kw)
        return out.astype(np.float64) if "iteration_range" in kw else out

    return predict


def test_rebound_setter_is_given_each_tree_at_the_end():
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    want = model_bytes(refined_after(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS), dref, range(ROUNDS)))
    real = r.set_split_conditions
    calls = []

    def setter(split_conditions, booster, tree_idx, copy=False):
        calls.append(tree_idx)
        return real(split_conditions, booster, tree_idx, copy)

    r.set_split_conditions = setter
    try:
        booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[r.RefinementCallbackXGB(dref, PARAMS)])
    finally:
        r.set_split_conditions = real
    assert calls == list(range(ROUNDS))
    assert model_bytes(booster) == want


# ---- the libraries' workflows ----


@pytest.mark.parametrize("first", [True, False], ids=["early stopping first", "refinement first"])
def test_early_stopping_with_save_best_returns_the_refined_model_cut(first):
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    dvalid = xgb.DMatrix(Xr[1::2], label=yr[1::2] + 0.75)

    def train(extra):
        es = xgb.callback.EarlyStopping(rounds=2, save_best=True)
        callbacks = [es] + extra if first else extra + [es]
        return xgb.train(
            PARAMS, xgb.DMatrix(X, label=y), 60, evals=[(dvalid, "v")], verbose_eval=False, callbacks=callbacks
        )

    plain = train([])
    n = plain.num_boosted_rounds()
    assert n < 60
    got = train([r.RefinementCallbackXGB(dref, PARAMS)])
    assert got.num_boosted_rounds() == n
    assert model_bytes(got) == model_bytes(refined_after(plain, dref, range(n)))


def test_continued_training_refines_the_trees_it_adds():
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    first = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 4)
    got = xgb.train(
        PARAMS, xgb.DMatrix(X, label=y), 4, xgb_model=first, callbacks=[r.RefinementCallbackXGB(dref, PARAMS)]
    )
    plain = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 4, xgb_model=first)
    assert got.num_boosted_rounds() == 8
    assert model_bytes(got) == model_bytes(refined_after(plain, dref, range(4, 8)))
    assert trees(got)[:4] == trees(first)


@pytest.mark.parametrize("first", [True, False], ids=["schedule first", "refinement first"])
def test_learning_rate_schedule_refines_each_tree_at_its_own_rate(first):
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
    # Tree k grows at the rate the schedule set after iteration k - 1 (tree 0
    # at the training's own): each is refined at that rate.
    for k in range(ROUNDS):
        plain.set_param("learning_rate", PARAMS.get("learning_rate", 0.3) if k == 0 else rates[k - 1])
        r.refine_last_tree_xgb(plain, dref, current_iteration=k)
    assert model_bytes(got) == model_bytes(plain)


def test_an_error_mid_training_leaves_plain_trainings_booster():
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    seen = []

    class Boom(xgb.callback.TrainingCallback):
        def after_iteration(self, model, epoch, evals_log):
            seen.append(model)
            if epoch == 3:
                raise RuntimeError("stop here")
            return False

    with pytest.raises(RuntimeError, match="stop here"):
        xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[r.RefinementCallbackXGB(dref, PARAMS), Boom()])
    assert trees(seen[-1]) == trees(xgb.train(PARAMS, xgb.DMatrix(X, label=y), 4))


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
            PARAMS, xgb.DMatrix(X, label=y), ROUNDS, nfold=3, seed=4, callbacks=extra + [keep], as_pandas=False
        )
        return result, keep.boosters

    got_result, got = cv([r.RefinementCallbackXGB(dref, PARAMS)])
    plain_result, plain = cv([])
    # The evaluation during training sees the trees as grown.
    assert got_result == plain_result
    assert [model_bytes(b) for b in got] == [model_bytes(refined_after(b, dref, range(ROUNDS))) for b in plain]


def test_scikit_learn_wrapper_trains_with_its_own_parameters():
    """model_params is kept, not applied: the wrapper's depth and rate hold."""
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    kw = dict(n_estimators=ROUNDS, max_depth=2, learning_rate=0.05, tree_method="hist", n_jobs=1, random_state=3)
    cb = r.RefinementCallbackXGB(dref, {"eta": 0.3, "max_depth": 8})
    got = xgb.XGBRegressor(callbacks=[cb], **kw).fit(X, y).get_booster()
    plain = xgb.XGBRegressor(**kw).fit(X, y).get_booster()
    assert structure(got) == structure(plain)
    assert max(len(t["left_children"]) for t in trees(got)) <= 7
    config = json.loads(got.save_config())
    if not OLD_XGB:
        assert np.float32(config["learner"]["gradient_booster"]["tree_train_param"]["learning_rate"]) == np.float32(
            0.05
        )
    assert model_bytes(got) == model_bytes(refined_after(plain, dref, range(ROUNDS)))


def test_deepcopy_and_model_selection_around_the_wrapper():
    from sklearn.base import clone
    from sklearn.model_selection import GridSearchCV, cross_val_score

    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    params = {"max_depth": 3}
    cb = r.RefinementCallbackXGB(dref, params, 5)
    twin = copy.deepcopy(cb)
    assert type(twin) is type(cb) and twin is not cb
    assert twin.dmatrix is dref and twin.model_params == params and twin.model_params is not params
    assert twin.n_refinement_steps == 5
    a = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb])
    b = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[twin])
    assert model_bytes(a) == model_bytes(b)

    model = xgb.XGBRegressor(n_estimators=4, tree_method="hist", n_jobs=1, callbacks=[cb])
    cloned = clone(model)
    assert cloned.callbacks[0] is not cb and cloned.callbacks[0].dmatrix is dref
    search = GridSearchCV(model, {"max_depth": [2, 3]}, cv=2).fit(X, y)
    assert search.best_params_["max_depth"] in (2, 3)
    assert len(cross_val_score(model, X, y, cv=2)) == 2


# ---- state: each training its own ----


def test_one_callback_serves_trainings_in_turn_and_at_once():
    sets = [data(seed=s) for s in range(4)]
    drefs = {s: xgb.DMatrix(d[2], label=d[3]) for s, d in enumerate(sets)}
    cb = r.RefinementCallbackXGB(drefs[0], PARAMS)
    want = {}
    for s, (X, y, _, _) in enumerate(sets):
        plain = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS)
        want[s] = model_bytes(refined_after(plain, drefs[0], range(ROUNDS)))
    # In turn, the first booster still alive.
    first = xgb.train(PARAMS, xgb.DMatrix(sets[0][0], label=sets[0][1]), ROUNDS, callbacks=[cb])
    second = xgb.train(PARAMS, xgb.DMatrix(sets[1][0], label=sets[1][1]), ROUNDS, callbacks=[cb])
    assert (model_bytes(first), model_bytes(second)) == (want[0], want[1])
    # At once, from several threads.
    got = {}

    def run(s):
        for _ in range(3):
            X, y = sets[s][0], sets[s][1]
            got.setdefault(s, []).append(
                model_bytes(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb]))
            )

    threads = [threading.Thread(target=run, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == {s: [want[s]] * 3 for s in range(4)}


def test_callback_keeps_only_its_attributes_and_holds_nothing_alive():
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    cb = r.RefinementCallbackXGB(dref, PARAMS, "all")
    booster = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb])
    assert sorted(vars(cb)) == ["dmatrix", "model_params", "n_refinement_steps"]
    dead = weakref.ref(booster)
    del booster
    gc.collect()
    assert dead() is None
    gone = [weakref.ref(cb), weakref.ref(dref)]
    del cb, dref
    gc.collect()
    assert [w() for w in gone] == [None, None]


def test_outside_a_training_the_callback_writes_as_it_goes():
    """after_iteration called without before_training (a hand-written loop)
    refines the tree at once and re-applies the parameters."""
    X, y, Xr, yr = data()
    dref = xgb.DMatrix(Xr, label=yr)
    dtrain, dtwin = xgb.DMatrix(X, label=y), xgb.DMatrix(X, label=y)
    bst, twin = xgb.Booster(PARAMS, [dtrain]), xgb.Booster(PARAMS, [dtwin])
    cb = r.RefinementCallbackXGB(dref, PARAMS)
    for i in range(3):
        bst.update(dtrain, i)
        twin.update(dtwin, i)
        assert cb.after_iteration(bst, i, {}) is None
        r.refine_last_tree_xgb(twin, dref, current_iteration=i)
        twin.set_param(PARAMS)
        assert model_bytes(bst) == model_bytes(twin)


def test_rebound_refinement_is_called_every_iteration(monkeypatch):
    X, y, Xr, yr = data()
    real = r.refine_last_tree_xgb
    calls = []

    def rebound(booster, dmatrix, current_iteration=None):
        calls.append((current_iteration, booster.num_boosted_rounds()))
        return real(booster, dmatrix, current_iteration=current_iteration)

    monkeypatch.setattr(r, "refine_last_tree_xgb", rebound)
    xgb.train(
        PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), PARAMS)]
    )
    assert calls == [(k, k + 1) for k in range(ROUNDS)]
