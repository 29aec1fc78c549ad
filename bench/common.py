"""Pieces the benchmarks share: timing, memory high-water marks, the data and
models (trained once and kept under bench/.cache/), the plain numpy
formulations of each refinement, and the library calls each refinement makes.

The numpy formulations are the refinements written as straightforward numpy
and Python statements: one full comparison per leaf, the whole raw JSON model
parsed with json.loads and written back with json.dumps(cls=NpEncoder). They
are the ones the tests prove the module equal to (tests/formulations.py);
here they are only given the benchmark's data and its way of writing.
"""

import ctypes
import functools
import gc
import os
import pickle
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
CACHE = HERE / ".cache"
# The formulations live with the tests; appended, so that nothing there can
# shadow an installed module.
if str(HERE.parent / "tests") not in sys.path:
    sys.path.append(str(HERE.parent / "tests"))

import formulations as f  # noqa: E402


# ---- timing and memory ----


def best(setup, reps):
    """Best wall time of `reps` runs; `setup()` returns the zero-argument run,
    so per-run preparation (a fresh booster copy) is not timed."""
    times = []
    for _ in range(reps):
        run = setup()
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
        del run
    return min(times)


def plain(fn):
    """A setup for `best` whose run is `fn` itself."""
    return lambda: fn


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return None


def rss():
    return _status("VmRSS")


def hwm():
    """The process's resident-set high-water mark in bytes (VmHWM)."""
    return _status("VmHWM")


try:
    _libc = ctypes.CDLL("libc.so.6")
except OSError:
    _libc = None


def _reset_hwm():
    """Hands freed heap back to the system and resets the high-water mark to the
    current resident size; False where the kernel does not allow the reset."""
    gc.collect()
    if _libc is not None and hasattr(_libc, "malloc_trim"):
        _libc.malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def compare(variants, reps):
    """Times several variants under the same load: each one's first run (whose
    peak extra memory is taken over the resident size just before it), then further runs in turn,
    one of each variant per round, so a change of the machine's load between
    rounds weighs on every variant alike.

    `variants` maps a name to a setup (see `best`), or to (setup, runs) where
    one variant needs fewer runs. Returns {name: (best time, peak extra bytes)}.
    """
    plan = {k: v if isinstance(v, tuple) else (v, reps) for k, v in variants.items()}
    times = {k: [] for k in plan}
    extra = {}
    for k, (setup, _) in plan.items():
        run = setup()
        can = _reset_hwm()
        base = rss()
        t0 = time.perf_counter()
        run()
        times[k].append(time.perf_counter() - t0)
        extra[k] = hwm() - base if can else None
        del run
    for i in range(1, max(n for _, n in plan.values())):
        for k, (setup, n) in plan.items():
            if i < n:
                run = setup()
                t0 = time.perf_counter()
                run()
                times[k].append(time.perf_counter() - t0)
                del run
    return {k: (min(times[k]), extra[k]) for k in plan}


# ---- agreement of the module with the numpy formulation ----


def same_values(a, b):
    """Lists of the same values to the bit, of the same types."""
    return [(type(v), np.asarray(v).tobytes()) for v in a] == [(type(v), np.asarray(v).tobytes()) for v in b]


def same_xgb(a, b):
    """XGBoost boosters holding the same model."""
    return bytes(a.save_raw(raw_format="json")) == bytes(b.save_raw(raw_format="json"))


def same_lgb(a, b):
    """LightGBM boosters whose last trees hold the same leaf values, to the bit."""
    va, vb = lgb_leaf_values(a), lgb_leaf_values(b)
    return va.keys() == vb.keys() and same_values(list(va.values()), list(vb.values()))


def same_tree(a, b):
    """scikit-learn trees with the same node values, to the bit."""
    return a.tree_.value.tobytes() == b.tree_.value.tobytes()


# ---- cache ----


def cached(name, make, save, load):
    """The object `load(path)` gives for bench/.cache/`name`, made by `make()`
    and written with `save(obj, path)` the first time."""
    CACHE.mkdir(exist_ok=True)
    ignore = CACHE / ".gitignore"
    if not ignore.exists():
        ignore.write_text("*\n")
    path = CACHE / name
    if not path.exists():
        obj = make()
        tmp = path.with_suffix(path.suffix + f".tmp{os.getpid()}")
        save(obj, tmp)
        tmp.replace(path)
    return load(path)


