"""Refine leaf values of tree models on held-out data and compare test metrics.

Trains small models on scikit-learn's bundled diabetes, iris and breast cancer
data sets (no download): 60 % of the rows train the model, 20 % refine its
leaves, 20 % measure it. The first sections refine on rows distributed like
the training rows, where refinement changes little; the last ones refine on
rows whose target or base rate has drifted since training, where it pays off.
"""

import copy
import time
import warnings

import numpy as np
import lightgbm as lgb
import xgboost as xgb
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quorvanite.core.training import refinement as qr

SEED = 0
XGB_MAJOR = int(xgb.__version__.split(".")[0])


def rmse(y, p):
    return float(np.sqrt(np.mean((np.asarray(y, dtype=np.float64) - p) ** 2)))


def r2(y, p):
    y = np.asarray(y, dtype=np.float64)
    return float(1.0 - np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2))


def log_loss(y, p):
    p = np.clip(np.asarray(p, dtype=np.float64), 1e-15, 1.0)
    if p.ndim == 1:
        p = np.column_stack([1.0 - p, p])
    return float(-np.mean(np.log(p[np.arange(len(y)), y])))


def report(name, rows):
    print(f"\n{name}")
    print(f"  {'model':<34} {'test RMSE':>10} {'test R2':>8}")
    for label, y, p in rows:
        print(f"  {label:<34} {rmse(y, p):>10.3f} {r2(y, p):>8.3f}")


def report_classes(name, rows):
    print(f"\n{name}")
    print(f"  {'model':<34} {'log loss':>10} {'accuracy':>8}")
    for label, y, p in rows:
        predicted = p.argmax(axis=1) if p.ndim == 2 else (p > 0.5).astype(int)
        print(f"  {label:<34} {log_loss(y, p):>10.4f} {np.mean(predicted == y):>8.3f}")


def split(X, y, stratify=False):
    X_train, X_rest, y_train, y_rest = train_test_split(
        X, y, test_size=0.4, random_state=SEED, stratify=y if stratify else None
    )
    X_ref, X_test, y_ref, y_test = train_test_split(
        X_rest, y_rest, test_size=0.5, random_state=SEED, stratify=y_rest if stratify else None
    )
    return X_train, y_train, X_ref, y_ref, X_test, y_test


XGB_PARAMS = {
    "objective": "reg:squarederror",
    "max_depth": 3,
    "eta": 0.1,
    "reg_alpha": 0.0,
    "reg_lambda": 1.0,
    "tree_method": "hist",
    "seed": SEED,
    "nthread": 1,
}  # a few hundred rows: threads only add start-up cost

LGB_PARAMS = {
    "objective": "regression",
    "learning_rate": 0.1,
    "num_leaves": 8,
    "min_data_in_leaf": 5,
    "reg_alpha": 0.0,
    "reg_lambda": 1.0,
    "verbose": -1,
    "seed": SEED,
    "num_threads": 1,
}


def demo_sklearn(X_train, y_train, X_ref, y_ref, X_test, y_test):
    model = DecisionTreeRegressor(max_depth=4, min_samples_leaf=10, random_state=SEED).fit(X_train, y_train)
    refined = qr.refine_tree_sklearn(copy.deepcopy(model), X_ref, y_ref)
    report(
        "scikit-learn DecisionTreeRegressor: refine_tree_sklearn",
        [("trained", y_test, model.predict(X_test)), ("refined on held-out rows", y_test, refined.predict(X_test))],
    )


def demo_sklearn_classifier():
    X_train, y_train, X_ref, y_ref, X_test, y_test = split(*load_iris(return_X_y=True), stratify=True)
    model = DecisionTreeClassifier(max_depth=3, min_samples_leaf=5, random_state=SEED).fit(X_train, y_train)
    refined = qr.refine_tree_sklearn(copy.deepcopy(model), X_ref, y_ref)
    report_classes(
        "scikit-learn DecisionTreeClassifier (iris): class frequencies per leaf",
        [
            ("trained", y_test, model.predict_proba(X_test)),
            ("refined on held-out rows", y_test, refined.predict_proba(X_test)),
        ],
    )


