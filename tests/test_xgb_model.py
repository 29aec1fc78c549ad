"""Split conditions of an XGBoost tree and the numpy-aware JSON encoder."""
import datetime as dt
import decimal
import json
import sys
import types

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(20, 3)).astype(np.float32)
    y = (X[:, 0] * 2 + rng.normal(size=20)).astype(np.float32)
    return X, y


@pytest.fixture
def booster(data):
    X, y = data
    return xgb.train({"max_depth": 2, "learning_rate": 0.5}, xgb.DMatrix(X, label=y), 3)


def tree_json(b, i):
    return json.loads(b.save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"]["trees"][i]


# ---- NpEncoder ----

@pytest.mark.parametrize(
    "value, expected",
    [
        (np.float32(1.5), "1.5"),
        (np.float32(0.1), "0.10000000149011612"),
        (np.float16(0.5), "0.5"),
        (np.complex64(2 + 3j), "2.0"),
        (np.int64(7), "7"),
        (np.uint8(255), "255"),
        (np.bool_(True), "true"),
        (np.bool_(False), "false"),
        (np.arange(4).reshape(2, 2), "[[0, 1], [2, 3]]"),
        (np.array(2.5), "2.5"),
        (np.array([np.float32(0.25)]), "[0.25]"),
        (np.bytes_(b"ab"), '"b\'ab\'"'),
        (dt.datetime(2020, 1, 2, 3, 4, 5), '"2020-01-02T03:04:05"'),
        (dt.date(2020, 1, 2), '"2020-01-02"'),
        (dt.timedelta(days=1, hours=2), '"1 day, 2:00:00"'),
        (np.float64(0.1), "0.1"),
        (np.str_("x"), '"x"'),
    ],
)
@pytest.mark.filterwarnings("ignore::numpy.ComplexWarning")
def test_encoder_writes_numpy_and_date_values(value, expected):
    assert json.dumps(value, cls=r.NpEncoder) == expected
    assert json.dumps({"a": [value]}, cls=r.NpEncoder) == '{"a": [%s]}' % expected


@pytest.mark.parametrize("value", [{1, 2}, decimal.Decimal("1.5"), object()])
def test_encoder_leaves_the_rest_to_the_base_class(value):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        json.dumps(value, cls=r.NpEncoder)


def test_encoder_reads_module_globals_when_called(monkeypatch):
    class Stamp:
        def isoformat(self):
            return "stamped"

    # Dates are recognised through the module's globals at call time.
    monkeypatch.setattr(r, "datetime", Stamp)
    assert json.dumps(Stamp(), cls=r.NpEncoder) == '"stamped"'

    # The final step is super(NpEncoder, self): with the global rebound to an
    # unrelated encoder class the two-argument super refuses the instance.
    class Other(json.JSONEncoder):
        pass

    encoder = r.NpEncoder()
    monkeypatch.setattr(r, "NpEncoder", Other)
    with pytest.raises(TypeError, match="super"):
        encoder.default({1})

    # A numpy without string_ (as numpy 2 is) breaks everything after step 4.
    monkeypatch.setattr(r, "np", types.SimpleNamespace(
        bool_=np.bool_, floating=np.floating, complexfloating=np.complexfloating,
        integer=np.integer, ndarray=np.ndarray))
    assert encoder.default(np.float32(2)) == 2.0
    with pytest.raises(AttributeError, match="string_"):
        encoder.default(dt.date(2020, 1, 2))


def test_encoder_class_shape():
    assert r.NpEncoder.__bases__ == (json.JSONEncoder,)
    doc = r.NpEncoder.__doc__
    lines = doc.split("\n")
    assert len(lines) == 13 and lines[0] == "" and lines[-1] == "    "
    assert lines[1].startswith("    Encoding of many numpy types is not supported by json library")
    assert lines[5].startswith("    What we use is taken from here: ")
    assert lines[6] == "    See more details here:"
    assert r.NpEncoder.default.__qualname__ == "NpEncoder.default"


# ---- get_split_conditions ----

def test_get_returns_a_fresh_copy_of_the_list(booster):
    sc = r.get_split_conditions(booster, 1)
    assert type(sc) is list and sc == tree_json(booster, 1)["split_conditions"]
    assert r.get_split_conditions(booster, -1) == tree_json(booster, 2)["split_conditions"]
    sc[0] = 1e6
    assert r.get_split_conditions(booster, 1) == tree_json(booster, 1)["split_conditions"]


@pytest.mark.parametrize("idx, exc", [(3, IndexError), (-4, IndexError)])
def test_get_bad_tree_index(booster, idx, exc):
    with pytest.raises(exc):
        r.get_split_conditions(booster, idx)


@pytest.mark.parametrize("idx, name", [(True, "bool"), (np.int64(0), "numpy.int64"), (None, "NoneType")])
def test_get_tree_idx_must_be_int(idx, name):
    class Untouchable:
        def __getattr__(self, a):
            raise AssertionError("booster touched")

    with pytest.raises(TypeError, match=r"Argument 'tree_idx' has incorrect type \(expected int, got %s\)" % name):
        r.get_split_conditions(Untouchable(), idx)


def test_get_result_must_be_list_or_none():
    class FakeBooster:
        def __init__(self, sc):
            self.doc = {"learner": {"gradient_booster": {"model": {"trees": [{"split_conditions": sc}]}}}}

        def save_raw(self, raw_format):
            assert raw_format == "json"
            return bytearray(json.dumps(self.doc).encode())

    assert r.get_split_conditions(FakeBooster(None), 0) is None
    with pytest.raises(TypeError, match="Expected list, got dict"):
        r.get_split_conditions(FakeBooster({"a": 1}), 0)
    with pytest.raises(KeyError):
        r.get_split_conditions(types.SimpleNamespace(save_raw=lambda raw_format: b'{"learner": {}}'), 0)


# ---- set_split_conditions ----

def test_set_in_place_and_copy(booster, data):
    X, _ = data
    d = xgb.DMatrix(X)
    before = booster.predict(d)
    sc = r.get_split_conditions(booster, 1)
    # Unchanged list: predictions unchanged, same booster back.
    assert r.set_split_conditions(sc, booster, 1) is booster
    np.testing.assert_array_equal(booster.predict(d), before)

    leaves = [i for i, c in enumerate(tree_json(booster, 1)["left_children"]) if c == -1]
    new = list(sc)
    for i in leaves:
        new[i] = np.float32(sc[i] + 1.0)
    for truthy in (True, 1, "yes"):
        out = r.set_split_conditions(list(new), booster, 1, truthy)
        assert out is not booster and isinstance(out, xgb.Booster)
        np.testing.assert_array_equal(booster.predict(d), before)
        np.testing.assert_allclose(out.predict(d), before + 1.0, rtol=1e-6)
    for falsy in (False, 0, None):
        b2 = booster.copy()
        assert r.set_split_conditions(list(new), b2, 1, copy=falsy) is b2
        np.testing.assert_allclose(b2.predict(d), before + 1.0, rtol=1e-6)
        np.testing.assert_array_equal(np.float32(r.get_split_conditions(b2, 1)), np.float32(new))


@pytest.mark.parametrize("delta", [-1, 1])
def test_set_length_mismatch_leaves_booster_alone(booster, delta):
    raw = booster.save_raw(raw_format="json")
    sc = r.get_split_conditions(booster, 0)
    new = sc[:-1] if delta < 0 else sc + [0.0]
    with pytest.raises(ValueError, match="^Length of old split conditions must match the length of new split conditions$"):
        r.set_split_conditions(new, booster, 0)
    assert booster.save_raw(raw_format="json") == raw


@pytest.mark.parametrize("sc, idx, name", [((0.5,), "0", "tuple"), (np.zeros(3), None, "numpy.ndarray"), (None, 0, "NoneType")])
def test_set_list_tested_first(booster, sc, idx, name):
    raw = booster.save_raw(raw_format="json")
    with pytest.raises(TypeError, match=r"Argument 'split_conditions' has incorrect type \(expected list, got %s\)" % name):
        r.set_split_conditions(sc, booster, idx)
    assert booster.save_raw(raw_format="json") == raw


def test_set_unserialisable_entry_leaves_booster_alone(booster):
    raw = booster.save_raw(raw_format="json")
    sc = r.get_split_conditions(booster, 0)
    sc[0] = {1}
    with pytest.raises(TypeError, match="not JSON serializable"):
        r.set_split_conditions(sc, booster, 0)
    assert booster.save_raw(raw_format="json") == raw


def test_set_call_sequence(booster, monkeypatch):
    """The document holds the caller's list; dumps gets cls=NpEncoder; the buffer is a bytearray."""
    seen = {}
    real_json = json

    def dumps(doc, **kw):
        seen["doc"], seen["kw"] = doc, kw
        return real_json.dumps(doc, **kw)

    monkeypatch.setattr(r, "json", types.SimpleNamespace(loads=real_json.loads, dumps=dumps))
    created = []

    class FakeXgb:
        @staticmethod
        def Booster(**kw):
            created.append(kw)
            return "new booster"

    monkeypatch.setattr(r, "xgb", FakeXgb)

    class Recorder:
        def __init__(self):
            self.calls = []

        def save_raw(self, *a, **kw):
            self.calls.append(("save_raw", a, kw))
            return booster.save_raw(*a, **kw)

        def load_model(self, *a, **kw):
            self.calls.append(("load_model", a, kw))

    sc = r.get_split_conditions(booster, 2)
    rec = Recorder()
    assert r.set_split_conditions(sc, rec, 2) is rec
    assert seen["kw"] == {"cls": r.NpEncoder}
    assert seen["doc"]["learner"]["gradient_booster"]["model"]["trees"][2]["split_conditions"] is sc
    assert [c[0] for c in rec.calls] == ["save_raw", "load_model"]
    assert rec.calls[0][1:] == ((), {"raw_format": "json"})
    (buf,), kw = rec.calls[1][1:]
    assert type(buf) is bytearray and kw == {}
    assert buf == bytearray(real_json.dumps(seen["doc"], cls=r.NpEncoder).encode())

    rec = Recorder()
    assert r.set_split_conditions(sc, rec, 2, True) == "new booster"
    assert [c[0] for c in rec.calls] == ["save_raw"]
    assert list(created[0]) == ["model_file"] and type(created[0]["model_file"]) is bytearray


def test_no_reference_leaks(booster):
    sc = r.get_split_conditions(booster, 0)
    bad = sc + [0.0]
    counts = lambda: (sys.getrefcount(booster), sys.getrefcount(sc), sys.getrefcount(bad))
    for _ in range(3):
        r.set_split_conditions(sc, booster, 0)
    before = counts()
    for _ in range(20):
        r.get_split_conditions(booster, 0)
        r.set_split_conditions(sc, booster, 0)
        with pytest.raises(ValueError):
            r.set_split_conditions(bad, booster, 0)
        with pytest.raises(IndexError):
            r.set_split_conditions(sc, booster, 9)
    assert counts() == before
