"""The native kernels against numpy itself, bit for bit.

The kernels are plain C++ without Python.h, so they are compiled here together
with a tiny C shim and driven through ctypes; nothing of this reaches the
module's public surface. Skipped when no C++ compiler is available.
"""

import ctypes
import os
import shutil
import subprocess

import numpy as np
import pytest

from helpers import raw_bits as bits

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNELS = os.path.join(ROOT, "src", "kernels", "kernels.cpp")
HASH = os.path.join(ROOT, "src", "kernels", "hash.cpp")

SHIM = r"""
#include "fp_watch.h"
#include "hash.h"
#include "kernels.h"
#include "leaf_rows.h"
#include <cfenv>
#include <cstring>
using namespace qv::kern;
extern "C" {
float sum_f32(const float* x, size_t n, size_t piece) { return np_sum(x, n, piece); }
double sum_f64(const double* x, size_t n, size_t piece) { return np_sum(x, n, piece); }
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
               const long long* rows, size_t n, size_t same, size_t cast, float* out) {
    auto r = weighted_sums<float>({y, ys, Elem(ye)}, {w, ws, Elem(we)}, (const std::int64_t*)rows, n, {same, cast});
    out[0] = r.psum; out[1] = r.wsum; }
void wsums_f64(const char* y, long long ys, int ye, const char* w, long long ws, int we,
               const long long* rows, size_t n, size_t same, size_t cast, double* out) {
    auto r = weighted_sums<double>({y, ys, Elem(ye)}, {w, ws, Elem(we)}, (const std::int64_t*)rows, n, {same, cast});
    out[0] = r.psum; out[1] = r.wsum; }
#define KEYED(name, K, T) \
void name(const char* k, long long n, long long s, size_t nk, const T* y, const T* w, \
          size_t piece_p, size_t piece_w, long long* count, T* psum, T* wsum) { \
    KeyedSums<T> r; keyed_weighted_sums<K, T>(k, n, s, nk, y, w, piece_p, piece_w, r); \
    std::memcpy(count, r.count.data(), nk * 8); \
    std::memcpy(psum, r.psum.data(), nk * sizeof(T)); \
    std::memcpy(wsum, r.wsum.data(), nk * sizeof(T)); }
KEYED(keyed_i32_f32, std::int32_t, float)
KEYED(keyed_i64_f32, std::int64_t, float)
KEYED(keyed_i32_f64, std::int32_t, double)
KEYED(keyed_i64_f64, std::int64_t, double)
#define COUNT(name, K) \
void name(const char* k, long long n, long long s, size_t nk, long long* off) { \
    std::vector<std::int64_t> o; count_rows<K>({k, s}, n, nk, o); \
    std::memcpy(off, o.data(), o.size() * 8); }
COUNT(count_i32, std::int32_t)
COUNT(count_i64, std::int64_t)
COUNT(count_f32, float)
COUNT(count_f64, double)
#define SCATTER(name, K, Y, P, W) \
void name(const char* k, long long n, long long ks, size_t nk, const char* y, long long ys, \
          const char* p, long long ps, const char* w, long long ws, long long* off, long long* kept, void* out) { \
    std::vector<std::int64_t> o, kp; count_rows<K>({k, ks}, n, nk, o); \
    using R = Promoted<Promoted<Y, P>, W>; \
    scatter_values<K, Y, P, W, R>({k, ks}, n, {y, ys}, {p, ps}, {w, ws}, nk, o, kp, static_cast<R*>(out)); \
    std::memcpy(off, o.data(), o.size() * 8); \
    std::memcpy(kept, kp.data(), kp.size() * 8); }
uint64_t hash_seeded(const void* p, size_t n, uint64_t h) { return hash_bytes(p, n, h); }
uint64_t hash_default(const void* p, size_t n) { return hash_bytes(p, n); }
int fe_flag(int i) { const int f[] = {FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW, FE_UNDERFLOW, FE_INEXACT}; return f[i]; }
int watch(int before, int op, int* after) {
    std::feclearexcept(FE_ALL_EXCEPT);
    if (before) std::feraiseexcept(before);
    int raised;
    {
        FpWatch w;
        volatile double tiny = 1e-300, big = 1e300, zero = 0.0, one = 1.0, three = 3.0, x = 0;
        switch (op) {
            case 1: x = tiny * tiny; break;
            case 2: x = big * big; break;
            case 3: x = one / zero; break;
            case 4: x = zero / zero; break;
            case 5: x = one / three; break;
        }
        (void)x;
        raised = w.raised();
    }
    *after = std::fetestexcept(FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    return raised; }
#define FSUM(name, T, W) \
long long name(const char* t, long long ts, const char* w, long long ws, const long long* rows, size_t m, \
               size_t piece, void* out) { \
    using R = Promoted<T, W>; std::vector<R> buf; \
    auto s = finite_sum<T, W>({t, ts}, {w, ws}, (const std::int64_t*)rows, m, piece, buf); \
    *static_cast<R*>(out) = s.sum; return (long long)s.kept; }
"""

