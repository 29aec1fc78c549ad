"""The module's namespace, its function and class objects, and import behaviour."""

import ast
import builtins
import datetime
import inspect
import json
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import typing

import ctypes
import lightgbm as lgb
import numpy as np
import pytest
import sklearn.tree._tree
import xgboost as xgb

import quorvanite.core.training.refinement as qr

MODULE = "quorvanite.core.training.refinement"

PUBLIC = [
    "xgb",
    "lgb",
    "np",
    "Union",
    "List",
    "date",
    "datetime",
    "timedelta",
    "json",
    "TREE_LEAF",
    "Iterable",
    "find_positions_in_array",
    "NpEncoder",
    "get_split_conditions",
    "set_split_conditions",
    "refine_last_tree_xgb",
    "refine_last_round_xgb_c",
    "RefinementCallbackXGB",
    "ctypes",
    "lgb_set_leaf_output",
    "refine_last_tree_lgb",
    "RefinementCallbackLGB",
    "refine_tree_sklearn",
    "__test__",
]

MAIN_DOC = (
    "\n"
    "    Main function:\n"
    "    Given a tree model and the data X, y, sets leaf values to the optimal values\n"
    "    that are calculated by applying leaf_optimal_func to all labels assigned\n"
    "    to a leaf\n"
    "    "
)

FIND_DOC = (
    "Find positions of values from array b in array a\n"
    "    Example:\n"
    "    a = [20, 10, 30]\n"
    "    b = [10, 20, 30, 10, 20, 30, 10]\n"
    "    result = [1 0 2 1 0 2 1]\n"
    "    "
)

# qualname -> (signature text, __defaults__, __annotations__ in order, __doc__)
FUNCTIONS = {
    "find_positions_in_array": (
        "(a: 'Iterable', b: 'Iterable') -> 'np.ndarray'",
        None,
        {"a": "Iterable", "b": "Iterable", "return": "np.ndarray"},
        FIND_DOC,
    ),
    "NpEncoder.default": ("(self, obj)", None, {}, None),
    "get_split_conditions": (
        "(booster: 'xgb.Booster', tree_idx: 'int') -> 'List'",
        None,
        {"booster": "xgb.Booster", "tree_idx": "int", "return": "List"},
        None,
    ),
    "set_split_conditions": (
        "(split_conditions: 'List[float]', booster: 'xgb.Booster', tree_idx: 'int', copy: 'bool' = False)"
        " -> 'xgb.Booster'",
        (False,),
        {
            "split_conditions": "List[float]",
            "booster": "xgb.Booster",
            "tree_idx": "int",
            "copy": "bool",
            "return": "xgb.Booster",
        },
        None,
    ),
    "refine_last_tree_xgb": (
        "(booster: 'xgb.Booster', dmatrix: 'xgb.DMatrix', current_iteration: 'int' = None) -> 'np.ndarray'",
        (None,),
        {"booster": "xgb.Booster", "dmatrix": "xgb.DMatrix", "current_iteration": "int", "return": "np.ndarray"},
        MAIN_DOC,
    ),
    "refine_last_round_xgb_c": (
        "(booster: 'xgb.Booster', dmatrix: 'xgb.DMatrix', current_iteration: 'int' = None) -> 'np.ndarray'",
        (None,),
        {"booster": "xgb.Booster", "dmatrix": "xgb.DMatrix", "current_iteration": "int", "return": "np.ndarray"},
        MAIN_DOC,
    ),
    "RefinementCallbackXGB.__init__": (
        "(self, dmatrix, model_params, n_refinement_steps: 'Union[int, str]' = 'all')",
        ("all",),
        {"n_refinement_steps": "Union[int, str]"},
        None,
    ),
    "RefinementCallbackXGB.before_training": ("(self, model)", None, {}, None),
    "RefinementCallbackXGB.before_iteration": ("(self, model, epoch, evals_log)", None, {}, None),
    "RefinementCallbackXGB.after_iteration": ("(self, model, epoch, evals_log)", None, {}, None),
    "RefinementCallbackXGB.after_training": ("(self, model)", None, {}, None),
    "RefinementCallbackXGB.__deepcopy__": ("(self, memo)", None, {}, None),
    "lgb_set_leaf_output": (
        "(self, tree_id: 'int', leaf_id: 'int', value: 'float') -> 'lgb.Booster'",
        None,
        {"tree_id": "int", "leaf_id": "int", "value": "float", "return": "lgb.Booster"},
        None,
    ),
    "refine_last_tree_lgb": (
        "(booster: 'lgb.Booster', X, y, weights=None, current_iteration=None)",
        (None, None),
        {"booster": "lgb.Booster"},
        MAIN_DOC,
    ),
    "RefinementCallbackLGB.__init__": (
        "(self, X, y, sample_weight=None, n_refinement_steps: 'Union[int, str]' = 'all')",
        (None, "all"),
        {"n_refinement_steps": "Union[int, str]"},
        None,
    ),
    "RefinementCallbackLGB.__call__": ("(self, env)", None, {}, None),
    "refine_tree_sklearn": ("(model, X, y, weights=None)", (None,), {}, None),
}


