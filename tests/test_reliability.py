"""Leaks, injected faults and concurrent use, on real models."""
import gc
import json
import os
import sys
import threading

import lightgbm as lgb
import numpy as np
import pytest
import xgboost as xgb
from sklearn.tree import DecisionTreeRegressor

import quorvanite.core.training.refinement as r

REPEAT = int(os.environ.get("QV_LEAK_REPEAT", "10000"))


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- small real models ----

RNG = np.random.default_rng(7)
X = RNG.random((40, 4))
Y = (X @ np.array([1.0, -2.0, 0.5, 3.0]) + RNG.normal(0, 0.1, 40)).astype(np.float64)
W = RNG.random(40) + 0.5
XGB_PARAMS = {"max_depth": 3, "eta": 0.3, "reg_alpha": 0.1, "reg_lambda": 1.0, "tree_method": "hist"}
LGB_PARAMS = {"num_leaves": 7, "learning_rate": 0.2, "reg_alpha": 0.1, "reg_lambda": 1.0, "verbose": -1,
              "min_data_in_leaf": 2}


def xgb_model(rounds=3):
    return xgb.train(XGB_PARAMS, xgb.DMatrix(X, label=Y), rounds)


def xgb_classifier(rounds=3):
    labels = (Y > np.median(Y)).astype(int) + (Y > np.quantile(Y, 0.8)).astype(int)
    params = {"objective": "multi:softprob", "num_class": 3, "max_depth": 2, "eta": 0.3}
    return xgb.train(params, xgb.DMatrix(X, label=labels), rounds), xgb.DMatrix(X, label=labels)


def lgb_model(rounds=3):
    return lgb.train(LGB_PARAMS, lgb.Dataset(X, Y), rounds)


def tree_model():
    return DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, Y)


def raw_xgb(b):
    return bytes(b.save_raw(raw_format="json"))


def raw_lgb(b):
    return b.model_to_string()


def raw_tree(m):
    return m.tree_.value.tobytes()


# ---- leaks: refcounts of the inputs and the process's memory ----

def leak_cases():
    dm = xgb.DMatrix(X, label=Y, weight=W)
    booster = xgb_model()
    cls, dmc = xgb_classifier()
    lb = lgb_model()
    tree = tree_model()
    sc = r.get_split_conditions(booster, 1)
    enc = r.NpEncoder()
    cb_x = r.RefinementCallbackXGB(dm, XGB_PARAMS)
    cb_l = r.RefinementCallbackLGB(X, Y, W)

    class Env:
        model = lb
        iteration = 2

    a, b = np.array([20, 10, 30]), np.array([10, 20, 30, 40, 15])
    return [
        ("find_positions", r.find_positions_in_array, (a, b), {}),
        ("find_positions scalar", r.find_positions_in_array, (a, 5), {}),
        ("encoder", enc.default, (np.float32(1.5),), {}),
        ("encoder refuses", enc.default, ({1},), {}),
        ("get", r.get_split_conditions, (booster, 1), {}),
        ("get bad idx", r.get_split_conditions, (booster, True), {}),
        ("get out of range", r.get_split_conditions, (booster, 99), {}),
        ("set", r.set_split_conditions, (sc, booster, 1), {}),
        ("set short", r.set_split_conditions, (sc[:-1], booster, 1), {}),
        ("set copy", r.set_split_conditions, (sc, booster, 1), {"copy": True}),
        ("refine xgb", r.refine_last_tree_xgb, (booster, dm), {}),
        ("refine xgb bad", r.refine_last_tree_xgb, (booster, dm, 1.0), {}),
        ("refine round", r.refine_last_round_xgb_c, (cls, dmc), {}),
        ("callback xgb", cb_x.after_iteration, (booster, 2, None), {}),
        ("lgb set", r.lgb_set_leaf_output, (lb, 2, 0, 0.25), {}),
        ("lgb set bad", r.lgb_set_leaf_output, (lb, 2, 0, "x"), {}),
        ("refine lgb", r.refine_last_tree_lgb, (lb, X, Y, W), {}),
        ("callback lgb", cb_l, (Env(),), {}),
        ("tree", r.refine_tree_sklearn, (tree, X, Y, W), {}),
        ("tree zero weights", r.refine_tree_sklearn, (tree, X, Y, np.zeros(40)), {}),
        ("binding", r.refine_tree_sklearn, (tree,), {"extra": 1}),
    ]


CASES = leak_cases()