def cached_pickle(name, make):
    """As cached, through pickle. A pickle holding numpy arrays loads only
    under the numpy line that wrote it (numpy 2 pickles name numpy._core),
    so the name carries numpy's major version."""
    name = f"np{np.__version__.split('.')[0]}-{name}"

    def save(obj, p):
        with open(p, "wb") as f:
            pickle.dump(obj, f, protocol=pickle.HIGHEST_PROTOCOL)

    def load(p):
        with open(p, "rb") as f:
            return pickle.load(f)

    return cached(name, make, save, load)


# ---- decision trees ----


def tree_data(n):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, 8)).astype(np.float32)
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + rng.standard_normal(n).astype(np.float32) * 0.1
    y = y.astype(np.float64)
    w = rng.random(n) + 0.5
    return X, y, w


def tree_model(leaves, fit_rows=200_000):
    from sklearn import __version__ as skv
    from sklearn.tree import DecisionTreeRegressor

    def make():
        X, y, _ = tree_data(fit_rows)
        return DecisionTreeRegressor(max_leaf_nodes=leaves, random_state=0).fit(X, y)

    return cached_pickle(f"tree-{leaves}-{fit_rows}-sk{skv}.pkl", make)


tree_numpy = f.tree_refine


# ---- XGBoost ----


def xgb_regression_data(n, seed):
    import xgboost as xgb

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 10)).astype(np.float32)
    y = (X[:, 0] * 3 + np.sin(X[:, 1]) * X[:, 2] + rng.normal(size=n)).astype(np.float32)
    weight = rng.uniform(0.5, 2, size=n).astype(np.float32) if seed else None
    return xgb.DMatrix(X, label=y, weight=weight)


def xgb_params(threads, depth=8):
    return {
        "max_depth": depth,
        "learning_rate": 0.1,
        "reg_alpha": 0.5,
        "reg_lambda": 1.0,
        "tree_method": "hist",
        "nthread": threads,
    }


def _booster_cache(name, train):
    import xgboost as xgb

    def save(b, p):
        b.save_model(str(p))

    return cached(name, train, save, lambda p: xgb.Booster(model_file=str(p)))


def xgb_regressor(trees, n, max_trees, threads):
    """A depth-8 regression booster of `trees` trees on `n` rows: the first
    trees of one cached `max_trees` booster (hist trees do not depend on how
    many follow), loaded afresh and given the training parameters."""
    import xgboost as xgb

    params = xgb_params(threads)

    def train():
        return xgb.train(dict(params, nthread=os.cpu_count()), xgb_regression_data(n, 0), max_trees)

    whole = _booster_cache(f"xgb-reg-d8-n{n}-t{max_trees}-xgb{xgb.__version__}.ubj", train)
    b = xgb.Booster(model_file=whole[:trees].save_raw(raw_format="ubj")) if trees < max_trees else whole
    b.set_param(params)
    return b, params


def xgb_classes_data(n, k, seed):
    import xgboost as xgb

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 10)).astype(np.float32)
    score = X[:, 0] * 2 + np.sin(X[:, 1]) * X[:, 2] + rng.normal(scale=0.5, size=n)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, k + 1)[1:-1])).astype(np.float32)
    return xgb.DMatrix(X, label=y)


def xgb_classifier(k, rounds, n, threads, depth=6):
    import xgboost as xgb

    params = {
        "objective": "multi:softprob",
        "num_class": k,
        "max_depth": depth,
        "learning_rate": 0.1,
        "reg_alpha": 0.5,
        "reg_lambda": 1.0,
        "tree_method": "hist",
        "nthread": threads,
    }

    def train():
        return xgb.train(dict(params, nthread=os.cpu_count()), xgb_classes_data(n, k, 0), rounds)

    b = _booster_cache(f"xgb-cls-{k}-d{depth}-n{n}-r{rounds}-xgb{xgb.__version__}.ubj", train)
    b.set_param(params)
    return b, params


def fresh_copy(booster):
    """A setup factory: each run gets its own copy of `booster` with its
    training configuration."""
    cfg = booster.save_config()

    def copy():
        b = booster.copy()
        b.load_config(cfg)
        return b

    return copy


