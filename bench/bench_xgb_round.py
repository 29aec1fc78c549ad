"""Last-round refinement of a multi-class XGBoost booster: the module against
the XGBoost calls it cannot avoid and against the plain numpy formulation.

    PYTHONPATH=. python bench/bench_xgb_round.py [--rows 100000] [--classes 10] [--rounds 200]

For the last round and for round 0 of a softprob booster (depth 6) it prints
the best of a few runs of
  module   refine_last_round_xgb_c end to end
  xgboost  the XGBoost calls the refinement makes: save_config, slicing, save_raw
           of the one-round model, the leaf predict, the predict of the earlier
           rounds (not in round 0), and the write-back's save_raw, load_model and
           load_config of the whole model
  numpy    the numpy formulation, with the plain-Python write-back
  json     the JSON work both pay on top of XGBoost: json.loads of the one-round
           and of the whole model, json.dumps of the whole model with NpEncoder
and the ratios module/xgboost, numpy/xgboost and numpy/module, then each
one's own work (its time less the xgboost and json columns) and their ratio.
"""
import argparse
import json
import time

import numpy as np
import xgboost as xgb

from quorvanite.core.training import refinement as r


def best(setup, reps):
    t = []
    for _ in range(reps):
        run = setup()
        t0 = time.perf_counter()
        run()
        t.append(time.perf_counter() - t0)
    return min(t)


def numpy_formulation(booster, dmatrix, current_iteration):
    y = dmatrix.get_label().astype(int)
    config = json.loads(booster.save_config())
    p = config["learner"]["gradient_booster"]["tree_train_param"]
    lr, reg_alpha, reg_lambda = (np.float32(p[k]) for k in ("learning_rate", "reg_alpha", "reg_lambda"))
    subbooster = booster[current_iteration]
    b_json = json.loads(subbooster.save_raw(raw_format="json"))
    trees = b_json["learner"]["gradient_booster"]["model"]["trees"]
    leaves_all = [[i for i in range(len(t["parents"])) if i not in t["parents"]] for t in trees]
    leaf_preds = subbooster.predict(dmatrix, pred_leaf=True, strict_shape=True)[:, 0, :, 0]
    if len(trees) == 1:
        y_ohe, ct = np.atleast_2d(y).T, 1
    else:
        y_ohe, ct = np.eye(np.max(y) + 1)[y], 2
    if current_iteration == 0:
        base_score_p = 0.5 if len(trees) == 1 else 1 / len(trees)
        grad = base_score_p - y_ohe
        hess = ct * base_score_p * (1 - base_score_p) * np.ones_like(y_ohe)
    else:
        pr = booster[:current_iteration].predict(dmatrix, strict_shape=True)
        grad = pr - y_ohe
        hess = ct * pr * (1 - pr)
    sc_all = [trees[i]["split_conditions"] for i in range(len(trees))]
    for i, (tree, leaves) in enumerate(zip(trees, leaves_all)):
        for leaf in leaves:
            leaf_ids = np.where(leaf_preds[:, i] == leaf)[0]
            g_sum = grad[leaf_ids, i].sum()
            g_sum = g_sum - reg_alpha * np.sign(g_sum - reg_alpha)
            h_sum = hess[leaf_ids, i].sum()
            sc_all[i][leaf] = -g_sum / (h_sum + reg_lambda) * lr
    b_json = json.loads(booster.save_raw(raw_format="json"))
    for i, sc in enumerate(sc_all):
        b_json["learner"]["gradient_booster"]["model"]["trees"][current_iteration * len(trees) + i]["split_conditions"] = sc
    booster.load_model(bytearray(json.dumps(b_json, cls=r.NpEncoder).encode()))


def xgboost_calls(booster, dmatrix, current_iteration):
    cfg = booster.save_config()
    subbooster = booster[current_iteration]
    subbooster.save_raw(raw_format="json")
    subbooster.predict(dmatrix, pred_leaf=True, strict_shape=True)
    if current_iteration:
        booster[:current_iteration].predict(dmatrix, strict_shape=True)
    raw = booster.save_raw(raw_format="json")
    booster.load_model(raw)
    booster.load_config(cfg)


def json_work(round_raw, whole_raw):
    t0 = time.perf_counter()
    json.loads(round_raw)
    json.dumps(json.loads(whole_raw), cls=r.NpEncoder)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--classes", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--nthread", type=int, default=0, help="XGBoost threads (0: XGBoost's default)")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    n, k = args.rows, args.classes

    def data():
        X = rng.normal(size=(n, 10)).astype(np.float32)
        score = X[:, 0] * 2 + np.sin(X[:, 1]) * X[:, 2] + rng.normal(scale=0.5, size=n)
        y = np.digitize(score, np.quantile(score, np.linspace(0, 1, k + 1)[1:-1])).astype(np.float32)
        return xgb.DMatrix(X, label=y)

    dtrain, dref = data(), data()
    params = {"objective": "multi:softprob", "num_class": k, "max_depth": 6, "learning_rate": 0.1,
              "reg_alpha": 0.5, "reg_lambda": 1.0, "tree_method": "hist"}
    if args.nthread:
        params["nthread"] = args.nthread
    t0 = time.perf_counter()
    booster = xgb.train(params, dtrain, args.rounds)
    cfg = booster.save_config()
    print(f"xgboost {xgb.__version__}, numpy {np.__version__}: {k} classes, {args.rounds} rounds, {n} rows, "
          f"depth 6 (trained in {time.perf_counter() - t0:.1f} s), best of {args.reps}")
    print(f"{'round':>6} {'module s':>9} {'xgboost s':>10} {'numpy s':>9} {'json s':>7} {'module/xgb':>11} "
          f"{'numpy/xgb':>10} {'numpy/module':>13} {'own: module s':>14} {'numpy s':>8} {'ratio':>6}")
    for ci in (args.rounds - 1, 0):
        def fresh(fn):
            def setup():
                b = booster.copy()
                b.load_config(cfg)
                return lambda: fn(b, dref, ci)
            return setup

        tm = best(fresh(r.refine_last_round_xgb_c), args.reps)
        tx = best(fresh(xgboost_calls), args.reps)
        tn = best(fresh(numpy_formulation), args.reps)
        round_raw, whole_raw = booster[ci].save_raw(raw_format="json"), booster.save_raw(raw_format="json")
        tj = min(json_work(round_raw, whole_raw) for _ in range(args.reps))
        om, on = tm - tx - tj, tn - tx - tj
        print(f"{ci:>6} {tm:>9.4f} {tx:>10.4f} {tn:>9.4f} {tj:>7.4f} {tm / tx:>11.2f} {tn / tx:>10.2f} {tn / tm:>13.2f} "
              f"{om:>14.4f} {on:>8.4f} {on / om if om > 0 else float('nan'):>6.1f}")


if __name__ == "__main__":
    main()