def lookup(qualname):
    obj = qr
    for part in qualname.split("."):
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    return obj


def run_python(code, *, env=None, path_first=None):
    """Runs code in a fresh interpreter that finds the module as this one does.

    -P keeps the working directory (which may hold an unbuilt source tree) off
    sys.path; PYTHONPATH still applies, for in-place development builds."""
    environ = dict(os.environ)
    if path_first is not None:
        environ["PYTHONPATH"] = os.pathsep.join(filter(None, [path_first, environ.get("PYTHONPATH")]))
    environ.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)], env=environ, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


# ---- namespace ----


def test_namespace_order():
    names = list(vars(qr))
    assert names[-len(PUBLIC) :] == PUBLIC
    assert set(names[: -len(PUBLIC)]) == {
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
    }


def test_namespace_values():
    expected = {
        "xgb": xgb,
        "lgb": lgb,
        "np": np,
        "Union": typing.Union,
        "List": typing.List,
        "date": datetime.date,
        "datetime": datetime.datetime,
        "timedelta": datetime.timedelta,
        "json": json,
        "TREE_LEAF": sklearn.tree._tree.TREE_LEAF,
        "Iterable": typing.Iterable,
        "ctypes": ctypes,
    }
    for name, value in expected.items():
        assert vars(qr)[name] is value, name
    assert qr.__test__ == {} and type(qr.__test__) is dict


def test_module_attributes():
    spec = qr.__spec__
    assert qr.__name__ == MODULE == spec.name
    assert qr.__doc__ is None
    assert qr.__package__ == "quorvanite.core.training"
    assert qr.__loader__ is spec.loader
    assert qr.__file__ == spec.origin
    assert qr.__builtins__ is builtins
    assert not hasattr(qr, "__path__")
    assert sys.modules[MODULE] is qr


# ---- function objects ----


@pytest.mark.parametrize("qualname", list(FUNCTIONS))
def test_function_attributes(qualname):
    sig, defaults, annotations, doc = FUNCTIONS[qualname]
    func = lookup(qualname)
    assert func.__name__ == qualname.rpartition(".")[2]
    assert func.__qualname__ == qualname
    assert func.__module__ == MODULE
    assert func.__doc__ == doc
    assert func.__defaults__ == defaults
    if defaults:
        assert all(type(d) is type(e) for d, e in zip(func.__defaults__, defaults))
    assert func.__kwdefaults__ is None
    assert list(func.__annotations__.items()) == list(annotations.items())
    assert type(func.__dict__) is dict
    assert str(inspect.signature(func)) == sig
    params = inspect.signature(func).parameters.values()
    assert {p.kind for p in params} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert repr(func) == f"<function {qualname} at {hex(id(func))}>"


def test_one_function_type_with_python_function_behaviour():
    funcs = [lookup(q) for q in FUNCTIONS]
    assert len({type(f) for f in funcs}) == 1
    func = qr.refine_tree_sklearn
    func.note = "kept"
    try:
        assert func.__dict__ == {"note": "kept"} and func.note == "kept"
    finally:
        del func.note
    # Defaults are created once, at definition: the same objects every time.
    assert qr.RefinementCallbackLGB.__init__.__defaults__[1] is qr.RefinementCallbackLGB.__init__.__defaults__[1]


@pytest.mark.parametrize("qualname", list(FUNCTIONS))
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_by_qualified_name(qualname, protocol):
    func = lookup(qualname)
    assert pickle.loads(pickle.dumps(func, protocol)) is func