# Element types of the laying-out kernels' columns by short name; "x" is a
# column that is not there (no prediction to subtract, no weights).
CTYPE = {"i32": "std::int32_t", "i64": "std::int64_t", "f32": "float", "f64": "double", "x": "Absent"}
NPTYPE = {"i32": np.int32, "i64": np.int64, "f32": np.float32, "f64": np.float64}
# (keys, y, prediction, weights)
SCATTER_TYPES = [
    ("i32", "f32", "x", "x"),
    ("i64", "f64", "x", "f32"),
    ("f32", "f32", "f32", "f32"),
    ("f64", "f32", "f64", "f32"),
    ("i32", "f64", "f32", "x"),
    ("i32", "f32", "x", "f64"),
    ("i64", "f64", "f64", "f64"),
]
# (targets, weights)
FSUM_TYPES = [(t, w) for t in ("f32", "f64") for w in ("x", "f32", "f64")]
SHIM += "".join("SCATTER(scatter_%s, %s)\n" % ("_".join(c), ", ".join(CTYPE[x] for x in c)) for c in SCATTER_TYPES)
SHIM += "".join("FSUM(fsum_%s, %s)\n" % ("_".join(c), ", ".join(CTYPE[x] for x in c)) for c in FSUM_TYPES)
SHIM += "}\n"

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
    subprocess.run(
        [
            cxx,
            "-std=c++20",
            "-O3",
            "-shared",
            "-fPIC",
            "-I",
            os.path.dirname(KERNELS),
            KERNELS,
            HASH,
            str(shim),
            "-o",
            str(so),
        ],
        check=True,
    )
    lib = ctypes.CDLL(str(so))
    lib.sum_f32.restype = ctypes.c_float
    lib.sum_f32.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
    lib.sum_f64.restype = ctypes.c_double
    lib.sum_f64.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
    for name in ("group_i32", "group_i64", "group_f32", "group_f64"):
        f = getattr(lib, name)
        f.restype = ctypes.c_longlong
        f.argtypes = [
            ctypes.c_void_p,
            ctypes.c_longlong,
            ctypes.c_longlong,
            ctypes.c_size_t,
            ctypes.c_void_p,
            ctypes.c_void_p,
        ]
    for name in ("wsums_f32", "wsums_f64"):
        getattr(lib, name).argtypes = [
            ctypes.c_void_p,
            ctypes.c_longlong,
            ctypes.c_int,
            ctypes.c_void_p,
            ctypes.c_longlong,
            ctypes.c_int,
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_size_t,
            ctypes.c_size_t,
            ctypes.c_void_p,
        ]
    for name in ("keyed_i32_f32", "keyed_i64_f32", "keyed_i32_f64", "keyed_i64_f64"):
        getattr(lib, name).argtypes = [
            ctypes.c_void_p,
            ctypes.c_longlong,
            ctypes.c_longlong,
            ctypes.c_size_t,
            ctypes.c_void_p,
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_size_t,
            ctypes.c_void_p,
            ctypes.c_void_p,
            ctypes.c_void_p,
        ]
    lib.watch.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    lib.hash_seeded.restype = lib.hash_default.restype = ctypes.c_uint64
    lib.hash_seeded.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64]
    lib.hash_default.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    for name in ("count_i32", "count_i64", "count_f32", "count_f64"):
        getattr(lib, name).argtypes = [
            ctypes.c_void_p,
            ctypes.c_longlong,
            ctypes.c_longlong,
            ctypes.c_size_t,
            ctypes.c_void_p,
        ]
    for c in SCATTER_TYPES:
        getattr(lib, "scatter_" + "_".join(c)).argtypes = (
            [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_size_t]
            + [ctypes.c_void_p, ctypes.c_longlong] * 3
            + [ctypes.c_void_p] * 3
        )
    for c in FSUM_TYPES:
        f = getattr(lib, "fsum_" + "_".join(c))
        f.restype = ctypes.c_longlong
        f.argtypes = [
            ctypes.c_void_p,
            ctypes.c_longlong,
            ctypes.c_void_p,
            ctypes.c_longlong,
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_size_t,
            ctypes.c_void_p,
        ]
    return lib


