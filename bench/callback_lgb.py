"""LightGBM training with the refinement callback, against plain training.

    python bench/callback_lgb.py [--quick] [--skip-forced-large] [--only NAME] [--variants LIST]

For each setting, side by side in one run: `lgb.train` without a callback
(plain), with RefinementCallbackLGB (which keeps the earlier trees' margin on
the refinement rows), and with the callback forced through LightGBM's predict
every iteration (QV_MARGIN_CACHE=0, what the callback did before the cache).
Each variant trains in a fresh subprocess whose environment has no
OMP_NUM_THREADS, so the only thread count is the training's num_threads=2.

Printed per variant: wall time of lgb.train, its ratio to plain, the time
spent inside the callback, and that time per tenth of the rounds (how the
callback's cost grows with the number of trees).
"""
import argparse
import json
import os
import subprocess
import sys
import time


SETTINGS = {
    # name: (rounds, leaves, training rows, refinement rows, features)
    "200 rounds, 200k + 200k rows": (200, 255, 200_000, 200_000, 10),
    "200 rounds, 1M + 1M rows": (200, 255, 1_000_000, 1_000_000, 10),
    "1000 rounds, 20k + 20k rows": (1000, 255, 20_000, 20_000, 10),
}
QUICK = {
    "200 rounds, 200k + 200k rows": (20, 31, 5_000, 5_000, 10),
    "200 rounds, 1M + 1M rows": (20, 31, 20_000, 20_000, 10),
    "1000 rounds, 20k + 20k rows": (100, 31, 2_000, 2_000, 10),
}


def worker(job):
    """Runs one variant (in the subprocess) and prints its figures as JSON."""
    import numpy as np
    import lightgbm as lgb

    import quorvanite.core.training.refinement as r

    rounds, leaves, n_train, n_refine, features = job["setting"]
    rng = np.random.default_rng(0)

    def rows(n):
        X = rng.normal(size=(n, features))
        y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] - 0.5 * X[:, 3] + rng.normal(scale=0.3, size=n)
        return X, y

    X, y = rows(n_train)
    Xr, yr = rows(n_refine)
    params = {"num_leaves": leaves, "learning_rate": 0.1, "reg_alpha": 0.0, "reg_lambda": 1.0,
              "num_threads": 2, "verbose": -1, "seed": 1}
    train = lgb.Dataset(X, y, params={"verbose": -1})
    train.construct()

    spent = []
    callbacks = []
    if job["variant"] != "plain":
        if job["variant"] == "forced":
            os.environ["QV_MARGIN_CACHE"] = "0"
        cb = r.RefinementCallbackLGB(Xr, yr)

        def timed(env):
            t0 = time.perf_counter()
            cb(env)
            spent.append(time.perf_counter() - t0)

        callbacks.append(timed)
    t0 = time.perf_counter()
    lgb.train(params, train, rounds, callbacks=callbacks)
    total = time.perf_counter() - t0
    tenths = []
    if spent:
        step = max(1, len(spent) // 10)
        tenths = [sum(spent[i:i + step]) for i in range(0, len(spent), step)]
    print(json.dumps({"total": total, "callback": sum(spent), "tenths": tenths}))


def run_variant(setting, variant):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "QV_MARGIN_CACHE")}
    job = json.dumps({"setting": setting, "variant": variant})
    out = subprocess.run([sys.executable, __file__, "--worker", job], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    ap.add_argument("--skip-forced-large", action="store_true",
                    help="leave out the forced variant of the 1M-row setting (it takes many minutes)")
    ap.add_argument("--only", default="", help="run only the settings whose name contains this text")
    ap.add_argument("--variants", default="plain,cache,forced",
                    help="comma-separated variants to run (plain always runs: the ratios are to it)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return 0
    import lightgbm as lgb

    print(f"lightgbm {lgb.__version__}, num_threads=2, OMP_NUM_THREADS unset in the workers")
    for name, setting in (QUICK if args.quick else SETTINGS).items():
        if args.only not in name:
            continue
        rounds, leaves, n_train, n_refine, features = setting
        print(f"\n{name}: {rounds} rounds, {leaves} leaves, {n_train} training + {n_refine} refinement rows, "
              f"{features} features")
        variants = ["plain"] + [v for v in ("cache", "forced") if v in args.variants.split(",")]
        if args.skip_forced_large and "1M" in name:
            variants.remove("forced")
        plain = None
        for variant in variants:
            fig = run_variant(setting, variant)
            plain = fig["total"] if variant == "plain" else plain
            line = f"  {variant:<7} {fig['total']:9.2f} s  {fig['total'] / plain:7.2f} x plain"
            if variant != "plain":
                line += f"   in the callback {fig['callback']:8.2f} s, per tenth of the rounds: "
                line += " ".join(f"{t:.2f}" for t in fig["tenths"])
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
