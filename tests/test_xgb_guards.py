"""The refusals and notes both XGBoost refinements share, one table over both
entry points: each raises before anything is written, and the booster keeps
every byte it saves."""

import numpy as np
import pytest
import xgboost as xgb

from quorvanite.core.training import refinement as r

from helpers import WithoutLoadConfig, saved_state

OLD_XGB = xgb.__version__ < "2.0.0"
PARAMS = {"learning_rate": 0.3, "max_depth": 3, "nthread": 1}
TREE, ROUND = "refine_last_tree_xgb", "refine_last_round_xgb_c"


def rows(seed, n=200, columns=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, columns)).astype(np.float32)
    return X, (X[:, 0] * 3 + X[:, 1] ** 2 + rng.normal(size=n)).astype(np.float32)


def classes_of(y, k):
    return np.digitize(y, np.quantile(y, np.linspace(0, 1, k + 1)[1:-1])).astype(np.float32)


def model(kind, **extra):
    """A booster each entry point serves (`kind`: "regression" or the number of
    classes), on 4 features, and labelled rows for it."""
    X, y = rows(16)
    params = dict(PARAMS, **extra)
    if kind == 2:
        y, params["objective"] = classes_of(y, 2), "binary:logistic"
    elif kind != "regression":
        y = classes_of(y, kind)
        params.update(objective="multi:softprob", num_class=kind)
    return xgb.train(params, xgb.DMatrix(X, label=y), 3), X, y


def refused(func, booster, args, exc, message, match=False):
    before = saved_state(booster)
    with pytest.raises(exc) as e:
        getattr(r, func)(*args)
    assert type(e.value) is exc
    assert e.match(message) if match else str(e.value) == message
    assert saved_state(booster) == before
    return e.value


WIDE = "{}: the DMatrix has 6 columns but the booster has 4 features; pass rows of the booster's features"


@pytest.mark.parametrize(
    "func, kind, ci", [(TREE, "regression", 0), (TREE, "regression", 2), (ROUND, 2, 1), (ROUND, 3, 1)]
)
def test_data_wider_than_the_booster_is_refused(func, kind, ci):
    """XGBoost 3.2 aborted the process (free(): invalid next size) predicting
    leaves of wider data."""
    booster, X, y = model(kind)
    wide = xgb.DMatrix(np.hstack([X, np.ones((len(X), 2), np.float32)]), label=y)
    refused(func, booster, (booster, wide, ci), ValueError, WIDE.format(func))


@pytest.mark.skipif(OLD_XGB, reason="vector leaves exist from XGBoost 2.0")
@pytest.mark.parametrize(
    "func, message",
    [
        (
            TREE,
            r"^refine_last_tree_xgb refines boosters with one tree per iteration and output; iteration 1 has one "
            r"tree for 3 outputs \(vector leaves",
        ),
        (
            ROUND,
            r"^refine_last_round_xgb_c refines classifiers with one tree per class and round; round 1 has one "
            r"tree for 3 classes \(vector leaves",
        ),
    ],
)
def test_vector_leaves_are_refused(func, message):
    X, y = rows(18)
    if func == TREE:
        label = np.stack([y, X[:, 2], -y], axis=1)
        booster = xgb.train(
            dict(PARAMS, tree_method="hist", multi_strategy="multi_output_tree"), xgb.DMatrix(X, label=label), 3
        )
    else:
        label = classes_of(y, 3)
        booster = xgb.train(
            dict(
                PARAMS, tree_method="hist", multi_strategy="multi_output_tree", objective="multi:softprob", num_class=3
            ),
            xgb.DMatrix(X, label=label),
            3,
        )
    refused(func, booster, (booster, xgb.DMatrix(X, label=label), 1), ValueError, message, match=True)


@pytest.mark.parametrize("func, kind", [(TREE, "regression"), (ROUND, 3)])
def test_missing_load_config_fails_before_the_write(func, kind):
    booster, X, y = model(kind)
    refused(
        func,
        booster,
        (WithoutLoadConfig(booster), xgb.DMatrix(X, label=y), 1),
        AttributeError,
        "load_config",
        match=True,
    )


WRAP_NOTE = "booster is the scikit-learn wrapper {}, not an xgboost.Booster: pass model.get_booster()"
DATA_NOTE = "dmatrix is a {}, not an xgboost.DMatrix: wrap the data in xgb.DMatrix(X, label=y, weight=w)"


@pytest.mark.parametrize(
    "func, mistake, ci, message, note",
    [
        (
            TREE,
            "wrapper",
            None,
            "'XGBRegressor' object has no attribute 'num_boosted_rounds'",
            WRAP_NOTE.format("XGBRegressor"),
        ),
        (TREE, "wrapper", 1, "'XGBRegressor' object has no attribute 'save_config'", WRAP_NOTE.format("XGBRegressor")),
        (
            TREE,
            "array",
            None,
            "'numpy.ndarray' object has no attribute 'get_weight'",
            DATA_NOTE.format("numpy.ndarray"),
        ),
        (TREE, "frame", 1, "'DataFrame' object has no attribute 'get_weight'", DATA_NOTE.format("pandas.DataFrame")),
        (
            ROUND,
            "wrapper",
            None,
            "'XGBClassifier' object has no attribute 'num_boosted_rounds'",
            WRAP_NOTE.format("XGBClassifier"),
        ),
        (
            ROUND,
            "array",
            None,
            "'numpy.ndarray' object has no attribute 'get_label'",
            DATA_NOTE.format("numpy.ndarray"),
        ),
    ],
)
def test_common_mistakes_get_a_note(func, mistake, ci, message, note):
    """The error stays the one the mistake causes; a note says what to pass."""
    pd = pytest.importorskip("pandas")
    kind = "regression" if func == TREE else 3
    booster, X, y = model(kind)
    wrapper = (xgb.XGBRegressor if func == TREE else xgb.XGBClassifier)(n_estimators=3, max_depth=2)
    args = {
        "wrapper": lambda: (wrapper.fit(X, y), xgb.DMatrix(X, label=y)),
        "array": lambda: (booster, X),
        "frame": lambda: (booster, pd.DataFrame(X)),
    }[mistake]()
    e = refused(func, booster, (*args, ci), AttributeError, message)
    assert e.__notes__ == [note]
