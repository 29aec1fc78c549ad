"""Argument binding and type tests shared by every function and method.

Each case is a call and either the exact TypeError message it must raise, or
BINDS: the call must get past binding into the body. Arguments that the body
would touch are `Stub` objects whose first use raises `Touched`, so a case that
binds ends in `Touched` (or returns normally for the constructors).
"""

import ctypes
import json

import numpy as np
import pytest

from quorvanite.core.training import refinement as qr


class Touched(Exception):
    """Raised by a Stub on first use: the call got past binding."""


class Stub:
    """Stands in for a model, matrix or array: any use raises Touched."""

    def __getattribute__(self, name):
        raise Touched(name)

    def _touched(self, *args, **kwargs):
        raise Touched("operator")

    __len__ = __iter__ = __getitem__ = __setitem__ = __contains__ = _touched
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _touched
    __bool__ = __float__ = __int__ = __index__ = __array__ = _touched
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _touched
    __hash__ = None


class IntSub(int):
    pass


class ListSub(list):
    pass


class RaisingFloat:
    def __float__(self):
        raise Touched("__float__")


S = Stub()
BINDS = object()


def enc():
    return qr.NpEncoder()


def cb_xgb():
    obj = qr.RefinementCallbackXGB.__new__(qr.RefinementCallbackXGB)
    vars(obj).update(dmatrix=S, model_params=S, n_refinement_steps=S)
    return obj


def cb_lgb():
    obj = qr.RefinementCallbackLGB.__new__(qr.RefinementCallbackLGB)
    vars(obj).update(X=S, y=S, weights=S, n_refinement_steps=S)
    return obj


def count_msg(name, kind, number, given):
    return f"{name}() takes {kind} {number} positional arguments ({given} given)"


