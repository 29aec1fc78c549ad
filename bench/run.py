"""One table of every refinement benchmark: the module against the library
calls it cannot avoid and against the plain numpy formulation.

    python bench/run.py [--quick] [--threads N] [--only WORD[,WORD...]] [--json FILE]

Every scenario runs in a subprocess of its own (the table's peak is that
subprocess's VmHWM) with OMP_NUM_THREADS=N and nthread / num_threads=N in the
XGBoost and LightGBM parameters (N = --threads, default 4; 2 in --quick), so
figures taken on a loaded machine stay comparable. Trained models are kept
under bench/.cache/ (ignored by git), so a second run only measures.

Columns:
  module   the module's function end to end (best of the runs)
  library  the library calls that function makes, timed alone:
             XGBoost   save_config, slicing, save_raw of the one-round model,
                       the predicts, save_raw and load_model of the whole
                       model's JSON text, load_config
             LightGBM  the dump, the two predicts, the leaf writes
             sklearn   model.apply
             training  xgb.train without the callback (the target column adds
                       training with a callback that makes only the new
                       tree's leaf prediction on the refinement rows)
  numpy    the numpy formulation (json.loads / json.dumps of the whole model
           for XGBoost; one full comparison per leaf)
  m/lib    module / library;  np/m  numpy / module
  peak     VmHWM of the scenario's subprocess (MB)
  +mod +np peak resident memory added by the first module run and the first
           numpy run over the resident size just before it (MB; glibc's free
           heap is handed back and the mark reset before each)
  target   the targets that apply to the row, with the measured figure;
           lib(ubj): the XGBoost calls with the whole model written and loaded
           in XGBoost's binary JSON format (UBJSON) instead of JSON text

Every row also checks that the module's result is the numpy formulation's, bit
for bit (the model each refined last); a row where they differ says so and
fails the run.
"""

import argparse
import copy
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
MB = 1024 * 1024


def rows_text(n):
    return f"{n // 1_000_000}M" if n % 1_000_000 == 0 else f"{n // 1000}k" if n % 1000 == 0 else f"{n}"


def scenarios(quick):
    """(id, description, arguments) of every row, in table order."""
    out = []
    rows_list = [20_000] if quick else [100_000, 1_000_000]
    for leaves in [64, 1024] if quick else [64, 1024, 4096]:
        for n in rows_list:
            out.append(
                (
                    f"tree-{leaves}-{n}",
                    f"sklearn tree {leaves} leaves, {rows_text(n)} rows",
                    dict(kind="tree", leaves=leaves, n=n),
                )
            )
    for n, leaves in [(50_000, 63), (20_000, 31)] if quick else [(1_000_000, 255), (100_000, 31)]:
        out.append(
            (
                f"lgb-{leaves}-{n}",
                f"lgb last tree {leaves} leaves, {rows_text(n)} rows",
                dict(kind="lgb", leaves=leaves, n=n),
            )
        )
    n, max_trees = (10_000, 50) if quick else (100_000, 2000)
    for trees in [10, 50] if quick else [10, 100, 500, 2000]:
        out.append(
            (
                f"xgb-last-{trees}",
                f"xgb last tree, {trees} trees d8, {rows_text(n)} rows",
                dict(kind="xgb_last", trees=trees, n=n, max_trees=max_trees),
            )
        )
    for trees in [50] if quick else [500, 2000]:
        for op in ("get", "set"):
            out.append(
                (
                    f"xgb-{op}-{trees}",
                    f"xgb {op}_split_conditions, {trees} trees",
                    dict(kind="xgb_split", op=op, trees=trees, n=n, max_trees=max_trees),
                )
            )
    k, rounds, n = (3, 10, 5_000) if quick else (10, 200, 100_000)
    for ci in (rounds - 1, 0):
        out.append(
            (
                f"xgb-round-{ci}",
                f"xgb round {ci}, {k} cls x {rounds} rounds d6, {rows_text(n)} rows",
                dict(kind="xgb_round", k=k, rounds=rounds, n=n, ci=ci),
            )
        )
    for rounds, n in [(20, 10_000)] if quick else [(200, 100_000), (300, 100_000)]:
        out.append(
            (
                f"xgb-train-{rounds}",
                f"xgb.train {rounds} rounds d8, {rows_text(n)} rows, callback",
                dict(kind="xgb_train", rounds=rounds, n=n),
            )
        )
    return out


