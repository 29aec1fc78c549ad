"""Decision-tree refinement: the module against model.apply and the numpy formulation.

Prints, per tree size and row count, the best-of-N wall times of
  module  refine_tree_sklearn(model, X, y, w)
  apply   model.apply(X)              (the one call the module cannot avoid)
  numpy   the plain numpy formulation (one full comparison per leaf)
and the ratios (module - apply) / apply and numpy / apply.

    PYTHONPATH=. python bench/bench_tree.py [--quick]
"""
import sys
import time

import numpy as np
from sklearn.tree import DecisionTreeRegressor
from sklearn.tree._tree import TREE_LEAF

from quorvanite.core.training.refinement import refine_tree_sklearn


def refine_numpy(model, X, y, weights=None):
    if weights is None:
        weights = np.ones(len(y))
    leaf_ids = model.apply(X)
    node_idxs_dict = {}
    children = np.where(model.tree_.children_left == TREE_LEAF)[0]
    for t in children:
        node_idxs_dict[t] = np.where(leaf_ids == t)[0]
    for node, idxs in node_idxs_dict.items():
        if len(idxs) == 0:
            continue
        idxs = node_idxs_dict[node]
        average = np.average(y[idxs], weights=weights[idxs])
        model.tree_.value[node] = [average]
    return model


def best(f, repeats):
    t = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    quick = "--quick" in sys.argv
    rng = np.random.default_rng(0)
    n_features = 8
    rows_list = [100_000] if quick else [100_000, 1_000_000]
    leaves_list = [64, 1024, 4096]
    X_all = rng.standard_normal((max(rows_list), n_features)).astype(np.float32)
    y_all = X_all[:, 0] * 2 + np.sin(X_all[:, 1] * 3) + rng.standard_normal(len(X_all)).astype(np.float32) * 0.1
    y_all = y_all.astype(np.float64)
    w_all = rng.random(len(X_all)) + 0.5
    fit_rows = 200_000
    print(f"X float32 C-contiguous, {n_features} features; y, weights float64; trees fitted on {fit_rows} rows")
    print(f"{'leaves':>6} {'rows':>9} {'module ms':>10} {'apply ms':>9} {'numpy ms':>10} "
          f"{'(mod-apply)/apply':>18} {'numpy/apply':>12}")
    for leaves in leaves_list:
        model = DecisionTreeRegressor(max_leaf_nodes=leaves, random_state=0)
        model.fit(X_all[:fit_rows], y_all[:fit_rows])
        for n in rows_list:
            X, y, w = X_all[:n], y_all[:n], w_all[:n]
            reps = 7 if n <= 100_000 else 5
            t_apply = best(lambda: model.apply(X), reps)
            t_mod = best(lambda: refine_tree_sklearn(model, X, y, w), reps)
            t_np = best(lambda: refine_numpy(model, X, y, w), 1 if n * leaves > 10**8 else 2)
            print(f"{leaves:>6} {n:>9} {t_mod * 1e3:>10.2f} {t_apply * 1e3:>9.2f} {t_np * 1e3:>10.1f} "
                  f"{(t_mod - t_apply) / t_apply:>18.3f} {t_np / t_apply:>12.1f}")


if __name__ == "__main__":
    main()
