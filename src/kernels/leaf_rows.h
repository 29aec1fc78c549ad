// Per-row kernels that lay the targets of every leaf out contiguously, and
// the numpy-exact sum of a leaf's finite targets. Plain C++, no Python.h.
//
// They stand for the numpy statements of one leaf,
//     targets_ = targets[idxs]; w_ = weights[idxs]
//     keep = ~(np.isnan(targets_) | np.isinf(targets_))
//     np.sum(targets_[keep] * w_[keep])      (np.sum(targets_[keep]) unweighted)
// where targets may be y - pred, formed element by element in numpy's
// promoted type. tests/test_kernels.py compares each with numpy itself.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "elem.h"
#include "kernels.h"

namespace qv::kern {

/// A strided column of raw data whose element type the caller names (borrowed pointer).
struct Strided {
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;
    template <class T>
    T at(std::int64_t row) const {
        return load<T>(data, static_cast<std::ptrdiff_t>(row) * stride);
    }
};

/// Stands for a column that is not there (no prediction to subtract, no weights).
struct Absent {};

/// numpy's result type of float / double operands (float only when both are);
/// A itself when B is Absent.
template <class A, class B>
using Promoted =
    std::conditional_t<std::is_same_v<B, Absent>, A,
                       std::conditional_t<std::is_same_v<A, float> && std::is_same_v<B, float>, float, double>>;

/// Rows per key of n keys of type K: offsets[k] .. offsets[k+1] is key k's
/// share of the rows (nkeys + 1 entries). Keys outside [0, nkeys) count nowhere.
template <class K>
void count_rows(Strided keys, std::ptrdiff_t n, std::size_t nkeys, std::vector<std::int64_t>& offsets) {
    // Four tallies taken in turn, so that runs of one key do not wait on one counter.
    const std::size_t stride = nkeys + 1;
    std::vector<std::int64_t> counts(4 * stride, 0);
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[key_index(keys.at<K>(i), nkeys)];
        ++counts[stride + key_index(keys.at<K>(i + 1), nkeys)];
        ++counts[2 * stride + key_index(keys.at<K>(i + 2), nkeys)];
        ++counts[3 * stride + key_index(keys.at<K>(i + 3), nkeys)];
    }
    for (; i < n; ++i) ++counts[key_index(keys.at<K>(i), nkeys)];
    offsets.assign(nkeys + 1, 0);
    std::int64_t total = 0;
    for (std::size_t k = 0; k < nkeys; ++k) {
        offsets[k] = total;
        total += counts[k] + counts[stride + k] + counts[2 * stride + k] + counts[3 * stride + k];
    }
    offsets[nkeys] = total;
}

/// One pass over n rows that places each finite target (times its weight)
/// in its key's segment of `out`, in row order: key k's values are
/// out[offsets[k] .. offsets[k] + kept[k]), `offsets` as count_rows gives
/// them. The target is y, or y - p formed in numpy's promoted type of Y and P
/// (P not Absent); the product with w (W not Absent) is formed in R, numpy's
/// promoted type of the target's and W.
template <class K, class Y, class P, class W, class R>
[[gnu::noinline]] void scatter_values(Strided keys, std::ptrdiff_t n, Strided y, Strided p, Strided w,
                                      std::size_t nkeys, const std::vector<std::int64_t>& offsets,
                                      std::vector<std::int64_t>& kept, R* out) {
    using T = Promoted<Y, P>;
    std::vector<std::int64_t> pos(offsets.begin(), offsets.end() - 1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::size_t k = key_index(keys.at<K>(i), nkeys);
        if (k >= nkeys) continue;
        T v;
        if constexpr (std::is_same_v<P, Absent>)
            v = y.at<Y>(i);
        else
            v = static_cast<T>(y.at<Y>(i)) - static_cast<T>(p.at<P>(i));
        if (!std::isfinite(v)) continue;
        if constexpr (std::is_same_v<W, Absent>)
            out[pos[k]++] = v;
        else
            out[pos[k]++] = static_cast<R>(v) * static_cast<R>(w.at<W>(i));
    }
    kept.resize(nkeys);
    for (std::size_t k = 0; k < nkeys; ++k) kept[k] = pos[k] - offsets[k];
}

/// A sum of finite targets and how many targets it kept.
template <class R>
struct FiniteSum {
    R sum;
    std::size_t kept;
};

/// np.sum(t_ * w_) of the finite targets t_ at `rows` (of type T) and their
/// weights w_ (of type W; np.sum(t_) when W is Absent), each product formed
/// in numpy's promoted type R, summed the way np.sum sums an array of R (in
/// pieces of `piece`, Pieces::same). `buf` is scratch space.
template <class T, class W, class R = Promoted<T, W>>
FiniteSum<R> finite_sum(Strided t, Strided w, const std::int64_t* rows, std::size_t m, std::size_t piece,
                        std::vector<R>& buf) {
    buf.resize(m);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const T v = t.at<T>(rows[i]);
        if (!std::isfinite(v)) continue;
        if constexpr (std::is_same_v<W, Absent>)
            buf[kept++] = v;
        else
            buf[kept++] = static_cast<R>(v) * static_cast<R>(w.at<W>(rows[i]));
    }
    return {np_sum(buf.data(), kept, piece), kept};
}

}  // namespace qv::kern
