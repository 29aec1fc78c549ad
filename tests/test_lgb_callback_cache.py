"""LightGBM callback: the margin cache of the earlier trees' prediction.

The oracle is the same training with the cache switched off
(QV_MARGIN_CACHE=0), which asks LightGBM's predict for the earlier trees
every refined iteration: the final model text must be byte for byte the same.
A spy on lgb.Booster.predict shows where the cache asked the library for the
earlier trees' prediction instead (a fall-back), and where it did not.
"""

import gc
import types
import weakref

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

import quorvanite.core.training.refinement as r

from helpers import assert_refcounts_kept

LGB4 = lgb.__version__ >= "4.0.0"

PARAMS = {
    "num_leaves": 7,
    "learning_rate": 0.3,
    "reg_alpha": 0.1,
    "reg_lambda": 1.0,
    "verbose": -1,
    "min_data_in_leaf": 5,
    "num_threads": 2,
}


def make_data(seed=0, n=300, m=250, features=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, features))
    y = X[:, 0] - 0.5 * X[:, 1] + rng.normal(scale=0.3, size=n)
    Xr = rng.normal(size=(m, features))
    yr = Xr[:, 0] - 0.5 * Xr[:, 1] + rng.normal(scale=0.3, size=m)
    wr = rng.uniform(0.5, 2.0, m)
    return X, y, Xr, yr, wr


@pytest.fixture
def margins(monkeypatch):
    """Records the iteration count of every prediction of the earlier trees
    (a raw prediction from iteration 0, not of leaf indices)."""
    asked = []
    real = lgb.Booster.predict

    def spy(self, data, *args, **kw):
        if not kw.get("pred_leaf") and kw.get("start_iteration", 0) == 0:
            asked.append(kw.get("num_iteration"))
        return real(self, data, *args, **kw)

    monkeypatch.setattr(lgb.Booster, "predict", spy)
    return asked


def both(monkeypatch, margins, run):
    """run() with the cache and forced through predict: (model text with the
    cache, the earlier-tree predictions it asked for)."""
    monkeypatch.setenv("QV_MARGIN_CACHE", "0")
    forced = run()
    monkeypatch.delenv("QV_MARGIN_CACHE")
    margins.clear()
    cached = run()
    assert cached == forced
    return cached, list(margins)


def set_leaf(booster, tree, leaf, value):
    if LGB4:
        booster.set_leaf_output(tree, leaf, value)
    else:
        r.lgb_set_leaf_output(booster, tree, leaf, value)


def handle_name(booster):
    return "_handle" if hasattr(booster, "_handle") else "handle"


# ------------------------------------------------------- proof: lgb.train


def _nan_features(X, Xr):
    X, Xr = X.copy(), Xr.copy()
    X[::7, 0] = np.nan
    Xr[::5, 0] = np.nan
    Xr[::9, 2] = np.nan
    return X, Xr


CONFIGURATIONS = {
    "regression": ({}, {}),
    "l1": ({"objective": "regression_l1"}, {}),
    "huber": ({"objective": "huber", "alpha": 0.8}, {}),
    "quantile": ({"objective": "quantile", "alpha": 0.3}, {}),
    "fair": ({"objective": "fair"}, {}),
    "mape": ({"objective": "mape"}, {"positive": True}),
    "weights": ({}, {"weights": True}),
    "missing values": ({}, {"nan": True}),
    "float32 features": ({}, {"float32": True}),
    "Fortran-ordered features": ({}, {"fortran": True}),
    "init score on the training set": ({}, {"init_score": True}),
    "no boost from average": ({"boost_from_average": False}, {}),
    "l1 without boost from average": ({"objective": "regression_l1", "boost_from_average": False}, {}),
    "refine three iterations": ({}, {"steps": 3}),
    "pandas features": ({}, {"pandas": True}),
    "learning-rate schedule": ({}, {"schedule": True}),
    "early stopping": ({}, {"early_stopping": True}),
    "goss": ({"data_sample_strategy": "goss"} if LGB4 else {"boosting": "goss"}, {}),
}


