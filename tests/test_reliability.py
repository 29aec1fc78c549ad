"""Leaks, injected faults and concurrent use, on real models."""

import copy
import ctypes
import datetime as dt
import gc
import os
import sys
import threading
import types
import weakref
from types import SimpleNamespace

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest
import xgboost as xgb
from sklearn.ensemble import RandomForestRegressor
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from sklearn.tree._tree import Tree

import quorvanite.core.training.refinement as r

from helpers import json_stand_in

# Calls per leak-check case. A case fails when it leaves a reference on an
# input, an object per two calls (the allocator's block count), or 1 MiB of
# memory; the canary below shows a leaked array a call fails it. Leaks the
# block count cannot see (memory not allocated as objects) are
# LeakSanitizer's to find, in CI's sanitizer stage.
DEFAULT_REPEAT = 3000
REPEAT = int(os.environ.get("QV_LEAK_REPEAT", str(DEFAULT_REPEAT)))


def sanitized():
    """AddressSanitizer keeps freed memory in quarantine, so RSS says nothing there."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- small real models ----

RNG = np.random.default_rng(7)
X = RNG.random((40, 4))
Y = (X @ np.array([1.0, -2.0, 0.5, 3.0]) + RNG.normal(0, 0.1, 40)).astype(np.float64)
W = RNG.random(40) + 0.5
LABELS = (Y > np.median(Y)).astype(int) + (Y > np.quantile(Y, 0.8)).astype(int)
XGB_PARAMS = {"max_depth": 3, "eta": 0.3, "reg_alpha": 0.1, "reg_lambda": 1.0, "tree_method": "hist"}
CLS_PARAMS = {"objective": "multi:softprob", "num_class": 3, "max_depth": 2, "eta": 0.3}
LGB_PARAMS = {
    "num_leaves": 7,
    "learning_rate": 0.2,
    "reg_alpha": 0.1,
    "reg_lambda": 1.0,
    "verbose": -1,
    "min_data_in_leaf": 2,
    "num_threads": 1,
    "deterministic": True,
}
DM = xgb.DMatrix(X, label=Y, weight=W)
DMC = xgb.DMatrix(X, label=LABELS)
DMC_MISSING = xgb.DMatrix(X, label=np.minimum(LABELS, 1))  # the highest class never occurs
DMC_WEIGHTED = xgb.DMatrix(X, label=LABELS, weight=W)
DMC_FRACTIONS = xgb.DMatrix(X, label=LABELS + 0.5)  # not class indices


def xgb_model(rounds=3):
    return xgb.train(XGB_PARAMS, xgb.DMatrix(X, label=Y), rounds)


def xgb_cached(rounds=3):
    """Built as xgb.train builds it, with its matrices cached in the learner:
    before XGBoost 2.0 each write-back moves it onto a new learner."""
    booster = xgb.Booster(XGB_PARAMS, [DM])
    for i in range(rounds):
        booster.update(DM, i)
    booster.predict(DM)
    return booster


def xgb_classifier(rounds=3):
    return xgb.train(CLS_PARAMS, DMC, rounds)


DM_BINARY = xgb.DMatrix(X, label=LABELS > 0, weight=W)


def xgb_logistic(rounds=3):
    return xgb.train(dict(XGB_PARAMS, objective="binary:logistic"), DM_BINARY, rounds)


def lgb_model(rounds=3, params=LGB_PARAMS):
    return lgb.train(params, lgb.Dataset(X, Y), rounds)


def lgb_classes_model():
    return lgb.train(dict(LGB_PARAMS, objective="multiclass", num_class=3), lgb.Dataset(X, LABELS), 2)


def tree_model():
    return DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, Y)


CLASS_NAMES = np.array(["low", "mid", "high"])[LABELS]


def classifier_model():
    return DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, CLASS_NAMES)


def multi_output_model():
    return DecisionTreeRegressor(max_depth=3, random_state=0).fit(X, np.column_stack([Y, -Y]))


def median_model():
    return DecisionTreeRegressor(criterion="absolute_error", max_depth=4, random_state=0).fit(X, Y)


def raw_xgb(b):
    return bytes(b.save_raw(raw_format="json"))


DTRAIN = xgb.DMatrix(X, label=Y)


def train_with(callback, rounds=3):
    """A whole training with the XGBoost callback: its training hooks, the kept
    refinements and the write when it ends."""
    return xgb.train(dict(XGB_PARAMS, nthread=1), DTRAIN, rounds, callbacks=[callback])


def train_classes_with(callback, rounds=3):
    """A whole training of a multi-class booster with the XGBoost callback,
    which refines each round of one tree per class."""
    return xgb.train(dict(CLS_PARAMS, nthread=1), DMC, rounds, callbacks=[callback])


def raw_lgb(b):
    return b.model_to_string()


def raw_tree(m):
    return m.tree_.value.tobytes()


# ---- leaks: refcounts of the inputs and the process's memory ----


def leak_cases():
    """(name, function, args, kwargs, whether it raises): every public function
    and method on valid input and on each kind of invalid input it can get."""
    booster = xgb_model()
    cached = xgb_cached()
    cls = xgb_classifier()
    lb = lgb_model()
    lb_bare = lgb_model(params={"num_leaves": 7, "verbose": -1, "min_data_in_leaf": 2, "num_threads": 1})
    lb_first = lgb_model(1)  # tree 0 holds the initial score
    lb_refused = lgb.train(dict(LGB_PARAMS, objective="cross_entropy_lambda"), lgb.Dataset(X, (Y > 0).astype(float)), 3)
    lb_binary = lgb.train(dict(LGB_PARAMS, objective="binary"), lgb.Dataset(X, (Y > 0).astype(float)), 3)
    lb_classes = lgb.train(
        dict(LGB_PARAMS, objective="multiclass", num_class=3), lgb.Dataset(X, np.digitize(Y, [-0.5, 0.5])), 2
    )
    lb_wrapper = lgb.LGBMRegressor(n_estimators=2, num_leaves=7, min_child_samples=2, verbose=-1).fit(X, Y)
    tree = tree_model()
    clf = classifier_model()
    multi = multi_output_model()
    median = median_model()
    forest = RandomForestRegressor(n_estimators=2, max_depth=2, random_state=0).fit(X, Y)
    sc = r.get_split_conditions(booster, 1)
    enc = r.NpEncoder()
    cb_x = r.RefinementCallbackXGB(DM, XGB_PARAMS)
    cb_l = r.RefinementCallbackLGB(X, Y, W)
    env = SimpleNamespace(model=lb, iteration=2)
    binary = xgb.train(dict(XGB_PARAMS, objective="binary:hinge"), xgb.DMatrix(X, label=LABELS > 0), 3)
    logistic = xgb_logistic()
    poisson = xgb.train(dict(XGB_PARAMS, objective="count:poisson"), xgb.DMatrix(X, label=LABELS), 3)
    wide = xgb.DMatrix(np.hstack([X, X]), label=Y)
    wrapper = xgb.XGBRegressor(n_estimators=3, max_depth=2).fit(X, Y)
    cb_x_array = r.RefinementCallbackXGB(X, XGB_PARAMS)
    cb_x_wide = r.RefinementCallbackXGB(wide, XGB_PARAMS)
    cb_x_classes = r.RefinementCallbackXGB(DMC_WEIGHTED, CLS_PARAMS)
    cb_x_classes_missing = r.RefinementCallbackXGB(DMC_MISSING, CLS_PARAMS)
    a, b = np.array([20, 10, 30]), np.array([10, 20, 30, 40, 15])
    return [
        ("positions", r.find_positions_in_array, (a, b), {}, False),
        ("positions lists", r.find_positions_in_array, ([20, 10, 30], [[10, 5]]), {}, False),
        ("positions scalar", r.find_positions_in_array, (a, 5), {}, True),
        ("positions incomparable", r.find_positions_in_array, (np.array(["x"]), np.array([{}])), {}, True),
        ("encoder float32", enc.default, (np.float32(1.5),), {}, False),
        ("encoder array", enc.default, (np.arange(4.0).reshape(2, 2),), {}, False),
        ("encoder datetime", enc.default, (dt.datetime(2020, 1, 2, 3, 4, 5),), {}, False),
        ("encoder refuses", enc.default, ({1},), {}, True),
        ("get", r.get_split_conditions, (booster, 1), {}, False),
        ("get bool index", r.get_split_conditions, (booster, True), {}, True),
        ("get out of range", r.get_split_conditions, (booster, 99), {}, True),
        ("set", r.set_split_conditions, (sc, booster, 1), {}, False),
        ("set copy", r.set_split_conditions, (sc, booster, 1), {"copy": True}, False),
        ("set tuple", r.set_split_conditions, (tuple(sc), booster, 1), {}, True),
        ("set short", r.set_split_conditions, (sc[:-1], booster, 1), {}, True),
        ("set unserialisable", r.set_split_conditions, (sc[:-1] + [{1}], booster, 1), {"copy": True}, True),
        ("set cached", r.set_split_conditions, (sc, cached, 1), {}, False),
        ("set cached unreadable", set_unreadable, (sc, cached, 1), {}, True),
        ("refine xgb", r.refine_last_tree_xgb, (booster, DM), {}, False),
        ("refine xgb cached", r.refine_last_tree_xgb, (cached, DM), {}, False),
        ("refine xgb iteration 0", r.refine_last_tree_xgb, (booster, DM, 0), {}, False),
        ("refine xgb float iteration", r.refine_last_tree_xgb, (booster, DM, 1.0), {}, True),
        ("refine xgb no such iteration", r.refine_last_tree_xgb, (booster, DM, 99), {}, True),
        ("refine xgb refused objective", r.refine_last_tree_xgb, (binary, DM), {}, True),
        ("refine xgb newton step", r.refine_last_tree_xgb, (logistic, DM_BINARY), {}, False),
        ("refine xgb newton step 0", r.refine_last_tree_xgb, (poisson, DMC, 0), {}, False),
        ("refine xgb wide data", r.refine_last_tree_xgb, (booster, wide), {}, True),
        ("refine xgb wrapper noted", r.refine_last_tree_xgb, (wrapper, DM), {}, True),
        ("refine xgb array noted", r.refine_last_tree_xgb, (booster, X), {}, True),
        ("refine round", r.refine_last_round_xgb_c, (cls, DMC), {}, False),
        ("refine round 0", r.refine_last_round_xgb_c, (cls, DMC, 0), {}, False),
        ("refine round weighted", r.refine_last_round_xgb_c, (cls, DMC_WEIGHTED), {}, False),
        ("refine round fractional labels", r.refine_last_round_xgb_c, (cls, DMC_FRACTIONS), {}, True),
        ("refine round refused regression", r.refine_last_round_xgb_c, (booster, DM), {}, True),
        ("refine round wide data", r.refine_last_round_xgb_c, (cls, wide), {}, True),
        ("refine round array noted", r.refine_last_round_xgb_c, (cls, X), {}, True),
        ("refine round numpy iteration", r.refine_last_round_xgb_c, (cls, DMC, np.int64(0)), {}, True),
        ("refine round missing class", r.refine_last_round_xgb_c, (cls, DMC_MISSING), {}, True),
        ("callback xgb init", r.RefinementCallbackXGB, (DM, XGB_PARAMS), {"n_refinement_steps": 2}, False),
        ("callback xgb", cb_x.after_iteration, (booster, 2, None), {}, False),
        ("callback xgb cached", cb_x.after_iteration, (cached, 2, None), {}, False),
        ("callback xgb bad steps", r.RefinementCallbackXGB, (DM, XGB_PARAMS, None), {}, True),
        ("callback xgb array noted", cb_x_array.after_iteration, (booster, 2, None), {}, True),
        ("callback xgb training", train_with, (cb_x,), {}, False),
        ("callback xgb training refused", train_with, (cb_x_wide,), {}, True),
        ("callback xgb classes training", train_classes_with, (cb_x_classes,), {}, False),
        ("callback xgb classes missing class", train_classes_with, (cb_x_classes_missing,), {}, True),
        ("callback xgb deepcopy", copy.deepcopy, (cb_x,), {}, False),
        ("lgb set", r.lgb_set_leaf_output, (lb, 2, 0, 0.25), {}, False),
        ("lgb set no float", r.lgb_set_leaf_output, (lb, 2, 0, "x"), {}, True),
        ("lgb set bool tree", r.lgb_set_leaf_output, (lb, True, 0, 0.25), {}, False),  # any integer, as LightGBM
        ("lgb set numpy ids", r.lgb_set_leaf_output, (lb, np.int64(2), np.int32(0), 0.25), {}, False),
        ("lgb set float tree", r.lgb_set_leaf_output, (lb, 2.0, 0, 0.25), {}, True),
        ("lgb set no such leaf", r.lgb_set_leaf_output, (lb, 2, 99, 0.25), {}, True),
        ("refine lgb", r.refine_last_tree_lgb, (lb, X, Y, W), {}, False),
        ("refine lgb unweighted", r.refine_last_tree_lgb, (lb, X, Y), {}, False),
        ("refine lgb params from model text", r.refine_last_tree_lgb, (lb_bare, X, Y), {}, False),
        ("refine lgb short y", r.refine_last_tree_lgb, (lb, X, Y[:-1]), {}, True),
        ("refine lgb first tree", r.refine_last_tree_lgb, (lb_first, X, Y, W), {}, False),
        ("refine lgb list labels", r.refine_last_tree_lgb, (lb, X, list(Y), list(W)), {}, False),
        ("refine lgb refused objective", r.refine_last_tree_lgb, (lb_refused, X, Y), {}, True),
        ("refine lgb binary", r.refine_last_tree_lgb, (lb_binary, X, (Y > 0).astype(float), W), {}, False),
        ("refine lgb multiclass", r.refine_last_tree_lgb, (lb_classes, X, np.digitize(Y, [-0.5, 0.5])), {}, False),
        ("refine lgb multiclass bad label", r.refine_last_tree_lgb, (lb_classes, X, np.full(len(Y), 7.0)), {}, True),
        ("refine lgb sklearn wrapper", r.refine_last_tree_lgb, (lb_wrapper, X, Y), {}, True),
        ("callback lgb init", r.RefinementCallbackLGB, (X, Y), {"sample_weight": W}, False),
        ("callback lgb", cb_l, (env,), {}, False),
        ("callback lgb bare env", cb_l, (object(),), {}, True),
        ("tree", r.refine_tree_sklearn, (tree, X, Y, W), {}, False),
        ("tree unweighted", r.refine_tree_sklearn, (tree, X, Y), {}, False),
        ("tree zero weights", r.refine_tree_sklearn, (tree, X, Y, np.zeros(40)), {}, True),
        ("tree list labels", r.refine_tree_sklearn, (tree, X, list(Y)), {}, False),
        ("tree series labels", r.refine_tree_sklearn, (tree, X, pd.Series(Y, index=np.arange(40)[::-1]), W), {}, False),
        ("tree classifier", r.refine_tree_sklearn, (clf, X, CLASS_NAMES, W), {}, False),
        (
            "tree classifier through numpy",
            r.refine_tree_sklearn,
            (clf, X, CLASS_NAMES, W.astype(np.float16)),
            {},
            False,
        ),
        ("tree classifier unknown label", r.refine_tree_sklearn, (clf, X, np.roll(LABELS, 1)), {}, True),
        ("tree classifier zero weights", r.refine_tree_sklearn, (clf, X, CLASS_NAMES, np.zeros(40)), {}, True),
        ("tree multi-output", r.refine_tree_sklearn, (multi, X, np.column_stack([Y, Y * 2]), W), {}, False),
        ("tree median", r.refine_tree_sklearn, (median, X, Y, W), {}, False),
        ("tree median nan labels", r.refine_tree_sklearn, (median, X, np.where(Y > 0, np.nan, Y), W), {}, False),
        ("tree median negative weight", r.refine_tree_sklearn, (median, X, Y, -W), {}, True),
        ("tree nan labels", r.refine_tree_sklearn, (tree, X, np.where(Y > 0, np.nan, Y), W), {}, False),
        ("tree short labels", r.refine_tree_sklearn, (tree, X, Y[:-1]), {}, True),
        ("tree forest refused", r.refine_tree_sklearn, (forest, X, Y), {}, True),
        ("binding missing", r.refine_tree_sklearn, (tree,), {"y": Y}, True),
        ("binding unexpected", r.refine_tree_sklearn, (tree, X, Y), {"extra": 1}, True),
        ("binding twice", r.find_positions_in_array, (a, b), {"a": a}, True),
    ]


def set_unreadable(sc, booster, i):
    """A write-back whose load XGBoost refuses (a document it cannot parse)."""
    real = r.json
    r.json = json_stand_in(dumps=lambda doc, cls: "{")
    try:
        r.set_split_conditions(sc, booster, i)
    finally:
        r.json = real


CASES = leak_cases()
# Cases whose library leaks on its own (the same calls from plain Python leak
# as much): their refcounts are still checked, their memory is not.
LIBRARY_LEAKS = {
    "refine xgb no such iteration": "XGBoost's XGBoosterSlice leaks the sliced learner (about 3.4 KiB a call) "
    "when the iteration is out of range",
}


# Cases that run a whole training: each call makes one refinement per
# iteration (three), so a third of the repetitions makes as many refinement
# calls, and a leak of any of them grows memory as fast.
WHOLE_TRAININGS = {
    "callback xgb training": 3,
    "callback xgb training refused": 3,
    "callback xgb classes training": 3,
    "callback xgb classes missing class": 10,
}


def allowed_blocks(repeat):
    """Blocks a leak-check case may leave: fewer than one per two calls, and
    the few hundred that the libraries' own caches settle at whatever the
    count (LightGBM's cases leave 200 to 400 from 300 calls to 3000)."""
    return max(repeat // 2, 1000)


@pytest.mark.parametrize("name,func,args,kwargs,raises", CASES, ids=[c[0] for c in CASES])
def test_no_leaks(name, func, args, kwargs, raises, figures):
    if name in LIBRARY_LEAKS and "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", ""):
        pytest.skip(LIBRARY_LEAKS[name])

    def once():
        try:
            func(*args, **kwargs)
        except Exception:  # noqa: BLE001 - error paths are measured too
            return True
        return False

    assert once() == raises
    repeat = REPEAT // WHOLE_TRAININGS.get(name, 1)
    for _ in range(max(repeat // 50, 20)):
        once()
    gc.collect()
    # Small ints and other shared constants are referenced all over the process.
    owned = [a for a in (*args, *kwargs.values()) if not isinstance(a, (int, float, str, type(None)))]
    refs = [sys.getrefcount(a) for a in owned]
    before, blocks = rss_bytes(), sys.getallocatedblocks()
    for _ in range(repeat):
        once()
    gc.collect()
    growth = rss_bytes() - before
    new_blocks = sys.getallocatedblocks() - blocks
    assert [sys.getrefcount(a) for a in owned] == refs
    worst_blocks = figures.get("most blocks left by a case", (-1, ""))
    if new_blocks > worst_blocks[0]:
        figures["most blocks left by a case"] = (new_blocks, name)
    # An object left behind by every call leaves `repeat` blocks, wherever
    # in freed memory it lands (RSS does not see those).
    assert new_blocks < allowed_blocks(repeat)
    figures["leak-check calls"] = figures.get("leak-check calls", 0) + repeat + max(repeat // 50, 20) + 1
    figures["leak-check cases"] = figures.get("leak-check cases", 0) + 1
    if sanitized() or name in LIBRARY_LEAKS:
        return
    worst = figures.get("largest RSS growth of a case (KiB)", (-1, ""))
    if growth / 1024 > worst[0]:
        figures["largest RSS growth of a case (KiB)"] = (growth / 1024, name)
    assert growth < 1 << 20


def test_the_leak_check_finds_an_object_leaked_a_call():
    """The canary: a call leaking one small array (a reference left on a
    result, as a missing release in the module would leave it) leaves more
    blocks than test_no_leaks allows, at any count of calls, even where the
    process has freed memory enough to hold every leaked array (so that RSS
    does not grow)."""
    if REPEAT < DEFAULT_REPEAT or sanitized() or sys.getallocatedblocks() == 0:
        pytest.skip("fewer calls than the default, or no block count (the system allocator)")

    def leaky():
        out = np.arange(40, dtype=np.float64) * 0.5
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(out))

    for _ in range(max(REPEAT // 50, 20)):
        leaky()
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(REPEAT):
        leaky()
    gc.collect()
    assert sys.getallocatedblocks() - blocks >= allowed_blocks(REPEAT)


# ---- injected faults: stand-ins that raise at the n-th library call ----


class Injected(Exception):
    pass


# Calls (and attribute reads) after which the model may rightly differ: the
# write-backs and the training-parameter refresh of the XGBoost callback.
WRITES = {"load_model", "set_param", "set_leaf_output", "handle", "LGBM_BoosterSetLeafValue", "value"}
# Library objects a stand-in wraps whole, so that their own methods count too.
LIBRARY_OBJECTS = (
    xgb.Booster,
    xgb.DMatrix,
    lgb.Booster,
    Tree,
    DecisionTreeRegressor,
    SimpleNamespace,
    types.ModuleType,
    ctypes.CDLL,
)


class Counter:
    """Shared by all stand-ins of one call: counts library calls, raises at the n-th."""

    def __init__(self, fail_at):
        self.fail_at = fail_at
        self.calls = 0
        self.raised = None
        self.wrote = False
        self.made = []  # weak references to the stand-ins and results handed to the module
        self.keep = set()  # ids of the caller's own objects, which rightly outlive the call

    def tick(self, name):
        self.calls += 1
        if self.calls == self.fail_at:
            self.raised = Injected(name, self.calls)
            raise self.raised

    def done(self, name, result):
        self.wrote |= name in WRITES
        if id(result) in self.keep or id(plain(result)) in self.keep:
            return result
        try:
            self.made.append(weakref.ref(result))
        except TypeError:
            pass
        return result


def plain(value):
    return object.__getattribute__(value, "_target") if isinstance(value, (Proxy, Counted)) else value


def wrap(value, counter):
    if isinstance(value, LIBRARY_OBJECTS) and not isinstance(value, (Proxy, Counted)):
        return Proxy(value, counter)
    return value


class Counted:
    """A library function or class: each call and each isinstance test counts."""

    def __init__(self, target, counter, name):
        self._target, self._counter, self._name = target, counter, name

    def __call__(self, *args, **kwargs):
        self._counter.tick(self._name)
        result = self._target(*map(plain, args), **{k: plain(v) for k, v in kwargs.items()})
        return self._counter.done(self._name, wrap(result, self._counter))

    def __instancecheck__(self, obj):
        self._counter.tick(self._name)
        return isinstance(obj, self._target)

    def __getattr__(self, name):
        return getattr(self._target, name)


class Proxy:
    """A booster, matrix, tree, environment or module: calls of its methods, reads
    of its data attributes and subscriptions count."""

    def __init__(self, target, counter, **override):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_counter", counter)
        object.__setattr__(self, "_override", override)

    def __getattr__(self, name):
        value = self._override[name] if name in self._override else getattr(self._target, name)
        if callable(value) and not isinstance(value, LIBRARY_OBJECTS):
            return Counted(value, self._counter, name)
        self._counter.tick(name)
        self._counter.wrote |= name in WRITES
        wrapped = wrap(value, self._counter)
        # The model's own data outlive the call; only new stand-ins must die with it.
        return self._counter.done(name, wrapped) if wrapped is not value else wrapped

    def __getitem__(self, key):
        self._counter.tick("__getitem__")
        return self._counter.done("__getitem__", wrap(self._target[plain(key)], self._counter))


def outcome(call, *args):
    try:
        return "returned", call(*args)
    except Injected:
        raise
    except Exception as e:  # noqa: BLE001 - the body's own error is an outcome too
        return "raised", (type(e), str(e))


def same_result(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, (Proxy, xgb.Booster, lgb.Booster, DecisionTreeRegressor)):
        return isinstance(b, (Proxy, xgb.Booster, lgb.Booster, DecisionTreeRegressor))
    return type(a) is type(b) and (a == b or a != a)


def run_injected(make, raw, call, globals_, figures, name, stand_in_model=True, **lib_override):
    """For every n: a fault at the n-th library call reaches the caller as the same
    object, leaves no reference behind, and before any write-back the model is
    unchanged. The run without a fault gives what the call gives without stand-ins.
    `call(model, wrap)` calls the function; `wrap` makes stand-ins of its data."""
    reference = make()
    expected = outcome(call, reference, lambda obj: obj)
    inputs = [X, Y, W, DM, DMC, SC]
    n = 1
    while True:
        model = make()
        before = raw(model)
        counter = Counter(n)
        counter.keep = {id(model), *map(id, inputs)}
        refs = [sys.getrefcount(x) for x in inputs]
        saved = {g: getattr(r, g) for g in globals_}
        for g in globals_:
            real = saved[g]
            override = lib_override if g == "lgb" else {}
            setattr(
                r,
                g,
                Proxy(real, counter, **override) if isinstance(real, types.ModuleType) else Counted(real, counter, g),
            )
        try:
            got = outcome(call, Proxy(model, counter) if stand_in_model else model, lambda obj: Proxy(obj, counter))
        except Injected as e:
            assert e is counter.raised, (name, n)
            got = None
        finally:
            for g, real in saved.items():
                setattr(r, g, real)
        if got is None:
            counter.raised = None
            if not counter.wrote:
                assert raw(model) == before, (name, n)
            if any(ref() is not None for ref in counter.made):
                gc.collect()
            assert [ref() for ref in counter.made if ref() is not None] == [], (name, n)
            assert [sys.getrefcount(x) for x in inputs] == refs, (name, n)
            n += 1
            assert n < 3000
            continue
        # No fault at the n-th call: the body made fewer calls, and swallowed nothing.
        assert counter.raised is None and counter.calls < n, (name, n)
        assert got[0] == expected[0], (name, got, expected)
        if got[0] == "raised":
            assert got[1] == expected[1]
        else:
            assert same_result(got[1], expected[1]), name
        assert raw(model) == raw(reference), name
        figures["faults injected"] = figures.get("faults injected", 0) + n - 1
        figures.setdefault("faults injected per call", {})[name] = n - 1
        return n - 1


def encode_all(objs):
    return lambda m, s: [r.NpEncoder().default(o) for o in objs]


SC = r.get_split_conditions(xgb_model(), 1)
ENCODED = [
    np.bool_(True),
    np.float32(0.1),
    np.int64(7),
    np.arange(3),
    np.bytes_(b"ab"),
    dt.datetime(2020, 1, 2, 3, 4, 5),
    dt.date(2020, 1, 2),
    dt.timedelta(days=1, hours=2),
]
NP_DATES = ("np", "datetime", "date", "timedelta")

# name, model, raw model, call(model, wrap), stand-in globals, overrides of the lgb global
FAULT_CASES = [
    (
        "find_positions_in_array",
        None,
        None,
        lambda m, s: r.find_positions_in_array(np.array([20, 10, 30]), np.array([10, 5, 30, 40])),
        ("np",),
        {},
    ),
    ("NpEncoder.default", None, None, encode_all(ENCODED), NP_DATES, {}),
    ("NpEncoder.default refuses", None, None, encode_all([{1}]), NP_DATES, {}),
    ("get_split_conditions", xgb_model, raw_xgb, lambda m, s: r.get_split_conditions(m, 1), ("json",), {}),
    ("set_split_conditions", xgb_model, raw_xgb, lambda m, s: r.set_split_conditions(SC, m, 1), ("json", "np"), {}),
    (
        "set_split_conditions copy",
        xgb_model,
        raw_xgb,
        lambda m, s: raw_xgb(plain(r.set_split_conditions([np.float32(v) for v in SC], m, 1, copy=True))),
        ("json", "xgb", "np"),
        {},
    ),
    ("refine_last_tree_xgb", xgb_model, raw_xgb, lambda m, s: r.refine_last_tree_xgb(m, s(DM)), ("json", "xgb"), {}),
    (
        "refine_last_tree_xgb through numpy",
        xgb_model,
        raw_xgb,
        lambda m, s: r.refine_last_tree_xgb(m, s(DM), 1),
        ("json", "xgb", "np"),
        {},
    ),
    (
        "refine_last_tree_xgb newton step",
        xgb_logistic,
        raw_xgb,
        lambda m, s: b"".join(r.refine_last_tree_xgb(m, s(DM_BINARY), k).tobytes() for k in (0, 2)),
        ("json", "xgb", "np"),
        {},
    ),
    (
        "refine_last_round_xgb_c",
        xgb_classifier,
        raw_xgb,
        lambda m, s: r.refine_last_round_xgb_c(m, s(DMC)),
        ("json", "np"),
        {},
    ),
    (
        "RefinementCallbackXGB.after_iteration",
        xgb_model,
        raw_xgb,
        lambda m, s: r.RefinementCallbackXGB(s(DM), XGB_PARAMS).after_iteration(m, 2, None),
        ("json", "xgb"),
        {},
    ),
    (
        "RefinementCallbackXGB training",
        SimpleNamespace,
        lambda m: b"",
        lambda m, s: raw_xgb(train_with(r.RefinementCallbackXGB(DM, XGB_PARAMS))),
        ("json", "xgb", "np"),
        {},
    ),
    (
        "RefinementCallbackXGB classes training",
        SimpleNamespace,
        lambda m: b"",
        lambda m, s: raw_xgb(train_classes_with(r.RefinementCallbackXGB(DMC_WEIGHTED, CLS_PARAMS))),
        # Round 0's start probabilities take np.float64 as a dtype, which a
        # stand-in for numpy cannot be.
        ("json", "xgb"),
        {},
    ),
    (
        "lgb_set_leaf_output",
        lgb_model,
        raw_lgb,
        lambda m, s: plain(r.lgb_set_leaf_output(m, 2, 1, 0.25)),
        ("lgb", "ctypes"),
        {},
    ),
    ("refine_last_tree_lgb", lgb_model, raw_lgb, lambda m, s: r.refine_last_tree_lgb(m, X, Y, W), ("lgb", "np"), {}),
    (
        "refine_last_tree_lgb first tree",
        lambda: lgb_model(1),
        raw_lgb,
        lambda m, s: r.refine_last_tree_lgb(m, X, list(Y), W),
        ("lgb", "np"),
        {},
    ),
    (
        "refine_last_tree_lgb multiclass",
        lgb_classes_model,
        raw_lgb,
        lambda m, s: r.refine_last_tree_lgb(m, X, LABELS, W),
        ("lgb", "np"),
        {},
    ),
    (
        "refine_last_tree_lgb through lgb_set_leaf_output",
        lgb_model,
        raw_lgb,
        lambda m, s: r.refine_last_tree_lgb(m, X, Y),
        ("lgb", "np", "ctypes"),
        {"__version__": "3.3.5"},
    ),
    (
        "RefinementCallbackLGB.__call__",
        lgb_model,
        raw_lgb,
        lambda m, s: r.RefinementCallbackLGB(X, Y, W)(s(SimpleNamespace(model=m, iteration=2))),
        ("lgb",),
        {},
    ),
    ("refine_tree_sklearn", tree_model, raw_tree, lambda m, s: plain(r.refine_tree_sklearn(m, X, Y, W)), ("np",), {}),
    (
        "refine_tree_sklearn classifier",
        classifier_model,
        raw_tree,
        lambda m, s: r.refine_tree_sklearn(m, X, CLASS_NAMES, W) and None,
        ("np",),
        {},
    ),
    (
        "refine_tree_sklearn multi-output",
        multi_output_model,
        raw_tree,
        lambda m, s: r.refine_tree_sklearn(m, X, np.column_stack([Y, Y * 2]), W) and None,
        ("np",),
        {},
    ),
    (
        "refine_tree_sklearn median",
        median_model,
        raw_tree,
        lambda m, s: plain(r.refine_tree_sklearn(m, X, np.where(Y > 1, np.nan, Y), W)),
        ("np",),
        {},
    ),
    # With the real json module the model is edited in its JSON text, not parsed.
    (
        "set_split_conditions copy, JSON text",
        xgb_model,
        raw_xgb,
        lambda m, s: raw_xgb(plain(r.set_split_conditions(SC, m, 1, copy=True))),
        ("xgb",),
        {},
    ),
    (
        "refine_last_tree_xgb, JSON text",
        xgb_model,
        raw_xgb,
        lambda m, s: r.refine_last_tree_xgb(m, s(DM)),
        ("xgb",),
        {},
    ),
    (
        "refine_last_round_xgb_c, JSON text",
        xgb_classifier,
        raw_xgb,
        lambda m, s: r.refine_last_round_xgb_c(m, s(DMC)),
        (),
        {},
    ),
]


# A real booster (no stand-in) is written back in XGBoost's binary format; its
# own calls cannot be made to fail, so the faults come from the `xgb` global
# (XGBoost checks that the data matrices it gets are real ones, too).
BINARY_FORMAT = [
    (
        "set_split_conditions copy, binary format",
        xgb_model,
        raw_xgb,
        lambda m, s: raw_xgb(plain(r.set_split_conditions(SC, m, 1, copy=True))),
        ("xgb",),
        {},
    ),
    (
        "refine_last_tree_xgb, binary format",
        xgb_model,
        raw_xgb,
        lambda m, s: r.refine_last_tree_xgb(m, DM),
        ("xgb",),
        {},
    ),
]


@pytest.mark.parametrize(
    "name,make,raw,call,globals_,override", FAULT_CASES + BINARY_FORMAT, ids=[c[0] for c in FAULT_CASES + BINARY_FORMAT]
)
def test_injected_faults(name, make, raw, call, globals_, override, figures):
    if make is None:
        make, raw = SimpleNamespace, lambda m: b""
    stand_in_model = not name.endswith("binary format")
    faults = run_injected(make, raw, call, globals_, figures, name, stand_in_model, **override)
    assert faults >= (2 if stand_in_model else 1)


def test_fault_in_the_leaf_writes_of_the_native_path(figures):
    """Real numpy, real library globals: only the booster is a stand-in, so the
    native per-row path runs up to the fault."""
    faults = run_injected(
        lgb_model, raw_lgb, lambda m, s: r.refine_last_tree_lgb(m, X, Y, W), (), figures, "refine_last_tree_lgb native"
    )
    faults += run_injected(
        tree_model,
        raw_tree,
        lambda m, s: plain(r.refine_tree_sklearn(m, X, Y)),
        (),
        figures,
        "refine_tree_sklearn native",
    )
    faults += run_injected(
        classifier_model,
        raw_tree,
        lambda m, s: r.refine_tree_sklearn(m, X, CLASS_NAMES) and None,
        (),
        figures,
        "refine_tree_sklearn classifier native",
    )
    assert faults >= 6


# ---- threads ----


def test_threads_match_sequential_results():
    """Threads meet at a barrier and then refine their own boosters and trees at
    once; the library calls release the interpreter lock, and a short switch
    interval interleaves the rest."""
    k_threads = 4
    dms = [xgb.DMatrix(X, label=Y * (k + 1)) for k in range(k_threads)]
    base = raw_xgb(xgb_model(5))
    cls_base = raw_xgb(xgb_classifier(4))
    barrier = threading.Barrier(k_threads)
    inside, overlap = set(), [0]  # threads between the barrier and their last refinement

    def work(k, out, wait):
        b = xgb.Booster(model_file=bytearray(base))
        c = xgb.Booster(model_file=bytearray(cls_base))
        lb = lgb_model(5)
        t = tree_model()
        if wait:
            barrier.wait()
            inside.add(k)
        for it in range(1, 5):
            overlap[0] = max(overlap[0], len(inside))
            r.refine_last_tree_xgb(b, dms[k], it)
            r.refine_last_round_xgb_c(c, DMC, it - 1)
            r.refine_last_tree_lgb(lb, X, Y * (k + 1), W)
            r.refine_tree_sklearn(t, X, Y * (k + it), W)
        inside.discard(k)
        out[k] = (raw_xgb(b), raw_xgb(c), lb.model_to_string(), raw_tree(t))

    sequential, threaded = {}, {}
    for k in range(k_threads):
        work(k, sequential, False)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=work, args=(k, threaded, True)) for k in range(k_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert overlap[0] >= 2
    assert threaded == sequential
    assert len({v[0] for v in sequential.values()}) == k_threads