def demo_xgb(X_train, y_train, X_ref, y_ref, X_test, y_test):
    dtrain = xgb.DMatrix(X_train, label=y_train)
    dref = xgb.DMatrix(X_ref, label=y_ref)
    dtest = xgb.DMatrix(X_test)
    plain = xgb.train(XGB_PARAMS, dtrain, num_boost_round=60)
    last = plain.copy()
    qr.refine_last_tree_xgb(last, dref)
    callback = qr.RefinementCallbackXGB(dref, XGB_PARAMS, n_refinement_steps="all")
    during = xgb.train(XGB_PARAMS, dtrain, num_boost_round=60, callbacks=[callback])
    report(
        "XGBoost regressor (xgb.train, 60 rounds)",
        [
            ("plain training", y_test, plain.predict(dtest)),
            ("last tree refined", y_test, last.predict(dtest)),
            ("refined after every round", y_test, during.predict(dtest)),
        ],
    )


def demo_xgb_classifier():
    name = "XGBoost classifiers: refine_last_round_xgb_c"
    rows = []
    for data, params in (
        (load_iris, {"objective": "multi:softprob", "num_class": 3}),
        (load_breast_cancer, {"objective": "binary:logistic"}),
    ):
        X_train, y_train, X_ref, y_ref, X_test, y_test = split(*data(return_X_y=True), stratify=True)
        params = {
            **params,
            "max_depth": 2,
            "eta": 0.3,
            "reg_alpha": 0.0,
            "reg_lambda": 1.0,
            "tree_method": "hist",
            "seed": SEED,
            "nthread": 1,
        }
        booster = xgb.train(params, xgb.DMatrix(X_train, label=y_train), num_boost_round=10)
        dtest = xgb.DMatrix(X_test)
        rows.append((f"{params['objective']} trained", y_test, booster.predict(dtest)))
        qr.refine_last_round_xgb_c(booster, xgb.DMatrix(X_ref, label=y_ref))
        rows.append((f"{params['objective']} last round refined", y_test, booster.predict(dtest)))
    report_classes(name, rows)


def demo_lgb(X_train, y_train, X_ref, y_ref, X_test, y_test):
    plain = lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), num_boost_round=60)
    last = lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), num_boost_round=60)
    qr.refine_last_tree_lgb(last, X_ref, y_ref)
    callback = qr.RefinementCallbackLGB(X_ref, y_ref, n_refinement_steps="all")
    during = lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), num_boost_round=60, callbacks=[callback])
    report(
        "LightGBM regressor (lgb.train, 60 rounds)",
        [
            ("plain training", y_test, plain.predict(X_test)),
            ("last tree refined", y_test, last.predict(X_test)),
            ("refined after every round", y_test, during.predict(X_test)),
        ],
    )


def demo_drift(X_train, y_train, X_ref, y_ref, X_test, y_test):
    # The target has moved since training: newer rows (refinement and test)
    # have a larger response. Refitting the leaves on fresh rows follows it.
    y_ref, y_test = 1.25 * y_ref + 30.0, 1.25 * y_test + 30.0
    rows = []
    tree = DecisionTreeRegressor(max_depth=4, min_samples_leaf=10, random_state=SEED).fit(X_train, y_train)
    rows.append(("decision tree trained", y_test, tree.predict(X_test)))
    qr.refine_tree_sklearn(tree, X_ref, y_ref)
    rows.append(("decision tree refined", y_test, tree.predict(X_test)))

    dtrain, dref, dtest = xgb.DMatrix(X_train, label=y_train), xgb.DMatrix(X_ref, label=y_ref), xgb.DMatrix(X_test)
    rows.append(("XGBoost plain training", y_test, xgb.train(XGB_PARAMS, dtrain, 60).predict(dtest)))
    callback = qr.RefinementCallbackXGB(dref, XGB_PARAMS, n_refinement_steps="all")
    rows.append(
        ("XGBoost refined every round", y_test, xgb.train(XGB_PARAMS, dtrain, 60, callbacks=[callback]).predict(dtest))
    )

    rows.append(
        (
            "LightGBM plain training",
            y_test,
            lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), 60).predict(X_test),
        )
    )
    callback = qr.RefinementCallbackLGB(X_ref, y_ref, n_refinement_steps="all")
    rows.append(
        (
            "LightGBM refined every round",
            y_test,
            lgb.train(LGB_PARAMS, lgb.Dataset(X_train, label=y_train), 60, callbacks=[callback]).predict(X_test),
        )
    )
    report("Drifted target (new rows: 1.25 y + 30), refined on new rows", rows)