WHOLE = 2**64 - 1  # the kernels' piece length for "the whole array"


def pieces():
    """How the installed numpy cuts a sum, as the kernels are told: the piece
    length for an input already of the sum's type and for one it casts.

    Written from numpy's releases, independently of the module's own probe:
    numpy casts into its buffer of np.getbufsize() elements; up to 2.2 it also
    cuts an input of the sum's own type into buffers, from 2.3 it sums that
    input whole."""
    b = np.getbufsize()
    release = tuple(int(p) for p in np.__version__.split(".")[:2])
    return (WHOLE if release >= (2, 3) else b), b


def native_sum(lib, a):
    a = np.ascontiguousarray(a)
    f = lib.sum_f32 if a.dtype == np.float32 else lib.sum_f64
    return a.dtype.type(f(a.ctypes.data, a.size, pieces()[0]))


# Lengths around every branch of the pairwise sum and every buffer boundary.
SIZES = sorted(
    set(
        list(range(0, 300))
        + [
            383,
            384,
            385,
            1000,
            1023,
            1024,
            1025,
            4095,
            4096,
            4097,
            8191,
            8192,
            8193,
            8199,
            8200,
            12345,
            16383,
            16384,
            16385,
            24576,
            24577,
            65535,
            65536,
            99999,
            100000,
            100001,
        ]
    )
)


@pytest.fixture(params=[8192, 1024], ids=["default buffer", "setbufsize(1024)"])
def bufsize(request):
    """numpy's ufunc buffer as the default leaves it, and as np.setbufsize changes it."""
    old = np.setbufsize(request.param)
    yield request.param
    np.setbufsize(old)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_np_sum_matches_numpy_on_every_length(lib, dtype, bufsize):
    rng = np.random.default_rng(7)
    # Magnitudes spread over many binades so that any change of summation
    # order changes the rounded result.
    data = (rng.standard_normal(100001) * 10.0 ** rng.integers(-6, 7, 100001)).astype(dtype)
    for n in SIZES:
        a = data[:n]
        assert bits(native_sum(lib, a)) == bits(np.add.reduce(a)), n


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "case",
    [
        "negzero",
        "nan",
        "inf",
        "neginf",
        "inf_minus_inf",
        "huge",
    ],
)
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
        keys[::17] += 0.5  # between keys: belongs to none
        keys[::29] = np.nan
        keys[::31] = -0.0  # equals key 0
        keys[::37] = np.inf
    strided = np.repeat(keys, 2)[::2]  # same keys read with a byte stride of two elements
    for arr in (keys, strided):
        off = np.zeros(nkeys + 1, np.int64)
        rows = np.zeros(arr.size, np.int64)
        f = getattr(lib, "group_" + {np.int32: "i32", np.int64: "i64", np.float32: "f32", np.float64: "f64"}[kdtype])
        total = f(arr.ctypes.data, arr.size, arr.strides[0], nkeys, off.ctypes.data, rows.ctypes.data)
        assert off[0] == 0 and off[-1] == total
        for k in range(nkeys):
            np.testing.assert_array_equal(rows[off[k] : off[k + 1]], np.where(arr == k)[0])
    # No keys at all: every row falls outside.
    off = np.zeros(1, np.int64)
    assert lib.group_i64(keys.ctypes.data, keys.size, 8, 0, off.ctypes.data, None) == 0