def type_msg(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# (id, callable returning the function to call, args, kwargs, expected)
CASES = [
    # rule 1: positional counts, no keywords
    ("fpa-0", lambda: qr.find_positions_in_array, (), {}, count_msg("find_positions_in_array", "exactly", 2, 0)),
    ("fpa-1", lambda: qr.find_positions_in_array, (S,), {}, count_msg("find_positions_in_array", "exactly", 2, 1)),
    ("fpa-3", lambda: qr.find_positions_in_array, (S, S, S), {}, count_msg("find_positions_in_array", "exactly", 2, 3)),
    ("fpa-2", lambda: qr.find_positions_in_array, (S, S), {}, BINDS),
    ("sk-2", lambda: qr.refine_tree_sklearn, (S, S), {}, count_msg("refine_tree_sklearn", "at least", 3, 2)),
    ("sk-5", lambda: qr.refine_tree_sklearn, (S,) * 5, {}, count_msg("refine_tree_sklearn", "at most", 4, 5)),
    ("sk-3", lambda: qr.refine_tree_sklearn, (S,) * 3, {}, BINDS),
    ("sk-4", lambda: qr.refine_tree_sklearn, (S,) * 4, {}, BINDS),
    ("lgb-6", lambda: qr.refine_last_tree_lgb, (S,) * 6, {}, count_msg("refine_last_tree_lgb", "at most", 5, 6)),
    ("lgb-2", lambda: qr.refine_last_tree_lgb, (S,) * 2, {}, count_msg("refine_last_tree_lgb", "at least", 3, 2)),
    ("lgb-5", lambda: qr.refine_last_tree_lgb, (S,) * 5, {}, BINDS),
    ("gsc-1", lambda: qr.get_split_conditions, (S,), {}, count_msg("get_split_conditions", "exactly", 2, 1)),
    ("ssc-2", lambda: qr.set_split_conditions, ([], S), {}, count_msg("set_split_conditions", "at least", 3, 2)),
    (
        "ssc-5",
        lambda: qr.set_split_conditions,
        ([], S, 0, False, S),
        {},
        count_msg("set_split_conditions", "at most", 4, 5),
    ),
    ("xgb-1", lambda: qr.refine_last_tree_xgb, (S,), {}, count_msg("refine_last_tree_xgb", "at least", 2, 1)),
    ("xgb-4", lambda: qr.refine_last_tree_xgb, (S, S, 0, 0), {}, count_msg("refine_last_tree_xgb", "at most", 3, 4)),
    ("xgbc-0", lambda: qr.refine_last_round_xgb_c, (), {}, count_msg("refine_last_round_xgb_c", "at least", 2, 0)),
    ("leaf-3", lambda: qr.lgb_set_leaf_output, (S, 0, 1), {}, count_msg("lgb_set_leaf_output", "exactly", 4, 3)),
    # methods: the instance counts as the first positional argument
    ("cblgb-init-1", lambda: qr.RefinementCallbackLGB, (S,), {}, count_msg("__init__", "at least", 3, 2)),
    ("cblgb-init-5", lambda: qr.RefinementCallbackLGB, (S,) * 5, {}, count_msg("__init__", "at most", 5, 6)),
    ("cbxgb-init-0", lambda: qr.RefinementCallbackXGB, (), {}, count_msg("__init__", "at least", 3, 1)),
    ("cbxgb-init-4", lambda: qr.RefinementCallbackXGB, (S,) * 4, {}, count_msg("__init__", "at most", 4, 5)),
    ("cblgb-call-0", lambda: cb_lgb(), (), {}, count_msg("__call__", "exactly", 2, 1)),
    ("cblgb-call-2", lambda: cb_lgb(), (S, S), {}, count_msg("__call__", "exactly", 2, 3)),
    ("cblgb-call-unbound", lambda: qr.RefinementCallbackLGB.__call__, (), {}, count_msg("__call__", "exactly", 2, 0)),
    ("cbxgb-after-2", lambda: cb_xgb().after_iteration, (S, 0), {}, count_msg("after_iteration", "exactly", 4, 3)),
    ("enc-default-0", lambda: enc().default, (), {}, count_msg("default", "exactly", 2, 1)),
    ("enc-default-2", lambda: enc().default, (S, S), {}, count_msg("default", "exactly", 2, 3)),
    # rule 2: too many positionals with keywords present
    (
        "fpa-3-kw",
        lambda: qr.find_positions_in_array,
        (S, S, S),
        {"b": S},
        count_msg("find_positions_in_array", "exactly", 2, 3),
    ),
    (
        "sk-5-kw",
        lambda: qr.refine_tree_sklearn,
        (S,) * 5,
        {"weights": S},
        count_msg("refine_tree_sklearn", "at most", 4, 5),
    ),
    (
        "sk-5-kw-unknown",
        lambda: qr.refine_tree_sklearn,
        (S,) * 5,
        {"zzz": S},
        count_msg("refine_tree_sklearn", "at most", 4, 5),
    ),
    # rule 3: the first missing required parameter, counted by its position,
    # reported before any unexpected or duplicate keyword
    (
        "gsc-kw-booster",
        lambda: qr.get_split_conditions,
        (),
        {"booster": S},
        count_msg("get_split_conditions", "exactly", 2, 1),
    ),
    (
        "gsc-kw-tree",
        lambda: qr.get_split_conditions,
        (),
        {"tree_idx": 0},
        count_msg("get_split_conditions", "exactly", 2, 0),
    ),
    (
        "fpa-missing-before-unexpected",
        lambda: qr.find_positions_in_array,
        (),
        {"a": [1], "extra": [2]},
        count_msg("find_positions_in_array", "exactly", 2, 1),
    ),
    (
        "fpa-missing-before-multiple",
        lambda: qr.find_positions_in_array,
        (S,),
        {"a": S},
        count_msg("find_positions_in_array", "exactly", 2, 1),
    ),
    (
        "sk-missing-X",
        lambda: qr.refine_tree_sklearn,
        (S,),
        {"y": S},
        count_msg("refine_tree_sklearn", "at least", 3, 1),
    ),
    (
        "sk-missing-y",
        lambda: qr.refine_tree_sklearn,
        (S, S),
        {"weights": S},
        count_msg("refine_tree_sklearn", "at least", 3, 2),
    ),
    (
        "ssc-missing-booster",
        lambda: qr.set_split_conditions,
        ([0.5],),
        {"tree_idx": 0},
        count_msg("set_split_conditions", "at least", 3, 1),
    ),
    ("cblgb-missing-X", lambda: qr.RefinementCallbackLGB, (), {"y": S}, count_msg("__init__", "at least", 3, 1)),
    (
        "cbxgb-missing-params",
        lambda: qr.RefinementCallbackXGB,
        (S,),
        {"n_refinement_steps": 1},
        count_msg("__init__", "at least", 3, 2),
    ),
    (
        "leaf-missing-value",
        lambda: qr.lgb_set_leaf_output,
        (S,),
        {"tree_id": 0, "leaf_id": 1},
        count_msg("lgb_set_leaf_output", "exactly", 4, 3),
    ),
    # all by keyword, any order
    ("fpa-kw", lambda: qr.find_positions_in_array, (), {"b": S, "a": S}, BINDS),
    ("sk-kw", lambda: qr.refine_tree_sklearn, (), {"weights": S, "y": S, "X": S, "model": S}, BINDS),
    ("cbxgb-after-kw", lambda: cb_xgb().after_iteration, (), {"evals_log": S, "epoch": 0, "model": S}, BINDS),
    ("cblgb-call-kw", lambda: cb_lgb(), (), {"env": S}, BINDS),
    ("enc-default-kw", lambda: enc().default, (), {"obj": S}, BINDS),
    # rule 4: keywords examined in the caller's order
    (
        "fpa-multiple",
        lambda: qr.find_positions_in_array,
        ([1], [2]),
        {"a": [3]},
        "find_positions_in_array() got multiple values for keyword argument 'a'",
    ),
    (
        "fpa-unexpected",
        lambda: qr.find_positions_in_array,
        ([1], [2]),
        {"extra": 3},
        "find_positions_in_array() got an unexpected keyword argument 'extra'",
    ),
    (
        "fpa-unexpected-first",
        lambda: qr.find_positions_in_array,
        ([1], [2]),
        {"extra": 3, "a": 4},
        "find_positions_in_array() got an unexpected keyword argument 'extra'",
    ),
    (
        "fpa-multiple-first",
        lambda: qr.find_positions_in_array,
        ([1], [2]),
        {"a": 4, "extra": 3},
        "find_positions_in_array() got multiple values for keyword argument 'a'",
    ),
    (
        "fpa-unexpected-with-kw",
        lambda: qr.find_positions_in_array,
        ([1],),
        {"b": [2], "B": 3},
        "find_positions_in_array() got an unexpected keyword argument 'B'",
    ),
    (
        "sk-self-unexpected",
        lambda: qr.refine_tree_sklearn,
        (S, S, S),
        {"self": S},
        "refine_tree_sklearn() got an unexpected keyword argument 'self'",
    ),
    (
        "cblgb-multiple-self",
        lambda: qr.RefinementCallbackLGB,
        (S, S),
        {"self": S},
        "__init__() got multiple values for keyword argument 'self'",
    ),
    (
        "cblgb-weight-name",
        lambda: qr.RefinementCallbackLGB,
        (S, S),
        {"weights": S},
        "__init__() got an unexpected keyword argument 'weights'",
    ),
    (
        "cbxgb-after-multiple",
        lambda: cb_xgb().after_iteration,
        (S, 0, S),
        {"model": S},
        "after_iteration() got multiple values for keyword argument 'model'",
    ),
    (
        "gsc-unexpected-before-type",
        lambda: qr.get_split_conditions,
        (S, True),
        {"extra": 1},
        "get_split_conditions() got an unexpected keyword argument 'extra'",
    ),
    # keyword names match by string value, not identity
    ("fpa-kw-uninterned", lambda: qr.find_positions_in_array, (S,), {"".join(["b"]): S}, BINDS),
    # rule 5: defaults fill the rest
    ("ssc-default-copy", lambda: qr.set_split_conditions, ([0.5], S, 0), {}, BINDS),
    ("cblgb-defaults", lambda: qr.RefinementCallbackLGB, (S, S), {}, BINDS),
    ("cbxgb-defaults", lambda: qr.RefinementCallbackXGB, (S, S), {}, BINDS),
    # rule 6: value converted to a double before the integer tests
    ("leaf-value-str", lambda: qr.lgb_set_leaf_output, (S, 0, 1, "x"), {}, "must be real number, not str"),
    ("leaf-value-before-tree-id", lambda: qr.lgb_set_leaf_output, (S, 0.0, 1, "x"), {}, "must be real number, not str"),
    ("leaf-value-none", lambda: qr.lgb_set_leaf_output, (S, 0, 1, None), {}, "must be real number, not NoneType"),
    ("leaf-value-int", lambda: qr.lgb_set_leaf_output, (S, 0, 1, 2), {}, BINDS),
    ("leaf-value-np", lambda: qr.lgb_set_leaf_output, (S, 0, 1, np.float32(0.5)), {}, BINDS),
    (
        "leaf-value-kw",
        lambda: qr.lgb_set_leaf_output,
        (),
        {"value": True, "leaf_id": 1, "tree_id": 0, "self": S},
        BINDS,
    ),
    # rule 7: exact int / exact list, in parameter order
    ("gsc-bool", lambda: qr.get_split_conditions, (S, True), {}, type_msg("tree_idx", "int", "bool")),
    ("gsc-np-int", lambda: qr.get_split_conditions, (S, np.int64(0)), {}, type_msg("tree_idx", "int", "numpy.int64")),
    ("gsc-none", lambda: qr.get_split_conditions, (S, None), {}, type_msg("tree_idx", "int", "NoneType")),
    ("gsc-float", lambda: qr.get_split_conditions, (S, 0.0), {}, type_msg("tree_idx", "int", "float")),
    ("gsc-int-subclass", lambda: qr.get_split_conditions, (S, IntSub(0)), {}, type_msg("tree_idx", "int", "IntSub")),
    (
        "gsc-kw-bool",
        lambda: qr.get_split_conditions,
        (),
        {"tree_idx": False, "booster": S},
        type_msg("tree_idx", "int", "bool"),
    ),
    ("gsc-int", lambda: qr.get_split_conditions, (S, -1), {}, BINDS),
    ("gsc-big-int", lambda: qr.get_split_conditions, (S, 2**70), {}, BINDS),
    ("ssc-tuple", lambda: qr.set_split_conditions, ((0.5,), S, 0), {}, type_msg("split_conditions", "list", "tuple")),
    (
        "ssc-array",
        lambda: qr.set_split_conditions,
        (np.zeros(1), S, 0),
        {},
        type_msg("split_conditions", "list", "numpy.ndarray"),
    ),
    ("ssc-none", lambda: qr.set_split_conditions, (None, S, 0), {}, type_msg("split_conditions", "list", "NoneType")),
    (
        "ssc-list-subclass",
        lambda: qr.set_split_conditions,
        (ListSub([0.5]), S, 0),
        {},
        type_msg("split_conditions", "list", "ListSub"),
    ),
    ("ssc-str-index", lambda: qr.set_split_conditions, ([0.5], S, "0"), {}, type_msg("tree_idx", "int", "str")),
    ("ssc-none-index", lambda: qr.set_split_conditions, ([0.5], S, None), {}, type_msg("tree_idx", "int", "NoneType")),
    (
        "ssc-list-test-first",
        lambda: qr.set_split_conditions,
        ((0.5,), S, "0"),
        {},
        type_msg("split_conditions", "list", "tuple"),
    ),
    ("ssc-copy-any", lambda: qr.set_split_conditions, ([0.5], S, 0, S), {}, BINDS),
    ("xgb-float", lambda: qr.refine_last_tree_xgb, (S, S, 1.0), {}, type_msg("current_iteration", "int", "float")),
    ("xgb-bool", lambda: qr.refine_last_tree_xgb, (S, S, True), {}, type_msg("current_iteration", "int", "bool")),
    (
        "xgb-np-int",
        lambda: qr.refine_last_tree_xgb,
        (S, S),
        {"current_iteration": np.int64(3)},
        type_msg("current_iteration", "int", "numpy.int64"),
    ),
    ("xgb-none", lambda: qr.refine_last_tree_xgb, (S, S, None), {}, BINDS),
    ("xgb-int", lambda: qr.refine_last_tree_xgb, (S, S, 3), {}, BINDS),
    ("xgbc-float", lambda: qr.refine_last_round_xgb_c, (S, S, 1.0), {}, type_msg("current_iteration", "int", "float")),
    (
        "xgbc-np-int",
        lambda: qr.refine_last_round_xgb_c,
        (S, S, np.int32(1)),
        {},
        type_msg("current_iteration", "int", "numpy.int32"),
    ),
    ("xgbc-none", lambda: qr.refine_last_round_xgb_c, (S, S, None), {}, BINDS),
    ("leaf-tree-float", lambda: qr.lgb_set_leaf_output, (S, 0.0, 1, 2), {}, type_msg("tree_id", "int", "float")),
    ("leaf-tree-none", lambda: qr.lgb_set_leaf_output, (S, None, 1, 2), {}, type_msg("tree_id", "int", "NoneType")),
    ("leaf-leaf-bool", lambda: qr.lgb_set_leaf_output, (S, 0, True, 2), {}, BINDS),  # any integer, as LightGBM takes
    ("leaf-leaf-np-int", lambda: qr.lgb_set_leaf_output, (S, 0, np.int64(1), 2), {}, BINDS),
    ("leaf-tree-before-leaf", lambda: qr.lgb_set_leaf_output, (S, "0", "1", 2), {}, type_msg("tree_id", "int", "str")),
    # annotations other than int / List are documentation only
    ("lgb-any", lambda: qr.refine_last_tree_lgb, (S, S, S, S, 1.5), {}, BINDS),
    ("cblgb-steps-int", lambda: qr.RefinementCallbackLGB, (S, S, S, 2), {}, BINDS),
    ("cbxgb-after-epoch-any", lambda: cb_xgb().after_iteration, (S, "0", S), {}, BINDS),
]


@pytest.mark.parametrize("target, args, kwargs, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_binding_table(target, args, kwargs, expected):
    func = target()
    if expected is BINDS:
        try:
            func(*args, **kwargs)
        except Touched:
            pass
    else:
        with pytest.raises(TypeError) as info:
            func(*args, **kwargs)
        assert str(info.value) == expected
        assert type(info.value) is TypeError


def test_value_conversion_error_propagates_unchanged():
    # The interpreter's own conversion runs, so the caller's exception comes through.
    with pytest.raises(Touched, match="__float__"):
        qr.lgb_set_leaf_output(S, "not an int", 1, RaisingFloat())


def _vectorcall(func, args, kwnames):
    """Calls func through the C vectorcall protocol, which allows keyword names
    that Python call syntax would refuse before the call."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    items = list(args)
    buf = (ctypes.py_object * max(len(items), 1))(*items)
    npos = len(items) - (len(kwnames) if kwnames is not None else 0)
    return call(func, buf, npos, kwnames)


def test_non_string_keyword():
    with pytest.raises(TypeError) as info:
        _vectorcall(qr.find_positions_in_array, [[1], [2], 3], (7,))
    assert str(info.value) == "find_positions_in_array() keywords must be strings"


def test_vectorcall_keywords_bind_like_call_syntax():
    with pytest.raises(TypeError) as info:
        _vectorcall(qr.find_positions_in_array, [[1], [2], 3], ("a",))
    assert str(info.value) == "find_positions_in_array() got multiple values for keyword argument 'a'"
    with pytest.raises(TypeError) as info:
        _vectorcall(qr.get_split_conditions, [True, S], ("booster",))
    assert str(info.value) == "get_split_conditions() takes exactly 2 positional arguments (1 given)"


class RoundsStub:
    """A booster whose round count is the given object; anything else is Touched."""

    def __init__(self, rounds):
        self._rounds = rounds

    def num_boosted_rounds(self):
        return self._rounds

    def __getattr__(self, name):
        raise Touched(name)

    def _touched(self, *args):
        raise Touched("operator")

    __getitem__ = __len__ = __iter__ = _touched


@pytest.mark.parametrize("func", ["refine_last_tree_xgb", "refine_last_round_xgb_c"])
@pytest.mark.parametrize(
    "rounds, expected",
    [(2.5, "Expected int, got float"), (np.int64(3), "Expected int, got numpy.int64"), (3, None), (True, None)],
    ids=["float", "np-int", "int", "bool-minus-one-is-int"],
)
def test_later_assignment_to_int_parameter(func, rounds, expected):
    # current_iteration = booster.num_boosted_rounds() - 1 must again be exactly int.
    try:
        getattr(qr, func)(RoundsStub(rounds), S)
    except Touched:
        assert expected is None
    except TypeError as exc:
        assert str(exc) == expected
    else:
        pytest.fail("the stub data matrix was never touched")


class RawStub:
    """A booster whose raw JSON model holds the given split_conditions value."""

    def __init__(self, value):
        self._raw = bytearray(
            json.dumps({"learner": {"gradient_booster": {"model": {"trees": [{"split_conditions": value}]}}}}).encode()
        )

    def save_raw(self, raw_format):
        assert raw_format == "json"
        return self._raw


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"a": 1}, "Expected list, got dict"),
        ("x", "Expected list, got str"),
        (1.5, "Expected list, got float"),
        (2, "Expected list, got int"),
        (True, "Expected list, got bool"),
        ([0.5, -1.0], [0.5, -1.0]),
        (None, None),
    ],
    ids=["dict", "str", "float", "int", "bool", "list", "null"],
)
def test_result_type_of_get_split_conditions(value, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            qr.get_split_conditions(RawStub(value), 0)
        assert str(info.value) == expected
    else:
        assert qr.get_split_conditions(RawStub(value), 0) == expected


def test_defaults_are_the_same_objects_each_call():
    init = qr.RefinementCallbackLGB.__init__
    first = qr.RefinementCallbackLGB(S, S)
    second = qr.RefinementCallbackLGB(S, S)
    assert first.n_refinement_steps is second.n_refinement_steps is init.__defaults__[1]
    assert first.weights is None
