"""The split-condition accessors and the classifier-round write-back take one of
three roads: the binary road (XGBoost's binary format, for plain boosters), the
text road (the JSON text with one array replaced) and the document road (the
whole document through json). They must give the same models, values and
errors."""

import json
import re
import types

import numpy as np
import pytest
import xgboost as xgb

import quorvanite.core.training.refinement as r

from helpers import bits, stable_seed
from helpers import json_stand_in as plain_json


class SubBooster(xgb.Booster):
    """Not XGBoost's own class: the binary road is not taken."""


ROADS = ("binary", "text", "document")
OLD_XGB = xgb.__version__ < "2.0.0"


def copy_on(road, booster):
    raw = bytearray(booster.save_raw(raw_format="json"))
    return SubBooster(model_file=raw) if road == "text" else xgb.Booster(model_file=raw)


def on_road(road, monkeypatch, fn):
    with monkeypatch.context() as m:
        if road == "document":
            m.setattr(r, "json", plain_json())
        return fn()


def train(kind, method, rounds, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(300, 5))
    if kind == "multi":
        y = rng.integers(0, 3, 300)
        params = {"objective": "multi:softprob", "num_class": 3}
    elif kind == "binary":
        y = rng.integers(0, 2, 300)
        params = {"objective": "binary:logistic"}
    else:
        y = X[:, 0] * 2 + rng.normal(size=300)
        params = {}
    params.update(tree_method=method, max_depth=4, nthread=1, seed=seed)
    return xgb.train(params, xgb.DMatrix(X, label=y), rounds), xgb.DMatrix(X, label=y)


MODELS = [("reg", "hist", 3), ("reg", "exact", 2), ("binary", "hist", 2), ("multi", "exact", 2), ("reg", "hist", 60)]


