"""Random calls of every function and method against a small Python model of the
binding rules: same exception type and message whenever binding must fail, and
never a binding error (or a crash) when it must pass."""
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvanite.core.training.refinement as r

# name -> (callable, parameter names, number of defaults, {parameter: test})
SIGNATURES = {
    "find_positions_in_array": (r.find_positions_in_array, ["a", "b"], 0, {}),
    "default": (r.NpEncoder.default, ["self", "obj"], 0, {}),
    "get_split_conditions": (r.get_split_conditions, ["booster", "tree_idx"], 0, {"tree_idx": "int"}),
    "set_split_conditions": (
        r.set_split_conditions,
        ["split_conditions", "booster", "tree_idx", "copy"],
        1,
        {"split_conditions": "list", "tree_idx": "int"},
    ),
    "refine_last_tree_xgb": (
        r.refine_last_tree_xgb,
        ["booster", "dmatrix", "current_iteration"],
        1,
        {"current_iteration": "int?"},
    ),
    "refine_last_round_xgb_c": (
        r.refine_last_round_xgb_c,
        ["booster", "dmatrix", "current_iteration"],
        1,
        {"current_iteration": "int?"},
    ),
    "xgb.__init__": (r.RefinementCallbackXGB.__init__, ["self", "dmatrix", "model_params", "n_refinement_steps"], 1, {}),
    "after_iteration": (r.RefinementCallbackXGB.after_iteration, ["self", "model", "epoch", "evals_log"], 0, {}),
    "lgb_set_leaf_output": (
        r.lgb_set_leaf_output,
        ["self", "tree_id", "leaf_id", "value"],
        0,
        {"tree_id": "integer", "leaf_id": "integer", "value": "float"},
    ),
    "refine_last_tree_lgb": (r.refine_last_tree_lgb, ["booster", "X", "y", "weights", "current_iteration"], 2, {}),
    "lgb.__init__": (r.RefinementCallbackLGB.__init__, ["self", "X", "y", "sample_weight", "n_refinement_steps"], 2, {}),
    "__call__": (r.RefinementCallbackLGB.__call__, ["self", "env"], 0, {}),
    "refine_tree_sklearn": (r.refine_tree_sklearn, ["model", "X", "y", "weights"], 1, {}),
}


class Touchy:
    """Refuses everything a body might do with it."""

    def __getattr__(self, name):
        raise LookupError("touched")

    def __getitem__(self, key):
        raise LookupError("touched")

    def __len__(self):
        raise LookupError("touched")


VALUES = [0, 1, -1, True, False, np.int64(1), np.int32(2), 1.5, np.float32(2.0), np.float64(3.0), None, "x",
          "all", [], [0.5], (0.5,), {}, Touchy()]


def tp_name(v):
    t = type(v)
    if t.__module__ == "numpy":
        return "numpy." + t.__name__
    return t.__name__


class Expected(Exception):
    pass


def count_error(fname, nmin, nmax, given):
    if given < nmin:
        which, expected = "at least", nmin
    else:
        which, expected = "at most", nmax
    if nmin == nmax:
        which = "exactly"
    s = "" if expected == 1 else "s"
    return f"{fname}() takes {which} {expected} positional argument{s} ({given} given)"


def model(fname, params, ndefaults, tests, args, kwargs):
    """The binding error message the call must raise, or None when it binds."""
    n, nmax = len(args), len(params)
    nmin = nmax - ndefaults
    if not kwargs:
        if n < nmin or n > nmax:
            return count_error(fname, nmin, nmax, n)
    elif n > nmax:
        return count_error(fname, nmin, nmax, n)
    bound = dict(zip(params, args))
    unclaimed = len(kwargs)
    for i in range(n, nmax):
        hits = [v for k, v in kwargs if isinstance(k, str) and k == params[i]]
        if hits and unclaimed > 0:
            bound[params[i]] = hits[0]
            unclaimed -= 1
        elif i < nmin:
            return count_error(fname, nmin, nmax, i)
    if unclaimed:
        for k, _ in kwargs:
            if not isinstance(k, str):
                return f"{fname}() keywords must be strings"
            if k in params and params.index(k) >= n:
                continue
            if k in params:
                return f"{fname}() got multiple values for keyword argument '{k}'"
            return f"{fname}() got an unexpected keyword argument '{k}'"
    for p, test in tests.items():
        if test == "float" and p in bound:
            v = bound[p]
            if not hasattr(type(v), "__float__") and not hasattr(type(v), "__index__"):
                return f"must be real number, not {tp_name(v)}"
    for p in params:
        test = tests.get(p)
        if p not in bound or test in (None, "float"):
            continue
        v = bound[p]
        ok = {"int": type(v) is int, "int?": v is None or type(v) is int, "list": type(v) is list,
              "integer": hasattr(type(v), "__index__")}[test]
        if not ok:
            expected = "list" if test == "list" else "int"
            return f"Argument '{p}' has incorrect type (expected {expected}, got {tp_name(v)})"
    return None


BINDING_MESSAGES = re.compile(
    r"(takes (exactly|at least|at most) \d+ positional argument|keywords must be strings|"
    r"got multiple values for keyword argument|got an unexpected keyword argument|has incorrect type \(expected)"
)


@st.composite
def calls(draw):
    fname = draw(st.sampled_from(sorted(SIGNATURES)))
    func, params, ndefaults, tests = SIGNATURES[fname]
    args = draw(st.lists(st.sampled_from(VALUES), max_size=len(params) + 2))
    names = draw(st.lists(st.sampled_from(params + ["extra", "X2"]), unique=True, max_size=len(params) + 1))
    kwargs = [(k, draw(st.sampled_from(VALUES))) for k in names]
    if draw(st.booleans()) and draw(st.booleans()):
        kwargs.insert(draw(st.integers(0, len(kwargs))), (7, 0))
    return fname, func, params, ndefaults, tests, args, kwargs


@settings(max_examples=3000, deadline=None, suppress_health_check=list(HealthCheck))
@given(calls())
def test_binding_matches_model(case):
    fname, func, params, ndefaults, tests, args, kwargs = case
    shown = fname.split(".")[-1]
    expected = model(shown, params, ndefaults, tests, args, kwargs)
    # tp_call keeps a keyword dict as it is, so non-str keys reach the binding there;
    # a plain call with ** would be refused by the interpreter first.
    try:
        func.__call__(*args, **dict(kwargs))
    except Exception as e:  # noqa: BLE001 - any body error is fine when binding passes
        got = (type(e), str(e))
    else:
        got = None
    if expected is None:
        assert got is None or not (got[0] is TypeError and BINDING_MESSAGES.search(got[1])), got
    else:
        assert got == (TypeError, expected)


@pytest.mark.parametrize("fname", sorted(SIGNATURES))
def test_vectorcall_and_tp_call_agree(fname):
    func, params, _, _, _ = SIGNATURES[fname][0], *SIGNATURES[fname][1:], None
    for kwargs in ({}, {"extra": 1}, {params[0]: 1}):
        results = []
        for call in (lambda: func(**kwargs), lambda: func.__call__(**kwargs)):
            try:
                call()
            except Exception as e:  # noqa: BLE001
                results.append((type(e), str(e)))
            else:
                results.append(None)
        assert results[0] == results[1]