@pytest.mark.parametrize("ydt,wdt", [(y, w) for y in ELEM for w in ELEM])
def test_weighted_sums_are_np_average_reductions(lib, ydt, wdt, bufsize):
    rng = np.random.default_rng(5)
    n = 30000
    y = (rng.standard_normal(n) * 1000).astype(ydt)
    w = (rng.random(n) * 10).astype(wdt) if wdt.kind == "f" else rng.integers(0, 5, n).astype(wdt)
    t = np.result_type(ydt, wdt, "f8") if ydt.kind == "i" else np.result_type(ydt, wdt)
    for rows in (np.arange(n), np.sort(rng.choice(n, 9000, replace=False)), np.array([5]), np.arange(0)):
        rows = rows.astype(np.int64)
        out = np.zeros(2, t)
        f = lib.wsums_f32 if t == np.float32 else lib.wsums_f64
        f(
            y.ctypes.data,
            y.strides[0],
            ELEM[ydt],
            w.ctypes.data,
            w.strides[0],
            ELEM[wdt],
            rows.ctypes.data,
            rows.size,
            *pieces(),
            out.ctypes.data,
        )
        a, wg = y[rows], w[rows]
        assert bits(out[0]) == bits(np.multiply(a, wg, dtype=t).sum())
        assert bits(out[1]) == bits(wg.sum(dtype=t))