def base_rate_drift(seed, n, positives):
    """Rows whose positives make up `positives` of them: the features follow
    the same law in both classes, only how often each class occurs changes."""
    rng = np.random.default_rng(seed)
    y = (rng.random(n) < positives).astype(np.int64)
    X = rng.normal(size=(n, 6)) + 0.8 * y[:, None] * np.array([1.0, 0.5, 0.0, 0.0, -0.5, 0.2])
    return X, y


def demo_binary_drift():
    # Positives make up 10 % of the training rows and 30 % of the newer rows
    # (refinement and test): the trees still separate the classes, their
    # leaves hold the old base rate. A Newton step on the new rows moves them.
    X_train, y_train = base_rate_drift(SEED, 3000, 0.10)
    X_ref, y_ref = base_rate_drift(SEED + 1, 1000, 0.30)
    X_test, y_test = base_rate_drift(SEED + 2, 1000, 0.30)
    rows = []
    params = {**XGB_PARAMS, "objective": "binary:logistic"}
    dtrain, dref, dtest = xgb.DMatrix(X_train, label=y_train), xgb.DMatrix(X_ref, label=y_ref), xgb.DMatrix(X_test)
    plain = xgb.train(params, dtrain, 60)
    rows.append(("XGBoost plain training", y_test, plain.predict(dtest)))
    qr.refine_last_tree_xgb(plain, dref)
    rows.append(("XGBoost last tree refined", y_test, plain.predict(dtest)))
    callback = qr.RefinementCallbackXGB(dref, params, n_refinement_steps="all")
    rows.append(
        ("XGBoost refined every round", y_test, xgb.train(params, dtrain, 60, callbacks=[callback]).predict(dtest))
    )
    params = {**LGB_PARAMS, "objective": "binary"}
    plain = lgb.train(params, lgb.Dataset(X_train, label=y_train), 60)
    rows.append(("LightGBM plain training", y_test, plain.predict(X_test)))
    qr.refine_last_tree_lgb(plain, X_ref, y_ref)
    rows.append(("LightGBM last tree refined", y_test, plain.predict(X_test)))
    callback = qr.RefinementCallbackLGB(X_ref, y_ref, n_refinement_steps="all")
    during = lgb.train(params, lgb.Dataset(X_train, label=y_train), 60, callbacks=[callback])
    rows.append(("LightGBM refined every round", y_test, during.predict(X_test)))
    report_classes("Binary classifiers, positives 10 % in training and 30 % since, refined on new rows", rows)


def main():
    start = time.perf_counter()
    print(f"numpy {np.__version__}, xgboost {xgb.__version__}, lightgbm {lgb.__version__}")
    print("diabetes data: 60% train, 20% refine, 20% test")
    data = split(*load_diabetes(return_X_y=True))
    with warnings.catch_warnings():
        # Older XGBoost releases warn about parameters they do not know; not our concern here.
        warnings.simplefilter("ignore", UserWarning)
        demo_sklearn(*data)
        demo_sklearn_classifier()
        demo_xgb(*data)
        demo_xgb_classifier()
        demo_lgb(*data)
        demo_drift(*data)
        demo_binary_drift()
    print(f"\ndone in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
