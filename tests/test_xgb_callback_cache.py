"""The XGBoost callback's margin cache: exact, invisible, and dropped whenever
it cannot be shown current.

Each training runs twice: once as users run it, once with QV_MARGIN_CACHE=0,
which makes every iteration predict the earlier trees with XGBoost. The final
models must be byte for byte the same. A spy on XGBoost's native prediction
entry point shows which predictions of earlier trees each run asked for: with
the cache only the first refined iteration after a start (or a fall-back).
"""
import gc
import json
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
        if a["type"] == 0:
            seen.append((a["iteration_begin"], a["iteration_end"]))
        return real(handle, dmatrix, args, *rest)

    monkeypatch.setattr(lib, "XGBoosterPredictFromDMatrix", spy)
    return seen


def data(n=400, m=300, seed=0, nan=False, positive=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n + m, 5)).astype(np.float32)
    y = (2 * X[:, 0] - X[:, 1] * X[:, 2] + rng.normal(size=n + m)).astype(np.float32)
    if positive:
        y = np.abs(y)
    if nan:
        X[rng.random(X.shape) < 0.15] = np.nan
    return X[:n], y[:n], X[n:], y[n:]


def with_cache(monkeypatch, on):
    monkeypatch.setenv("QV_MARGIN_CACHE", "1" if on else "0")


def model_bytes(booster):
    return bytes(booster.save_raw("json"))


# ---- proof: the cache gives the models the library's prediction gives ----

def custom_squared_error(predt, dtrain):
    d = predt - dtrain.get_label()
    return d, np.ones_like(d)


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
    "some steps": {"steps": 5},
    # XGBoost runs the callbacks in the order of a set, and stops at the first
    # that asks to: the iterations refined end before early stopping does, so
    # the two runs refine the same trees whichever order each gets.
    "early stopping": {"rounds": 40, "early_stopping": True, "steps": 10},
    "learning-rate schedule": {"schedule": True},
    "reg terms": {"params": {"reg_alpha": 0.5, "reg_lambda": 2.0, "learning_rate": 0.2}},
}


def training(cfg, monkeypatch):
    """A function running the configuration's training, with the cache or
    forced through the library's prediction. The data and the callbacks are
    made once: XGBoost runs the callbacks in the order of a set, so both runs
    must hold the same objects to get the same order."""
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
    callbacks = [r.RefinementCallbackXGB(dref, params, cfg.get("steps", "all"))]
    if cfg.get("schedule"):
        callbacks.insert(0, xgb.callback.LearningRateScheduler(lambda i: 0.4 * 0.8**i))
    train_kw = dict(cfg.get("train", {}))
    if cfg.get("early_stopping"):
        dvalid = xgb.DMatrix(Xr[::2], label=yr[::2] + 0.5)
        train_kw.update(evals=[(dvalid, "valid")], early_stopping_rounds=2, verbose_eval=False)

    def run(cache):
        with_cache(monkeypatch, cache)
        dtrain = xgb.DMatrix(X, label=y, **tkw)
        booster = xgb.train(params, dtrain, cfg.get("rounds", ROUNDS), callbacks=callbacks, **train_kw)
        return model_bytes(booster), booster.num_boosted_rounds()

    return run


@pytest.mark.parametrize("name", list(CONFIGS))
def test_cache_gives_the_models_of_the_library_prediction(name, monkeypatch, predictions):
    cfg = CONFIGS[name]
    if cfg.get("new") and OLD_XGB:
        pytest.skip("not served before XGBoost 2.0")
    run = training(cfg, monkeypatch)
    forced, rounds = run(cache=False)
    if cfg.get("early_stopping"):
        assert cfg["steps"] < rounds < cfg["rounds"]
    refined = min(rounds, cfg.get("steps", rounds))
    assert predictions == [(0, k) for k in range(1, refined)]
    predictions.clear()
    cached, _ = run(cache=True)
    assert predictions == ([(0, 1)] if refined > 1 else [])
    assert cached == forced


def test_scikit_learn_wrapper(monkeypatch, predictions):
    X, y, Xr, yr = data()

    def fit(cache):
        with_cache(monkeypatch, cache)
        cb = r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), {})
        model = xgb.XGBRegressor(n_estimators=ROUNDS, max_depth=3, tree_method="hist", n_jobs=1, callbacks=[cb])
        model.fit(X, y)
        return model_bytes(model.get_booster())

    forced = fit(False)
    predictions.clear()
    assert fit(True) == forced
    assert predictions == [(0, 1)]