@pytest.mark.parametrize("kdtype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_keyed_sums_are_per_key_np_average_reductions(lib, kdtype, dtype, bufsize):
    rng = np.random.default_rng(9)
    # Key sizes over every branch of the pairwise recursion and the buffer
    # pieces, rows of the keys interleaved at random, some keys empty or
    # out of range. One key is long enough that, summed whole, its recursion
    # is deeper than any piece of a buffer.
    sizes = [
        0,
        1,
        2,
        7,
        8,
        9,
        15,
        16,
        17,
        127,
        128,
        129,
        130,
        255,
        256,
        257,
        1000,
        1031,
        4103,
        8191,
        8192,
        8193,
        16384,
        16385,
        24577,
        100001,
        1200001,
    ] + list(rng.integers(1, 3000, 40))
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
    same, cast = pieces()
    # The weights as the caller has them: of the sum's type, or (for float64
    # sums) float32 weights that numpy casts, and so cuts differently.
    weights = [(w, same)] + ([(w.astype(np.float32), cast)] if dtype == np.float64 else [])
    f = getattr(
        lib, "keyed_%s_%s" % ({np.int32: "i32", np.int64: "i64"}[kdtype], {np.float32: "f32", np.float64: "f64"}[dtype])
    )
    for ks in (keys, strided):
        for wc, piece_w in weights:
            wt = np.ascontiguousarray(wc, dtype=dtype)
            f(
                ks.ctypes.data,
                n,
                ks.strides[0],
                nkeys,
                y.ctypes.data,
                wt.ctypes.data,
                same,
                piece_w,
                count.ctypes.data,
                psum.ctypes.data,
                wsum.ctypes.data,
            )
            for k in range(nkeys):
                rows = np.where(keys == k)[0]
                assert count[k] == rows.size
                assert bits(psum[k]) == bits(np.multiply(y[rows], wc[rows], dtype=dtype).sum()), (k, rows.size)
                assert bits(wsum[k]) == bits(wc[rows].sum(dtype=dtype)), (k, rows.size)


def leaf_keys(rng, kdtype, nkeys, n):
    """Leaf ids of every row: some beyond the leaves, and (float ids) some
    between keys, NaN, infinite or a negative zero."""
    keys = rng.integers(-2, nkeys + 2, n).astype(kdtype)
    if np.dtype(kdtype).kind == "f":
        keys[::17] += 0.5
        keys[::29] = np.nan
        keys[::31] = -0.0
        keys[::37] = -np.inf
    return keys


def column(a):
    """(pointer, byte stride) of an array, (None, 0) for a column that is not there."""
    return (None, 0) if a is None else (a.ctypes.data, a.strides[0])


@pytest.mark.parametrize("kdtype", [np.int32, np.int64, np.float32, np.float64])
def test_count_rows_is_the_size_of_np_where_per_key(lib, kdtype):
    rng = np.random.default_rng(13)
    nkeys = 23
    f = getattr(lib, "count_" + {np.int32: "i32", np.int64: "i64", np.float32: "f32", np.float64: "f64"}[kdtype])
    for n in (0, 1, 3, 4, 5, 7, 4001):  # the four tallies and the rows left over
        keys = leaf_keys(rng, kdtype, nkeys, n)
        for arr in (keys, np.repeat(keys, 2)[::2]):
            off = np.full(nkeys + 1, -1, np.int64)
            f(arr.ctypes.data, n, arr.strides[0], nkeys, off.ctypes.data)
            sizes = [np.where(arr == k)[0].size for k in range(nkeys)]
            np.testing.assert_array_equal(off, np.concatenate([[0], np.cumsum(sizes)]))


@pytest.mark.parametrize("types", SCATTER_TYPES, ids="_".join)
def test_scatter_values_lays_out_each_leafs_numpy_targets(lib, types):
    kt, yt, pt, wt = types
    rng = np.random.default_rng(17)
    n, nkeys = 6000, 19
    keys = leaf_keys(rng, NPTYPE[kt], nkeys, n)
    y = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)).astype(NPTYPE[yt])
    y[::41] = np.nan
    y[::43] = np.inf
    p = None if pt == "x" else (rng.standard_normal(n) * 100).astype(NPTYPE[pt])
    if p is not None:
        p[::47] = np.inf
        y[::94] = np.inf  # inf - inf: NaN, dropped
        p[::53] = np.finfo(NPTYPE[pt]).max
        y[::106] = -np.finfo(NPTYPE[yt]).max  # overflows to -inf in float32, dropped
    w = None if wt == "x" else (rng.random(n) * 4).astype(NPTYPE[wt])
    with np.errstate(all="ignore"):
        targets = y if p is None else y - p
        r_type = targets.dtype if w is None else np.result_type(targets, w)
        off = np.zeros(nkeys + 1, np.int64)
        kept = np.zeros(nkeys, np.int64)
        out = np.zeros(n, r_type)
        for ks in (keys, np.repeat(keys, 2)[::2]):
            getattr(lib, "scatter_" + "_".join(types))(
                ks.ctypes.data,
                n,
                ks.strides[0],
                nkeys,
                *column(y),
                *column(p),
                *column(w),
                off.ctypes.data,
                kept.ctypes.data,
                out.ctypes.data,
            )
            for k in range(nkeys):
                idxs = np.where(keys == k)[0]
                t_ = targets[idxs]
                keep = ~(np.isnan(t_) | np.isinf(t_))
                want = t_[keep] if w is None else t_[keep] * w[idxs][keep]
                assert off[k + 1] - off[k] == idxs.size and kept[k] == want.size
                assert bits(out[off[k] : off[k] + kept[k]]).tobytes() == bits(want).tobytes(), k


