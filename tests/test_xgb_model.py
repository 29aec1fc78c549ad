"""Split conditions of an XGBoost tree and the numpy-aware JSON encoder."""

import copy
import datetime as dt
import decimal
import gc
import json
import pickle
import types

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r

from helpers import assert_refcounts_kept, json_stand_in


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
        (np.bytes_(b"ab"), "\"b'ab'\""),
        (dt.datetime(2020, 1, 2, 3, 4, 5), '"2020-01-02T03:04:05"'),
        (dt.date(2020, 1, 2), '"2020-01-02"'),
        (dt.timedelta(days=1, hours=2), '"1 day, 2:00:00"'),
        (np.float64(0.1), "0.1"),
        (np.str_("x"), '"x"'),
    ],
)
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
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

    # A numpy without string_ (as numpy 2 is): its bytes_ is the same type,
    # and the steps after it still run.
    types_ = dict(
        bool_=np.bool_, floating=np.floating, complexfloating=np.complexfloating, integer=np.integer, ndarray=np.ndarray
    )
    monkeypatch.setattr(r, "np", types.SimpleNamespace(**types_, bytes_=np.bytes_))
    assert encoder.default(np.float32(2)) == 2.0
    assert encoder.default(np.bytes_(b"ab")) == "b'ab'"
    assert encoder.default(dt.date(2020, 1, 2)) == "2020-01-02"
    # With neither name, the lookup itself fails.
    monkeypatch.setattr(r, "np", types.SimpleNamespace(**types_))
    with pytest.raises(AttributeError, match="bytes_"):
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
    with pytest.raises(
        ValueError, match="^Length of old split conditions must match the length of new split conditions$"
    ):
        r.set_split_conditions(new, booster, 0)
    assert booster.save_raw(raw_format="json") == raw


@pytest.mark.parametrize(
    "sc, idx, name", [((0.5,), "0", "tuple"), (np.zeros(3), None, "numpy.ndarray"), (None, 0, "NoneType")]
)
def test_set_list_tested_first(booster, sc, idx, name):
    raw = booster.save_raw(raw_format="json")
    with pytest.raises(
        TypeError, match=r"Argument 'split_conditions' has incorrect type \(expected list, got %s\)" % name
    ):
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

    monkeypatch.setattr(r, "json", json_stand_in(dumps=dumps))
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

    def run():
        r.get_split_conditions(booster, 0)
        r.set_split_conditions(sc, booster, 0)
        with pytest.raises(ValueError):
            r.set_split_conditions(bad, booster, 0)
        with pytest.raises(IndexError):
            r.set_split_conditions(sc, booster, 9)

    assert_refcounts_kept([booster, sc, bad], run, 20)


# ---- cached predictions after a write-back ----
#
# XGBoost caches each data matrix's predictions inside the booster's native
# learner and, before 2.0, keeps them across a model load. A write-back must
# leave no matrix predicting, training or evaluating with the old leaves.

OLD_XGB = xgb.__version__ < "2.0.0"
CACHE_PARAMS = {"max_depth": 3, "eta": 0.3, "reg_lambda": 1.0, "tree_method": "hist", "nthread": 1}


