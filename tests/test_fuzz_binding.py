"""Random calls of every function and method against a small Python model of the
binding rules: same exception type and message whenever binding must fail, and
never a binding error (or a crash) when it must pass."""

import inspect
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvanite.core.training.refinement as r

FUNCTION = type(r.find_positions_in_array)

# Parameters that a body tests as binding would. lgb_set_leaf_output's ids are
# annotated int but take any integer, as LightGBM's own setter does: the body
# converts them and says what binding would say about anything else.
BODY_TESTS = {("lgb_set_leaf_output", "tree_id"): "integer", ("lgb_set_leaf_output", "leaf_id"): "integer"}


def module_functions():
    """qualname -> function object, for every function of the module's namespace
    and every method of the classes it defines."""
    found = {}
    for value in vars(r).values():
        if type(value) is FUNCTION:
            found[value.__qualname__] = value
        elif isinstance(value, type) and value.__module__ == r.__name__:
            found.update((m.__qualname__, m) for m in vars(value).values() if type(m) is FUNCTION)
    return found


def type_test(qualname, param):
    """The test binding applies to a parameter, read from its annotation: "int"
    is exactly int (or None as well, when None is its default), "List[...]"
    exactly list, "float" anything float() takes; any other annotation, or
    none, no test."""
    fname = qualname.rsplit(".", 1)[-1]
    if (fname, param.name) in BODY_TESTS:
        return BODY_TESTS[fname, param.name]
    a = param.annotation
    if a == "int":
        return "int?" if param.default is None else "int"
    if isinstance(a, str) and (a == "List" or a.startswith("List[")):
        return "list"
    if a == "float":
        return "float"
    return None


def signature_of(qualname, func):
    """(callable, parameter names, number of defaults, {parameter: test}) from
    the function's own signature."""
    params = list(inspect.signature(func).parameters.values())
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params), qualname
    tests = {p.name: t for p in params if (t := type_test(qualname, p)) is not None}
    return func, [p.name for p in params], sum(p.default is not p.empty for p in params), tests


# qualname -> (callable, parameter names, number of defaults, {parameter: test})
SIGNATURES = {q: signature_of(q, f) for q, f in module_functions().items()}


def test_every_function_and_method_is_fuzzed():
    """Whatever the module defines that can be called is one of its function
    objects and in SIGNATURES: its functions, and every method of its classes."""
    defined = [v for v in vars(r).values() if getattr(v, "__module__", None) == r.__name__]
    found = [v for v in defined if callable(v) and not isinstance(v, type)]
    found += [m for c in defined if isinstance(c, type) for m in vars(c).values() if callable(m)]
    assert all(type(f) is FUNCTION for f in found), found
    assert sorted(SIGNATURES) == sorted(f.__qualname__ for f in found)
    assert {(q.rsplit(".", 1)[-1], p) for q, (_, params, _, _) in SIGNATURES.items() for p in params} >= set(BODY_TESTS)


class Touchy:
    """Refuses everything a body might do with it."""

    def __getattr__(self, name):
        raise LookupError("touched")

    def __getitem__(self, key):
        raise LookupError("touched")

    def __len__(self):
        raise LookupError("touched")


VALUES = [
    0,
    1,
    -1,
    True,
    False,
    np.int64(1),
    np.int32(2),
    1.5,
    np.float32(2.0),
    np.float64(3.0),
    None,
    "x",
    "all",
    [],
    [0.5],
    (0.5,),
    {},
    Touchy(),
]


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
        ok = {
            "int": type(v) is int,
            "int?": v is None or type(v) is int,
            "list": type(v) is list,
            "integer": hasattr(type(v), "__index__"),
        }[test]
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
    shown = fname.rsplit(".", 1)[-1]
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
