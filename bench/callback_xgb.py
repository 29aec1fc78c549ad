"""The XGBoost refinement callback against plain training, side by side in one run.

    python bench/callback_xgb.py [--quick] [--repeat N]

Each variant trains the same booster, one thread (nthread=1):
  plain     xgb.train alone
  floor     plus a callback making only the calls a write-back cannot avoid:
            the new tree's leaf prediction on the refinement rows, the binary
            save and load, set_param
  cache     plus RefinementCallbackXGB as users run it
  predict   plus RefinementCallbackXGB forced to predict the earlier trees
            with XGBoost every iteration (QV_MARGIN_CACHE=0), as before the cache
Medians of --repeat runs; ratios to plain and to the floor.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import xgboost as xgb

from quorvanite.core.training import refinement as r


class Floor(xgb.callback.TrainingCallback):
    """The calls a write-back of the new tree cannot avoid."""

    def __init__(self, dmatrix, params):
        super().__init__()
        self.dmatrix = dmatrix
        self.params = params

    def after_iteration(self, model, epoch, evals_log):
        model[epoch].predict(self.dmatrix, pred_leaf=True)
        raw = model.save_raw("ubj")
        model.load_model(raw)
        model.set_param(self.params)
        return False


def problem(n_train, n_ref, features=20, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_train + n_ref, features)).astype(np.float32)
    y = (X[:, 0] * 2 - X[:, 1] * X[:, 2] + np.sin(X[:, 3]) + rng.normal(size=len(X))).astype(np.float32)
    return (X[:n_train], y[:n_train]), (X[n_train:], y[n_train:])


def timed(variant, params, train, ref, rounds):
    dtrain = xgb.DMatrix(*train[:1], label=train[1])
    dref = xgb.DMatrix(ref[0], label=ref[1])
    callbacks = []
    if variant == "floor":
        callbacks = [Floor(dref, params)]
    elif variant in ("cache", "predict"):
        os.environ["QV_MARGIN_CACHE"] = "1" if variant == "cache" else "0"
        callbacks = [r.RefinementCallbackXGB(dref, params)]
    t = time.perf_counter()
    xgb.train(params, dtrain, rounds, callbacks=callbacks)
    return time.perf_counter() - t


def measure(label, n_train, n_ref, rounds, depth, repeat):
    params = {"max_depth": depth, "tree_method": "hist", "nthread": 1, "seed": 0}
    train, ref = problem(n_train, n_ref)
    variants = ["plain", "floor", "cache", "predict"]
    times = {v: [] for v in variants}
    for _ in range(repeat):
        # Interleaved, so that a change of the machine's load touches every variant.
        for v in variants:
            times[v].append(timed(v, params, train, ref, rounds))
    med = {v: statistics.median(t) for v, t in times.items()}
    print(f"\n{label}: {rounds} rounds, depth {depth}, {n_train} training + {n_ref} refinement rows, "
          f"XGBoost {xgb.__version__}, medians of {repeat}")
    print(f"  {'variant':<8} {'seconds':>9} {'x plain':>8} {'x floor':>8}")
    for v in variants:
        print(f"  {v:<8} {med[v]:9.3f} {med[v] / med['plain']:8.2f} {med[v] / med['floor']:8.2f}")
    print(f"  cache is {med['predict'] / med['cache']:.2f}x faster than predicting each iteration")
    return med


def growth(n, rounds, depth, repeat):
    """Each variant at two round counts on the same rows: how its time grows."""
    meds = [measure("long", n, n, k, depth, repeat) for k in rounds]
    f = rounds[1] / rounds[0]
    print(f"\n  growth from {rounds[0]} to {rounds[1]} rounds ({f:.0f}x the rounds; {f * f:.0f}x would be quadratic):")
    for v in meds[0]:
        print(f"  {v:<8} {meds[1][v] / meds[0][v]:6.2f}x")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller problems, one run each")
    ap.add_argument("--repeat", type=int, default=None)
    a = ap.parse_args()
    saved = os.environ.get("QV_MARGIN_CACHE")
    try:
        if a.quick:
            repeat = a.repeat or 1
            measure("main", 20_000, 20_000, 50, 8, repeat)
            growth(5_000, (50, 200), 6, repeat)
        else:
            repeat = a.repeat or 3
            measure("main", 100_000, 100_000, 200, 8, repeat)
            growth(20_000, (200, 1000), 8, 1 if a.repeat is None else repeat)
    finally:
        if saved is None:
            os.environ.pop("QV_MARGIN_CACHE", None)
        else:
            os.environ["QV_MARGIN_CACHE"] = saved
    return 0


if __name__ == "__main__":
    sys.exit(main())