def cache_data(seed, n=200, classes=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + rng.normal(scale=0.3, size=n)
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    return X, y


def with_round_config(booster):
    """XGBoost before 2.0 writes the tree parameters under the updater only; the
    round refinement reads them from tree_train_param, which this copies there."""
    if OLD_XGB:
        save_config = booster.save_config

        def patched():
            config = json.loads(save_config())
            gb = config["learner"]["gradient_booster"]
            gb["tree_train_param"] = next(iter(gb["updater"].values()))["train_param"]
            return json.dumps(config)

        booster.save_config = patched
    return booster


def leaf_values(booster, i):
    sc = r.get_split_conditions(booster, i)
    return [v * 0.5 + 0.125 for v in sc]


WRITERS = {
    "set_split_conditions": lambda b, d: r.set_split_conditions(leaf_values(b, -1), b, b.num_boosted_rounds() - 1),
    "refine_last_tree_xgb": lambda b, d: r.refine_last_tree_xgb(b, d),
    "refine_last_tree_xgb earlier": lambda b, d: r.refine_last_tree_xgb(b, d, 1),
    "refine_last_round_xgb_c": lambda b, d: r.refine_last_round_xgb_c(with_round_config(b), d),
}


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("json_road", [False, True], ids=["own road", "document road"])
def test_write_back_reaches_every_cached_matrix(writer, json_road, monkeypatch):
    classes = 3 if writer == "refine_last_round_xgb_c" else 0
    params = dict(CACHE_PARAMS, objective="multi:softprob", num_class=3) if classes else CACHE_PARAMS
    (X, y), (Xe, ye) = cache_data(1, classes=classes), cache_data(2, classes=classes)
    dtrain, deval, dnew = xgb.DMatrix(X, label=y), xgb.DMatrix(Xe, label=ye), xgb.DMatrix(Xe, label=ye)
    # As xgb.train builds it: both matrices in the learner's cache, and predicted on.
    booster = xgb.Booster(params, [dtrain, deval])
    for i in range(4):
        booster.update(dtrain, i)
    before = booster.predict(deval)
    if json_road:
        monkeypatch.setattr(r, "json", json_stand_in())
    WRITERS[writer](booster, dnew)
    monkeypatch.undo()

    for d, rows in ((dtrain, X), (deval, Xe), (dnew, Xe)):
        assert np.array_equal(booster.predict(d), booster.predict(xgb.DMatrix(rows)))
    assert not np.array_equal(booster.predict(deval), before)
    # Training goes on from the new leaves too: the next tree is the one a
    # booster re-created from the refined model grows.
    twin = copy.copy(booster)
    twin.set_param(params)
    booster.set_param(params)
    booster.update(dtrain, 4)
    twin.update(dtrain, 4)
    assert booster.save_raw(raw_format="json") == twin.save_raw(raw_format="json")


def state(booster):
    py = {k: v for k, v in vars(booster).items() if k not in ("handle", "load_model")}
    return (
        booster.save_raw(raw_format="json"),
        booster.save_config(),
        booster.attributes(),
        booster.feature_names,
        booster.feature_types,
        py,
    )


@pytest.mark.parametrize(
    "params",
    [
        dict(CACHE_PARAMS, eval_metric=["mae", "rmse"], seed=3, nthread=2),
        dict(CACHE_PARAMS, tree_method="exact", reg_alpha=0.5, max_bin=64, validate_parameters=False),
        dict(CACHE_PARAMS, objective="reg:pseudohubererror", subsample=0.7, colsample_bytree=0.5),
    ],
)
def test_write_back_keeps_the_boosters_state(params):
    # Everything a plain load into the same learner leaves (configuration, the
    # model's attributes, feature names and types, best_iteration and the other
    # Python attributes) is left as it is by the one onto a new learner.
    pd = pytest.importorskip("pandas")
    X, y = cache_data(4)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"]).astype({"d": "float32"})
    dtrain = xgb.DMatrix(frame, label=y, feature_types=["q", "q", "float", "int"])
    deval = xgb.DMatrix(frame.iloc[:50], label=y[:50], feature_types=["q", "q", "float", "int"])
    booster = xgb.train(params, dtrain, 40, evals=[(deval, "eval")], early_stopping_rounds=3, verbose_eval=False)
    booster.set_attr(note="kept")
    booster.predict(dtrain)
    # The same learner state, written back by a plain load into its own learner
    # (a load_model of its own keeps the module off the booster's handle).
    plain = pickle.loads(pickle.dumps(booster))
    plain.load_model = plain.load_model
    assert state(plain)[1:4] == state(booster)[1:4]

    i = booster.num_boosted_rounds() - 1
    handle = booster.handle
    r.set_split_conditions(leaf_values(booster, i), booster, i)
    r.set_split_conditions(leaf_values(plain, i), plain, i)
    assert state(booster) == state(plain)
    assert booster.handle is handle

    # The refinements end by restoring the configuration they read.
    r.refine_last_tree_xgb(booster, dtrain)
    r.refine_last_tree_xgb(plain, dtrain)
    assert state(booster) == state(plain)
    assert booster.save_config() == pickle.loads(pickle.dumps(booster)).save_config()


def test_only_xgboosts_own_booster_moves_to_a_new_learner():
    class SubBooster(xgb.Booster):
        pass

    X, y = cache_data(5)
    dtrain = xgb.DMatrix(X, label=y)
    own = xgb.train(CACHE_PARAMS, dtrain, 3)
    sub = SubBooster(model_file=own.save_raw(raw_format="json"))
    for booster, moves in ((own, OLD_XGB), (sub, False)):
        value = booster.handle.value
        r.refine_last_tree_xgb(booster, dtrain)
        assert (booster.handle.value != value) == moves
    # copy=True makes a booster of its own and leaves the one passed alone.
    value = own.handle.value
    r.set_split_conditions(leaf_values(own, 1), own, 1, copy=True)
    assert own.handle.value == value
    del own, sub
    gc.collect()


def rmse_log(booster, d, name, i):
    text = booster.eval_set([(d, name)], i)
    return float(text.split(":")[-1])


@pytest.mark.parametrize("steps", ["all", 3])
@pytest.mark.parametrize(
    "extra", [{}, {"subsample": 0.8, "colsample_bynode": 0.7, "seed": 5}], ids=["plain", "sampled"]
)
def test_training_with_the_callback_grows_plain_trainings_trees(steps, extra):
    """Evaluation during training sees the trees as grown; the booster returned
    holds the refined ones and predicts from them on every matrix, the training
    matrix (whose predictions XGBoost before 2.0 caches) included."""
    params = dict(CACHE_PARAMS, **extra)
    (X, y), (Xn, yn), (Xt, yt) = cache_data(6, 300), cache_data(7, 200), cache_data(8, 200)
    rounds = 8

    def train(callbacks):
        dtrain, dtest = xgb.DMatrix(X, label=y), xgb.DMatrix(Xt, label=yt)
        log = {}
        booster = xgb.train(
            params, dtrain, rounds, evals=[(dtest, "test")], evals_result=log, verbose_eval=False, callbacks=callbacks
        )
        return booster, dtrain, log

    dnew = xgb.DMatrix(Xn, label=yn)
    trained, dtrain, log = train([r.RefinementCallbackXGB(dnew, params, n_refinement_steps=steps)])
    ref, _, ref_log = train([])
    for i in range(rounds if steps == "all" else steps):
        r.refine_last_tree_xgb(ref, dnew, current_iteration=i)

    model = lambda b: json.loads(b.save_raw(raw_format="json"))["learner"]["gradient_booster"]
    assert model(trained) == model(ref)
    assert log == ref_log
    np.testing.assert_array_equal(trained.predict(dtrain), trained.predict(xgb.DMatrix(X)))
    assert np.array_equal(trained.predict(xgb.DMatrix(Xt)), ref.predict(xgb.DMatrix(Xt)))


def test_a_failed_load_leaves_the_booster_on_its_own_learner(monkeypatch):
    X, y = cache_data(9)
    dtrain = xgb.DMatrix(X, label=y)
    booster = xgb.Booster(CACHE_PARAMS, [dtrain])
    for i in range(3):
        booster.update(dtrain, i)
    snapshot = lambda: (booster.predict(dtrain).tobytes(), booster.save_raw(raw_format="json"), booster.save_config())
    before = snapshot()
    handle, value = booster.handle, booster.handle.value
    # A document XGBoost cannot read: its own error, from its own load.
    monkeypatch.setattr(r, "json", json_stand_in(dumps=lambda doc, cls: "{"))
    with pytest.raises(xgb.core.XGBoostError):
        r.set_split_conditions(r.get_split_conditions(booster, 1), booster, 1)
    monkeypatch.undo()
    assert booster.handle is handle and handle.value == value
    assert snapshot() == before
    booster.update(dtrain, 3)
    assert booster.num_boosted_rounds() == 4
