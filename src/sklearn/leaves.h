// The leaves of a decision tree and the rows that reach each one: the leaf
// ids as the native passes key on them, and the rows of every leaf grouped
// natively (a counting sort) or, for inputs that are not plain arrays,
// through np.where(leaf_ids == t)[0] leaf by leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "py/array.h"

namespace qv::sk {

/// The most keys a keyed pass over the rows takes (kern::keyed_weighted_sums
/// keeps a few hundred bytes per key); trees with more nodes go leaf by leaf.
inline constexpr std::size_t keyed_max = std::size_t(1) << 16;

/// True for leaf ids of a type a keyed pass takes (int32, int64).
inline bool keyable_ids(Dtype d) { return d == Dtype::i64 || d == Dtype::i32; }

/// The leaf id of every row as the native passes read it: leaf_ids itself, or
/// int64 ids in which rows left out carry -1 (no leaf).
struct Keys {
    const char* data;
    std::ptrdiff_t n, stride;
    Dtype dtype;
    static Keys of(const ArrayView& v) { return {v.data(), v.size(), v.stride(), v.dtype()}; }
    static Keys of(const std::vector<std::int64_t>& v) {
        return {reinterpret_cast<const char*>(v.data()), static_cast<std::ptrdiff_t>(v.size()),
                std::ptrdiff_t(sizeof(std::int64_t)), Dtype::i64};
    }
};

/// Groups the rows by `k` (kern::group_rows): false for ids grouping cannot key on.
bool group_keys(const Keys& k, std::size_t nkeys, kern::Groups& g);

/// The ascending leaf ids when `children` is an int64 array the grouping can
/// key on (strictly ascending, non-negative, not absurdly large), else false.
bool leaf_keys(const ArrayView& cv, std::vector<std::int64_t>& keys);

/// idxs = np.where(leaf_ids == t)[0] through the caller's np: new reference.
Ref leaf_rows_py(PyObject* leaf_ids, PyObject* t);

/// The rows of every leaf, by position i in `children`: node id nodes[i] and
/// the ascending rows rows(i) .. rows(i) + count(i).
class LeafRows {
public:
    /// Takes the leaves of `children` and the rows of leaf_ids: as plain
    /// arrays when both are (rows grouped natively, when first asked for),
    /// else leaf by leaf through np.where(leaf_ids == t)[0] now. Every row is
    /// checked to lie in [0, n).
    LeafRows(PyObject* leaf_ids, PyObject* children, Py_ssize_t n);
    /// True when leaf_ids is a plain array (ids()) and nodes ascending ids.
    bool plain() const { return plain_; }
    const ArrayView& ids() const { return lv_; }
    std::vector<std::int64_t> nodes;
    std::size_t count(std::size_t i) {
        group();
        return count_[i];
    }
    const std::int64_t* rows(std::size_t i) {
        group();
        return (own_rows_.empty() ? groups_.rows.data() : own_rows_.data()) + start_[i];
    }

private:
    void group();
    bool plain_ = false, grouped_ = false;
    ArrayView lv_;
    kern::Groups groups_;                 // grouped natively
    std::vector<std::int64_t> own_rows_;  // grouped through numpy
    std::vector<std::size_t> start_, count_;
};

}  // namespace qv::sk
