"""The native kernels against numpy itself, bit for bit.

The kernels are plain C++ without Python.h, so they are compiled here together
with a tiny C shim and driven through ctypes; nothing of this reaches the
module's public surface. Skipped when no C++ compiler is available.
"""
import ctypes
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from helpers import raw_bits as bits

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNELS = os.path.join(ROOT, "src", "kernels", "kernels.cpp")

SHIM = r"""
#include "kernels.h"
#include <cstring>
using namespace qv::kern;
extern "C" {
float sum_f32(const float* x, size_t n) { return np_sum(x, n); }
double sum_f64(const double* x, size_t n) { return np_sum(x, n); }
#define GROUP(name, K) \
long long name(const char* d, long long n, long long s, size_t nk, long long* off, long long* rows) { \
    Groups g; group_rows<K>(d, n, s, nk, g); \
    std::memcpy(off, g.offsets.data(), g.offsets.size() * 8); \
    std::memcpy(rows, g.rows.data(), g.rows.size() * 8); \
    return (long long)g.rows.size(); }
GROUP(group_i32, std::int32_t)
GROUP(group_i64, std::int64_t)
GROUP(group_f32, float)
GROUP(group_f64, double)
void wsums_f32(const char* y, long long ys, int ye, const char* w, long long ws, int we,
               const long long* rows, size_t n, float* out) {
    auto r = weighted_sums<float>({y, ys, Elem(ye)}, {w, ws, Elem(we)}, (const std::int64_t*)rows, n);
    out[0] = r.psum; out[1] = r.wsum; }
void wsums_f64(const char* y, long long ys, int ye, const char* w, long long ws, int we,
               const long long* rows, size_t n, double* out) {
    auto r = weighted_sums<double>({y, ys, Elem(ye)}, {w, ws, Elem(we)}, (const std::int64_t*)rows, n);
    out[0] = r.psum; out[1] = r.wsum; }
#define KEYED(name, K, T) \
void name(const char* k, long long n, long long s, size_t nk, const T* y, const T* w, \
          long long* count, T* psum, T* wsum) { \
    KeyedSums<T> r; keyed_weighted_sums<K, T>(k, n, s, nk, y, w, r); \
    std::memcpy(count, r.count.data(), nk * 8); \
    std::memcpy(psum, r.psum.data(), nk * sizeof(T)); \
    std::memcpy(wsum, r.wsum.data(), nk * sizeof(T)); }
KEYED(keyed_i32_f32, std::int32_t, float)
KEYED(keyed_i64_f32, std::int64_t, float)
KEYED(keyed_i32_f64, std::int32_t, double)
KEYED(keyed_i64_f64, std::int64_t, double)
}
"""