@pytest.mark.parametrize("name", CONFIGURATIONS)
def test_cached_training_gives_the_model_of_predicted_training(monkeypatch, margins, name):
    extra, how = CONFIGURATIONS[name]
    X, y, Xr, yr, wr = make_data()
    if how.get("positive"):
        y, yr = np.abs(y) + 1.0, np.abs(yr) + 1.0
    if how.get("nan"):
        X, Xr = _nan_features(X, Xr)
    if how.get("float32"):
        Xr = Xr.astype(np.float32)
    if how.get("fortran"):
        Xr = np.asfortranarray(Xr)
    if how.get("pandas"):
        Xr = pd.DataFrame(Xr, columns=[f"f{i}" for i in range(Xr.shape[1])])
    params = dict(PARAMS, **extra)
    rounds = 12
    steps = how.get("steps", "all")

    def run():
        train = lgb.Dataset(X, y, init_score=np.full(len(y), 0.7) if how.get("init_score") else None)
        kw = {}
        callbacks = [r.RefinementCallbackLGB(Xr, yr, wr if how.get("weights") else None, steps)]
        if how.get("schedule"):
            callbacks.append(lgb.reset_parameter(learning_rate=lambda i: 0.3 * 0.9**i))
        if how.get("early_stopping"):
            kw["valid_sets"] = [lgb.Dataset(Xr[:100], yr[:100], reference=train)]
            callbacks.append(lgb.early_stopping(3, verbose=False))
        booster = lgb.train(params, train, rounds if not how.get("early_stopping") else 60, callbacks=callbacks, **kw)
        return booster.model_to_string()

    _, asked = both(monkeypatch, margins, run)
    # Tree 0 needs no earlier prediction, and every later iteration follows
    # from the one before it: the library is never asked.
    assert asked == []


def test_sklearn_wrapper(monkeypatch, margins):
    X, y, Xr, yr, wr = make_data(1)

    def run():
        model = lgb.LGBMRegressor(
            n_estimators=10,
            num_leaves=7,
            reg_alpha=0.1,
            reg_lambda=1.0,
            learning_rate=0.3,
            min_child_samples=5,
            n_jobs=2,
            verbose=-1,
        )
        model.fit(X, y, callbacks=[r.RefinementCallbackLGB(Xr, yr, wr)])
        return model.booster_.model_to_string()

    assert both(monkeypatch, margins, run)[1] == []


@pytest.mark.parametrize("how", ["all", "three steps", "early stopping", "continued"])
def test_cross_validation_refines_every_fold_as_one_training(monkeypatch, margins, how):
    # lgb.cv hands the callback a CVBooster: each fold's booster must come out
    # as the literal refinement of that booster after every chosen iteration.
    X, y, Xr, yr, wr = make_data(10)
    steps = 3 if how == "three steps" else "all"
    init = lgb.train(PARAMS, lgb.Dataset(X, y), 3) if how == "continued" else None
    rounds = 80 if how == "early stopping" else 12

    def cv(callback):
        callbacks = [callback]
        if how == "early stopping":
            callbacks.append(lgb.early_stopping(2, verbose=False))
        out = lgb.cv(
            dict(PARAMS, metric="l2"),
            lgb.Dataset(X, y),
            num_boost_round=rounds,
            nfold=3,
            stratified=False,
            seed=4,
            callbacks=callbacks,
            return_cvbooster=True,
            init_model=init,
        )
        return [b.model_to_string() for b in out["cvbooster"].boosters], out

    def literal(env):
        if steps == "all" or env.iteration < steps:
            for b in env.model.boosters:
                r.refine_last_tree_lgb(b, X=Xr, y=yr, weights=wr)

    expected, out = cv(literal)
    if how == "early stopping":
        assert len(next(v for k, v in out.items() if k.endswith("l2-mean"))) < rounds
    got, asked = both(monkeypatch, margins, lambda: cv(r.RefinementCallbackLGB(Xr, yr, wr, steps))[0])
    assert got == expected
    # Each fold keeps a cache of its own: no fold asks for its earlier trees.
    assert asked == ([3, 3, 3] if how == "continued" else [])


IDLE = {
    # case: the earlier-tree predictions asked for when training grew t trees
    # in 15 rounds (the iterations from t on add none)
    "nothing changes": lambda t: [],
    # The learning rate the last tree is refined with changes every iteration.
    "learning-rate schedule": lambda t: [t - 1] * (15 - t),
    "labels edited in place": lambda t: [t - 1],
    "weights edited in place": lambda t: [t - 1],
}