@pytest.mark.parametrize("types", FSUM_TYPES, ids="_".join)
def test_finite_sum_is_numpys_sum_of_a_leafs_finite_targets(lib, types):
    tt, wt = types
    rng = np.random.default_rng(19)
    n = 40000
    t = (rng.standard_normal(n) * 10.0 ** rng.integers(-4, 5, n)).astype(NPTYPE[tt])
    t[rng.integers(0, n, n // 100)] = np.nan
    t[rng.integers(0, n, n // 100)] = -np.inf
    w = None if wt == "x" else (rng.random(n) * 3).astype(NPTYPE[wt])
    f = getattr(lib, "fsum_" + "_".join(types))
    r_type = t.dtype if w is None else np.result_type(t, w)
    strided = np.repeat(t, 2)[::2]
    for rows in (
        np.arange(n),
        np.sort(rng.choice(n, 20000, replace=False)),
        np.array([3]),
        np.arange(0),
        np.flatnonzero(np.isnan(t)),
    ):
        rows = rows.astype(np.int64)
        t_ = t[rows]
        keep = ~(np.isnan(t_) | np.isinf(t_))
        want = np.sum(t_[keep]) if w is None else np.sum(t_[keep] * w[rows][keep])
        for tv in (t, strided):
            out = np.zeros(1, r_type)
            kept = f(*column(tv), *column(w), rows.ctypes.data, rows.size, pieces()[0], out.ctypes.data)
            assert kept == keep.sum()
            assert bits(out[0]) == bits(want)


# What the watched arithmetic does: nothing, one of the four conditions numpy
# reports, or an inexact quotient (which numpy never reports).
WATCHED = {
    "nothing": (0, False),
    "underflow": (1, True),
    "overflow": (2, True),
    "divide by zero": (3, True),
    "invalid": (4, True),
    "inexact": (5, False),
}


@pytest.mark.parametrize(
    "before",
    [
        (),
        ("inexact",),
        ("underflow",),
        ("invalid", "overflow", "inexact"),
        ("invalid", "divide", "overflow", "underflow", "inexact"),
    ],
    ids=",".join,
)
@pytest.mark.parametrize("what", WATCHED)
def test_fp_watch_sees_numpys_reports_and_leaves_the_flags_as_it_found_them(lib, before, what):
    names = ("invalid", "divide", "overflow", "underflow", "inexact")
    flags = sum(lib.fe_flag(names.index(b)) for b in before)
    op, reported = WATCHED[what]
    after = ctypes.c_int(-1)
    assert bool(lib.watch(flags, op, ctypes.byref(after))) == reported
    assert after.value == flags


def byte_hash(lib, data, offset=0, seed=None):
    """The kernel's hash of `data`, read from `offset` bytes into a buffer
    whose bytes after `data` are not zero (so a read past the end shows)."""
    buf = ctypes.create_string_buffer(b"\x55" * offset + bytes(data) + b"\xaa" * 40, offset + len(data) + 40)
    p = ctypes.addressof(buf) + offset
    return lib.hash_default(p, len(data)) if seed is None else lib.hash_seeded(p, len(data), seed)


def test_byte_hash_sees_every_byte_and_only_those(lib):
    rng = np.random.default_rng(5)
    # Lengths around the 64-byte blocks and the 8-byte words of the tail.
    for n in list(range(0, 140)) + [1000]:
        data = bytearray(rng.integers(0, 256, n, dtype=np.uint8).tobytes())
        h = byte_hash(lib, data)
        # the same bytes anywhere in memory, whatever follows them
        assert all(byte_hash(lib, data, offset) == h for offset in range(1, 9))
        # the default chain is the one started from the kernels' seed, and another seed gives another hash
        assert byte_hash(lib, data, seed=0x9E3779B97F4A7C15) == h
        assert byte_hash(lib, data, seed=0) != h
        # one changed bit anywhere gives a hash of its own
        seen = {h}
        for i in range(n) if n <= 100 else rng.choice(n, 100, replace=False):
            for bit in (0, 7):
                data[i] ^= 1 << bit
                seen.add(byte_hash(lib, data))
                data[i] ^= 1 << bit
        assert len(seen) == 1 + 2 * min(n, 100)


def test_byte_hash_counts_trailing_zero_bytes(lib):
    """The tail is zero-padded, so the length must tell b"" from b"\\0"."""
    hashes = {byte_hash(lib, b"\0" * n) for n in range(0, 140)}
    hashes |= {byte_hash(lib, b"x" + b"\0" * n) for n in range(0, 140)}
    assert len(hashes) == 280


def test_byte_hash_tells_apart_sign_changes_that_a_product_chain_cancels(lib):
    """Negating two float64 values hashed into the same chain: without the
    shift after each product their two top-bit changes cancel."""
    x = np.arange(1.0, 17.0)
    hashes = {byte_hash(lib, x.tobytes())}
    for i in range(x.size):
        for j in range(i, x.size):
            y = x.copy()
            y[[i, j]] *= -1
            hashes.add(byte_hash(lib, y.tobytes()))
    assert len(hashes) == 1 + x.size * (x.size + 1) // 2
