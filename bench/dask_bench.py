"""The Dask refinements on a local cluster against the single-machine
functions on the same rows.

    python bench/dask_bench.py [--quick] [--workers N] [--sizes 1e6,3e6,1e7]
                               [--only xgb,lgb,sklearn,xgb-trees,lgb-trees] [--rounds 200]

A local cluster of N worker processes (default 4), one thread each. The rows
are drawn on the workers (dask.array.random, seeded) and kept there
(persist), so the Dask figures time the refinement, not the data's creation;
the single-machine function gets the same rows, computed into the driver,
with the libraries' thread count set to N. Per family and size:

  dask     refine_* of quorvanite.core.training.dask, end to end (best of 2)
  single   the refinement module's function on the in-memory rows; for
           XGBoost the DMatrix is built first (not timed, in `dmatrix`)
  d/s      dask / single
  worker   the largest peak resident memory a worker added during the second
           Dask run over its resident size before it (VmHWM reset first), MB
  driver   the same for the driver process during the single-machine call, MB
  same     the two refined models agree to 1e-4 relative (they differ in the
           last bits: exact sums against numpy's pairwise ones)

The largest size's rows take about 60 bytes each on the driver for the
single-machine run (features float32 in the DMatrix besides float64), so
10M rows need a few GB there.

Every tree in order (xgb-trees, lgb-trees): refine_trees_* on a model of
--rounds rounds (XGBoost depth 6, LightGBM 63 leaves, trained on 20k rows),
against the single-machine loop that gives the same model, the training
callback: the refinement's share of a training with RefinementCallback* on
the in-memory rows (that training less plain training, both with N
threads). Per family and size:

  dask       refine_trees_*, end to end, s (one run)
  ms/tree    dask / rounds
  single     the callback's share of the training, s; ms/tree the same per tree
  d/s        dask / single
  idle       the share of the Dask run in which no worker computes a task
             (from the task stream): the scheduler's, the driver's (leaf
             formula, writes) and the messages' share of the time
  worker     the largest peak resident memory a worker added, MB
  same       the callback's model and the Dask one predict alike to 1e-4
             relative (numpy's pairwise sums against exact ones)
"""

import argparse
import gc
import os
import pickle
import sys
import time

import numpy as np

FEATURES = 8


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    """Resets this process's resident high-water mark to its resident size;
    returns that size in bytes, or None where the kernel does not allow it."""
    import ctypes

    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    return _status("VmRSS")


def peak_over(base):
    return float("nan") if base is None else _status("VmHWM") - base


def make_rows(n, chunk, seed=0):
    import dask.array as da

    rs = da.random.RandomState(seed)
    X = rs.normal(size=(n, FEATURES), chunks=(chunk, FEATURES))
    noise = rs.normal(size=n, chunks=chunk)
    y = 3 * X[:, 0] - 2 * X[:, 1] ** 2 + X[:, 2] * X[:, 3] + noise
    w = rs.uniform(0.5, 1.5, size=n, chunks=chunk)
    return X, y, w


def train_models(threads):
    """Small models trained on 20k rows: what is refined."""
    import lightgbm as lgb
    import xgboost as xgb
    from sklearn.tree import DecisionTreeRegressor

    rng = np.random.default_rng(1)
    X = rng.normal(size=(20000, FEATURES))
    y = 3 * X[:, 0] - 2 * X[:, 1] ** 2 + X[:, 2] * X[:, 3] + rng.normal(size=20000)
    xp = {
        "objective": "reg:squarederror",
        "eta": 0.1,
        "max_depth": 6,
        "reg_alpha": 0.0,
        "reg_lambda": 1.0,
        "nthread": threads,
        "tree_method": "hist",
    }
    booster = xgb.train(xp, xgb.DMatrix(X, label=y), num_boost_round=50)
    lp = {
        "objective": "regression",
        "learning_rate": 0.1,
        "num_leaves": 63,
        "reg_alpha": 0.0,
        "reg_lambda": 1.0,
        "verbose": -1,
        "num_threads": threads,
    }
    lbooster = lgb.train(lp, lgb.Dataset(X, label=y), num_boost_round=50)
    tree = DecisionTreeRegressor(max_depth=10, random_state=0).fit(X, y)
    return booster, lbooster, tree


