"""Stand-ins, spies and exact comparisons shared by several test files."""

import json
import sys
import types
import zlib

import numpy as np


# ---- exact comparison ----


def stable_seed(*parts):
    """A random seed fixed by `parts` (their repr), the same in every process,
    unlike hash() of strings."""
    return zlib.crc32(repr(parts).encode())


def raw_bits(x):
    """Raw bits of a float32/float64 scalar or array, as unsigned integers of
    the same width (a view), for exact comparison."""
    a = np.asarray(x)
    return a.view(np.uint32 if a.dtype == np.float32 else np.uint64)


def scalar_bits(v):
    """A value as (type, raw bytes), so that equal means the same type and the
    same bits (NaN payloads and negative zeros included)."""
    return type(v), np.asarray(v).tobytes()


def bits(values):
    """scalar_bits of every entry of a list."""
    return [scalar_bits(v) for v in values]


# ---- references ----


def assert_refcounts_kept(objs, run, repeat, warmup=1):
    """Calls `run` `warmup` times (first-call caches settle), then `repeat`
    times more: the reference counts of `objs` must not have moved."""
    for _ in range(warmup):
        run()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(repeat):
        run()
    assert [sys.getrefcount(o) for o in objs] == before


# ---- stand-ins for the module's globals ----


class NumpySpy:
    """Stands in for the module's `np`, answering with numpy's own attributes,
    and lists in `calls` the name of each attribute read or, with
    calls_only=True, of each function called through it."""

    def __init__(self, calls_only=False):
        self.calls = []
        self.calls_only = calls_only

    def __getattr__(self, name):
        f = getattr(np, name)
        if not self.calls_only:
            self.calls.append(name)
            return f
        if callable(f):

            def wrapped(*a, **k):
                self.calls.append(name)
                return f(*a, **k)

            return wrapped
        return f


def numpy_proxy():
    """A module that is not numpy but answers as numpy: the module must take its plain numpy path."""
    proxy = types.ModuleType("numpy_proxy")
    proxy.__getattr__ = lambda name: getattr(np, name)
    return proxy


def json_stand_in(loads=json.loads, dumps=json.dumps):
    """A stand-in for the module's `json` (json's own functions unless given):
    not the json module, so XGBoost models go through the whole document."""
    return types.SimpleNamespace(loads=loads, dumps=dumps, JSONEncoder=json.JSONEncoder)


def json_editing(edit):
    """A json stand-in whose loads hands every parsed document to `edit(doc)` first."""

    def loads(s):
        doc = json.loads(s)
        edit(doc)
        return doc

    return json_stand_in(loads=loads)


# ---- XGBoost boosters ----


def twin(booster):
    """A copy of an XGBoost booster with its training configuration."""
    b = booster.copy()
    b.load_config(booster.save_config())
    return b


def saved_state(booster):
    """All an XGBoost booster saves: binary model, JSON model, configuration."""
    return bytes(booster.save_raw()), bytes(booster.save_raw(raw_format="json")), booster.save_config()


class WithoutLoadConfig:
    """A real booster seen through an object that has no load_config."""

    def __init__(self, real):
        self.real = real

    def __getitem__(self, i):
        return self.real[i]

    def __getattr__(self, name):
        if name == "load_config":
            raise AttributeError(name)
        return getattr(self.real, name)
