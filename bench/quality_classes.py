"""Model quality of XGBoost classifiers refined on fresher rows: test log loss
over several seeds, three classes whose priors drift.

    python bench/quality_classes.py [--quick] [--seeds N] [--rounds N] [--rows N]

Rows are split 50/25/25 into training, refinement and test rows. Each row's
class is drawn from the softmax of a score of its features plus the log of
its part's class priors; the refinement and test rows share theirs:
  iid       priors 1/3 each everywhere
  priors    training 60/30/10 %, refinement and test 20/30/50 %
  reversed  training 70/20/10 %, refinement and test 10/20/70 %
Each model has the same hyperparameters and rounds (multi:softprob):
  plain        trained on the training rows
  callback     the same with RefinementCallbackXGB on the refinement rows
               (every round refined, in order, as training goes)
  last round   plain, then refine_last_round_xgb_c on its last round
  continued    plain, then 20% more rounds on the refinement rows (xgb_model=)
Prints the mean test log loss and accuracy (and how often each model beats
plain training's log loss) as a markdown table.
"""

import argparse
import statistics
import sys

import numpy as np
import xgboost as xgb

from quorvanite.core.training import refinement as r

CLASSES = 3
DRIFTS = {
    "iid": ((1 / 3, 1 / 3, 1 / 3), (1 / 3, 1 / 3, 1 / 3)),
    "priors": ((0.6, 0.3, 0.1), (0.2, 0.3, 0.5)),
    "reversed": ((0.7, 0.2, 0.1), (0.1, 0.2, 0.7)),
}
MODELS = ("plain", "callback", "last round", "continued")


def make(seed, n, drift):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8)).astype(np.float32)
    score = np.stack(
        [
            1.5 * X[:, 0] - X[:, 1] * X[:, 2],
            np.sin(2 * X[:, 3]) + X[:, 4],
            -1.5 * X[:, 0] + 0.5 * X[:, 5] ** 2,
        ],
        axis=1,
    )
    ntr = n // 2
    train_prior, new_prior = DRIFTS[drift]
    logits = score + np.log(np.where(np.arange(n)[:, None] < ntr, train_prior, new_prior))
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    u = rng.random(n)[:, None]
    y = np.minimum((u > np.cumsum(p, axis=1)).sum(axis=1), CLASSES - 1).astype(np.float32)
    nref = (n - ntr) // 2
    parts = np.split(np.arange(n), [ntr, ntr + nref])
    return [(X[idx], y[idx]) for idx in parts]


def log_loss(p, y):
    p = np.clip(p.astype(np.float64), 1e-15, 1.0)
    return float(-np.mean(np.log(p[np.arange(len(y)), y.astype(int)])))


def models(seed, n, drift, rounds):
    (Xt, yt), (Xr, yr), (Xs, ys) = make(seed, n, drift)
    params = {
        "objective": "multi:softprob",
        "num_class": CLASSES,
        "max_depth": 4,
        "eta": 0.1,
        "tree_method": "hist",
        "nthread": 2,
        "seed": seed,
    }
    dtrain, dref, dtest = xgb.DMatrix(Xt, label=yt), xgb.DMatrix(Xr, label=yr), xgb.DMatrix(Xs)
    out = {}
    plain = xgb.train(params, dtrain, rounds)
    out["plain"] = plain.predict(dtest)
    cb = xgb.train(params, dtrain, rounds, callbacks=[r.RefinementCallbackXGB(dref, params)])
    out["callback"] = cb.predict(dtest)
    last = xgb.train(params, dtrain, rounds)
    r.refine_last_round_xgb_c(last, dref)
    out["last round"] = last.predict(dtest)
    cont = xgb.train(params, dref, max(1, rounds // 5), xgb_model=plain)
    out["continued"] = cont.predict(dtest)
    return {k: (log_loss(p, ys), float(np.mean(p.argmax(axis=1) == ys))) for k, p in out.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rows and rounds")
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--rows", type=int, default=None)
    a = ap.parse_args()
    rounds = a.rounds or (30 if a.quick else 100)
    n = a.rows or (2_000 if a.quick else 8_000)
    print(
        f"XGBoost {xgb.__version__}, {n} rows (50/25/25), {rounds} rounds, depth 4, eta 0.1, "
        f"{a.seeds} seeds; test log loss (accuracy), mean over seeds, [wins over plain]\n"
    )
    results = {d: [models(s, n, d, rounds) for s in range(a.seeds)] for d in DRIFTS}
    print("| model | " + " | ".join(DRIFTS) + " |")
    print("|---|" + "---|" * len(DRIFTS))
    for m in MODELS:
        cells = []
        for d in DRIFTS:
            runs = results[d]
            loss = statistics.mean(run[m][0] for run in runs)
            acc = statistics.mean(run[m][1] for run in runs)
            cell = f"{loss:.3f} ({acc:.3f})"
            if m != "plain":
                wins = sum(run[m][0] < run["plain"][0] for run in runs)
                cell += f" [{wins}/{len(runs)}]"
            cells.append(cell)
        print(f"| {m} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
