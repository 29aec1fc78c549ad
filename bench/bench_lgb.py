"""Last-tree refinement of a LightGBM booster: the module against the LightGBM
calls it cannot avoid and against the same steps written with numpy.

    python bench/bench_lgb.py [--quick]

For each size it prints the best of several runs of
  * module:      refine_last_tree_lgb(booster, X, y, weights)
  * lightgbm:    the calls the refinement makes of LightGBM (leaf prediction,
                 output prediction, one-iteration dump, the leaf writes)
  * numpy:       the refinement as numpy statements (same LightGBM calls)
  * own work:    the module and the numpy formulation run on a stand-in that
                 answers with LightGBM's results computed beforehand
and the ratios: the module's own work over the LightGBM calls (target at
1M rows x 255 leaves: at most 0.10), and the numpy formulation's own work
over the module's.
"""

import sys
import time
import types

import lightgbm as lgb
import numpy as np

import quorvanite.core.training.refinement as r

LGB4 = lgb.__version__ >= "4.0.0"


def write_leaf(booster, tree_id, leaf_id, value):
    if LGB4 or isinstance(booster, Cached):
        booster.set_leaf_output(tree_id=tree_id, leaf_id=leaf_id, value=value)
    else:
        r.lgb_set_leaf_output(booster, tree_id=tree_id, leaf_id=leaf_id, value=value)


def numpy_refine(booster, X, y, weights):
    current_iteration = booster.current_iteration() - 1
    num_trees = booster.num_trees()
    num_leaves = booster.dump_model(start_iteration=num_trees - 1, num_iteration=1)["tree_info"][0]["num_leaves"]
    lr, reg_lambda, reg_alpha = (booster.params[k] for k in ("learning_rate", "reg_lambda", "reg_alpha"))
    predicted_leaves = booster.predict(X, start_iteration=num_trees - 1, num_iteration=1, pred_leaf=True)
    if current_iteration == 0:
        targets = y
    else:
        targets = y - booster.predict(X, start_iteration=0, num_iteration=booster.num_trees() - 1)
    for leaf_id in range(num_leaves):
        idxs = np.where(predicted_leaves == leaf_id)[0]
        if len(idxs) == 0:
            continue
        targets_ = targets[idxs]
        w_ = weights[idxs] if weights is not None else None
        mask = ~(np.isnan(targets_) | np.isinf(targets_))
        targets_ = targets_[mask]
        if w_ is not None:
            w_ = w_[mask]
        v = np.sum(targets_) if w_ is None else np.sum(targets_ * w_)
        v = v - reg_alpha if v > reg_alpha else v + reg_alpha
        v = (v / (len(targets_) + reg_lambda)) * lr
        write_leaf(booster, num_trees - 1, leaf_id, v)


def lightgbm_calls(booster, X):
    """The LightGBM work of one refinement, timed part by part."""
    t = {}
    num_trees = booster.num_trees()
    s = time.perf_counter()
    num_leaves = booster.dump_model(start_iteration=num_trees - 1, num_iteration=1)["tree_info"][0]["num_leaves"]
    t["dump"] = time.perf_counter() - s
    s = time.perf_counter()
    leaves = booster.predict(X, start_iteration=num_trees - 1, num_iteration=1, pred_leaf=True)
    t["leaf predict"] = time.perf_counter() - s
    s = time.perf_counter()
    booster.predict(X, start_iteration=0, num_iteration=num_trees - 1)
    t["predict"] = time.perf_counter() - s
    reached = np.unique(leaves)
    current = leaf_values(booster)
    s = time.perf_counter()
    for leaf_id in reached.tolist():
        write_leaf(booster, num_trees - 1, leaf_id, np.float64(current[leaf_id]))
    t["writes"] = time.perf_counter() - s
    assert len(reached) <= num_leaves
    return t


def leaf_values(booster):
    out = {}

    def walk(node):
        if "leaf_index" in node:
            out[node["leaf_index"]] = node["leaf_value"]
        else:
            walk(node["left_child"])
            walk(node["right_child"])

    walk(booster.dump_model(start_iteration=booster.num_trees() - 1, num_iteration=1)["tree_info"][0]["tree_structure"])
    return out


class Cached:
    """The booster's answers to the refinement's questions, computed once: running
    the refinement on it times the refinement's own work alone."""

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


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        s = time.perf_counter()
        fn()
        times.append(time.perf_counter() - s)
    return min(times)


def bench(n, num_leaves, repeat):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 8))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
    w = rng.uniform(0.5, 1.5, size=n)
    params = dict(objective="regression", num_leaves=num_leaves, learning_rate=0.1, reg_lambda=1.0,
                  reg_alpha=0.1, min_data_in_leaf=5, verbose=-1, num_threads=0)
    booster = lgb.train(params, lgb.Dataset(X, y), num_boost_round=3)
    booster.params = dict(params)
    leaves_used = len(np.unique(booster.predict(X, start_iteration=2, num_iteration=1, pred_leaf=True)))

    cached = Cached(booster, X)
    r.lgb = types.SimpleNamespace(__version__="4.0.0")  # writes go to Cached.set_leaf_output
    own_mod = best(lambda: r.refine_last_tree_lgb(cached, X, y, w), repeat)
    own_np = best(lambda: numpy_refine(cached, X, y, w), repeat)
    r.lgb = lgb

    t_mod = best(lambda: r.refine_last_tree_lgb(booster, X, y, w), repeat)
    parts = [lightgbm_calls(booster, X) for _ in range(repeat)]
    t_parts = {k: min(p[k] for p in parts) for k in parts[0]}
    t_lgb = sum(t_parts.values())
    t_np = best(lambda: numpy_refine(booster, X, y, w), repeat)

    print(f"{n:>9,} rows x {num_leaves} leaves ({leaves_used} reached), lightgbm {lgb.__version__}")
    print(f"  module            {t_mod * 1e3:9.2f} ms")
    print(f"  lightgbm calls    {t_lgb * 1e3:9.2f} ms  (" + ", ".join(f"{k} {v * 1e3:.2f}" for k, v in t_parts.items()) + ")")
    print(f"  numpy formulation {t_np * 1e3:9.2f} ms")
    print(f"  own work (LightGBM's answers cached): module {own_mod * 1e3:.2f} ms, numpy formulation {own_np * 1e3:.2f} ms")
    print(f"  module own work / lightgbm calls   {own_mod / t_lgb:.3f}   (module - lightgbm calls: {(t_mod - t_lgb) / t_lgb:.3f})")
    print(f"  numpy own work / module own work   {own_np / own_mod:.1f}")
    print(f"  module / numpy formulation (total) {t_mod / t_np:.3f}")

if __name__ == "__main__":
    quick = "--quick" in sys.argv
    bench(1_000_000 if not quick else 200_000, 255, 3 if quick else 5)
    bench(100_000, 31, 5 if quick else 10)