@pytest.mark.parametrize("name,func,args,kwargs", CASES, ids=[c[0] for c in CASES])
def test_no_leaks(name, func, args, kwargs):
    heavy = any(isinstance(a, (xgb.Booster, lgb.Booster)) for a in args)
    repeat = REPEAT // 10 if heavy else REPEAT

    def once():
        try:
            func(*args, **kwargs)
        except Exception:  # noqa: BLE001 - error paths are measured too
            pass

    for _ in range(max(repeat // 10, 20)):
        once()
    gc.collect()
    # Small ints and other shared constants are referenced all over the process.
    owned = [a for a in args if not isinstance(a, (int, float, str, type(None)))]
    refs = [sys.getrefcount(a) for a in owned]
    before = rss_bytes()
    for _ in range(repeat):
        once()
    gc.collect()
    assert [sys.getrefcount(a) for a in owned] == refs
    assert rss_bytes() - before < 1 << 20


# ---- injected faults: stand-ins that raise at the n-th library call ----

class Injected(Exception):
    pass


WRITES = {"load_model", "set_leaf_output"}


class Counter:
    def __init__(self, fail_at):
        self.fail_at = fail_at
        self.calls = 0
        self.names = []
        self.raised = None

    def written(self):
        """Whether a call that changes the model ran before the fault."""
        return any(name in WRITES for name in self.names[:-1])

    def tick(self, name="__getitem__"):
        self.calls += 1
        self.names.append(name)
        if self.calls == self.fail_at:
            self.raised = Injected(self.calls)
            raise self.raised


class Proxy:
    """Forwards to a real object; every method call counts, the n-th raises."""

    def __init__(self, target, counter):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_counter", counter)

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if callable(value) and not isinstance(value, type):
            counter = self._counter

            def call(*a, **k):
                counter.tick(name)
                return value(*a, **k)

            return call
        return value

    def __getitem__(self, key):
        self._counter.tick()
        return self._target[key]


def run_injected(make, call, raw):
    """For every n: a fault at the n-th call reaches the caller as the same object,
    and before the write-back the model is unchanged."""
    n = 1
    while True:
        model = make()
        before = raw(model)
        counter = Counter(n)
        try:
            call(Proxy(model, counter), counter)
        except Injected as e:
            assert e is counter.raised
            if not counter.written():
                assert raw(model) == before, (n, counter.names)
        else:
            return n - 1
        n += 1
        assert n < 200


def test_faults_xgb_refinement():
    dm = xgb.DMatrix(X, label=Y)
    faults = run_injected(
        xgb_model,
        lambda b, c: r.refine_last_tree_xgb(b, dm),
        raw_xgb,
    )
    assert faults >= 5


def test_faults_xgb_split_conditions():
    sc = r.get_split_conditions(xgb_model(), 0)
    faults = run_injected(xgb_model, lambda b, c: r.set_split_conditions(sc, b, 0), raw_xgb)
    assert faults >= 2


def test_faults_xgb_round():
    cls, dmc = xgb_classifier()
    raw0 = raw_xgb(cls)
    faults = run_injected(
        lambda: xgb.Booster(model_file=bytearray(raw0)),
        lambda b, c: r.refine_last_round_xgb_c(b, dmc),
        raw_xgb,
    )
    assert faults >= 5


def test_faults_lgb_refinement():
    faults = run_injected(lgb_model, lambda b, c: r.refine_last_tree_lgb(b, X, Y, W), raw_lgb)
    assert faults >= 5


def test_faults_in_numpy_and_json_globals(monkeypatch):
    """A rebound np or json global takes the plain path; its faults pass through too."""
    dm = xgb.DMatrix(X, label=Y)
    for name, target in (("np", np), ("json", json)):
        n = 1
        while True:
            counter = Counter(n)
            monkeypatch.setattr(r, name, Proxy(target, counter))
            b = xgb_model()
            before = raw_xgb(b)
            try:
                r.refine_last_tree_xgb(b, dm)
            except Injected as e:
                assert e is counter.raised
                assert raw_xgb(b) == before or name == "json"
            else:
                break
            finally:
                monkeypatch.setattr(r, name, target)
            n += 1
            assert n < 500
        assert n > 2


def test_faults_tree_refinement():
    n = 1
    while True:
        m = tree_model()
        before = raw_tree(m)
        counter = Counter(n)
        try:
            r.refine_tree_sklearn(Proxy(m, counter), X, Y)
        except Injected as e:
            assert e is counter.raised
            assert raw_tree(m) == before
        else:
            break
        n += 1
    assert n >= 2


# ---- threads ----

def test_threads_match_sequential_results():
    dms = [xgb.DMatrix(X, label=Y * (k + 1)) for k in range(4)]
    base = raw_xgb(xgb_model(5))

    def work(k, out):
        b = xgb.Booster(model_file=bytearray(base))
        for it in range(1, 5):
            r.refine_last_tree_xgb(b, dms[k], it)
        lb = lgb_model(5)
        r.refine_last_tree_lgb(lb, X, Y * (k + 1), W)
        t = tree_model()
        r.refine_tree_sklearn(t, X, Y * (k + 1), W)
        out[k] = (raw_xgb(b), lb.model_to_string(), raw_tree(t))

    sequential, threaded = {}, {}
    for k in range(4):
        work(k, sequential)
    threads = [threading.Thread(target=work, args=(k, threaded)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert threaded == sequential
