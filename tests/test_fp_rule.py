"""One floating-point rule for every family.

numpy reports division by zero, overflow, underflow and invalid operations.
Where a refinement's native arithmetic raises any of them, the case is left
to numpy itself: so under np.errstate(...="raise") each refinement raises
numpy's FloatingPointError exactly where its numpy formulation raises (with
the same leaves written before), and where nothing raises it gives the
formulation's bits.
"""

import copy
import json
import struct

import lightgbm as lgb
import numpy as np
import pytest
import xgboost as xgb
from sklearn.tree import DecisionTreeRegressor

from quorvanite.core.training import refinement as r

import test_lgb
import test_tree_refine
import test_xgb_refine
import test_xgb_round


def outcome(run):
    """What one side did: (state read back afterwards, (type, message) of the error or None)."""
    box = {}
    try:
        run(box)
        err = None
    except FloatingPointError as e:
        err = (type(e), str(e))
    return box["read"](), err


def float_bits(values):
    return [struct.pack("<d", float(v)) for v in values]


# ---- one model and data set per family; `kind` picks the values of the rows ----


def tree_sides(kind, monkeypatch):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 3))
    y = X[:, 0] + rng.normal(size=400)
    model = DecisionTreeRegressor(max_leaf_nodes=12, random_state=0).fit(X, y)
    w = rng.uniform(0.5, 2.0, 400)
    if kind == "products underflow":
        y, w = y * 1e-300, w * 1e-300
    elif kind == "quotient underflows":  # subnormal labels: only psum / wsum is tiny and inexact
        y, w = y * 1e-310, w * 1e8
    elif kind == "products overflow":
        y, w = y * 1e300, w * 1e300
    elif kind == "float32 weights":  # numpy casts them into its buffer to sum them as float64
        w = (w * 10.0 ** rng.integers(-6, 7, 400)).astype(np.float32)  # sums that round

    def side(refine):
        def run(box):
            m = copy.deepcopy(model)
            box["read"] = lambda: m.tree_.value.tobytes()
            refine(m, X, y, w)

        return run

    return side(r.refine_tree_sklearn), side(test_tree_refine.refine_oracle)


def xgb_tree_sides(kind, monkeypatch):
    rng = np.random.default_rng(6)
    X, y = test_xgb_refine.make_data(rng, 300)
    booster = xgb.train(test_xgb_refine.PARAMS, xgb.DMatrix(X, label=y), 2)
    w = rng.uniform(0.5, 2.0, 300).astype(np.float32)
    if kind == "products underflow":
        w = np.full(300, 1e-45, np.float32)  # the smallest subnormal
    elif kind == "products overflow":
        y, w = y * np.float32(1e5), np.full(300, 1e38, np.float32)
    d = xgb.DMatrix(X, label=y, weight=w)

    def fresh():
        b = booster.copy()
        b.load_config(booster.save_config())
        return b

    def module(box):
        a = fresh()
        box["read"] = lambda: float_bits(r.get_split_conditions(a, 1))
        r.refine_last_tree_xgb(a, d, 1)

    def formulation(box):
        b = fresh()
        box["read"] = lambda: float_bits(r.get_split_conditions(b, 1))
        _, sc = test_xgb_refine.oracle(b, d, 1)
        b = test_xgb_refine.set_split_conditions(sc, b, 1)

    return module, formulation


def xgb_round_sides(kind, monkeypatch):
    booster = test_xgb_round.train(2, rounds=3)
    X, y = test_xgb_round.make_data(np.random.default_rng(1), 300, 2)
    d = xgb.DMatrix(X, label=y)
    recorded = test_xgb_round.RecordingJson()
    monkeypatch.setattr(r, "json", recorded)

    def conditions(doc):
        return [float_bits(t["split_conditions"]) for t in test_xgb_round.tree_list(doc)]

    def module(box):
        recorded.docs.clear()
        box["read"] = lambda: [conditions(doc) for doc in recorded.docs]
        r.refine_last_round_xgb_c(test_xgb_round.twin(booster), d, 2)

    def formulation(box):
        docs = []
        box["read"] = lambda: [conditions(doc) for doc in docs]
        docs.append(json.loads(json.dumps(test_xgb_round.oracle(test_xgb_round.twin(booster), d, 2), cls=r.NpEncoder)))

    return module, formulation


def lgb_sides(kind, monkeypatch):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(600, 5))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + 0.2 * rng.normal(size=600)
    rounds = 1 if kind.startswith("first tree") else 3
    booster = lgb.train(test_lgb.PARAMS, lgb.Dataset(X, y), num_boost_round=rounds)
    w = rng.uniform(0.5, 2.0, 600)
    if kind.endswith("products underflow"):
        w = w * 1e-309  # residuals of about one times a subnormal weight

    def side(refine):
        def run(box):
            b = copy.deepcopy(booster)
            b.params = dict(test_lgb.PARAMS)
            box["read"] = lambda: sorted((k, float_bits([v])) for k, v in test_lgb.leaf_values(b).items())
            refine(b)

        return run

    return (
        side(lambda b: r.refine_last_tree_lgb(b, X, y, w)),
        side(lambda b: test_lgb.oracle(b, X, y, w, write=test_lgb.raw_write(b))),
    )


FAMILIES = {"tree": tree_sides, "xgb last tree": xgb_tree_sides, "xgb last round": xgb_round_sides, "lgb": lgb_sides}


@pytest.mark.parametrize(
    "family,kind,errstate,raises",
    [
        ("tree", "plain", {"all": "raise"}, False),
        ("tree", "products underflow", {"under": "raise"}, True),
        ("tree", "quotient underflows", {"under": "raise"}, True),
        ("tree", "products overflow", {"over": "raise"}, True),
        ("xgb last tree", "plain", {"all": "raise"}, False),
        ("xgb last tree", "products underflow", {"under": "raise"}, True),
        ("xgb last tree", "products overflow", {"over": "raise"}, True),
        ("xgb last round", "plain", {"all": "raise"}, False),
        ("lgb", "plain", {"all": "raise"}, False),
        ("lgb", "products underflow", {"under": "raise"}, True),
        ("lgb", "first tree products underflow", {"under": "raise"}, True),
    ],
)
def test_raises_where_numpy_raises_and_else_gives_its_bits(family, kind, errstate, raises, monkeypatch):
    module, formulation = FAMILIES[family](kind, monkeypatch)
    with np.errstate(**errstate):
        got = outcome(module)
        want = outcome(formulation)
    assert got == want
    assert (got[1] is not None) == raises
    # With numpy's reports silenced the same rows give the formulation's bits.
    with np.errstate(all="ignore"):
        got = outcome(module)
        want = outcome(formulation)
    assert got == want and got[1] is None