def test_methods_bind_like_python_functions():
    encoder = qr.NpEncoder()
    default = vars(qr.NpEncoder)["default"]
    assert qr.NpEncoder.default is default
    assert default.__get__(None, qr.NpEncoder) is default
    bound = encoder.default
    assert inspect.ismethod(bound)
    assert bound.__func__ is default and bound.__self__ is encoder
    assert bound == encoder.default and bound is not encoder.default
    assert str(inspect.signature(bound)) == "(obj)"
    assert repr(bound).startswith("<bound method NpEncoder.default of ")
    # A plain module function stays unbound when stored on an instance's class.
    holder = type("Holder", (), {"f": qr.find_positions_in_array})()
    assert inspect.ismethod(holder.f) and holder.f.__func__ is qr.find_positions_in_array


def test_bound_method_pickles():
    callback = qr.RefinementCallbackLGB.__new__(qr.RefinementCallbackLGB)
    vars(callback).update(X=[1.0], y=[2.0], weights=None, n_refinement_steps=3)
    method = pickle.loads(pickle.dumps(callback.__call__))
    assert method.__func__ is vars(qr.RefinementCallbackLGB)["__call__"]
    assert vars(method.__self__) == vars(callback)


def test_class_signatures():
    assert str(inspect.signature(qr.RefinementCallbackLGB)) == (
        "(X, y, sample_weight=None, n_refinement_steps: 'Union[int, str]' = 'all')"
    )
    assert str(inspect.signature(qr.RefinementCallbackXGB)) == (
        "(dmatrix, model_params, n_refinement_steps: 'Union[int, str]' = 'all')"
    )


# ---- classes ----


def _reference_classes():
    """The three classes as class statements make them, for comparing namespaces."""

    class NpEncoder(json.JSONEncoder):
        """doc"""

        def default(self, obj):
            pass

    class RefinementCallbackXGB(xgb.callback.TrainingCallback):
        def __init__(self, dmatrix, model_params, n_refinement_steps="all"):
            super().__init__()

        def before_training(self, model):
            pass

        def before_iteration(self, model, epoch, evals_log):
            pass

        def after_iteration(self, model, epoch, evals_log):
            pass

        def after_training(self, model):
            pass

        def __deepcopy__(self, memo):
            pass

    class RefinementCallbackLGB:
        def __init__(self, X, y, sample_weight=None, n_refinement_steps="all"):
            pass

        def __call__(self, env):
            pass

    return {
        "NpEncoder": NpEncoder,
        "RefinementCallbackXGB": RefinementCallbackXGB,
        "RefinementCallbackLGB": RefinementCallbackLGB,
    }


@pytest.mark.parametrize(
    "name, bases",
    [
        ("NpEncoder", (json.JSONEncoder,)),
        ("RefinementCallbackXGB", (xgb.callback.TrainingCallback,)),
        ("RefinementCallbackLGB", (object,)),
    ],
)
def test_classes(name, bases):
    cls = getattr(qr, name)
    ref = _reference_classes()[name]
    assert cls.__bases__ == bases
    assert type(cls) is type(ref)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == MODULE
    # copyreg caches __slotnames__ on a class once an instance is pickled.
    assert [k for k in vars(cls) if k != "__slotnames__"] == list(vars(ref))
    assert [k for k, v in vars(cls).items() if inspect.isroutine(v) or callable(v)] == [
        k for k, v in vars(ref).items() if inspect.isroutine(v) or callable(v)
    ]
    if name != "NpEncoder":
        assert cls.__doc__ is None
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_np_encoder_docstring():
    lines = qr.NpEncoder.__doc__.split("\n")
    assert len(lines) == 13
    assert lines[0] == "" and lines[-1] == "    "
    assert lines[1:5] == [
        "    Encoding of many numpy types is not supported by json library - specifically, "
        "we've had a failure on np.float32.",
        "    We use one of the solutions suggested online to support JSON encoding.",
        "    This solution strives to cover all types, but we may reduce it to handle only the float32 type "
        "- if we want to",
        "    be more conservative (until we encounter a failure with a new type).",
    ]
    assert lines[5].startswith("    What we use is taken from here: ") and len(lines[5]) > 36
    assert lines[6] == "    See more details here:"
    assert all(line.startswith("    ") and line.strip() for line in lines[7:12])