# ---- invisible ----

def test_callback_keeps_only_its_attributes_and_holds_nothing_alive(monkeypatch):
    with_cache(monkeypatch, True)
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


def test_one_callback_serves_trainings_in_turn(monkeypatch, predictions):
    with_cache(monkeypatch, True)
    X, y, Xr, yr = data()
    cb = r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), PARAMS)
    first = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb])
    second = xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb])
    # The first booster is alive: the second training must not take its cache.
    assert model_bytes(first) == model_bytes(second)
    assert predictions == [(0, 1), (0, 1)]


# ---- fall-backs: each disturbance makes the next iteration predict ----

class Run:
    """A training driven by hand: grow one tree, then the callback's iteration."""

    def __init__(self, monkeypatch, cache, params=PARAMS):
        with_cache(monkeypatch, cache)
        X, y, self.Xr, self.yr = data()
        self.dtrain = xgb.DMatrix(X, label=y)
        self.dref = xgb.DMatrix(self.Xr, label=self.yr)
        self.bst = xgb.Booster(params, [self.dtrain])
        self.cb = r.RefinementCallbackXGB(self.dref, params)
        self.i = 0
        self.keep = []

    def grow(self):
        self.bst.update(self.dtrain, self.i)
        self.i += 1

    def refine(self, epoch=None):
        self.cb.after_iteration(self.bst, self.i - 1 if epoch is None else epoch, {})

    def step(self):
        self.grow()
        self.refine()


def other_booster(run):
    run.bst = run.bst.copy()


def other_handle(run):
    twin = run.bst.copy()
    run.bst.handle, twin.handle = twin.handle, run.bst.handle
    run.keep.append(twin)


def edited_earlier_tree(run):
    sc = r.get_split_conditions(run.bst, 1)
    r.set_split_conditions([v * 0.5 for v in sc], run.bst, 1)


def edited_last_tree(run):
    sc = r.get_split_conditions(run.bst, run.i - 1)
    r.set_split_conditions([v + 0.25 for v in sc], run.bst, run.i - 1)


def other_dmatrix(run):
    run.cb.dmatrix = xgb.DMatrix(run.Xr, label=run.yr)


def changed_base_margin(run):
    run.dref.set_base_margin(np.full(len(run.yr), 0.75, np.float32))


def other_model_loaded(run):
    # The same trees under another base score: only the rest of the model differs.
    doc = json.loads(bytes(run.bst.save_raw("json")))
    param = doc["learner"]["learner_model_param"]
    score = param["base_score"]
    param["base_score"] = "[1E0]" if score.startswith("[") else "1E0"
    run.bst.load_model(bytearray(json.dumps(doc).encode()))


DISTURBANCES = {
    "another booster object": other_booster,
    "another native handle": other_handle,
    "an earlier tree edited": edited_earlier_tree,
    "the last written tree edited": edited_last_tree,
    "another data matrix": other_dmatrix,
    "a changed base margin": changed_base_margin,
    "another model loaded": other_model_loaded,
}


@pytest.mark.parametrize("disturb", list(DISTURBANCES.values()), ids=list(DISTURBANCES))
def test_disturbance_between_iterations_falls_back(disturb, monkeypatch, predictions):
    def scenario(cache):
        run = Run(monkeypatch, cache)
        for _ in range(4):
            run.step()
        disturb(run)
        for _ in range(3):
            run.step()
        return model_bytes(run.bst)

    forced = scenario(False)
    predictions.clear()
    assert scenario(True) == forced
    assert predictions == [(0, 1), (0, 4)]


def skipped_iteration(run):
    run.grow()  # iteration 4 goes unrefined
    run.step()


def more_trees_than_iterations(run):
    run.grow()
    run.grow()
    run.refine(epoch=4)  # six trees, iteration 4
    run.step()


@pytest.mark.parametrize(
    "middle, want",
    [(skipped_iteration, [(0, 1), (0, 5)]), (more_trees_than_iterations, [(0, 1), (0, 4), (0, 6)])],
    ids=["an iteration skipped", "a tree count that does not match"],
)
def test_iterations_out_of_step_fall_back(middle, want, monkeypatch, predictions):
    def scenario(cache):
        run = Run(monkeypatch, cache)
        for _ in range(4):
            run.step()
        middle(run)
        run.step()
        return model_bytes(run.bst)

    forced = scenario(False)
    predictions.clear()
    assert scenario(True) == forced
    assert predictions == want


