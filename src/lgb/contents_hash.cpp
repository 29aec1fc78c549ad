// Hashes of the contents of numpy arrays and feature matrices (contents_hash.h).
#include "lgb/contents_hash.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/api.h"

namespace qv::lgb {
namespace {

/// work(first, last) over [0, n) in up to `threads` contiguous ranges. The
/// work must not touch Python nor throw. Built with OpenMP, the ranges run on
/// the calling thread's OpenMP team, the very threads LightGBM's own parallel
/// loops use (one libgomp in the process): no thread is started, and none
/// competes with LightGBM's threads still waiting for their next loop.
template <class F>
void parallel_ranges(std::size_t n, int threads, F&& work) {
    const std::size_t t = std::clamp<std::size_t>(threads > 0 ? static_cast<std::size_t>(threads) : 1, 1, n ? n : 1);
    if (t == 1) {
        work(std::size_t{0}, n);
        return;
    }
#ifdef _OPENMP
    const auto count = static_cast<std::ptrdiff_t>(t);
#pragma omp parallel for num_threads(static_cast<int>(t)) schedule(static)
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        const auto u = static_cast<std::size_t>(j);
        work(n * u / t, n * (u + 1) / t);
    }
#else
    std::vector<std::thread> pool;
    pool.reserve(t - 1);
    std::size_t started = 1;
    try {
        for (; started < t; ++started) pool.emplace_back([&, j = started] { work(n * j / t, n * (j + 1) / t); });
    } catch (const std::system_error&) {
        // No thread to be had: the ranges not started run here.
    }
    work(std::size_t{0}, n / t);
    for (std::size_t j = started; j < t; ++j) work(n * j / t, n * (j + 1) / t);
    for (std::thread& th : pool) th.join();
#endif
}

/// The hash of `n` bytes at `p` as pieces of a fixed size hashed on their own
/// and folded in order, the pieces spread over up to `threads` threads: the
/// result does not depend on the thread count.
std::uint64_t hash_buffer(const char* p, std::size_t n, std::uint64_t h, int threads) {
    constexpr std::size_t piece = std::size_t{1} << 18;
    const std::size_t pieces = n / piece + 1;
    std::vector<std::uint64_t> part(pieces);
    auto work = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t at = i * piece;
            part[i] = kern::hash_bytes(p + at, std::min(piece, n - at), mix(h, i));
        }
    };
    parallel_ranges(pieces, threads, work);
    std::uint64_t out = mix(h, n);
    for (std::uint64_t x : part) out = mix(out, x);
    return out;
}

}  // namespace

/// A hash of the contents of the numpy array `arr` (its dtype, shape, strides
/// and bytes), or nullopt when it is not a C- or Fortran-contiguous array of
/// plain numbers (nothing else is hashed: an object array's bytes are
/// pointers, not contents).
std::optional<std::uint64_t> array_hash(PyObject* arr, std::uint64_t h, int threads) {
    Py_buffer view{};
    if (PyObject_GetBuffer(arr, &view, PyBUF_ANY_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            throw PyErrorSet{};
        PyErr_Clear();
        return std::nullopt;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    std::string_view format = view.format ? view.format : "B";
    if (!format.empty() && (format.front() == '=' || format.front() == '<' || format.front() == '@'))
        format.remove_prefix(1);
    if (format.size() != 1 || std::string_view("?bBhHiIlLqQefd").find(format.front()) == std::string_view::npos)
        return std::nullopt;
    h = mix(h, static_cast<unsigned char>(format.front()));
    h = mix(h, static_cast<std::uint64_t>(view.itemsize));
    h = mix(h, static_cast<std::uint64_t>(view.ndim));
    for (int d = 0; d < view.ndim; ++d) {
        h = mix(h, static_cast<std::uint64_t>(view.shape[d]));
        h = mix(h, view.strides ? static_cast<std::uint64_t>(view.strides[d]) : 0);
    }
    return hash_buffer(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len), h, threads);
}

/// A hash of the contents of the feature matrix X, for the kinds whose
/// contents it can read: a numpy array of numbers, or a pandas DataFrame
/// without categorical columns whose to_numpy() is one (the values LightGBM
/// itself converts it to); else nullopt.
std::optional<std::uint64_t> features_hash(PyObject* X, int threads) {
    if (is_ndarray(X)) return array_hash(X, hash_seed, threads);
    PyObject* pandas_raw = PyImport_GetModule("pandas"_s);
    if (!pandas_raw) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return std::nullopt;  // pandas was never imported: X is no DataFrame
    }
    Ref pandas = Ref::steal(pandas_raw);
    Ref frame = getattr_optional(pandas.get(), "DataFrame"_s);
    if (!frame || reinterpret_cast<PyObject*>(Py_TYPE(X)) != frame.get()) return std::nullopt;
    // LightGBM predicts a categorical column from its category codes, which
    // to_numpy() does not show: reordered categories, or a column turned from
    // category to float in place, keep to_numpy() as it was but change the
    // prediction. Such frames are predicted afresh every iteration.
    Ref categorical = call(Ref::borrow(X).attr("select_dtypes"_s), {}, {Kw("include"_s, "category"_s)});
    if (categorical.attr("columns"_s).len() != 0) return std::nullopt;
    Ref values = call(Ref::borrow(X).attr("to_numpy"_s), {});
    if (!is_ndarray(values.get())) return std::nullopt;
    return array_hash(values.get(), mix(hash_seed, 1), threads);
}

}  // namespace qv::lgb