def test_xgb_callback_is_a_training_callback():
    assert issubclass(qr.RefinementCallbackXGB, xgb.callback.TrainingCallback)
    for hook in ("before_training", "after_training", "before_iteration", "after_iteration"):
        assert getattr(qr.RefinementCallbackXGB, hook) is not getattr(xgb.callback.TrainingCallback, hook)


# ---- the shared object ----


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", qr.__file__], capture_output=True, text=True, check=True)
    symbols = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert symbols == {"PyInit_refinement"}


# ---- import behaviour, each in a fresh interpreter ----


def test_second_import_and_reimport_give_the_same_module():
    out = run_python(f"""
        import importlib, sys
        import {MODULE} as first
        test_dict = first.__test__
        first.np = "rebound"
        from quorvanite.core.training import refinement as second
        del sys.modules["{MODULE}"]
        third = importlib.import_module("{MODULE}")
        assert first is second is third, "new module object"
        assert third.__test__ is test_dict
        assert third.np == "rebound", "module body ran again"
        assert importlib.reload(third) is third and third.np == "rebound"
        assert sys.modules["{MODULE}"] is third
        print("ok")
    """)
    assert out.strip() == "ok"


HIDE_FINDER = """
    import sys
    seen = []

    class Hide:
        # Refuses `target` and notes what the module had bound by then.
        def find_spec(self, fullname, path=None, target=None):
            if fullname == TARGET:
                mod = sys.modules.get("{module}")
                seen.append((mod, [k for k in vars(mod) if not k.startswith("__")] if mod else None))
                raise ModuleNotFoundError(f"No module named {{fullname!r}}", name=fullname)
            return None
"""


@pytest.mark.parametrize(
    "target, bound_before",
    [
        ("xgboost", []),
        ("lightgbm", ["xgb"]),
        ("sklearn.tree._tree", ["xgb", "lgb", "np", "Union", "List", "date", "datetime", "timedelta", "json"]),
    ],
)
def test_failed_import_leaves_nothing_and_recovers(target, bound_before):
    out = run_python(f"""
        TARGET = {target!r}
        {textwrap.indent(textwrap.dedent(HIDE_FINDER.format(module=MODULE)), "        ").strip()}
        for name in [n for n in sys.modules if n == TARGET or n.startswith(TARGET + ".")]:
            del sys.modules[name]
        finder = Hide()
        sys.meta_path.insert(0, finder)
        try:
            import {MODULE}
        except ModuleNotFoundError as exc:
            assert exc.name == TARGET, exc
            import traceback
            names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
            assert "init {MODULE}" in names, names
        else:
            raise AssertionError("import succeeded")
        assert "{MODULE}" not in sys.modules
        (partial, bound), = seen
        assert bound == {bound_before!r}, bound
        assert not hasattr(sys.modules["quorvanite.core.training"], "refinement")

        sys.meta_path.remove(finder)
        import {MODULE} as mod
        assert mod is not partial, "the failed module object was reused"
        assert "refine_tree_sklearn" in vars(mod) and mod.__test__ == {{}}
        assert sys.modules["{MODULE}"] is mod
        print("ok")
    """)
    assert out.strip() == "ok"


def test_broken_dependency_error_propagates(tmp_path):
    (tmp_path / "lightgbm.py").write_text("raise ImportError('this lightgbm is broken')\n")
    out = run_python(
        f"""
        import sys
        try:
            import {MODULE}
        except ImportError as exc:
            assert type(exc) is ImportError and str(exc) == "this lightgbm is broken", repr(exc)
        else:
            raise AssertionError("import succeeded")
        assert "{MODULE}" not in sys.modules
        assert "xgboost" in sys.modules
        # The real package, once it can be found, makes the import succeed.
        sys.path.remove({str(tmp_path)!r})
        assert "lightgbm" not in sys.modules
        import {MODULE} as mod
        assert mod.lgb.__file__ != {str(tmp_path / "lightgbm.py")!r}
        print("ok")
    """,
        path_first=str(tmp_path),
    )
    assert out.strip() == "ok"


