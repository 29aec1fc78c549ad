"""Last-tree refinement of XGBoost boosters: the module against the XGBoost
calls it cannot avoid and against the plain numpy formulation.

    PYTHONPATH=. python bench/bench_xgb.py [--rows 100000] [--trees 10,100,500]

For each booster (depth 8) it prints the best of a few runs of
  module   refine_last_tree_xgb end to end
  xgboost  the XGBoost calls the refinement makes: save_config, slicing,
           save_raw of the one-round model, the two predicts, and the
           write-back's save_raw, load_model and load_config of the whole model
  numpy    the numpy formulation, with a plain-Python write-back
  write    the write-back alone (set_split_conditions of the refined tree's
           own list: whole-model save_raw, json.loads, json.dumps, load_model),
           which both the module and the numpy formulation pay
and the ratios module/xgboost and numpy/xgboost (1.0 would mean no cost on
top of XGBoost's own).
"""
import argparse
import json
import time

import numpy as np
import xgboost as xgb

from quorvanite.core.training import refinement as r


def best(f, reps):
    t = []
    for _ in range(reps):
        setup = f()
        t0 = time.perf_counter()
        setup()
        t.append(time.perf_counter() - t0)
    return min(t)


def numpy_formulation(booster, dmatrix):
    ci = booster.num_boosted_rounds() - 1
    weights = dmatrix.get_weight()
    y = dmatrix.get_label()
    if len(weights) == 0:
        weights = np.ones(len(y))
    config = json.loads(booster.save_config())
    p = config["learner"]["gradient_booster"]["tree_train_param"] if xgb.__version__ >= "2.0.0" else next(
        v["train_param"] for k, v in config["learner"]["gradient_booster"]["updater"].items() if k.startswith("grow_"))
    lr, reg_alpha, reg_lambda = (np.float32(p[k]) for k in ("learning_rate", "reg_alpha", "reg_lambda"))
    sub = booster[ci]
    b_json = json.loads(sub.save_raw(raw_format="json"))
    last_tree = b_json["learner"]["gradient_booster"]["model"]["trees"][-1]
    children = [i for i in range(len(last_tree["parents"])) if i not in last_tree["parents"]]
    text = b_json["learner"]["learner_model_param"]["base_score"]
    base_score = np.float32(text[1:-1] if text.startswith("[") else text)
    leaf_ids = sub.predict(dmatrix, pred_leaf=True)
    node_idxs = {t: np.where(leaf_ids == t)[0] for t in children}
    targets = y - base_score if ci == 0 else y - booster.predict(dmatrix, iteration_range=(0, ci))
    for node, idxs in node_idxs.items():
        if len(idxs) == 0:
            continue
        t_, w_ = targets[idxs], weights[idxs]
        keep = ~(np.isnan(t_) | np.isinf(t_))
        t_, w_ = t_[keep], w_[keep]
        v = np.sum(t_ * w_)
        v = v - reg_alpha if v > reg_alpha else v + reg_alpha
        last_tree["split_conditions"][node] = v / (len(t_) + reg_lambda) * lr
    whole = json.loads(booster.save_raw(raw_format="json"))
    whole["learner"]["gradient_booster"]["model"]["trees"][ci]["split_conditions"] = last_tree["split_conditions"]
    booster.load_model(bytearray(json.dumps(whole, cls=r.NpEncoder).encode()))
    return targets


def xgboost_calls(booster, dmatrix):
    ci = booster.num_boosted_rounds() - 1
    cfg = booster.save_config()
    sub = booster[ci]
    sub.save_raw(raw_format="json")
    sub.predict(dmatrix, pred_leaf=True)
    if ci:
        booster.predict(dmatrix, iteration_range=(0, ci))
    raw = booster.save_raw(raw_format="json")
    booster.load_model(raw)
    booster.load_config(cfg)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--trees", default="10,100,500")
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    n = args.rows
    X = rng.normal(size=(n, 10)).astype(np.float32)
    y = (X[:, 0] * 3 + np.sin(X[:, 1]) * X[:, 2] + rng.normal(size=n)).astype(np.float32)
    dtrain = xgb.DMatrix(X, label=y)
    Xr = rng.normal(size=(n, 10)).astype(np.float32)
    yr = (Xr[:, 0] * 3 + np.sin(Xr[:, 1]) * Xr[:, 2] + rng.normal(size=n)).astype(np.float32)
    dref = xgb.DMatrix(Xr, label=yr, weight=rng.uniform(0.5, 2, size=n).astype(np.float32))
    params = {"max_depth": 8, "learning_rate": 0.1, "reg_alpha": 0.5, "reg_lambda": 1.0, "tree_method": "hist"}
    print(f"xgboost {xgb.__version__}, numpy {np.__version__}, {n} rows, depth 8, best of {args.reps}")
    print(f"{'trees':>6} {'module s':>9} {'xgboost s':>10} {'numpy s':>9} {'write s':>8} "
          f"{'module/xgb':>11} {'numpy/xgb':>10} {'numpy/module':>13}")
    for trees in (int(t) for t in args.trees.split(",")):
        booster = xgb.train(params, dtrain, trees)
        cfg = booster.save_config()

        def fresh(fn):
            def setup():
                b = booster.copy()
                b.load_config(cfg)
                return lambda: fn(b, dref)
            return setup

        tm = best(fresh(r.refine_last_tree_xgb), args.reps)
        tx = best(fresh(xgboost_calls), args.reps)
        tn = best(fresh(numpy_formulation), args.reps)
        last = r.get_split_conditions(booster, trees - 1)
        tw = best(fresh(lambda b, d: r.set_split_conditions(last, b, trees - 1)), args.reps)
        print(f"{trees:>6} {tm:>9.4f} {tx:>10.4f} {tn:>9.4f} {tw:>8.4f} "
              f"{tm / tx:>11.2f} {tn / tx:>10.2f} {tn / tm:>13.2f}")


if __name__ == "__main__":
    main()