class Copies:
    """Setups for `compare` whose runs each get a fresh copy of `booster`. For a
    variant given a name, the copy its latest run worked on is kept in
    `last[name]` and what that run returned in `returned[name]`."""

    def __init__(self, booster):
        self.fresh = fresh_copy(booster)
        self.last, self.returned = {}, {}

    def of(self, fn, *args, name=None):
        """The setup of runs of fn(copy, *args)."""

        def setup():
            b = self.fresh()
            if name is None:
                return lambda: fn(b, *args)
            self.last[name] = b

            def run():
                self.returned[name] = fn(b, *args)

            return run

        return setup


def xgb_last_tree_numpy(booster, dmatrix, ci=None):
    """The last-tree formulation (of iteration `ci`, by default the last),
    written back through the whole document."""
    if ci is None:
        ci = booster.num_boosted_rounds() - 1
    targets, sc = f.xgb_last_tree(booster, dmatrix, ci)
    f.xgb_set_split_conditions(sc, booster, ci)
    return targets


def xgb_last_tree_calls(booster, dmatrix, fmt="json"):
    """The XGBoost calls of a last-tree refinement: save_config, slicing, the
    one-round save_raw, both predicts, the whole model's save_raw and
    load_model of JSON text, load_config. With fmt="ubj" the whole model is
    written and loaded in XGBoost's binary JSON format (UBJSON) instead: the
    floor a refinement that writes back in that format can reach."""
    ci = booster.num_boosted_rounds() - 1
    cfg = booster.save_config()
    sub = booster[ci]
    sub.save_raw(raw_format="json")
    sub.predict(dmatrix, pred_leaf=True)
    if ci:
        booster.predict(dmatrix, iteration_range=(0, ci))
    raw = booster.save_raw(raw_format=fmt)
    booster.load_model(raw)
    booster.load_config(cfg)


xgb_last_tree_calls_ubj = functools.partial(xgb_last_tree_calls, fmt="ubj")


set_split_numpy = f.xgb_set_split_conditions
get_split_numpy = f.xgb_get_split_conditions


def xgb_round_numpy(booster, dmatrix, current_iteration):
    f.xgb_load_document(booster, f.xgb_last_round(booster, dmatrix, current_iteration))


def xgb_round_calls(booster, dmatrix, current_iteration, fmt="json"):
    """The XGBoost calls of a round refinement: save_config, slicing, the
    one-round save_raw, the leaf predict, the predict of the earlier rounds
    (not in round 0), the whole model's save_raw and load_model of JSON text
    (UBJSON with fmt="ubj"), load_config."""
    cfg = booster.save_config()
    subbooster = booster[current_iteration]
    subbooster.save_raw(raw_format="json")
    subbooster.predict(dmatrix, pred_leaf=True, strict_shape=True)
    if current_iteration:
        booster[:current_iteration].predict(dmatrix, strict_shape=True)
    raw = booster.save_raw(raw_format=fmt)
    booster.load_model(raw)
    booster.load_config(cfg)


xgb_round_calls_ubj = functools.partial(xgb_round_calls, fmt="ubj")


def numpy_callback_xgb(dmatrix, model_params):
    """RefinementCallbackXGB written in Python over the numpy formulation:
    plain training, then each iteration's tree refined in order when it ends."""
    import xgboost as xgb

    class NumpyRefinementCallback(xgb.callback.TrainingCallback):
        def before_training(self, model):
            self.start = model.num_boosted_rounds()
            return model

        def after_training(self, model):
            config = model.save_config()
            for k in range(self.start, model.num_boosted_rounds()):
                xgb_last_tree_numpy(model, dmatrix, k)
                model.load_config(config)
            return model

    return NumpyRefinementCallback()


def calls_callback_xgb(dmatrix, model_params):
    """A callback that makes only the call refining a tree cannot avoid, the
    new tree's leaf prediction on the refinement rows: the floor of training
    with refinement."""
    import xgboost as xgb

    class CallsOnlyCallback(xgb.callback.TrainingCallback):
        def after_iteration(self, model, epoch, evals_log):
            model[epoch].predict(dmatrix, pred_leaf=True)
            return False

    return CallsOnlyCallback()


# ---- LightGBM ----


def lgb_data(n):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 8))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
    w = rng.uniform(0.5, 1.5, size=n)
    return X, y, w


