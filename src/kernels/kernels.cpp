#include "kernels.h"

#include <cstring>
#include <type_traits>

namespace qv::kern {

namespace {

/// The element of type E at byte offset `off` of `p` (unaligned-safe).
template <class E>
inline E load(const char* p, std::ptrdiff_t off) {
    E v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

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

template <class T, class Y, class W>
WeightedSums<T> weighted_sums_typed(const Column& y, const Column& w, const std::int64_t* rows, std::size_t n) {
    const char* yd = y.data;
    const char* wd = w.data;
    const std::ptrdiff_t ys = y.stride, ws = w.stride;
    auto weight = [&](std::size_t i) { return static_cast<T>(load<W>(wd, rows[i] * ws)); };
    auto product = [&](std::size_t i) {
        return static_cast<T>(load<Y>(yd, rows[i] * ys)) * static_cast<T>(load<W>(wd, rows[i] * ws));
    };
    return {np_sum_of<T>(product, n), np_sum_of<T>(weight, n)};
}

template <class T, class Y>
WeightedSums<T> dispatch_w(const Column& y, const Column& w, const std::int64_t* rows, std::size_t n) {
    switch (w.elem) {
        case Elem::f32: return weighted_sums_typed<T, Y, float>(y, w, rows, n);
        case Elem::f64: return weighted_sums_typed<T, Y, double>(y, w, rows, n);
        case Elem::i32: return weighted_sums_typed<T, Y, std::int32_t>(y, w, rows, n);
        case Elem::i64: return weighted_sums_typed<T, Y, std::int64_t>(y, w, rows, n);
    }
    return {};
}

}  // namespace

template <class K>
void group_rows(const char* data, std::ptrdiff_t n, std::ptrdiff_t stride, std::size_t nkeys, Groups& out) {
    // Counting sort: count per key, turn counts into start offsets, then place
    // each row at its key's next free slot. Rows stay in ascending order
    // within a key because they are placed in row order.
    out.offsets.assign(nkeys + 1, 0);
    std::vector<std::int64_t> next(nkeys + 1, 0);
    for (std::ptrdiff_t i = 0; i < n; ++i) ++next[key_index(load<K>(data, i * stride), nkeys)];
    std::int64_t total = 0;
    for (std::size_t k = 0; k < nkeys; ++k) {
        out.offsets[k] = total;
        std::int64_t c = next[k];
        next[k] = total;
        total += c;
    }
    out.offsets[nkeys] = total;
    out.rows.resize(static_cast<std::size_t>(total));
    std::int64_t* rows = out.rows.data();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::size_t k = key_index(load<K>(data, i * stride), nkeys);
        if (k < nkeys) rows[next[k]++] = i;
    }
}

template void group_rows<std::int32_t>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);
template void group_rows<std::int64_t>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);
template void group_rows<float>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);
template void group_rows<double>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);

float np_sum(const float* x, std::size_t n) {
    return np_sum_of<float>([x](std::size_t i) { return x[i]; }, n);
}

double np_sum(const double* x, std::size_t n) {
    return np_sum_of<double>([x](std::size_t i) { return x[i]; }, n);
}

template <class T>
WeightedSums<T> weighted_sums(const Column& y, const Column& w, const std::int64_t* rows, std::size_t n) {
    switch (y.elem) {
        case Elem::f32: return dispatch_w<T, float>(y, w, rows, n);
        case Elem::f64: return dispatch_w<T, double>(y, w, rows, n);
        case Elem::i32: return dispatch_w<T, std::int32_t>(y, w, rows, n);
        case Elem::i64: return dispatch_w<T, std::int64_t>(y, w, rows, n);
    }
    return {};
}

template WeightedSums<float> weighted_sums<float>(const Column&, const Column&, const std::int64_t*, std::size_t);
template WeightedSums<double> weighted_sums<double>(const Column&, const Column&, const std::int64_t*, std::size_t);

}  // namespace qv::kern
