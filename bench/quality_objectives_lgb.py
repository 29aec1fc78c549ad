"""Model quality of LightGBM classifiers and count models refined under drift.

    python bench/quality_objectives_lgb.py [--quick] [--seeds N] [--rounds N] [--rows N]

Rows are split 50/25/25 into training, refinement and test rows; the
refinement and test rows share a distribution that differs from the
training rows':
  binary    the base rate drifts: 10% positives in training, 30% in the
            refinement and test rows (the same features, the intercept moved)
  poisson   the rate drifts: twice the training rows' expected count
Each model has the same hyperparameters and rounds:
  plain        LightGBM trained on the training rows
  last tree    plain, its last tree refined on the refinement rows
  callback     the same training with RefinementCallbackLGB on the refinement rows
  continued    plain, then 20% more rounds on the refinement rows (init_model=)
Prints the mean test log loss (binary) or Poisson deviance and AUC (the AUC of
the Poisson rows for a count above the median), with how often each model
beats plain training.
"""

import argparse
import statistics
import sys

import lightgbm as lgb
import numpy as np
from sklearn.metrics import roc_auc_score

from quorvanite.core.training import refinement as r

KINDS = ("binary", "poisson")
MODELS = ("plain", "last tree", "callback", "continued")


def signal(X):
    return X[:, 0] - X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + 0.5 * X[:, 4]


def intercept(z, rate):
    """The shift b with mean(sigmoid(z + b)) == rate (bisection)."""
    lo, hi = -20.0, 20.0
    for _ in range(80):
        mid = (lo + hi) / 2
        if np.mean(1 / (1 + np.exp(-(z + mid)))) < rate:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


def make(seed, n, kind):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8))
    z = signal(X)
    ntr = n // 2
    nref = (n - ntr) // 2
    if kind == "binary":
        shift = np.where(np.arange(n) < ntr, intercept(z[:ntr], 0.10), intercept(z[ntr:], 0.30))
        y = (rng.random(n) < 1 / (1 + np.exp(-(z + shift)))).astype(float)
    else:
        rate = np.exp(0.5 * z) * np.where(np.arange(n) < ntr, 1.0, 2.0)
        y = rng.poisson(rate).astype(float)
    parts = np.split(np.arange(n), [ntr, ntr + nref])
    return [(X[p], y[p]) for p in parts]


def log_loss(p, y):
    p = np.clip(p, 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def deviance(mu, y):
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(y > 0, y * np.log(y / mu), 0.0)
    return float(2 * np.mean(t - (y - mu)))


def scores(kind, pred, y):
    if kind == "binary":
        return log_loss(pred, y), roc_auc_score(y, pred)
    return deviance(pred, y), roc_auc_score(y > np.median(y), pred)


def models(seed, n, kind, rounds):
    (Xt, yt), (Xr, yr), (Xs, ys) = make(seed, n, kind)
    p = dict(
        objective=kind, num_leaves=15, learning_rate=0.1, min_data_in_leaf=20, verbose=-1, num_threads=2, seed=seed
    )
    out = {}
    plain = lgb.train(p, lgb.Dataset(Xt, yt), rounds)
    out["plain"] = scores(kind, plain.predict(Xs), ys)
    last = lgb.Booster(model_str=plain.model_to_string())
    last.params = dict(p)
    r.refine_last_tree_lgb(last, Xr, yr)
    out["last tree"] = scores(kind, last.predict(Xs), ys)
    cb = lgb.train(p, lgb.Dataset(Xt, yt), rounds, callbacks=[r.RefinementCallbackLGB(Xr, yr)])
    out["callback"] = scores(kind, cb.predict(Xs), ys)
    cont = lgb.train(p, lgb.Dataset(Xr, yr), max(1, rounds // 5), init_model=plain)
    out["continued"] = scores(kind, cont.predict(Xs), ys)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--rows", type=int, default=20000)
    a = ap.parse_args()
    if a.quick:
        a.seeds, a.rounds, a.rows = 2, 30, 4000
    print(f"LightGBM {lgb.__version__}, {a.seeds} seeds, {a.rounds} rounds, {a.rows} rows (50/25/25)")
    print(f"{'objective':<9} {'model':<10} {'loss':>8} {'AUC':>7} {'beats plain':>12}")
    for kind in KINDS:
        runs = [models(seed, a.rows, kind, a.rounds) for seed in range(a.seeds)]
        for m in MODELS:
            loss = statistics.mean(run[m][0] for run in runs)
            auc = statistics.mean(run[m][1] for run in runs)
            wins = sum(run[m][0] < run["plain"][0] for run in runs)
            beat = "" if m == "plain" else f"{wins}/{a.seeds}"
            print(f"{kind:<9} {m:<10} {loss:8.4f} {auc:7.4f} {beat:>12}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