def new_values(rng, n, style):
    if style == "midpoints":
        f = rng.normal(size=n).astype(np.float32)
        up = np.nextafter(f, np.float32(np.inf))
        mids = (f.astype(np.float64) + up.astype(np.float64)) / 2
        return [float(v) for v in mids]
    if style == "float32":
        return list(rng.normal(size=n).astype(np.float32))
    if style == "float32 edges":
        # Values that are float32 numbers, as numpy scalars and as Python
        # floats, at the ends of float32's range and below its normal one.
        f32 = np.finfo(np.float32)
        tiny = np.float32(f32.tiny)
        edges = [0.0, -0.0, tiny, -tiny, f32.max, -f32.max, np.nextafter(tiny, np.float32(0)), np.float32(1e-45)]
        edges += [np.nextafter(tiny, np.float32(1)), np.float32(2.0**-126 * 3), np.float32(0.1), np.float32(-7.5)]
        out = [np.float32(v) if k % 2 else float(np.float32(v)) for k, v in enumerate(edges * (n // len(edges) + 1))]
        return out[:n]
    if style == "float64":
        return list(rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, n))
    return [float(v) for v in rng.normal(size=n)]


@pytest.mark.parametrize("kind,method,rounds", MODELS)
@pytest.mark.parametrize("style", ["midpoints", "float32", "float32 edges", "float64", "plain"])
def test_set_and_get_agree_on_every_road(kind, method, rounds, style, monkeypatch):
    booster, _ = train(kind, method, rounds)
    ntrees = len(json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"]["trees"])
    rng = np.random.default_rng(stable_seed(kind, method, rounds, style))
    for tree_idx in (0, ntrees - 1, -1, int(rng.integers(ntrees))):
        n = len(r.get_split_conditions(booster, tree_idx))
        values = new_values(rng, n, style)
        results = {}
        for road in ROADS:
            b = copy_on(road, booster)
            out = on_road(road, monkeypatch, lambda: r.set_split_conditions(list(values), b, tree_idx))
            assert out is b
            got = on_road(road, monkeypatch, lambda: r.get_split_conditions(b, tree_idx))
            results[road] = (bytes(b.save_raw(raw_format="json")), bits(got))
        assert results["binary"] == results["text"] == results["document"]


@pytest.mark.parametrize("kind,method,rounds", MODELS)
def test_get_reads_what_json_loads_reads(kind, method, rounds, monkeypatch):
    booster, _ = train(kind, method, rounds, seed=3)
    doc = json.loads(booster.save_raw(raw_format="json"))
    for i, tree in enumerate(doc["learner"]["gradient_booster"]["model"]["trees"]):
        want = bits(tree["split_conditions"])
        for road in ROADS:
            b = copy_on(road, booster)
            assert bits(on_road(road, monkeypatch, lambda: r.get_split_conditions(b, i))) == want


def test_copy_on_every_road(monkeypatch):
    booster, dm = train("reg", "hist", 3)
    sc = r.get_split_conditions(booster, 1)
    values = [v + 0.25 for v in sc]
    outs = {}
    for road in ROADS:
        b = copy_on(road, booster)
        before = bytes(b.save_raw(raw_format="json"))
        new = on_road(road, monkeypatch, lambda: r.set_split_conditions(values, b, 1, copy="yes"))
        assert new is not b and type(new) is xgb.Booster
        assert bytes(b.save_raw(raw_format="json")) == before
        outs[road] = (bytes(new.save_raw(raw_format="json")), new.predict(dm).tobytes())
    assert outs["binary"] == outs["text"] == outs["document"]


def error_of(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001
        # XGBoost stamps its messages with the time of day.
        return type(e), re.sub(r"^\[[0-9:]+\] ", "", str(e).split("\n")[0])
    return None


@pytest.mark.parametrize(
    "case",
    ["short", "long", "index", "negative index", "set entry", "int entries", "nan entries", "bool entries"],
)
def test_errors_on_every_road(case, monkeypatch):
    booster, _ = train("reg", "hist", 2)
    sc = r.get_split_conditions(booster, 0)
    args = {
        "short": (sc[:-1], 0),
        "long": (sc + [1.0], 0),
        "index": (sc, 5),
        "negative index": (sc, -3),
        "set entry": (sc[:-1] + [{1}], 0),
        "int entries": ([3] * len(sc), 0),
        "nan entries": ([float("nan")] * len(sc), 0),
        "bool entries": ([np.bool_(True)] * len(sc), 0),
    }[case]
    errors, models = {}, {}
    for road in ROADS:
        b = copy_on(road, booster)
        before = bytes(b.save_raw(raw_format="json"))
        errors[road] = error_of(
            lambda: on_road(road, monkeypatch, lambda: r.set_split_conditions(list(args[0]), b, args[1]))
        )
        raised = errors[road] is not None
        refused = raised and errors[road][0] is xgb.core.XGBoostError
        # Of the failed calls, only a load XGBoost refuses may change the
        # booster. Before 2.0 the load lands on a new learner for XGBoost's own
        # Booster, so a refused one leaves it on its old learner, untouched; the
        # subclass of the text road holds what the failed load left in its own.
        if raised and (not refused or (OLD_XGB and road != "text")):
            assert bytes(b.save_raw(raw_format="json")) == before
        models[road] = bytes(b.save_raw(raw_format="json"))
    assert errors["binary"] == errors["text"] == errors["document"]
    if not (refused and OLD_XGB):
        assert models["binary"] == models["text"] == models["document"]


@pytest.mark.parametrize("kind,method", [("binary", "hist"), ("multi", "exact"), ("multi", "hist")])
def test_round_write_back_on_every_road(kind, method, monkeypatch):
    if xgb.__version__ < "2.0.0":
        pytest.skip("the classifier round reads tree_train_param, which this XGBoost does not write")
    booster, dm = train(kind, method, 4)
    outs = {}
    for road in ROADS:
        b = copy_on(road, booster)
        on_road(road, monkeypatch, lambda: r.refine_last_round_xgb_c(b, dm, 2))
        outs[road] = (bytes(b.save_raw(raw_format="json")), b.save_config(), b.predict(dm).tobytes())
    assert outs["binary"] == outs["text"] == outs["document"]


def test_last_tree_refinement_on_every_road(monkeypatch):
    booster, dm = train("reg", "exact", 5)
    outs = {}
    for road in ROADS:
        b = copy_on(road, booster)
        on_road(road, monkeypatch, lambda: [r.refine_last_tree_xgb(b, dm, i) for i in range(5)])
        outs[road] = (bytes(b.save_raw(raw_format="json")), b.save_config(), b.predict(dm).tobytes())
    assert outs["binary"] == outs["text"] == outs["document"]


def test_patched_booster_leaves_the_binary_road(monkeypatch):
    booster, _ = train("reg", "hist", 2)
    calls = []
    real = xgb.Booster.save_raw

    def spy(self, raw_format="deprecated"):
        calls.append(raw_format)
        return real(self, raw_format=raw_format)

    sc = r.get_split_conditions(booster, 0)
    monkeypatch.setattr(xgb.Booster, "save_raw", spy)
    r.get_split_conditions(booster, 0)
    r.set_split_conditions(sc, booster, 0)
    assert calls == ["json", "json"]
    monkeypatch.undo()
    b = copy_on("binary", booster)
    b.save_raw = types.MethodType(spy, b)
    r.set_split_conditions(sc, b, 0)
    assert calls == ["json", "json", "json"]


def refine_round(b, dm):
    if OLD_XGB:
        pytest.skip("the classifier round reads tree_train_param, which this XGBoost does not write")
    r.refine_last_round_xgb_c(b, dm, 1)


# Each writer's document road is its Python statement: set_split_conditions
# serialises before it looks up load_model, the round write-back looks
# load_model up first, as booster.load_model(bytearray(json.dumps(...))) does.
@pytest.mark.parametrize(
    "kind,write,order",
    [
        ("reg", lambda b, dm: r.set_split_conditions(r.get_split_conditions(b, 1), b, 1), ["dumps", "lookup", "load"]),
        ("multi", refine_round, ["lookup", "dumps", "load"]),
    ],
    ids=["set_split_conditions", "round write-back"],
)
def test_document_road_keeps_the_statement_order(kind, write, order, monkeypatch):
    booster, dm = train(kind, "hist", 2)
    events = []

    class Watched(xgb.Booster):
        def __getattribute__(self, name):
            value = super().__getattribute__(name)
            if name != "load_model":
                return value
            events.append("lookup")

            def load(*a, **kw):
                events.append("load")
                return value(*a, **kw)

            return load

    def dumps(*a, **kw):
        events.append("dumps")
        return json.dumps(*a, **kw)

    b = Watched(model_file=bytearray(booster.save_raw(raw_format="json")))
    events.clear()
    monkeypatch.setattr(r, "json", types.SimpleNamespace(loads=json.loads, dumps=dumps, JSONEncoder=json.JSONEncoder))
    write(b, dm)
    assert events == order