class EditsTree0(xgb.callback.TrainingCallback):
    """Another callback that edits an earlier tree before iteration 4 (before,
    so that the order XGBoost runs the callbacks in does not matter)."""

    def before_iteration(self, model, epoch, evals_log):
        if epoch == 4:
            sc = r.get_split_conditions(model, 0)
            r.set_split_conditions([v * 0.5 for v in sc], model, 0)
        return False


def test_another_callback_editing_the_model_falls_back(monkeypatch, predictions):
    X, y, Xr, yr = data()

    def train(cache):
        with_cache(monkeypatch, cache)
        cb = r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), PARAMS)
        return model_bytes(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb, EditsTree0()]))

    forced = train(False)
    predictions.clear()
    assert train(True) == forced
    assert predictions == [(0, 1), (0, 4)]


def test_continued_training_falls_back(monkeypatch, predictions):
    X, y, Xr, yr = data()

    def train(cache):
        with_cache(monkeypatch, cache)
        cb = r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), PARAMS)
        first = xgb.train(PARAMS, xgb.DMatrix(X, label=y), 4, callbacks=[cb])
        return model_bytes(xgb.train(PARAMS, xgb.DMatrix(X, label=y), 4, xgb_model=first, callbacks=[cb]))

    forced = train(False)
    predictions.clear()
    assert train(True) == forced
    # Epochs start again at 0 and name trees of the loaded model: a new
    # booster, then one that holds more trees than the iteration, every time.
    assert predictions == [(0, 1), (0, 1), (0, 2), (0, 3)]


def test_rebound_refinement_is_called_without_the_cache(monkeypatch, predictions):
    X, y, Xr, yr = data()
    real = r.refine_last_tree_xgb
    calls = []

    def rebound(booster, dmatrix, current_iteration=None):
        calls.append(current_iteration)
        return real(booster, dmatrix, current_iteration=current_iteration)

    def train(cache):
        with_cache(monkeypatch, cache)
        cb = r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), PARAMS)
        return model_bytes(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb]))

    plain = train(True)
    monkeypatch.setattr(r, "refine_last_tree_xgb", rebound)
    predictions.clear()
    assert train(True) == plain
    assert calls == list(range(ROUNDS))
    assert predictions == [(0, k) for k in range(1, ROUNDS)]


def test_switch_is_read_at_each_iteration(monkeypatch, predictions):
    def scenario(forced_at):
        run = Run(monkeypatch, True)
        for k in range(ROUNDS):
            with_cache(monkeypatch, k not in forced_at)
            run.step()
        return model_bytes(run.bst)

    forced = scenario(range(ROUNDS))
    predictions.clear()
    assert scenario({3, 4}) == forced
    # Forced at 3 and 4; iteration 5 starts again from the library's prediction.
    assert predictions == [(0, 1), (0, 3), (0, 4), (0, 5)]


def wrapped_setter():
    real = r.set_split_conditions
    return lambda *a, **kw: real(*a, **kw)


def float64_predict():
    real = xgb.Booster.predict

    def predict(self, *a, **kw):
        out = real(self, *a, **kw)
        return out.astype(np.float64) if "iteration_range" in kw else out

    return predict


@pytest.mark.parametrize(
    "owner, name, make",
    [
        (r, "set_split_conditions", wrapped_setter),
        (r, "json", lambda: json_stand_in()),
        (xgb.Booster, "predict", float64_predict),
    ],
    ids=["write through a rebound setter", "write through the JSON document", "a prediction of another type"],
)
def test_what_the_cache_cannot_follow_predicts_every_iteration(owner, name, make, monkeypatch, predictions):
    """A write the binary road does not report, or a prediction the cache does
    not keep as it is: every iteration predicts, and the models stay the same."""
    X, y, Xr, yr = data()
    monkeypatch.setattr(owner, name, make())

    def train(cache):
        with_cache(monkeypatch, cache)
        cb = r.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), PARAMS)
        return model_bytes(xgb.train(PARAMS, xgb.DMatrix(X, label=y), ROUNDS, callbacks=[cb]))

    forced = train(False)
    predictions.clear()
    assert train(True) == forced
    assert predictions == [(0, k) for k in range(1, ROUNDS)]