# ---- the scenarios, each run in its own subprocess ----


def run_tree(a, reps, threads):
    import common as c
    from quorvanite.core.training.refinement import refine_tree_sklearn

    model = c.tree_model(a["leaves"])
    X, y, w = c.tree_data(a["n"])
    # Refining the same rows again gives the same values: each side keeps a copy.
    by_module, by_numpy = copy.deepcopy(model), copy.deepcopy(model)
    np_reps = 1 if a["n"] * a["leaves"] > 10**8 else max(1, reps // 2)
    m = c.compare(
        dict(
            module=c.plain(lambda: refine_tree_sklearn(by_module, X, y, w)),
            library=c.plain(lambda: model.apply(X)),
            numpy=(c.plain(lambda: c.tree_numpy(by_numpy, X, y, w)), np_reps),
        ),
        reps,
    )
    (mod, mem_mod), (lib, _), (num, mem_np) = m["module"], m["library"], m["numpy"]
    out = dict(
        module=mod, library=lib, numpy=num, mem_module=mem_mod, mem_numpy=mem_np, agree=c.same_tree(by_module, by_numpy)
    )
    if a["leaves"] == 4096 and a["n"] == 1_000_000:
        out["target"] = _check("(m-lib)/lib", (mod - lib) / lib, "<=", 0.10)
    else:
        out["target"] = f"(m-lib)/lib {(mod - lib) / lib:.3f}"
    return out


def run_lgb(a, reps, threads):
    import types

    import lightgbm as lgb

    import common as c
    from quorvanite.core.training import refinement as r

    booster = c.lgb_booster(a["n"], a["leaves"], threads)
    X, y, w = c.lgb_data(a["n"])
    # The last tree's residuals and leaves stay as they are: each side keeps a copy.
    by_module, by_numpy = copy.deepcopy(booster), copy.deepcopy(booster)
    by_module.params, by_numpy.params = dict(booster.params), dict(booster.params)
    m = c.compare(
        dict(
            module=c.plain(lambda: r.refine_last_tree_lgb(by_module, X, y, w)),
            library=lambda: c.lgb_calls_setup(booster, X)(),
            numpy=c.plain(lambda: c.lgb_numpy(by_numpy, X, y, w)),
        ),
        reps,
    )
    (mod, mem_mod), (lib, _), (num, mem_np) = m["module"], m["library"], m["numpy"]
    # Own work: both run on LightGBM's answers computed beforehand.
    answers = c.LgbAnswers(booster, X)
    r.lgb = types.SimpleNamespace(__version__="4.0.0")  # writes go to the stand-in's set_leaf_output
    try:
        own_mod = c.best(c.plain(lambda: r.refine_last_tree_lgb(answers, X, y, w)), reps)
        own_np = c.best(c.plain(lambda: c.lgb_numpy(answers, X, y, w)), reps)
    finally:
        r.lgb = lgb
    out = dict(
        module=mod,
        library=lib,
        numpy=num,
        mem_module=mem_mod,
        mem_numpy=mem_np,
        own_module=own_mod,
        own_numpy=own_np,
        agree=c.same_lgb(by_module, by_numpy),
    )
    ratio = own_mod / lib
    out["target"] = (
        _check("own/lib", ratio, "<=", 0.10) if a["leaves"] == 255 and a["n"] == 1_000_000 else f"own/lib {ratio:.3f}"
    )
    out["target"] += f"; own np/m {own_np / own_mod:.0f}"
    return out


def run_xgb_last(a, reps, threads):
    import common as c
    from quorvanite.core.training import refinement as r

    booster, _ = c.xgb_regressor(a["trees"], a["n"], a["max_trees"], threads)
    dref = c.xgb_regression_data(a["n"], 1)
    copies = c.Copies(booster)
    raw = len(booster.save_raw(raw_format="json"))
    big = a["trees"] >= 2000
    m = c.compare(
        dict(
            module=copies.of(r.refine_last_tree_xgb, dref, name="module"),
            library=copies.of(c.xgb_last_tree_calls, dref),
            numpy=(copies.of(c.xgb_last_tree_numpy, dref, name="numpy"), 2 if big else reps),
            ubj=copies.of(c.xgb_last_tree_calls_ubj, dref),
        ),
        reps,
    )
    (mod, mem_mod), (lib, mem_lib), (num, mem_np), (ubj, mem_ubj) = (
        m[k] for k in ("module", "library", "numpy", "ubj")
    )
    out = dict(
        module=mod,
        library=lib,
        numpy=num,
        mem_module=mem_mod,
        mem_numpy=mem_np,
        raw=raw,
        library_ubj=ubj,
        mem_library=mem_lib,
        mem_library_ubj=mem_ubj,
        agree=c.same_xgb(copies.last["module"], copies.last["numpy"]),
    )
    targets = []
    if a["trees"] >= 500:
        targets += [
            _check("m/lib", mod / lib, "<=", 1.10),
            _check("m/lib(ubj)", mod / ubj, "<=", 1.10),
            _check("np/m", num / mod, ">=", 2),
        ]
    else:
        targets.append(f"m/lib(ubj) {mod / ubj:.2f}")
    if a["trees"] == 500 and mem_mod is not None:
        targets.append(_check("+mod/raw", mem_mod / raw, "<=", 3))
        targets.append(f"+lib {mem_lib / MB:.0f}MB, +lib(ubj) {mem_ubj / MB:.0f}MB")
    targets.append(f"raw {raw / MB:.1f}MB; lib(ubj) {ubj:.4f}s")
    out["target"] = "; ".join(targets)
    return out


def run_xgb_split(a, reps, threads):
    import common as c
    from quorvanite.core.training import refinement as r

    booster, _ = c.xgb_regressor(a["trees"], a["n"], a["max_trees"], threads)
    copies = c.Copies(booster)
    ti = a["trees"] - 1
    sc = r.get_split_conditions(booster, ti)
    raw = len(booster.save_raw(raw_format="json"))

    if a["op"] == "get":

        def lib_run(b, fmt="json"):
            b.save_raw(raw_format=fmt)

        mod_run = lambda b: r.get_split_conditions(b, ti)
        np_run = lambda b: c.get_split_numpy(b, ti)
    else:

        def lib_run(b, fmt="json"):
            b.load_model(b.save_raw(raw_format=fmt))

        mod_run = lambda b: r.set_split_conditions(list(sc), b, ti)
        np_run = lambda b: c.set_split_numpy(list(sc), b, ti)

    m = c.compare(
        dict(
            module=copies.of(mod_run, name="module"),
            library=copies.of(lib_run),
            numpy=copies.of(np_run, name="numpy"),
            ubj=copies.of(lib_run, "ubj"),
        ),
        reps,
    )
    (mod, mem_mod), (lib, _), (num, mem_np), (ubj, _) = m["module"], m["library"], m["numpy"], m["ubj"]
    what = "save_raw" if a["op"] == "get" else "save_raw+load_model"
    agree = (
        c.same_values(copies.returned["module"], copies.returned["numpy"])
        if a["op"] == "get"
        else c.same_xgb(copies.last["module"], copies.last["numpy"])
    )
    return dict(
        module=mod,
        library=lib,
        numpy=num,
        mem_module=mem_mod,
        mem_numpy=mem_np,
        raw=raw,
        library_ubj=ubj,
        agree=agree,
        target=f"lib = JSON {what}; lib(ubj) {ubj:.4f}s; raw {raw / MB:.1f}MB",
    )


def run_xgb_round(a, reps, threads):
    import common as c
    from quorvanite.core.training import refinement as r

    booster, _ = c.xgb_classifier(a["k"], a["rounds"], a["n"], threads)
    dref = c.xgb_classes_data(a["n"], a["k"], 1)
    copies = c.Copies(booster)
    ci = a["ci"]
    raw = len(booster.save_raw(raw_format="json"))
    m = c.compare(
        dict(
            module=copies.of(r.refine_last_round_xgb_c, dref, ci, name="module"),
            library=copies.of(c.xgb_round_calls, dref, ci),
            numpy=copies.of(c.xgb_round_numpy, dref, ci, name="numpy"),
            ubj=copies.of(c.xgb_round_calls_ubj, dref, ci),
        ),
        reps,
    )
    (mod, mem_mod), (lib, _), (num, mem_np), (ubj, _) = m["module"], m["library"], m["numpy"], m["ubj"]
    return dict(
        module=mod,
        library=lib,
        numpy=num,
        mem_module=mem_mod,
        mem_numpy=mem_np,
        raw=raw,
        library_ubj=ubj,
        agree=c.same_xgb(copies.last["module"], copies.last["numpy"]),
        target=f"m/lib(ubj) {mod / ubj:.2f}; raw {raw / MB:.1f}MB; lib(ubj) {ubj:.4f}s",
    )


def run_xgb_train(a, reps, threads):
    import xgboost as xgb

    import common as c
    from quorvanite.core.training import refinement as r

    dtrain = c.xgb_regression_data(a["n"], 0)
    dref = c.xgb_regression_data(a["n"], 1)
    params = c.xgb_params(threads)
    rounds = a["rounds"]
    trained = {}

    def train(callbacks, name=None):
        def run():
            b = xgb.train(params, dtrain, rounds, callbacks=callbacks())
            if name:
                trained[name] = b

        return run

    m = c.compare(
        dict(
            module=c.plain(train(lambda: [r.RefinementCallbackXGB(dref, params)], "module")),
            library=c.plain(train(lambda: None)),
            numpy=(c.plain(train(lambda: [c.numpy_callback_xgb(dref, params)], "numpy")), 1),
            floor=c.plain(train(lambda: [c.calls_callback_xgb(dref, params)])),
        ),
        reps,
    )
    (mod, mem_mod), (lib, _), (num, mem_np), (floor, _) = m["module"], m["library"], m["numpy"], m["floor"]
    out = dict(
        module=mod,
        library=lib,
        numpy=num,
        mem_module=mem_mod,
        mem_numpy=mem_np,
        library_calls=floor,
        agree=c.same_xgb(trained["module"], trained["numpy"]),
    )
    out["target"] = _check("m/lib", mod / lib, "<=", 5) if rounds == 200 else f"m/lib {mod / lib:.2f}"
    out["target"] += (
        f"; np/lib {num / lib:.1f}; calls-only callback {floor:.2f}s = {floor / lib:.1f} x lib, "
        f"m/calls-only {mod / floor:.2f}"
    )
    return out


RUNNERS = dict(
    tree=run_tree,
    lgb=run_lgb,
    xgb_last=run_xgb_last,
    xgb_split=run_xgb_split,
    xgb_round=run_xgb_round,
    xgb_train=run_xgb_train,
)


def _check(name, value, op, bound):
    ok = value <= bound if op == "<=" else value >= bound
    return f"{name} {value:.2f} {op} {bound:g} {'ok' if ok else 'MISSED'}"


def child(sid, quick, threads):
    scenario = {s[0]: s for s in scenarios(quick)}[sid]
    args = scenario[2]
    reps = 2 if quick else (1 if args["kind"] == "xgb_train" else 5)
    out = RUNNERS[args["kind"]](args, reps, threads)
    import common as c

    out["peak"] = c.hwm()
    out["reps"] = reps
    print("RESULT " + json.dumps(out), flush=True)


# ---- the table ----


def module_env(threads):
    """The subprocesses' environment: the module as this interpreter imports
    it (an installed build), else the in-place build of this checkout."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = (
        "import numpy, xgboost, lightgbm, sklearn, sys; import quorvanite.core.training.refinement as r; "
        "print(sys.version.split()[0], numpy.__version__, xgboost.__version__, lightgbm.__version__, "
        "sklearn.__version__, r.__file__)"
    )
    for extra in ([], [str(ROOT)]):
        trial = dict(env)
        trial["PYTHONPATH"] = os.pathsep.join(extra + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=HERE, env=trial)
        if p.returncode == 0:
            v = p.stdout.split()
            return trial, "python {} numpy {} xgboost {} lightgbm {} scikit-learn {}\nmodule {}".format(*v)
    sys.stderr.write(p.stderr)
    sys.exit("the module does not import: build it in place or install it")


def fmt_s(t):
    return "-" if t is None else (f"{t:.4f}" if t < 10 else f"{t:.2f}")


def fmt_mb(b):
    return "-" if b is None else f"{b / MB:.0f}"


def fmt_ratio(x, y):
    return "-" if x is None or y is None or y == 0 else f"{x / y:.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, for a CI smoke run")
    ap.add_argument("--threads", type=int, default=None, help="threads for XGBoost, LightGBM and OpenMP")
    ap.add_argument("--only", default="", help="comma-separated words; run the rows whose id holds one")
    ap.add_argument("--json", default=None, help="also write the results to this file")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    threads = args.threads or (2 if args.quick else 4)
    if args.child:
        child(args.child, args.quick, threads)
        return 0

    rows = [s for s in scenarios(args.quick) if not args.only or any(w in s[0] for w in args.only.split(","))]
    env, versions = module_env(threads)
    print(
        f"{versions}\n{threads} threads (nthread / num_threads / OMP_NUM_THREADS); "
        f"{'quick sizes' if args.quick else 'full sizes'}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}"
    )
    head = (
        f"{'scenario':<48} {'module s':>9} {'library s':>9} {'numpy s':>9} {'m/lib':>6} {'np/m':>6} "
        f"{'peak MB':>7} {'+mod':>5} {'+np':>5}  target"
    )
    print(head)
    print("-" * len(head))
    results, failed = {}, []
    t_start = time.perf_counter()
    for sid, desc, _ in rows:
        p = subprocess.run(
            [sys.executable, str(Path(__file__).resolve()), "--child", sid, "--threads", str(threads)]
            + (["--quick"] if args.quick else []),
            env=env,
            cwd=HERE,
            capture_output=True,
            text=True,
        )
        lines = [line for line in p.stdout.splitlines() if line.startswith("RESULT ")]
        if p.returncode or not lines:
            failed.append(sid)
            print(f"{desc:<48} FAILED (exit {p.returncode})")
            sys.stderr.write(p.stderr[-4000:])
            continue
        r = json.loads(lines[-1][len("RESULT ") :])
        results[sid] = dict(r, description=desc)
        target = r.get("target", "")
        if not r["agree"]:
            failed.append(sid)
            target = "MODULE != NUMPY FORMULATION; " + target
        print(
            f"{desc:<48} {fmt_s(r['module']):>9} {fmt_s(r['library']):>9} {fmt_s(r['numpy']):>9} "
            f"{fmt_ratio(r['module'], r['library']):>6} {fmt_ratio(r['numpy'], r['module']):>6} "
            f"{fmt_mb(r['peak']):>7} {fmt_mb(r['mem_module']):>5} {fmt_mb(r['mem_numpy']):>5}  {target}",
            flush=True,
        )
    print(f"({time.perf_counter() - t_start:.0f} s; load at the end {os.getloadavg()[0]:.1f})")
    if args.json:
        Path(args.json).write_text(json.dumps(dict(threads=threads, quick=args.quick, results=results), indent=1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