@pytest.mark.parametrize("case", IDLE)
def test_iterations_that_grow_no_tree(monkeypatch, margins, case):
    # Once no split gains min_gain_to_split LightGBM adds no tree, and still
    # calls the callbacks to the last round. Refining the last tree again
    # would write the values it holds, unless something it reads changed.
    X, y, Xr, yr, wr = make_data()
    trees = []

    def run():
        cb = r.RefinementCallbackLGB(Xr, yr.copy(), wr.copy())
        callbacks = [cb]
        if case == "learning-rate schedule":
            callbacks.append(lgb.reset_parameter(learning_rate=lambda i: 0.3 * 0.9**i))

        def edit(env):
            if env.iteration == 12 and case == "labels edited in place":
                cb.y[:50] += 1.0
            if env.iteration == 12 and case == "weights edited in place":
                cb.weights[:50] *= 2.0

        booster = lgb.train(dict(PARAMS, min_gain_to_split=8.0), lgb.Dataset(X, y), 15, callbacks=callbacks + [edit])
        trees.append(booster.num_trees())
        return booster.model_to_string()

    _, asked = both(monkeypatch, margins, run)
    assert trees[0] == trees[1] < 12
    assert asked == IDLE[case](trees[0])


def test_same_callback_serves_trainings_in_turn(monkeypatch, margins):
    X, y, Xr, yr, wr = make_data(2)
    fresh = [
        lgb.train(PARAMS, lgb.Dataset(X, y + s), 8, callbacks=[r.RefinementCallbackLGB(Xr, yr, wr)]).model_to_string()
        for s in (0.0, 1.0, 0.0)
    ]
    cb = r.RefinementCallbackLGB(Xr, yr, wr)
    margins.clear()
    again = [lgb.train(PARAMS, lgb.Dataset(X, y + s), 8, callbacks=[cb]).model_to_string() for s in (0.0, 1.0, 0.0)]
    assert again == fresh
    assert margins == []
    # The module adds nothing to the callback's attributes (LightGBM itself
    # sets `order` on every callback it is given).
    assert set(vars(cb)) - {"order"} == {"X", "y", "weights", "n_refinement_steps"}


def test_cache_keeps_no_booster_alive():
    X, y, Xr, yr, wr = make_data(3)
    cb = r.RefinementCallbackLGB(Xr, yr, wr)
    booster = lgb.train(PARAMS, lgb.Dataset(X, y), 5, callbacks=[cb])
    gone = weakref.ref(booster)
    del booster
    gc.collect()
    assert gone() is None
    # A callback that dies takes its cache along; a new one starts afresh.
    dead = weakref.ref(cb)
    del cb
    gc.collect()
    assert dead() is None


def test_refused_objective_is_refused_as_without_the_cache(monkeypatch):
    X, y, Xr, yr, wr = make_data(4)
    params = dict(PARAMS, objective="cross_entropy_lambda")
    errors = []
    for switch in ("0", "1"):
        monkeypatch.setenv("QV_MARGIN_CACHE", switch)
        with pytest.raises(ValueError) as e:
            lgb.train(
                params,
                lgb.Dataset(X, (y > 0).astype(float)),
                3,
                callbacks=[r.RefinementCallbackLGB(Xr, (yr > 0).astype(float))],
            )
        errors.append(str(e.value))
    assert errors[0] == errors[1] and "transforms" in errors[0]


# ------------------------------------------------------------ fall-backs
#
# Each scenario drives a training by hand (update, then the callback, as
# lgb.train does) and does something between iterations that the cache
# cannot know about. It runs once with the cache and once forced through
# predict; the models must agree, and the cache must have asked the library
# for the earlier trees' prediction exactly at the iterations given.

ROUNDS = 8


def drive(cb, booster, rounds=ROUNDS, between=None, iteration=lambda i: i):
    for i in range(rounds):
        booster.update()
        if between:
            between(i, cb, booster)
        cb(types.SimpleNamespace(model=booster, iteration=iteration(i)))