def lgb_params(num_leaves, threads):
    return dict(
        objective="regression",
        num_leaves=num_leaves,
        learning_rate=0.1,
        reg_lambda=1.0,
        reg_alpha=0.1,
        min_data_in_leaf=5,
        verbose=-1,
        num_threads=threads,
    )


def lgb_booster(n, num_leaves, threads, rounds=3):
    import lightgbm as lgb

    params = lgb_params(num_leaves, threads)

    def train():
        X, y, _ = lgb_data(n)
        return lgb.train(dict(params, num_threads=os.cpu_count()), lgb.Dataset(X, y), num_boost_round=rounds)

    booster = cached(
        f"lgb-{num_leaves}-n{n}-r{rounds}-lgb{lgb.__version__}.txt",
        train,
        lambda b, p: b.save_model(str(p)),
        lambda p: lgb.Booster(model_file=str(p)),
    )
    booster.params = dict(params)
    return booster


def _lgb4():
    import lightgbm as lgb

    return lgb.__version__ >= "4.0.0"


def lgb_write_leaf(booster, tree_id, leaf_id, value):
    from quorvanite.core.training import refinement as r

    if _lgb4() or isinstance(booster, LgbAnswers):
        booster.set_leaf_output(tree_id=tree_id, leaf_id=leaf_id, value=value)
    else:
        r.lgb_set_leaf_output(booster, tree_id=tree_id, leaf_id=leaf_id, value=value)


def lgb_threads(booster):
    """predict's keywords for the thread count the booster was trained with, as
    the module passes it: LightGBM's predict would otherwise use every core."""
    import lightgbm as lgb

    if type(booster) is not lgb.Booster:
        return {}
    for key in ("num_threads", "num_thread", "nthread", "nthreads", "n_jobs"):
        if key in booster.params:
            n = booster.params[key]
            return {"num_threads": n} if type(n) is int and n > 0 else {}
    return {}


def lgb_numpy(booster, X, y, weights):
    """The last-tree formulation, predicting with the training thread count and
    writing each leaf as the module does for the installed LightGBM."""
    f.lgb_last_tree(
        booster, X, y, weights, write=functools.partial(lgb_write_leaf, booster), predict_kw=lgb_threads(booster)
    )


def lgb_leaf_values(booster):
    """Leaf index -> value of the last tree."""
    return f.lgb_leaf_values(booster, booster.num_trees() - 1)


def lgb_calls(booster, X):
    """The LightGBM calls of a refinement: the model text of the last
    iteration, the dump, the leaf predict, the output predict and one write per
    reached leaf (of its current value)."""
    num_trees = booster.num_trees()
    threads = lgb_threads(booster)
    booster.model_to_string(num_iteration=1, start_iteration=num_trees - 1)
    booster.dump_model(start_iteration=num_trees - 1, num_iteration=1)
    leaves = booster.predict(X, start_iteration=num_trees - 1, num_iteration=1, pred_leaf=True, **threads)
    booster.predict(X, start_iteration=0, num_iteration=num_trees - 1, **threads)
    return leaves


def lgb_calls_setup(booster, X):
    """Setup for timing lgb_calls: the leaf values to write are read outside
    the timed run."""
    reached = np.unique(
        booster.predict(X, start_iteration=booster.num_trees() - 1, num_iteration=1, pred_leaf=True)
    ).tolist()
    current = lgb_leaf_values(booster)

    def run():
        lgb_calls(booster, X)
        t = booster.num_trees() - 1
        for leaf_id in reached:
            lgb_write_leaf(booster, t, leaf_id, np.float64(current[leaf_id]))

    return lambda: run


class LgbAnswers:
    """The booster's answers to a refinement's questions, computed once: a
    refinement run on it takes its own time alone."""

    def __init__(self, booster, X):
        n = booster.num_trees()
        self.params = dict(booster.params)
        self._done = booster.current_iteration()
        self._trees = n
        self._dump = booster.dump_model(start_iteration=n - 1, num_iteration=1)
        self._leaves = booster.predict(X, start_iteration=n - 1, num_iteration=1, pred_leaf=True)
        self._pred = booster.predict(X, start_iteration=0, num_iteration=n - 1)

    def current_iteration(self):
        return self._done

    def num_trees(self):
        return self._trees

    def dump_model(self, **kw):
        return self._dump

    def predict(self, X, **kw):
        return self._leaves if kw.get("pred_leaf") else self._pred

    def set_leaf_output(self, **kw):
        return self
