// Per-row kernels on raw buffers. Plain C++, no Python.h.
//
// Everything here reproduces numpy's own arithmetic bit for bit, so that a
// caller may use it in place of the numpy expression it stands for:
//   * numpy's add.reduce of a 1-D floating array (ndarray.sum, np.sum),
//   * the grouping of rows by an integer leaf id (np.where(ids == k)[0] for
//     every k at once),
//   * the two reductions of np.average(y[rows], weights=w[rows]), for one set
//     of rows or for the rows of every leaf id in one pass.
// tests/test_kernels.py compares each with numpy itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "elem.h"

namespace qv::kern {

/// Rows grouped by key in one pass (counting sort): the rows of key k are
/// rows[offsets[k] .. offsets[k+1]), in ascending row order.
struct Groups {
    std::vector<std::int64_t> offsets;  // nkeys + 1 entries
    std::vector<std::int64_t> rows;     // at most n entries
    std::size_t nkeys() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::int64_t count(std::size_t k) const { return offsets[k + 1] - offsets[k]; }
    const std::int64_t* begin(std::size_t k) const { return rows.data() + offsets[k]; }
};

/// The group of key value v, or nkeys when v equals no key in [0, nkeys).
template <class K>
inline std::size_t key_index(K v, std::size_t nkeys) {
    if constexpr (std::is_integral_v<K>) {
        if (v < 0) return nkeys;
        auto u = static_cast<std::make_unsigned_t<K>>(v);
        return u < nkeys ? static_cast<std::size_t>(u) : nkeys;
    } else {
        // NaN fails both comparisons; -0.0 equals key 0 as it does under ==.
        if (!(v >= K(0)) || !(v < static_cast<K>(nkeys))) return nkeys;
        auto k = static_cast<std::size_t>(v);
        return static_cast<K>(k) == v ? k : nkeys;
    }
}

/// Groups n keys of element type K (int32, int64, float, double) read at `data`
/// with a byte stride. A key that is not an integral value in [0, nkeys) belongs
/// to no group (it equals no key, as numpy's == would say).
template <class K>
void group_rows(const char* data, std::ptrdiff_t n, std::ptrdiff_t stride, std::size_t nkeys, Groups& out);

// ---- numpy's floating-point sum ----
//
// numpy reduces a 1-D array with add in pieces. Each piece is summed
// pairwise: below 8 elements a plain loop from +0; up to 128 elements eight
// running accumulators combined as ((0+1)+(2+3))+((4+5)+(6+7)) and then the
// tail added one by one; above 128 the piece is split in two at half its
// length rounded down to a multiple of 8. The piece sums are added in order to
// an accumulator that starts at +0 (add's identity), so the sum of an empty
// array or of negative zeros only is +0. All arithmetic stays in the result
// type T.
//
// How long the pieces are depends on the numpy release and on whether the
// input needs a cast into the sum's type. Where numpy casts, the pieces are
// its ufunc buffer (np.getbufsize(), 8192 elements unless set otherwise).
// numpy 1.x and 2.0 to 2.2 cut an input already of the sum's type into the
// same pieces; from 2.3 such an input is one piece, the whole array. Pieces
// says which applies to a reduction.

/// numpy's default ufunc buffer size.
inline constexpr std::size_t np_bufsize = 8192;

/// A piece length that stands for the whole array.
inline constexpr std::size_t whole = static_cast<std::size_t>(-1);

/// The piece lengths of numpy's add.reduce: `same` for an input already of
/// the sum's type, `cast` for one numpy converts into its buffer first.
struct Pieces {
    std::size_t same = np_bufsize;
    std::size_t cast = np_bufsize;
};

/// Pairwise sum of get(0) .. get(n-1) exactly as numpy's pairwise_sum does it.
/// `get(i)` must return a T.
template <class T, class Get>
T pairwise_sum(const Get& get, std::size_t lo, std::size_t n) {
    if (n < 8) {
        T res = 0;
        for (std::size_t i = 0; i < n; ++i) res += get(lo + i);
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = get(lo + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += get(lo + i + j);
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += get(lo + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum<T>(get, lo, n2) + pairwise_sum<T>(get, lo + n2, n - n2);
}

/// numpy's add.reduce (with dtype T) of the n values get(0) .. get(n-1) in
/// pieces of `piece` elements (`whole`: one piece). `get(i)` returns the i-th
/// value already converted to T, as numpy's cast into the buffer would.
template <class T, class Get>
T np_sum_of(const Get& get, std::size_t n, std::size_t piece) {
    T acc = 0;
    for (std::size_t lo = 0; lo < n;) {
        const std::size_t m = n - lo < piece ? n - lo : piece;
        acc += pairwise_sum<T>(get, lo, m);
        lo += m;
    }
    return acc;
}

/// numpy's add.reduce of a contiguous 1-D array of the sum's own type, bit
/// for bit, in pieces of `piece` elements (Pieces::same of the numpy in use).
float np_sum(const float* x, std::size_t n, std::size_t piece);
double np_sum(const double* x, std::size_t n, std::size_t piece);

// ---- weighted sums of gathered rows (np.average's two reductions) ----

/// A strided 1-D column of raw data (borrowed pointer) of element type
/// f32, f64, i32 or i64.
struct Column {
    const char* data;
    std::ptrdiff_t stride;
    Elem elem;
};

/// The two sums np.average(y[rows], weights=w[rows]) divides, in result type T
/// (float32 only when both columns are float32, else float64, as numpy's
/// result_type gives for these element types):
///   wsum = w[rows].sum(dtype=T)
///   psum = np.multiply(y[rows], w[rows], dtype=T).sum()
/// Each element is converted to T first (numpy's cast), the product is formed
/// in T, and both sums follow np_sum_of: the products are of type T already,
/// the weights are unless their column is of another type.
template <class T>
struct WeightedSums {
    T psum;
    T wsum;
};
template <class T>
WeightedSums<T> weighted_sums(const Column& y, const Column& w, const std::int64_t* rows, std::size_t n, Pieces pieces);

// ---- the same two sums for every key at once, in one pass over the rows ----

/// Per key k < nkeys: count[k] rows, and the WeightedSums of those rows
/// (psum = sum of y*w, wsum = sum of w, numpy's order; +0 for an empty key).
template <class T>
struct KeyedSums {
    std::vector<std::int64_t> count;
    std::vector<T> psum;
    std::vector<T> wsum;
};

/// For every key k in [0, nkeys) at once, exactly what weighted_sums<T> gives
/// for the ascending rows whose key equals k (keys of type K = int32 / int64,
/// read with a byte stride; other keys belong to no group), with y and w
/// already converted to T and contiguous (at least n elements each). The
/// products are summed in pieces of `piece_p` elements, the weights in pieces
/// of `piece_w` (see Pieces).
/// The pairwise recursion of every key is followed as the key's rows arrive
/// in row order, so the rows are read once, sequentially (twice when the two
/// piece lengths differ), and nothing of size n is written.
template <class K, class T>
void keyed_weighted_sums(const char* keys, std::ptrdiff_t n, std::ptrdiff_t stride, std::size_t nkeys, const T* y,
                         const T* w, std::size_t piece_p, std::size_t piece_w, KeyedSums<T>& out);

/// A column as a contiguous T array of n elements: the column's own memory
/// when it already is one, else converted into `storage` (numpy's cast).
template <class T>
const T* contiguous(const Column& c, std::size_t n, std::vector<T>& storage);

}  // namespace qv::kern