def scenario_booster_swap(data):
    # Two boosters refined by one callback in turn: each call sees another booster.
    X, y, Xr, yr, wr = data
    cb = r.RefinementCallbackLGB(Xr, yr, wr)
    a = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    b = lgb.Booster(PARAMS, lgb.Dataset(X, -y))
    for i in range(4):
        for booster in (a, b):
            booster.update()
            cb(types.SimpleNamespace(model=booster, iteration=i))
    return a.model_to_string() + b.model_to_string()


def scenario_handle_swap(data):
    # The booster object stays, its native model is another one.
    X, y, Xr, yr, wr = data
    other = lgb.Booster(PARAMS, lgb.Dataset(X, -y))
    name = handle_name(other)

    def swap(i, cb, booster):
        if i <= 4:
            other.update()
        if i == 4:
            mine, theirs = getattr(booster, name), getattr(other, name)
            setattr(booster, name, theirs)
            setattr(other, name, mine)

    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=swap)
    return booster.model_to_string() + other.model_to_string()


def scenario_skipped_iteration(data):
    X, y, Xr, yr, wr = data
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    cb = r.RefinementCallbackLGB(Xr, yr, wr)
    drive(cb, booster, iteration=lambda i: i if i < 4 else i + 1)
    drive(cb, booster, rounds=3, iteration=lambda i: 5)  # the same iteration again and again
    return booster.model_to_string()


def scenario_unrefined_tree(data):
    # An update the callback does not see: one tree more than it has summed.
    X, y, Xr, yr, wr = data
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    cb = r.RefinementCallbackLGB(Xr, yr, wr)
    drive(cb, booster, rounds=4)
    booster.update()
    drive(cb, booster, rounds=3, iteration=lambda i: 4 + i)
    return booster.model_to_string()


def scenario_earlier_tree_edited(data):
    # Another callback writes a leaf of an earlier tree after the refinement.
    X, y, Xr, yr, wr = data

    def edit(i, cb, booster):
        if i == 4:
            set_leaf(booster, 1, 0, 0.125)

    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=edit)
    return booster.model_to_string()


def scenario_editing_callback_in_training(data):
    # The same through lgb.train: an editing callback after ours.
    X, y, Xr, yr, wr = data

    def editor(env):
        if env.iteration == 3:
            set_leaf(env.model, 0, 1, -0.25)

    booster = lgb.train(PARAMS, lgb.Dataset(X, y), ROUNDS, callbacks=[r.RefinementCallbackLGB(Xr, yr, wr), editor])
    return booster.model_to_string()


def _replace(attr, make):
    def between(i, cb, booster):
        if i == 4:
            setattr(cb, attr, make(getattr(cb, attr)))

    return between


def scenario_other_X(data):
    X, y, Xr, yr, wr = data
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=_replace("X", np.copy))
    return booster.model_to_string()


def scenario_other_y(data):
    X, y, Xr, yr, wr = data
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=_replace("y", lambda v: v + 0.5))
    return booster.model_to_string()


def scenario_other_weights(data):
    X, y, Xr, yr, wr = data
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=_replace("weights", lambda v: v[::-1].copy()))
    return booster.model_to_string()


def scenario_X_edited_in_place(data):
    X, y, Xr, yr, wr = data
    Xr = Xr.copy()

    def edit(i, cb, booster):
        if i == 4:
            cb.X[:50, 0] += 3.0

    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=edit)
    return booster.model_to_string()


def scenario_two_signs_flipped_in_place(data):
    # Two values of one column negated: a hash that combines its words by
    # xor-then-multiply in one chain sees the two flips cancel out.
    X, y, Xr, yr, wr = data
    Xr = Xr.copy()

    def edit(i, cb, booster):
        if i == 4:
            cb.X[0, 0] = -cb.X[0, 0]
            cb.X[1, 0] = -cb.X[1, 0]

    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=edit)
    return booster.model_to_string()


def scenario_frame_edited_in_place(data):
    X, y, Xr, yr, wr = data
    frame = pd.DataFrame(Xr.copy(), columns=list("abcd"))

    def edit(i, cb, booster):
        if i == 4:
            cb.X.iloc[:50, 0] = cb.X.iloc[:50, 0] + 3.0

    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(frame, yr, wr), booster, between=edit)
    return booster.model_to_string()


