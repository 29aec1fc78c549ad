"""LightGBM training with the refinement callback, against a floor and plain training.

    python bench/callback_lgb.py [--quick] [--threads 1,2,8] [--repeat N] [--only NAME] [--forced] [--cpus LIST]
                                 [--objective regression|binary]

For each setting and thread count, interleaved in one run (plain, floor,
callback, plain, floor, callback, ...), each in a fresh subprocess whose
training has that many threads (num_threads; OMP_NUM_THREADS unset), pinned
with --cpus to the first that many of the CPUs listed (on a shared machine a
pinned thread that shares its CPU stalls every OpenMP barrier, so by default
nothing is pinned):

- plain:    `lgb.train` without a callback;
- floor:    a callback that does the least any refinement must: predict the
            new tree's leaves on the refinement rows
            (`predict(X, start_iteration=it, num_iteration=1, pred_leaf=True)`)
            and make one `set_leaf_output` per leaf a row reaches;
- callback: RefinementCallbackLGB on the same rows;
- forced:   (with --forced) the callback with its margin cache switched off
            (QV_MARGIN_CACHE=0), asking LightGBM's predict every iteration.

Printed per setting and thread count: the median wall time of `lgb.train` of
each variant over the repeats, the ratios callback / floor and callback /
plain, the callback's own time per iteration (median over repeats of the
mean) in iterations that grew a tree and in those that grew none, and how
that time grows with the model: the least-squares slope of the time of an
iteration that grew a tree against the number of trees before it (past the
first tenth of the iterations), in ms per 100 trees. The floor's does not
grow; the callback's growth is its proof that the earlier trees are as it
left them: one LGBM_BoosterGetLeafValue per earlier leaf a row reaches.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


SETTINGS = {
    # name: (rounds, leaves, training rows, refinement rows, features, extra params)
    "63 leaves, 100 rounds, 50k + 50k rows": (100, 63, 50_000, 50_000, 10, {}),
    "255 leaves, 1000 rounds, 20k + 20k rows": (1000, 255, 20_000, 20_000, 10, {}),
    # LightGBM stops growing trees after 402 and still calls the callbacks.
    "255 leaves, 1000 rounds, 20k + 20k rows, growing stops": (
        1000,
        255,
        20_000,
        20_000,
        10,
        {"min_gain_to_split": 0.002},
    ),
}
QUICK = {
    "63 leaves, 100 rounds, 50k + 50k rows": (20, 15, 3_000, 3_000, 10, {}),
    "255 leaves, 1000 rounds, 20k + 20k rows": (40, 31, 2_000, 2_000, 10, {}),
    # Stops growing trees early, so the iterations that add none are timed too.
    "255 leaves, 1000 rounds, 20k + 20k rows, growing stops": (40, 31, 2_000, 2_000, 10, {"min_gain_to_split": 2.0}),
}


def worker(job):
    """Runs one variant (in the subprocess) and prints its figures as JSON."""
    cpus = job["cpus"]
    if cpus:
        os.sched_setaffinity(0, cpus)
    if job["variant"] == "forced":
        os.environ["QV_MARGIN_CACHE"] = "0"
    import numpy as np
    import lightgbm as lgb

    import quorvanite.core.training.refinement as r

    rounds, leaves, n_train, n_refine, features, extra = job["setting"]
    threads = job["threads"]
    rng = np.random.default_rng(0)

    def rows(n):
        X = rng.normal(size=(n, features))
        y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] - 0.5 * X[:, 3] + rng.normal(scale=0.3, size=n)
        if job.get("objective") == "binary":
            y = (y > 0).astype(float)
        return X, y

    X, y = rows(n_train)
    Xr, yr = rows(n_refine)
    params = dict(
        {
            "num_leaves": leaves,
            "learning_rate": 0.1,
            "reg_alpha": 0.0,
            "reg_lambda": 1.0,
            "num_threads": threads,
            "verbose": -1,
            "seed": 1,
            "objective": job.get("objective", "regression"),
        },
        **extra,
    )
    train = lgb.Dataset(X, y, params={"verbose": -1})
    train.construct()
    lgb4 = lgb.__version__ >= "4.0.0"

    def floor(env):
        b = env.model
        it = b.num_trees() - 1
        reached = b.predict(Xr, start_iteration=it, num_iteration=1, pred_leaf=True, num_threads=threads)
        for leaf in np.flatnonzero(np.bincount(np.ravel(reached))):
            if lgb4:
                b.set_leaf_output(it, int(leaf), 0.0)
            else:
                r.lgb_set_leaf_output(b, it, int(leaf), 0.0)

    grew, idle, sizes = [], [], []
    callbacks = []
    if job["variant"] != "plain":
        cb = floor if job["variant"] == "floor" else r.RefinementCallbackLGB(Xr, yr)
        trees = [0]

        def timed(env):
            t0 = time.perf_counter()
            cb(env)
            spent = time.perf_counter() - t0
            n = env.model.num_trees()
            if n > trees[0]:
                grew.append(spent)
                sizes.append(trees[0])
            else:
                idle.append(spent)
            trees[0] = n

        callbacks.append(timed)
    t0 = time.perf_counter()
    booster = lgb.train(params, train, rounds, callbacks=callbacks)
    total = time.perf_counter() - t0
    print(json.dumps({"total": total, "grew": grew, "sizes": sizes, "idle": idle, "trees": booster.num_trees()}))


def run_variant(setting, variant, threads, cpus, objective="regression"):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "QV_MARGIN_CACHE")}
    job = json.dumps({"setting": setting, "variant": variant, "threads": threads, "cpus": cpus, "objective": objective})
    out = subprocess.run(
        [sys.executable, __file__, "--worker", job], env=env, check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def mean_ms(xs):
    return 1e3 * sum(xs) / len(xs) if xs else float("nan")


def growth_ms(f):
    """ms per 100 earlier trees: the slope of an iteration's time against the
    number of trees before it, past the first tenth of the iterations (the
    first refinements also read the model text and warm the caches)."""
    skip = max(5, len(f["grew"]) // 10)
    xs, ys = f["sizes"][skip:], f["grew"][skip:]
    if len(xs) < 2:
        return float("nan")
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return 1e5 * sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat, for a smoke run")
    ap.add_argument("--threads", default="", help="comma-separated thread counts (default 1,2,8; quick 2)")
    ap.add_argument("--repeat", type=int, default=0, help="interleaved repeats (default 3; quick 1)")
    ap.add_argument("--only", default="", help="run only the settings whose name contains this text")
    ap.add_argument("--forced", action="store_true", help="also time the callback without its margin cache")
    ap.add_argument("--cpus", default="", help="comma-separated CPUs to pin the runs to (default: none)")
    ap.add_argument("--objective", default="regression", choices=["regression", "binary"], help="the labels' objective")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return 0
    import lightgbm as lgb

    threads_list = [int(t) for t in (args.threads or ("2" if args.quick else "1,2,8")).split(",")]
    repeat = args.repeat or (1 if args.quick else 3)
    allowed = [int(c) for c in args.cpus.split(",")] if args.cpus else []
    variants = ["plain", "floor", "callback"] + (["forced"] if args.forced else [])
    print(
        f"lightgbm {lgb.__version__}, objective {args.objective}; medians over {repeat} interleaved repeats; "
        + (f"runs pinned to CPUs {allowed}" if allowed else "nothing pinned")
    )
    for name, setting in (QUICK if args.quick else SETTINGS).items():
        if args.only not in name:
            continue
        rounds, leaves, n_train, n_refine, features, extra = setting
        print(
            f"\n{name}: {rounds} rounds, {leaves} leaves, {n_train} training + {n_refine} refinement rows, "
            f"{features} features {extra or ''}"
        )
        for threads in threads_list:
            cpus = allowed[:threads]
            figs = {v: [] for v in variants}
            for _ in range(repeat):
                for v in variants:
                    figs[v].append(run_variant(setting, v, threads, cpus, args.objective))
            total = {v: statistics.median(f["total"] for f in figs[v]) for v in variants}
            grew = {v: statistics.median(mean_ms(f["grew"]) for f in figs[v]) for v in variants if v != "plain"}
            idle = {v: statistics.median(mean_ms(f["idle"]) for f in figs[v]) for v in variants if v != "plain"}
            growth = {v: statistics.median(growth_ms(f) for f in figs[v]) for v in variants if v != "plain"}
            trees = figs["plain"][0]["trees"]
            line = f"  {threads} thread{'s' if threads > 1 else ' '}: " + "  ".join(
                f"{v} {total[v]:7.2f} s" for v in variants
            )
            line += (
                f"   callback/floor {total['callback'] / total['floor']:5.2f}x"
                f"  callback/plain {total['callback'] / total['plain']:5.2f}x"
                f"  floor/plain {total['floor'] / total['plain']:5.2f}x"
            )
            print(line)
            per = "  ".join(f"{v} {grew[v]:6.2f}" for v in grew)
            print(f"            ms per iteration in the callback, growing a tree: {per}", end="")
            if trees < rounds:
                print(
                    f"; adding none ({rounds - trees} of {rounds}): " + "  ".join(f"{v} {idle[v]:6.2f}" for v in idle),
                    end="",
                )
            print()
            print(
                "            growth per 100 earlier trees, ms per iteration: "
                + "  ".join(f"{v} {growth[v]:6.3f}" for v in growth),
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