ELEM = {np.dtype("f4"): 0, np.dtype("f8"): 1, np.dtype("i4"): 2, np.dtype("i8"): 3}


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        pytest.skip("no C++ compiler")
    d = tmp_path_factory.mktemp("kernels")
    shim = d / "shim.cpp"
    shim.write_text(SHIM)
    so = d / "kernels_shim.so"
    # Same optimisation level as the module's Release build.
    subprocess.run([cxx, "-std=c++20", "-O3", "-shared", "-fPIC", "-I", os.path.dirname(KERNELS),
                    KERNELS, str(shim), "-o", str(so)], check=True)
    lib = ctypes.CDLL(str(so))
    lib.sum_f32.restype = ctypes.c_float
    lib.sum_f32.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.sum_f64.restype = ctypes.c_double
    lib.sum_f64.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    for name in ("group_i32", "group_i64", "group_f32", "group_f64"):
        f = getattr(lib, name)
        f.restype = ctypes.c_longlong
        f.argtypes = [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_size_t,
                      ctypes.c_void_p, ctypes.c_void_p]
    for name in ("wsums_f32", "wsums_f64"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_int,
                                       ctypes.c_void_p, ctypes.c_longlong, ctypes.c_int,
                                       ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    for name in ("keyed_i32_f32", "keyed_i64_f32", "keyed_i32_f64", "keyed_i64_f64"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_size_t,
                                       ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                       ctypes.c_void_p]
    return lib


def native_sum(lib, a):
    a = np.ascontiguousarray(a)
    f = lib.sum_f32 if a.dtype == np.float32 else lib.sum_f64
    return a.dtype.type(f(a.ctypes.data, a.size))


# Lengths around every branch of the pairwise sum and every buffer boundary.
SIZES = sorted(set(list(range(0, 300)) + [383, 384, 385, 1000, 1023, 1024, 1025, 4095, 4096, 4097,
                                          8191, 8192, 8193, 8199, 8200, 12345, 16383, 16384, 16385,
                                          24576, 24577, 65535, 65536, 99999, 100000, 100001]))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_np_sum_matches_numpy_on_every_length(lib, dtype):
    rng = np.random.default_rng(7)
    # Magnitudes spread over many binades so that any change of summation
    # order changes the rounded result.
    data = (rng.standard_normal(100001) * 10.0 ** rng.integers(-6, 7, 100001)).astype(dtype)
    for n in SIZES:
        a = data[:n]
        assert bits(native_sum(lib, a)) == bits(np.add.reduce(a)), n


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("case", [
    "negzero", "nan", "inf", "neginf", "inf_minus_inf", "huge",
])
def test_np_sum_special_values(lib, dtype, case):
    rng = np.random.default_rng(11)
    for n in [0, 1, 2, 7, 8, 9, 129, 8192, 8193, 20001]:
        a = rng.standard_normal(n).astype(dtype)
        if case == "negzero":
            a[:] = -0.0
        elif n:
            pos = rng.integers(0, n, size=max(1, n // 1000))
            if case == "nan":
                a[pos] = np.nan
            elif case == "inf":
                a[pos] = np.inf
            elif case == "neginf":
                a[pos] = -np.inf
            elif case == "inf_minus_inf":
                a[pos[0]] = np.inf
                a[pos[-1] if len(pos) > 1 else 0] = -np.inf
                a[n - 1] = -np.inf
            elif case == "huge":
                a[:] = np.finfo(dtype).max / 4
        with np.errstate(all="ignore"):
            want = np.add.reduce(a)
        got = native_sum(lib, a)
        if np.isnan(want):
            assert np.isnan(got), (n, case)
        else:
            assert bits(got) == bits(want), (n, case)


@pytest.mark.parametrize("kdtype", [np.int32, np.int64, np.float32, np.float64])
def test_group_rows_is_np_where_per_key(lib, kdtype):
    rng = np.random.default_rng(3)
    nkeys = 37
    keys = rng.integers(-3, nkeys + 3, 5000).astype(kdtype)
    if np.dtype(kdtype).kind == "f":
        keys[::17] += 0.5          # between keys: belongs to none
        keys[::29] = np.nan
        keys[::31] = -0.0          # equals key 0
        keys[::37] = np.inf
    strided = np.repeat(keys, 2)[::2]  # same keys read with a byte stride of two elements
    for arr in (keys, strided):
        off = np.zeros(nkeys + 1, np.int64)
        rows = np.zeros(arr.size, np.int64)
        f = getattr(lib, "group_" + {np.int32: "i32", np.int64: "i64", np.float32: "f32", np.float64: "f64"}[kdtype])
        total = f(arr.ctypes.data, arr.size, arr.strides[0], nkeys, off.ctypes.data, rows.ctypes.data)
        assert off[0] == 0 and off[-1] == total
        for k in range(nkeys):
            np.testing.assert_array_equal(rows[off[k]:off[k + 1]], np.where(arr == k)[0])
    # No keys at all: every row falls outside.
    off = np.zeros(1, np.int64)
    assert lib.group_i64(keys.ctypes.data, keys.size, 8, 0, off.ctypes.data, None) == 0


@pytest.mark.parametrize("ydt,wdt", [(y, w) for y in ELEM for w in ELEM])
def test_weighted_sums_are_np_average_reductions(lib, ydt, wdt):
    rng = np.random.default_rng(5)
    n = 30000
    y = (rng.standard_normal(n) * 1000).astype(ydt)
    w = (rng.random(n) * 10).astype(wdt) if wdt.kind == "f" else rng.integers(0, 5, n).astype(wdt)
    t = np.result_type(ydt, wdt, "f8") if ydt.kind == "i" else np.result_type(ydt, wdt)
    for rows in (np.arange(n), np.sort(rng.choice(n, 9000, replace=False)), np.array([5]), np.arange(0)):
        rows = rows.astype(np.int64)
        out = np.zeros(2, t)
        f = lib.wsums_f32 if t == np.float32 else lib.wsums_f64
        f(y.ctypes.data, y.strides[0], ELEM[ydt], w.ctypes.data, w.strides[0], ELEM[wdt],
          rows.ctypes.data, rows.size, out.ctypes.data)
        a, wg = y[rows], w[rows]
        assert bits(out[0]) == bits(np.multiply(a, wg, dtype=t).sum())
        assert bits(out[1]) == bits(wg.sum(dtype=t))


@pytest.mark.parametrize("kdtype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_keyed_sums_are_per_key_np_average_reductions(lib, kdtype, dtype):
    rng = np.random.default_rng(9)
    # Key sizes over every branch of the pairwise recursion and the 8192
    # pieces, rows of the keys interleaved at random, some keys empty or
    # out of range.
    sizes = [0, 1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 130, 255, 256, 257, 1000, 1031, 4103,
             8191, 8192, 8193, 16384, 16385, 24577, 100001] + list(rng.integers(1, 3000, 40))
    nkeys = len(sizes)
    keys = rng.permutation(np.concatenate([np.repeat(np.arange(nkeys), sizes), [-1, nkeys, 10**6] * 5]))
    keys = keys.astype(kdtype)
    n = keys.size
    y = (rng.standard_normal(n) * 10.0 ** rng.integers(-4, 5, n)).astype(dtype)
    w = (rng.random(n) * 3).astype(dtype)
    # negative zeros: sprinkled, and all the rows of a few keys
    y[rng.integers(0, n, n // 50)] = -0.0
    for k in (3, 9, 12, 20):
        y[keys == k] = -0.0
    w[keys == 12] = -0.0
    count = np.zeros(nkeys, np.int64)
    psum = np.zeros(nkeys, dtype)
    wsum = np.zeros(nkeys, dtype)
    strided = np.repeat(keys, 2)[::2]
    for ks in (keys, strided):
        f = getattr(lib, "keyed_%s_%s" % ({np.int32: "i32", np.int64: "i64"}[kdtype],
                                          {np.float32: "f32", np.float64: "f64"}[dtype]))
        f(ks.ctypes.data, n, ks.strides[0], nkeys, y.ctypes.data, w.ctypes.data,
          count.ctypes.data, psum.ctypes.data, wsum.ctypes.data)
        for k in range(nkeys):
            rows = np.where(keys == k)[0]
            assert count[k] == rows.size
            assert bits(psum[k]) == bits(np.multiply(y[rows], w[rows], dtype=dtype).sum()), (k, rows.size)
            assert bits(wsum[k]) == bits(w[rows].sum(dtype=dtype)), (k, rows.size)