def run_family(family, client, models, X, y, w, Xn, yn, wn, threads):
    import lightgbm as lgb
    import xgboost as xgb

    from quorvanite.core.training import dask as qd
    from quorvanite.core.training import refinement as qr

    booster, lbooster, tree = models

    def fresh():
        if family == "xgb":
            return booster.copy()
        if family == "lgb":
            b = lgb.Booster(model_str=lbooster.model_to_string())
            b.params = dict(lbooster.params)
            return b
        return pickle.loads(pickle.dumps(tree))

    def dask_call(m):
        if family == "xgb":
            _, r = qd.refine_last_tree_xgb(client, m, X, y, w)
            del r
        elif family == "lgb":
            qd.refine_last_tree_lgb(client, m, X, y, w)
        else:
            qd.refine_tree_sklearn(client, m, X, y, w)
        return m

    times, worker_peak = [], 0
    for _ in range(2):
        m = fresh()
        bases = client.run(reset_peak)
        t0 = time.perf_counter()
        dask_call(m)
        times.append(time.perf_counter() - t0)
        # The last run's: the first also imports the libraries on the workers.
        worker_peak = max(client.run(peak_over_all, bases).values())
    dask_model = m

    dmatrix_time = None
    single = fresh()
    if family == "xgb":
        t0 = time.perf_counter()
        dm = xgb.DMatrix(Xn, label=yn, weight=wn, nthread=threads)
        dmatrix_time = time.perf_counter() - t0
    base = reset_peak()
    t0 = time.perf_counter()
    if family == "xgb":
        qr.refine_last_tree_xgb(single, dm)
    elif family == "lgb":
        qr.refine_last_tree_lgb(single, Xn, yn, wn)
    else:
        qr.refine_tree_sklearn(single, Xn, yn, wn)
    single_time = time.perf_counter() - t0
    driver_peak = peak_over(base)
    if family == "xgb":
        del dm

    if family == "xgb":
        it = booster.num_boosted_rounds() - 1
        a, b = qr.get_split_conditions(dask_model, it), qr.get_split_conditions(single, it)
    elif family == "lgb":
        a = dask_model.predict(Xn[:10000], num_threads=threads)
        b = single.predict(Xn[:10000], num_threads=threads)
    else:
        a, b = dask_model.tree_.value.ravel(), single.tree_.value.ravel()
    same = bool(np.allclose(a, b, rtol=1e-4, atol=1e-6))
    return min(times), single_time, dmatrix_time, worker_peak, driver_peak, same


def train_rounds(family, threads, rounds, callbacks=()):
    """The model of `rounds` rounds refined in order (20k rows), trained with
    `callbacks`; and the training's time."""
    import lightgbm as lgb
    import xgboost as xgb

    rng = np.random.default_rng(2)
    X = rng.normal(size=(20000, FEATURES))
    y = 3 * X[:, 0] - 2 * X[:, 1] ** 2 + X[:, 2] * X[:, 3] + rng.normal(size=20000)
    if family == "xgb-trees":
        params = {"objective": "reg:squarederror", "eta": 0.1, "max_depth": 6, "reg_lambda": 1.0}
        params.update(nthread=threads, tree_method="hist")
        d = xgb.DMatrix(X, label=y, nthread=threads)
        t0 = time.perf_counter()
        model = xgb.train(params, d, num_boost_round=rounds, callbacks=list(callbacks))
        return model, time.perf_counter() - t0, params
    params = {"objective": "regression", "learning_rate": 0.1, "num_leaves": 63, "reg_lambda": 1.0}
    params.update(verbose=-1, num_threads=threads)
    d = lgb.Dataset(X, label=y, params={"verbose": -1}).construct()
    t0 = time.perf_counter()
    model = lgb.train(params, d, num_boost_round=rounds, callbacks=list(callbacks), keep_training_booster=True)
    return model, time.perf_counter() - t0, params


def busy_share(stream, wall):
    """The share of `wall` seconds in which some worker computes a task of
    the task stream's records."""
    spans = sorted(
        (ss["start"], ss["stop"]) for rec in stream for ss in rec.get("startstops", ()) if ss["action"] == "compute"
    )
    busy, end = 0.0, -np.inf
    for a, b in spans:
        if b > end:
            busy += b - max(a, end)
            end = b
    return busy / wall