def scenario_strided_X(data):
    # A view whose bytes are not one block: the cache cannot hash its
    # contents cheaply, so the callback refines as it would without a cache.
    X, y, Xr, yr, wr = data
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr[::2], yr[::2], wr[::2]), booster)
    return booster.model_to_string()


def scenario_continued_training(data):
    X, y, Xr, yr, wr = data
    start = lgb.train(PARAMS, lgb.Dataset(X, y), 4)
    booster = lgb.train(PARAMS, lgb.Dataset(X, y), 5, init_model=start, callbacks=[r.RefinementCallbackLGB(Xr, yr, wr)])
    return booster.model_to_string()


def scenario_objective_reset(data):
    # The kind the refinement goes by changes with the objective.
    X, y, Xr, yr, wr = data

    def reset(i, cb, booster):
        if i == 4:
            booster.reset_parameter({"objective": "huber"})

    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster, between=reset)
    return booster.model_to_string()


def scenario_subclassed_booster(data):
    class Mine(lgb.Booster):
        pass

    X, y, Xr, yr, wr = data
    booster = Mine(PARAMS, lgb.Dataset(X, y))
    drive(r.RefinementCallbackLGB(Xr, yr, wr), booster)
    return booster.model_to_string()


def scenario_copied_booster(data):
    # Refining a copy (another object with the same trees) between iterations.
    X, y, Xr, yr, wr = data
    cb = r.RefinementCallbackLGB(Xr, yr, wr)
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    copies = []

    def refine_copy(i, cb, booster):
        if i == 4:
            copies.append(lgb.Booster(model_str=booster.model_to_string()))
            copies[-1].params = dict(booster.params)
            cb(types.SimpleNamespace(model=copies[-1], iteration=i - 1))

    drive(cb, booster, between=refine_copy)
    return booster.model_to_string() + copies[0].model_to_string()


SCENARIOS = [
    # (scenario, the earlier-tree predictions the cache asks for, by iteration count)
    (scenario_booster_swap, [1, 1, 2, 2, 3, 3]),
    (scenario_handle_swap, [4]),
    (scenario_skipped_iteration, [4, 8, 9, 10]),
    (scenario_unrefined_tree, [5]),
    (scenario_earlier_tree_edited, [4]),
    (scenario_editing_callback_in_training, [4]),
    (scenario_other_X, [4]),
    (scenario_other_y, [4]),
    (scenario_other_weights, [4]),
    (scenario_X_edited_in_place, [4]),
    (scenario_two_signs_flipped_in_place, [4]),
    (scenario_frame_edited_in_place, [4]),
    (scenario_strided_X, list(range(1, ROUNDS))),
    (scenario_continued_training, [4]),
    (scenario_objective_reset, []),
    (scenario_subclassed_booster, list(range(1, ROUNDS))),
    (scenario_copied_booster, [4, 4]),
]


@pytest.mark.parametrize("scenario,asked", SCENARIOS, ids=[s.__name__[9:] for s, _ in SCENARIOS])
def test_fall_back_is_exact(monkeypatch, margins, scenario, asked):
    data = make_data(5)
    _, got = both(monkeypatch, margins, lambda: scenario(data))
    assert got == asked


def test_rebound_refinement_is_called_every_iteration(monkeypatch, margins):
    X, y, Xr, yr, wr = make_data(6)
    real = r.refine_last_tree_lgb
    seen = []

    def rebound(booster, **kw):
        seen.append(booster.num_trees())
        return real(booster, **kw)

    def run():
        cb = r.RefinementCallbackLGB(Xr, yr, wr)
        booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
        drive(cb, booster, rounds=3)
        with monkeypatch.context() as m:
            m.setattr(r, "refine_last_tree_lgb", rebound)
            drive(cb, booster, rounds=3, iteration=lambda i: 3 + i)
        drive(cb, booster, rounds=3, iteration=lambda i: 6 + i)
        return booster.model_to_string()

    _, asked = both(monkeypatch, margins, run)
    assert seen[-3:] == [4, 5, 6]
    # The rebound function predicts as it always did; the cache then starts
    # again from the library's prediction, and goes on from there.
    assert asked == [3, 4, 5, 6]


