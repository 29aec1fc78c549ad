"""Model quality with the refinement callbacks: test RMSE over several seeds.

    python bench/quality_callbacks.py [--quick] [--seeds N] [--rounds N] [--rows N]

Rows are split 50/25/25 into training, refinement and test rows. The
refinement and test rows come from the same distribution; under drift it
differs from the training rows':
  iid       no drift
  level     the target shifted by +3
  scale     the target scaled by 1.5
  effect    the first feature's effect changed from +2 to -1
Each model has the same hyperparameters and rounds:
  xgb plain       XGBoost trained on the training rows
  xgb callback    the same with RefinementCallbackXGB on the refinement rows
  xgb continued   plain, then 20% more rounds on the refinement rows (xgb_model=)
  lgb plain       LightGBM trained on the training rows
  lgb callback    the same with RefinementCallbackLGB on the refinement rows
Prints the mean test RMSE (and how often each model beats plain training).
"""

import argparse
import statistics
import sys

import lightgbm as lgb
import numpy as np
import xgboost as xgb

from quorvanite.core.training import refinement as r

DRIFTS = ("iid", "level", "scale", "effect")


def make(seed, n, drift):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8)).astype(np.float32)
    coef = np.full(n, 2.0)
    ntr = n // 2
    if drift == "effect":
        coef[ntr:] = -1.0
    y = coef * X[:, 0] - X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + 0.5 * X[:, 4] ** 2 + rng.normal(size=n)
    if drift == "level":
        y[ntr:] += 3.0
    elif drift == "scale":
        y[ntr:] *= 1.5
    y = y.astype(np.float32)
    nref = (n - ntr) // 2
    parts = np.split(np.arange(n), [ntr, ntr + nref])
    return [(X[p], y[p]) for p in parts]


def rmse(pred, y):
    return float(np.sqrt(np.mean((pred - y) ** 2)))


def models(seed, n, drift, rounds):
    (Xt, yt), (Xr, yr), (Xs, ys) = make(seed, n, drift)
    out = {}
    p = {"max_depth": 4, "eta": 0.1, "tree_method": "hist", "nthread": 2, "seed": seed}
    dtrain, dref, dtest = xgb.DMatrix(Xt, label=yt), xgb.DMatrix(Xr, label=yr), xgb.DMatrix(Xs)
    plain = xgb.train(p, dtrain, rounds)
    out["xgb plain"] = rmse(plain.predict(dtest), ys)
    cb = xgb.train(p, dtrain, rounds, callbacks=[r.RefinementCallbackXGB(dref, p)])
    out["xgb callback"] = rmse(cb.predict(dtest), ys)
    cont = xgb.train(p, dref, rounds // 5, xgb_model=plain)
    out["xgb continued"] = rmse(cont.predict(dtest), ys)
    lp = {"num_leaves": 15, "learning_rate": 0.1, "verbose": -1, "num_threads": 2, "seed": seed}
    lplain = lgb.train(lp, lgb.Dataset(Xt, yt), rounds)
    out["lgb plain"] = rmse(lplain.predict(Xs), ys)
    lcb = lgb.train(lp, lgb.Dataset(Xt, yt), rounds, callbacks=[r.RefinementCallbackLGB(Xr, yr)])
    out["lgb callback"] = rmse(lcb.predict(Xs), ys)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="one seed, few rows and rounds")
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--rows", type=int, default=8000)
    a = ap.parse_args()
    seeds, rounds, rows = (1, 20, 2000) if a.quick else (a.seeds, a.rounds, a.rows)
    print(
        f"test RMSE, mean over {seeds} seeds; {rows} rows, {rounds} rounds; "
        f"XGBoost {xgb.__version__}, LightGBM {lgb.__version__}"
    )
    names = None
    table = {}
    for drift in DRIFTS:
        runs = [models(s, rows, drift, rounds) for s in range(seeds)]
        names = list(runs[0])
        table[drift] = runs
    print(f"  {'model':<14}" + "".join(f"{d:>16}" for d in DRIFTS))
    for name in names:
        cells = []
        for drift in DRIFTS:
            runs = table[drift]
            mean = statistics.mean(run[name] for run in runs)
            base = name.split()[0] + " plain"
            wins = sum(run[name] < run[base] for run in runs)
            cells.append(f"{mean:9.3f}" + (f" ({wins}/{seeds})" if name != base else " " * (4 + 2 * len(str(seeds)))))
        print(f"  {name:<14}" + "".join(f"{c:>16}" for c in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
