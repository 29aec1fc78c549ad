"""Refine leaf values of tree models on held-out data and compare test metrics.

Trains small models on scikit-learn's bundled diabetes data set (no download):
60 % of the rows train the model, 20 % refine its leaves, 20 % measure it.
A library whose refinement is not available in this build is skipped.
"""
import copy
import time
import warnings

import numpy as np
import lightgbm as lgb
import xgboost as xgb
from sklearn.datasets import load_diabetes, load_iris
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeRegressor

from quorvanite.core.training import refinement as qr

SEED = 0


def rmse(y, p):
    return float(np.sqrt(np.mean((np.asarray(y, dtype=np.float64) - p) ** 2)))


def r2(y, p):
    y = np.asarray(y, dtype=np.float64)
    return float(1.0 - np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2))


def report(name, rows):
    print(f"\n{name}")
    print(f"  {'model':<34} {'test RMSE':>10} {'test R2':>8}")
    for label, y, p in rows:
        print(f"  {label:<34} {rmse(y, p):>10.3f} {r2(y, p):>8.3f}")


def skipped(name, exc):
    print(f"\n{name}\n  skipped: {exc}")


def split_regression():
    X, y = load_diabetes(return_X_y=True)
    X_train, X_rest, y_train, y_rest = train_test_split(X, y, test_size=0.4, random_state=SEED)
    X_ref, X_test, y_ref, y_test = train_test_split(X_rest, y_rest, test_size=0.5, random_state=SEED)
    return X_train, y_train, X_ref, y_ref, X_test, y_test


def demo_sklearn(X_train, y_train, X_ref, y_ref, X_test, y_test):
    name = "scikit-learn DecisionTreeRegressor: refine_tree_sklearn"
    model = DecisionTreeRegressor(max_depth=4, min_samples_leaf=10, random_state=SEED).fit(X_train, y_train)
    before = model.predict(X_test)
    refined = copy.deepcopy(model)
    try:
        qr.refine_tree_sklearn(refined, X_ref, y_ref)
    except NotImplementedError as exc:
        return skipped(name, exc)
    report(name, [("trained", y_test, before), ("refined on held-out rows", y_test, refined.predict(X_test))])


XGB_PARAMS = {"objective": "reg:squarederror", "max_depth": 3, "eta": 0.1,
              "reg_alpha": 0.0, "reg_lambda": 1.0, "tree_method": "hist", "seed": SEED,
              "nthread": 1}  # a few hundred rows: threads only add start-up cost


def demo_xgb(X_train, y_train, X_ref, y_ref, X_test, y_test):
    name = "XGBoost regressor (xgb.train, 60 rounds)"
    dtrain = xgb.DMatrix(X_train, label=y_train)
    dref = xgb.DMatrix(X_ref, label=y_ref)
    dtest = xgb.DMatrix(X_test)
    plain = xgb.train(XGB_PARAMS, dtrain, num_boost_round=60)
    rows = [("plain training", y_test, plain.predict(dtest))]

    last = plain.copy()
    try:
        qr.refine_last_tree_xgb(last, dref)
        rows.append(("last tree refined", y_test, last.predict(dtest)))
    except NotImplementedError as exc:
        return skipped(name, exc)

    try:
        callback = qr.RefinementCallbackXGB(dref, XGB_PARAMS, n_refinement_steps="all")
        during = xgb.train(XGB_PARAMS, dtrain, num_boost_round=60, callbacks=[callback])
        rows.append(("refined after every round", y_test, during.predict(dtest)))
    except NotImplementedError as exc:
        print(f"  (callback skipped: {exc})")
    report(name, rows)


def demo_xgb_classifier():
    name = "XGBoost 3-class classifier: refine_last_round_xgb_c"
    X, y = load_iris(return_X_y=True)
    X_train, X_rest, y_train, y_rest = train_test_split(X, y, test_size=0.5, random_state=SEED, stratify=y)
    X_ref, X_test, y_ref, y_test = train_test_split(X_rest, y_rest, test_size=0.5, random_state=SEED, stratify=y_rest)
    params = {"objective": "multi:softprob", "num_class": 3, "max_depth": 2, "eta": 0.3,
              "reg_alpha": 0.0, "reg_lambda": 1.0, "tree_method": "hist", "seed": SEED, "nthread": 1}
    booster = xgb.train(params, xgb.DMatrix(X_train, label=y_train), num_boost_round=10)
    dtest = xgb.DMatrix(X_test)
    before = booster.predict(dtest)
    refined = booster.copy()
    try:
        qr.refine_last_round_xgb_c(refined, xgb.DMatrix(X_ref, label=y_ref))
    except NotImplementedError as exc:
        return skipped(name, exc)
    after = refined.predict(dtest)

    def logloss(p):
        return float(-np.mean(np.log(np.clip(p[np.arange(len(y_test)), y_test], 1e-15, 1.0))))

    print(f"\n{name}")
    print(f"  {'model':<34} {'log loss':>10} {'accuracy':>8}")
    for label, p in (("trained", before), ("last round refined", after)):
        print(f"  {label:<34} {logloss(p):>10.4f} {np.mean(p.argmax(axis=1) == y_test):>8.3f}")


LGB_PARAMS = {"objective": "regression", "learning_rate": 0.1, "num_leaves": 8,
              "min_data_in_leaf": 5, "reg_alpha": 0.0, "reg_lambda": 1.0,
              "verbose": -1, "seed": SEED, "num_threads": 1}


def demo_lgb(X_train, y_train, X_ref, y_ref, X_test, y_test):
    name = "LightGBM regressor (lgb.train, 60 rounds)"
    plain = lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), num_boost_round=60)
    rows = [("plain training", y_test, plain.predict(X_test))]

    last = lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), num_boost_round=60)
    try:
        qr.refine_last_tree_lgb(last, X_ref, y_ref)
        rows.append(("last tree refined", y_test, last.predict(X_test)))
    except NotImplementedError as exc:
        return skipped(name, exc)

    try:
        callback = qr.RefinementCallbackLGB(X_ref, y_ref, n_refinement_steps="all")
        during = lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), num_boost_round=60,
                           callbacks=[callback])
        rows.append(("refined after every round", y_test, during.predict(X_test)))
    except NotImplementedError as exc:
        print(f"  (callback skipped: {exc})")
    report(name, rows)


def main():
    start = time.perf_counter()
    print(f"numpy {np.__version__}, xgboost {xgb.__version__}, lightgbm {lgb.__version__}")
    print("diabetes data: 60% train, 20% refine, 20% test")
    data = split_regression()
    with warnings.catch_warnings():
        # Older XGBoost releases warn about parameters they do not know; not our concern here.
        warnings.simplefilter("ignore", UserWarning)
        demo_sklearn(*data)
        demo_xgb(*data)
        demo_xgb_classifier()
        demo_lgb(*data)
    print(f"\ndone in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
