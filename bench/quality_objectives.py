"""Model quality of refined XGBoost classifiers and count models under drift.

    python bench/quality_objectives.py [--quick] [--seeds N] [--rounds N] [--rows N]

Rows are split 50/25/25 into training, refinement and test rows. The
refinement and test rows share one distribution, which differs from the
training rows':
  binary base rate   binary:logistic; 10% positives in the training rows,
                     30% in the refinement and test rows (the features'
                     effect unchanged, the intercept moved)
  poisson rate       count:poisson; the rate of the refinement and test rows
                     1.8 times the training rows' (and the first feature's
                     effect halved)
  binary i.i.d.,     the same without drift: the refinement and test rows
  poisson i.i.d.     distributed as the training rows
Each model has the same hyperparameters and rounds:
  plain        XGBoost trained on the training rows
  last tree    plain, then refine_last_tree_xgb on the refinement rows
  callback     trained with RefinementCallbackXGB on the refinement rows
               (every tree refined in order)
  continued    plain, then 20% more rounds on the refinement rows (xgb_model=)
Prints the mean over seeds of the test log loss (or mean Poisson deviance)
and AUC (for counts: of the rows with a count above the median), with how
often each model beats plain training on the loss.
"""

import argparse
import statistics
import sys

import numpy as np
import xgboost as xgb

from quorvanite.core.training import refinement as r

SCENARIOS = ("binary base rate", "poisson rate", "binary i.i.d.", "poisson i.i.d.")


def make(seed, n, scenario):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8)).astype(np.float32)
    ntr = n // 2
    signal = 1.2 * X[:, 0] - X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + 0.4 * X[:, 4] ** 2
    drift = "i.i.d." not in scenario
    if scenario.startswith("binary"):
        # Intercepts that give 10% and 30% positives on this signal.
        p_tr = 1 / (1 + np.exp(-(signal - _shift(signal, 0.10))))
        p_new = 1 / (1 + np.exp(-(signal - _shift(signal, 0.30)))) if drift else p_tr
        p = np.where(np.arange(n) < ntr, p_tr, p_new)
        y = (rng.random(n) < p).astype(np.float32)
    else:
        rate = np.exp(0.5 * signal - 0.5)
        rate_new = 1.8 * np.exp(0.5 * (signal - 0.6 * X[:, 0]) - 0.5) if drift else rate
        y = rng.poisson(np.where(np.arange(n) < ntr, rate, rate_new)).astype(np.float32)
    nref = (n - ntr) // 2
    parts = np.split(np.arange(n), [ntr, ntr + nref])
    return [(X[p], y[p]) for p in parts]


def _shift(signal, rate):
    """The intercept c with mean(sigmoid(signal - c)) = rate (bisection)."""
    lo, hi = -20.0, 20.0
    for _ in range(60):
        c = (lo + hi) / 2
        if np.mean(1 / (1 + np.exp(-(signal - c)))) > rate:
            lo = c
        else:
            hi = c
    return (lo + hi) / 2


def log_loss(p, y):
    p = np.clip(p.astype(np.float64), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def poisson_deviance(mu, y):
    mu = mu.astype(np.float64)
    y = y.astype(np.float64)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0.0)
    return float(np.mean(2 * (term - (y - mu))))


def auc(score, positive):
    """Area under the ROC curve (ties counted half), by ranks."""
    order = np.argsort(score, kind="stable")
    s = score[order]
    ranks = np.empty(len(s))
    i = 0
    while i < len(s):
        j = i
        while j + 1 < len(s) and s[j + 1] == s[i]:
            j += 1
        ranks[i : j + 1] = (i + j) / 2 + 1
        i = j + 1
    pos = positive[order].astype(bool)
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def models(seed, n, scenario, rounds):
    (Xt, yt), (Xr, yr), (Xs, ys) = make(seed, n, scenario)
    objective = "binary:logistic" if scenario.startswith("binary") else "count:poisson"
    p = {"objective": objective, "max_depth": 4, "eta": 0.1, "tree_method": "hist", "nthread": 2, "seed": seed}
    dtrain, dref, dtest = xgb.DMatrix(Xt, label=yt), xgb.DMatrix(Xr, label=yr), xgb.DMatrix(Xs)
    out = {}
    plain = xgb.train(p, dtrain, rounds)
    out["plain"] = plain.predict(dtest)
    last = xgb.train(p, dtrain, rounds)
    r.refine_last_tree_xgb(last, dref)
    out["last tree"] = last.predict(dtest)
    cb = xgb.train(p, dtrain, rounds, callbacks=[r.RefinementCallbackXGB(dref, p)])
    out["callback"] = cb.predict(dtest)
    cont = xgb.train(p, dref, max(1, rounds // 5), xgb_model=xgb.train(p, dtrain, rounds))
    out["continued"] = cont.predict(dtest)
    if scenario.startswith("binary"):
        return {k: (log_loss(v, ys), auc(v, ys)) for k, v in out.items()}
    high = ys > np.median(ys)
    return {k: (poisson_deviance(v, ys), auc(v, high)) for k, v in out.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rows and rounds")
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--rows", type=int, default=None)
    a = ap.parse_args()
    rounds = a.rounds or (50 if a.quick else 200)
    n = a.rows or (8_000 if a.quick else 40_000)
    print(f"XGBoost {xgb.__version__}, {n} rows (50/25/25), {rounds} rounds, depth 4, eta 0.1, {a.seeds} seeds")
    for scenario in SCENARIOS:
        runs = [models(seed, n, scenario, rounds) for seed in range(a.seeds)]
        loss_name = "log loss" if scenario.startswith("binary") else "deviance"
        print(f"\n{scenario}")
        print(f"  {'model':<10} {loss_name:>9} {'AUC':>7} {'beats plain':>12}")
        for name in runs[0]:
            loss = statistics.mean(run[name][0] for run in runs)
            area = statistics.mean(run[name][1] for run in runs)
            wins = sum(run[name][0] < run["plain"][0] for run in runs)
            print(f"  {name:<10} {loss:9.4f} {area:7.4f} {wins:>8}/{len(runs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