def run_trees(family, client, X, y, w, Xn, yn, wn, threads, rounds):
    import distributed
    import lightgbm as lgb
    import xgboost as xgb

    from quorvanite.core.training import dask as qd
    from quorvanite.core.training import refinement as qr

    plain, plain_time, params = train_rounds(family, threads, rounds)
    if family == "xgb-trees":
        dm = xgb.DMatrix(Xn, label=yn, weight=wn, nthread=threads)
        callback = qr.RefinementCallbackXGB(dm, params)
    else:
        callback = qr.RefinementCallbackLGB(Xn, yn, wn)
    with_callback, callback_time, _ = train_rounds(family, threads, rounds, [callback])
    del callback
    single = callback_time - plain_time

    # A first tree alone: the libraries load on the workers before the peaks are reset.
    if family == "xgb-trees":
        qd.refine_trees_xgb(client, plain.copy(), X, y, w, n_refinement_steps=1)
    else:
        qd.refine_trees_lgb(client, lgb.Booster(model_str=plain.model_to_string()), X, y, w, n_refinement_steps=1)
    bases = client.run(reset_peak)
    with distributed.get_task_stream(client) as ts:
        t0 = time.perf_counter()
        if family == "xgb-trees":
            qd.refine_trees_xgb(client, plain, X, y, w)
        else:
            qd.refine_trees_lgb(client, plain, X, y, w)
        wall = time.perf_counter() - t0
    worker_peak = max(client.run(peak_over_all, bases).values())
    idle = 1 - busy_share(ts.data, wall)
    probe = Xn[:10000]
    if family == "xgb-trees":
        a, b = plain.predict(xgb.DMatrix(probe)), with_callback.predict(xgb.DMatrix(probe))
    else:
        a, b = plain.predict(probe, num_threads=threads), with_callback.predict(probe, num_threads=threads)
    same = bool(np.allclose(a, b, rtol=1e-4, atol=1e-4 * np.abs(b).max()))
    return wall, single, idle, worker_peak, same


def peak_over_all(bases, dask_worker=None):
    # client.run passes every worker the whole dict; each takes its own entry.
    return peak_over(bases[dask_worker.address])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes, a smoke run")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--sizes", default=None, help="comma-separated row counts (default 1e6,3e6,1e7)")
    ap.add_argument("--only", default="xgb,lgb,sklearn,xgb-trees,lgb-trees")
    ap.add_argument("--rounds", type=int, default=None, help="rounds of the models refined in order (default 200)")
    args = ap.parse_args()
    rounds = args.rounds or (10 if args.quick else 200)
    sizes = [int(float(s)) for s in (args.sizes or ("2e4,5e4" if args.quick else "1e6,3e6,1e7")).split(",")]
    families = args.only.split(",")
    threads = args.workers

    import distributed

    os.environ.setdefault("OMP_NUM_THREADS", "1")
    cluster = distributed.LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None, memory_limit="6GiB"
    )
    client = distributed.Client(cluster)
    models = train_models(threads)
    print(
        f"{args.workers} workers x 1 thread; single machine with {threads} threads; "
        f"{os.cpu_count()} cores on this machine"
    )
    if any(not f.endswith("-trees") for f in families):
        print(
            f"{'family':8} {'rows':>10} {'dask s':>8} {'single s':>9} {'d/s':>6} {'dmatrix s':>9} "
            f"{'worker MB':>9} {'driver MB':>9} same"
        )
    ok = True
    trees = []
    for n in sizes:
        # Chunks of at most 1M rows, and at least 2 per worker.
        chunk = max(1000, min(1_000_000, -(-n // (2 * args.workers))))
        X, y, w = make_rows(n, chunk)
        X, y, w = client.persist([X, y, w])
        distributed.wait([X, y, w])
        Xn, yn, wn = X.compute(), y.compute(), w.compute()
        for family in families:
            if family.endswith("-trees"):
                continue
            d, s, dmt, wp, dp, same = run_family(family, client, models, X, y, w, Xn, yn, wn, threads)
            ok &= same
            print(
                f"{family:8} {n:>10} {d:8.2f} {s:9.2f} {d / s:6.2f} "
                f"{'' if dmt is None else format(dmt, '9.2f'):>9} {wp / 2**20:9.0f} {dp / 2**20:9.0f} "
                f"{'yes' if same else 'NO'}",
                flush=True,
            )
        for family in families:
            if not family.endswith("-trees"):
                continue
            d, s, idle, wp, same = run_trees(family, client, X, y, w, Xn, yn, wn, threads, rounds)
            ok &= same
            trees.append(
                f"{family:10} {n:>10} {rounds:>6} {d:8.2f} {1000 * d / rounds:8.1f} {s:9.2f} "
                f"{1000 * s / rounds:8.1f} {d / s:6.2f} {idle:6.0%} {wp / 2**20:9.0f} {'yes' if same else 'NO'}"
            )
            print(trees[-1], flush=True)
        del X, y, w, Xn, yn, wn
        gc.collect()
    if trees:
        print("\nevery tree in order: refine_trees_* against the training callback's share of a training")
        print(
            f"{'family':10} {'rows':>10} {'rounds':>6} {'dask s':>8} {'ms/tree':>8} {'single s':>9} {'ms/tree':>8} "
            f"{'d/s':>6} {'idle':>6} {'worker MB':>9} same"
        )
        print("\n".join(trees))
    client.close()
    cluster.close()
    if not ok:
        sys.exit("a Dask refinement disagreed with the single-machine one")


if __name__ == "__main__":
    main()
