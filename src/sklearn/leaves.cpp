/*
 * Finds which rows reach each leaf. The LeafRows constructor chooses the path: for plain arrays it
 * keeps only the node ids and a view, and group() sorts the rows on the first count() or rows()
 * call; otherwise it collects the rows through np.where at once. Both paths fill start_ and count_
 * in the order of nodes, so the accessors work by leaf position on either.
 */
#include "sklearn/leaves.h"

#include "rows/rows.h"
#include "sklearn/inputs.h"

namespace qv::sk {

bool group_keys(const Keys& k, std::size_t nkeys, kern::Groups& g) {
    switch (k.dtype) {
        case Dtype::i64: kern::group_rows<std::int64_t>(k.data, k.n, k.stride, nkeys, g); return true;
        case Dtype::i32: kern::group_rows<std::int32_t>(k.data, k.n, k.stride, nkeys, g); return true;
        case Dtype::f32:
            // A float32 holds every integer up to 2**24 exactly; above that, 2**24 + 1 rounds to
            // 2**24 and two leaves would share a key. The float64 case has the same limit at
            // 2**53.
            if (nkeys > (std::size_t{1} << 24)) return false;
            kern::group_rows<float>(k.data, k.n, k.stride, nkeys, g);
            return true;
        case Dtype::f64:
            if (nkeys > (std::size_t{1} << 53)) return false;
            kern::group_rows<double>(k.data, k.n, k.stride, nkeys, g);
            return true;
        default: return false;
    }
}

bool leaf_keys(const ArrayView& cv, std::vector<std::int64_t>& keys) {
    // float32 leaf ids compare exactly with every key below 2**24.
    constexpr std::int64_t max_key = std::int64_t(1) << 24;
    if (cv.dtype() != Dtype::i64) return false;
    keys.resize(static_cast<std::size_t>(cv.size()));
    std::int64_t prev = -1;
    for (Py_ssize_t i = 0; i < cv.size(); ++i) {
        const auto k = rows::at<std::int64_t>(cv, i);
        // Starting prev at -1 makes this one test reject negative ids as well as repeats and
        // descents: 3, 5, 5 fails at the third. keys is then partly filled.
        if (k <= prev || k >= max_key) return false;
        keys[static_cast<std::size_t>(i)] = prev = k;
    }
    return true;
}

Ref leaf_rows_py(PyObject* leaf_ids, PyObject* t) {
    Ref np = global("np"_s);
    Ref where = np.attr("where"_s);
    Ref mask = compare(leaf_ids, t, Py_EQ);
    return where(mask).item(Py_ssize_t{0});
}

LeafRows::LeafRows(PyObject* leaf_ids, PyObject* children, Py_ssize_t n) {
    {
        ArrayView cv;
        plain_ = cv.open(children) && leaf_keys(cv, nodes) && lv_.open(leaf_ids) && rows::numeric(lv_.dtype());
        // (a counting sort over leaf_ids, whose rows are all below len(leaf_ids) == n)
        if (plain_) return;
    }
    grouped_ = true;
    // A rejected leaf_keys may have left some ids behind.
    nodes.clear();
    Ref it = Ref::steal(PyObject_GetIter(children));
    while (PyObject* t_raw = PyIter_Next(it.get())) {
        Ref t = Ref::steal(t_raw);
        nodes.push_back(static_cast<std::int64_t>(as_ssize(t)));
        Ref idxs = leaf_rows_py(leaf_ids, t.get());
        ArrayView iv;
        if (!iv.open(idxs.get()) || iv.dtype() != Dtype::i64) {
            PyErr_SetString(PyExc_TypeError, "np.where gave no int64 row positions");
            throw PyErrorSet{};
        }
        // The start is noted before the rows are appended. Leaves with rows {0, 2}, {} and {1}
        // give starts 0, 2, 2 and counts 2, 0, 1.
        start_.push_back(own_rows_.size());
        count_.push_back(static_cast<std::size_t>(iv.size()));
        for (Py_ssize_t i = 0; i < iv.size(); ++i) {
            const auto r = rows::at<std::int64_t>(iv, i);
            if (r < 0 || r >= n) {
                PyErr_Format(PyExc_IndexError, "row %lld of leaf %lld is outside the %zd rows of X",
                             static_cast<long long>(r), static_cast<long long>(nodes.back()), n);
                throw PyErrorSet{};
            }
            own_rows_.push_back(r);
        }
    }
    // PyIter_Next returns null both at the end and on an error; only the pending error tells them
    // apart.
    if (PyErr_Occurred()) throw PyErrorSet{};
    // A zero-row array would make rows() point into an empty vector: keep one slot.
    if (own_rows_.empty()) own_rows_.push_back(0);
}

void LeafRows::group() {
    if (grouped_) return;
    grouped_ = true;
    if (nodes.empty()) return;
    // nodes is strictly ascending here, so its last id bounds the key range: nodes 2, 5, 6 need 7
    // keys. The offsets are indexed by node id, and the loop turns them into leaf positions.
    rows::group(lv_, static_cast<std::size_t>(nodes.back()) + 1, groups_);
    for (std::int64_t key : nodes) {
        const auto k = static_cast<std::size_t>(key);
        start_.push_back(static_cast<std::size_t>(groups_.offsets[k]));
        count_.push_back(static_cast<std::size_t>(groups_.count(k)));
    }
}

}  // namespace qv::sk