def test_lightgbm_and_xgboost_classes_untouched():
    out = run_python(f"""
        import lightgbm, xgboost
        before = {{cls: dict(vars(cls)) for cls in (lightgbm.Booster, xgboost.Booster, xgboost.DMatrix)}}
        import {MODULE}
        for cls, attrs in before.items():
            assert dict(vars(cls)) == attrs, cls
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.parametrize(
    "version, running",
    [
        ("3.12.1 (main, fake)", "3.12"),
        ("3.9.18", "3.9"),
        ("3.1 (fake)", "3.1"),
        ("10.0.1", "10.0"),
        ("3.11.9+ (fake)", None),
        ("3.110", None),
    ],
)
def test_version_mismatch_warns(version, running):
    out = run_python(f"""
        import sys, warnings
        import xgboost, lightgbm, numpy, sklearn.tree._tree   # warnings of their own are not ours
        real = sys.version
        sys.version = {version!r}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {MODULE}
        sys.version = real
        print([(w.category.__name__, str(w.message)) for w in caught])
    """)
    got = eval(out)
    if running is None:
        assert got == []
    else:
        assert got == [
            (
                "RuntimeWarning",
                f"compile time version 3.11 of module '{MODULE}' does not match runtime version {running}",
            )
        ]


def test_version_warning_as_error_fails_the_import():
    out = run_python(f"""
        import sys, warnings
        real = sys.version
        sys.version = "3.12.0"
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import {MODULE}
        except RuntimeWarning as exc:
            assert "does not match runtime version 3.12" in str(exc)
        else:
            raise AssertionError("import succeeded")
        assert "{MODULE}" not in sys.modules
        sys.version = real
        import {MODULE}
        print("ok")
    """)
    assert out.strip() == "ok"


def test_second_interpreter_is_refused():
    out = run_python(f"""
        import sys
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("skip")
            raise SystemExit
        import {MODULE}
        interp = interpreters.create()
        interpreters.run_string(interp, '''if True:
            import sys
            try:
                import {MODULE}
            except ImportError as exc:
                print("ImportError:", exc)
            else:
                print("imported")
            sys.stdout.flush()
        ''')
        interpreters.destroy(interp)
        import {MODULE} as again
        assert again is sys.modules["{MODULE}"]
    """)
    if out.strip() == "skip":
        pytest.skip("no subinterpreter support in this build")
    assert out.strip() == (
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_executing_the_definition_again():
    # The exec slot does nothing for the module already loaded and refuses any
    # other module object; PyModule_ExecDef is the only way to reach it twice.
    out = run_python(f"""
        import ctypes, types
        import {MODULE} as mod
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(mod)
        mod.np = "rebound"
        assert api.PyModule_ExecDef(mod, definition) == 0 and mod.np == "rebound"
        other = types.ModuleType("refinement")
        try:
            api.PyModule_ExecDef(other, definition)
        except RuntimeError as exc:
            print(exc)
        assert "np" not in vars(other)
    """)
    assert out.strip() == "Module 'refinement' has already been imported. Re-initialisation is not supported."


@pytest.mark.parametrize("name", ["super", "ValueError", "range", "enumerate", "zip"])
def test_missing_builtin_fails_the_import(name):
    out = run_python(f"""
        import builtins, sys
        import xgboost, lightgbm, sklearn.tree._tree, quorvanite.core.training
        saved = builtins.{name}
        del builtins.{name}
        try:
            import {MODULE}
        except NameError as exc:
            print(exc)
        finally:
            builtins.{name} = saved
        assert "{MODULE}" not in sys.modules
        import {MODULE}
    """)
    assert out.strip() == f"name '{name}' is not defined"


def test_builtins_are_captured_at_import():
    # Later changes to the builtins do not reach the bodies: the fixed errors
    # are still made by the real ValueError.
    out = run_python(f"""
        import builtins, json
        import {MODULE} as mod

        class Raw:
            def save_raw(self, raw_format):
                return bytearray(json.dumps({{"learner": {{"gradient_booster": {{"model": {{
                    "trees": [{{"split_conditions": [1.0, 2.0, 3.0]}}]}}}}}}}}).encode())

        class Other(Exception):
            pass

        builtins.ValueError = Other
        try:
            mod.set_split_conditions([0.5], Raw(), 0)
        except Exception as exc:
            print(type(exc).__name__, exc)
    """)
    assert out.strip() == "ValueError Length of old split conditions must match the length of new split conditions"


def test_len_replaced_in_the_builtins_after_import_is_called():
    # `len` is a global of the bodies, resolved through the builtins when used,
    # as in Python code: a len replaced there after import is the one called,
    # and no native stand-in is taken for it. Only the calls the module makes
    # itself are shown (their caller's frame is this script's).
    out = run_python(f"""
        import builtins, json, sys
        import numpy as np
        import {MODULE} as mod

        class Raw:
            def save_raw(self, raw_format):
                return bytearray(json.dumps({{"learner": {{"gradient_booster": {{"model": {{
                    "trees": [{{"split_conditions": [1.0, 2.0]}}]}}}}}}}}).encode())

            def load_model(self, buf):
                print("load_model", type(buf).__name__)

        real_len = builtins.len

        def shown_len(x):
            if sys._getframe(1).f_globals.get("__name__") == "__main__":
                print("len", type(x).__name__)
            return real_len(x)

        builtins.len = shown_len
        try:
            print(mod.find_positions_in_array(np.array([20, 10]), np.array([10, 5])).tolist())
            mod.set_split_conditions([0.5, 1.5], Raw(), 0)
        finally:
            builtins.len = real_len
    """)
    assert out.splitlines() == ["len ndarray", "[1, -1]", "len list", "len list", "load_model bytearray"]


def test_from_import_of_a_missing_name():
    # Without the attribute the from-import falls back to sys.modules["<module>.<name>"],
    # and fails with ImportError naming it when that is absent too.
    out = run_python(f"""
        import sys
        import xgboost, lightgbm, sklearn.tree._tree as tree_mod
        del tree_mod.TREE_LEAF
        try:
            import {MODULE}
        except ImportError as exc:
            print(type(exc).__name__, exc)
        assert "{MODULE}" not in sys.modules
        marker = object()
        sys.modules["sklearn.tree._tree.TREE_LEAF"] = marker
        import {MODULE} as mod
        assert mod.TREE_LEAF is marker
    """)
    assert out.strip() == "ImportError cannot import name TREE_LEAF"


@pytest.mark.parametrize("blocked", ["xgboost", "lightgbm", "numpy", "json", "sklearn.tree._tree", "ctypes"])
def test_a_blocked_package_fails_the_import(blocked):
    # A None entry in sys.modules is how a package is hidden; the import must
    # fail as Python's own import does instead of binding None.
    out = run_python(f"""
        import sys
        import xgboost, lightgbm, numpy, sklearn.tree._tree
        sys.modules["{blocked}"] = None
        try:
            import {MODULE}
        except ImportError as exc:
            print(type(exc).__name__, exc)
        else:
            print("imported")
        assert "{MODULE}" not in sys.modules
    """)
    assert out.strip() == f"ModuleNotFoundError import of {blocked} halted; None in sys.modules"


def _stub_signature(node):
    """The parameters a stub `def` declares, without annotations: the stub gives
    the types callers meet (Optional[int], None results), which are richer than
    the annotation texts the functions store."""
    args = node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
    params = [
        inspect.Parameter(
            a.arg,
            inspect.Parameter.POSITIONAL_OR_KEYWORD,
            default=inspect.Parameter.empty if d is None else ast.literal_eval(d),
        )
        for a, d in zip(args, defaults)
    ]
    return inspect.Signature(params)


def _bare_signature(func):
    sig = inspect.signature(func)
    return sig.replace(
        parameters=[p.replace(annotation=inspect.Parameter.empty) for p in sig.parameters.values()],
        return_annotation=inspect.Signature.empty,
    )


def test_type_stub_matches_the_module():
    path = os.path.join(os.path.dirname(qr.__file__), "refinement.pyi")
    tree = ast.parse(open(path).read())
    declared = set()
    checked = []
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only `import x as y` names are the module's; plain imports are the stub's own helpers.
            declared.update(a.asname for a in node.names if a.asname)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            declared.add(node.name)
            checked.append((node.name, node))
        elif isinstance(node, ast.ClassDef):
            declared.add(node.name)
            bases = tuple(eval(ast.unparse(b), dict(vars(qr))) for b in node.bases) or (object,)
            assert bases == getattr(qr, node.name).__bases__, node.name
            checked += [(f"{node.name}.{m.name}", m) for m in node.body if isinstance(m, ast.FunctionDef)]
    assert declared == set(PUBLIC)
    assert sorted(q for q, _ in checked) == sorted(FUNCTIONS)
    for qualname, node in checked:
        assert _stub_signature(node) == _bare_signature(lookup(qualname)), qualname
        assert ast.get_docstring(node) or qualname.endswith("__init__"), f"{qualname} has no one-line summary"
