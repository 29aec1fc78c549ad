"""The XGBoost refinement callback against plain training, side by side in one run.

    python bench/callback_xgb.py [--quick] [--repeat N] [--threads 1,2,8] [--objective NAME] [--classes K]

Each variant trains the same booster at each thread count (nthread):
  plain     xgb.train alone
  floor     plus a callback making only the call refining a tree cannot
            avoid: the new tree's leaf prediction on the refinement rows
            (model[epoch].predict(d, pred_leaf=True))
  callback  plus RefinementCallbackXGB as users run it (every iteration
            refined, the trees written when training ends)
Medians of --repeat runs, the variants interleaved; ratios to plain and to
the floor. The long problem shows how the cost grows with the rounds.
--objective trains another objective (binary:logistic on the target's sign,
count:poisson on counts of its rate); squared error by default. With
--classes K (3 or more) the booster is a multi:softprob classifier of K
classes (the target cut at its quantiles), whose every round of K trees the
callback refines; the floor predicts that round's leaves.
"""

import argparse
import statistics
import sys
import time

import numpy as np
import xgboost as xgb

from quorvanite.core.training import refinement as r


class Floor(xgb.callback.TrainingCallback):
    """The call refining the new tree cannot avoid."""

    def __init__(self, dmatrix):
        super().__init__()
        self.dmatrix = dmatrix

    def after_iteration(self, model, epoch, evals_log):
        model[epoch].predict(self.dmatrix, pred_leaf=True)
        return False


def problem(n_train, n_ref, features=20, seed=0, objective="reg:squarederror", classes=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_train + n_ref, features)).astype(np.float32)
    y = (X[:, 0] * 2 - X[:, 1] * X[:, 2] + np.sin(X[:, 3]) + rng.normal(size=len(X))).astype(np.float32)
    if classes > 1:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.float32)
    elif objective.startswith(("binary:", "reg:logistic")):
        y = (y > 0).astype(np.float32)
    elif objective in ("count:poisson", "reg:tweedie", "reg:gamma"):
        y = (rng.poisson(np.exp(np.clip(y / 3, -3, 3))) + (objective == "reg:gamma")).astype(np.float32)
    return (X[:n_train], y[:n_train]), (X[n_train:], y[n_train:])


def timed(variant, params, train, ref, rounds):
    dtrain = xgb.DMatrix(*train[:1], label=train[1])
    dref = xgb.DMatrix(ref[0], label=ref[1])
    callbacks = []
    if variant == "floor":
        callbacks = [Floor(dref)]
    elif variant == "callback":
        callbacks = [r.RefinementCallbackXGB(dref, params)]
    t = time.perf_counter()
    xgb.train(params, dtrain, rounds, callbacks=callbacks)
    return time.perf_counter() - t


VARIANTS = ["plain", "floor", "callback"]


def measure(label, n_train, n_ref, rounds, depth, threads, repeat, objective="reg:squarederror", classes=1):
    params = {"objective": objective, "max_depth": depth, "tree_method": "hist", "nthread": threads, "seed": 0}
    if classes > 1:
        objective = "multi:softprob"
        params.update(objective=objective, num_class=classes)
    train, ref = problem(n_train, n_ref, objective=objective, classes=classes)
    times = {v: [] for v in VARIANTS}
    for _ in range(repeat):
        # Interleaved, so that a change of the machine's load touches every variant.
        for v in VARIANTS:
            times[v].append(timed(v, params, train, ref, rounds))
    med = {v: statistics.median(t) for v, t in times.items()}
    print(
        f"\n{label}: {rounds} rounds, depth {depth}, {n_train} training + {n_ref} refinement rows, "
        f"nthread {threads}, {objective}{f' ({classes} classes)' if classes > 1 else ''}, "
        f"XGBoost {xgb.__version__}, medians of {repeat}"
    )
    print(f"  {'variant':<8} {'seconds':>9} {'x plain':>8} {'x floor':>8}")
    for v in VARIANTS:
        print(f"  {v:<8} {med[v]:9.3f} {med[v] / med['plain']:8.2f} {med[v] / med['floor']:8.2f}")
    return med


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller problems, one run each")
    ap.add_argument("--repeat", type=int, default=None)
    ap.add_argument("--threads", default=None, help="comma-separated nthread values (default 1,2,8)")
    ap.add_argument("--objective", default="reg:squarederror", help="the objective trained (default squared error)")
    ap.add_argument("--classes", type=int, default=1, help="a multi:softprob classifier of this many classes")
    a = ap.parse_args()
    threads = [int(t) for t in (a.threads or ("1" if a.quick else "1,2,8")).split(",")]
    repeat = a.repeat or (1 if a.quick else 3)
    for t in threads:
        k = a.classes
        if a.quick:
            measure("main", 20_000, 20_000, 50, 8, t, repeat, a.objective, k)
            measure("long", 5_000, 5_000, 200, 6, t, repeat, a.objective, k)
        else:
            measure("main", 100_000, 100_000, 200, 8, t, repeat, a.objective, k)
            measure("long", 20_000, 20_000, 1000, 8, t, repeat, a.objective, k)
    return 0


if __name__ == "__main__":
    sys.exit(main())