def test_switch_is_read_at_every_call(monkeypatch, margins):
    X, y, Xr, yr, wr = make_data(7)

    def run(switch_at):
        cb = r.RefinementCallbackLGB(Xr, yr, wr)
        booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))

        def between(i, cb, booster):
            if i in switch_at:
                monkeypatch.setenv("QV_MARGIN_CACHE", switch_at[i])

        drive(cb, booster, between=between)
        monkeypatch.delenv("QV_MARGIN_CACHE", raising=False)
        return booster.model_to_string()

    reference = run({})
    margins.clear()
    assert run({3: "0", 5: "1"}) == reference
    assert margins == [3, 4, 5]


FAILING = ["predict", "num_trees", "model_to_string"] + (["set_leaf_output"] if LGB4 else [])


@pytest.mark.parametrize("method", FAILING)
def test_error_mid_refinement_propagates_and_the_cache_starts_again(monkeypatch, margins, method):
    # An error from the library inside a cached refinement reaches the caller
    # unchanged; the cache cannot know what was written before it, so the
    # next iteration asks the library again.
    X, y, Xr, yr, wr = make_data(8)
    failure = RuntimeError(f"{method} fails today")

    def run():
        cb = r.RefinementCallbackLGB(Xr, yr, wr)
        booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
        drive(cb, booster, rounds=3)
        real = getattr(lgb.Booster, method)
        calls = []

        def failing(self, *args, **kw):
            calls.append(method)
            if len(calls) == (2 if method == "set_leaf_output" else 1):
                raise failure
            return real(self, *args, **kw)

        booster.update()
        if method == "model_to_string":
            # A cached refinement reads the model text again only when the
            # booster's params changed.
            booster.params["refit_decay_rate"] = 0.5
        with monkeypatch.context() as m:
            m.setattr(lgb.Booster, method, failing)
            with pytest.raises(RuntimeError) as e:
                cb(types.SimpleNamespace(model=booster, iteration=3))
            assert e.value is failure
        # The failed iteration's tree stays as it was left; the next ones refine.
        drive(cb, booster, rounds=3, iteration=lambda i: 4 + i)
        return booster.model_to_string()

    _, asked = both(monkeypatch, margins, run)
    assert asked == [4]


def test_cached_calls_keep_reference_counts():
    X, y, Xr, yr, wr = make_data(9)
    cb = r.RefinementCallbackLGB(Xr, yr, wr)
    booster = lgb.Booster(PARAMS, lgb.Dataset(X, y))
    state = {"i": 0}

    def step():
        booster.update()
        cb(types.SimpleNamespace(model=booster, iteration=state["i"]))
        state["i"] += 1

    assert_refcounts_kept([booster, cb, Xr, yr, wr], step, repeat=20, warmup=2)


@pytest.mark.parametrize("edit", ["reorder categories", "float to category"])
def test_in_place_edit_of_a_categorical_frame_is_not_served_from_the_cache(monkeypatch, margins, edit):
    # The edits keep to_numpy() as it was, but not what LightGBM predicts: a
    # booster trained on arrays predicts a categorical column by its codes.
    X, y, Xr, yr, wr = make_data(3)
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 4, len(y)).astype(float)
    start = pd.Categorical(codes) if edit == "reorder categories" else codes
    frame = pd.DataFrame({"a": X[:, 0], "c": start})
    labels = X[:, 0] + codes * 1.5 + rng.normal(scale=0.1, size=len(y))

    def run():
        refine_on = frame.copy()
        cb = r.RefinementCallbackLGB(refine_on, labels)

        def callback(env):
            if env.iteration == 2:
                before = refine_on.to_numpy()
                if edit == "reorder categories":
                    refine_on["c"] = refine_on["c"].cat.reorder_categories([3.0, 2.0, 1.0, 0.0])
                else:
                    refine_on["c"] = pd.Categorical(refine_on["c"], categories=[3.0, 2.0, 1.0, 0.0])
                assert np.array_equal(refine_on.to_numpy(), before)
            cb(env)

        b = lgb.train(
            dict(PARAMS, num_threads=1), lgb.Dataset(frame.to_numpy(), labels), num_boost_round=5, callbacks=[callback]
        )
        return b.model_to_string()

    both(monkeypatch, margins, run)
