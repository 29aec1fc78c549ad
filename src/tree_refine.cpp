// Decision-tree refinement: every leaf that rows reach gets the weighted
// average of their labels.
//
// The Python this stands for:
//
//     if weights is None:
//         weights = np.ones(len(y))
//     leaf_ids = model.apply(X)
//     node_idxs_dict = {}
//     children = np.where(model.tree_.children_left == TREE_LEAF)[0]
//     for t in children:
//         node_idxs_dict[t] = np.where(leaf_ids == t)[0]
//     for node, idxs in node_idxs_dict.items():
//         if len(idxs) == 0:
//             continue
//         idxs = node_idxs_dict[node]
//         targets_ = y[idxs]
//         w_ = weights[idxs]
//         average = np.average(targets_, weights=w_)
//         model.tree_.value[node] = [average]
//     return model
//
// The comparison of leaf_ids with every leaf is replaced by one counting sort
// of the rows, and np.average by the same two reductions computed natively
// (kern::weighted_sums) followed by the division of two numpy scalars. Where
// the native route cannot be proven to give numpy's answer (unusual inputs,
// a rebound global, a floating-point exception numpy would report) the step
// runs through numpy itself.
#include <algorithm>
#include <cfenv>
#include <cstring>
#include <cstdint>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "py/array.h"

namespace qv {

namespace {

/// builtins.len (borrowed, process lifetime).
PyObject* builtin_len() {
    static PyObject* f = nullptr;
    if (!f) {
        Ref b = Ref::steal(PyImport_ImportModule("builtins"));
        f = b.attr("len"_s).release();
    }
    return f;
}

/// numpy's average where numpy defines it, so that one replaced on the numpy
/// module is told apart (borrowed, process lifetime).
PyObject* numpy_average() {
    static PyObject* f = nullptr;
    if (!f) {
        Ref m = Ref::steal(PyImport_ImportModule("numpy.lib.function_base"));
        f = m.attr("average"_s).release();
    }
    return f;
}

/// True when `np` is the numpy module bound at import.
bool is_numpy(const Ref& np) { return np.is(original(Original::numpy)); }

/// True when the caller's `np` is numpy itself and its `average` has not been
/// replaced, so that np.average may be computed natively.
bool np_average_is_numpys(const Ref& np) {
    if (!is_numpy(np)) return false;
    return np.attr("average"_s).is(numpy_average());
}

/// A kernel column for an array view, when np.average's arithmetic on it is
/// covered natively (float32/float64/int32/int64).
bool column_of(const ArrayView& v, kern::Column& c) {
    switch (v.dtype()) {
        case Dtype::f32: c = {v.data(), v.stride(), kern::Elem::f32}; return true;
        case Dtype::f64: c = {v.data(), v.stride(), kern::Elem::f64}; return true;
        case Dtype::i32: c = {v.data(), v.stride(), kern::Elem::i32}; return true;
        case Dtype::i64: c = {v.data(), v.stride(), kern::Elem::i64}; return true;
        default: return false;
    }
}

/// The positions rows[0..n) as a new int64 array (what np.where(...)[0] gives).
Ref rows_array(const std::int64_t* rows, std::size_t n) {
    void* p = nullptr;
    Ref a = new_array("int64", static_cast<Py_ssize_t>(n), &p);
    if (n) std::copy_n(rows, n, static_cast<std::int64_t*>(p));
    return a;
}

/// labels and weights as the native average reads them.
struct Columns {
    ArrayView yv, wv;
    kern::Column y{}, w{};
    bool ok = false;
    Columns(PyObject* y_obj, PyObject* w_obj) {
        ok = yv.open(y_obj) && wv.open(w_obj) && column_of(yv, y) && column_of(wv, w);
    }
};

/// The floating-point exceptions numpy's ufunc loops report (inexact is never reported).
constexpr int reported_fp = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO;

/// A leaf's average: the numpy scalar np.average returns (`obj`), or, when
/// that need not be made, its type and value.
struct Average {
    Ref obj;
    Dtype dtype = Dtype::other;
    double value = 0;
    bool known() const { return dtype != Dtype::other; }
    /// The numpy scalar (made from the value when not made yet): borrowed.
    PyObject* object() {
        if (!obj) obj = np_float_scalar(dtype, value);
        return obj.get();
    }
};

/// psum / wsum as numpy's float32/float64 scalar division gives it.
template <class T>
void divide(T psum, T wsum, Average& out) {
    const Dtype d = sizeof(T) == 4 ? Dtype::f32 : Dtype::f64;
    // IEEE division is correctly rounded, so the native quotient is numpy's
    // whenever numpy would have nothing to report about it.
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile T quotient = psum / wsum;  // volatile: divided before the flags are read
    const T q = quotient;
    if (!std::fetestexcept(reported_fp)) {
        out.dtype = d;
        out.value = static_cast<double>(q);
        return;
    }
    // Overflow, underflow, inf / inf: numpy scalars divide, so that the
    // warning (or error, by np.seterr) is numpy's own.
    Ref num = np_float_scalar(d, static_cast<double>(psum));
    Ref den = np_float_scalar(d, static_cast<double>(wsum));
    out.obj = div(num.get(), den.get());
}

/// np.average's ending from its two sums (ZeroDivisionError for a zero weight
/// sum, as numpy raises it). False, with nothing raised, when a sum is NaN:
/// which NaN (its sign) comes out of adding NaNs depends on the operand order
/// the compiled loop happens to use, so only numpy's own loop gives numpy's bits.
template <class T>
bool average_of(T psum, T wsum, Average& out) {
    if (psum != psum || wsum != wsum) return false;
    if (wsum == T(0)) {
        PyErr_SetString(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
        throw PyErrorSet{};
    }
    divide(psum, wsum, out);
    return true;
}

/// np.average(y[rows], weights=w[rows]) for one leaf computed natively into
/// `out`. False, with nothing raised, when numpy must compute the leaf
/// instead: a floating-point exception occurred, which numpy would report
/// (warning or error as np.seterr says), or a sum is NaN.
template <class T>
bool native_average(const Columns& c, const std::int64_t* rows, std::size_t n, Average& out) {
    std::feclearexcept(FE_ALL_EXCEPT);
    kern::WeightedSums<T> s = kern::weighted_sums<T>(c.y, c.w, rows, n);
    if (std::fetestexcept(reported_fp)) return false;
    return average_of(s.psum, s.wsum, out);
}

/// Both sums of every leaf at once (kern::keyed_weighted_sums) in type T.
template <class T>
struct LeafSums {
    kern::KeyedSums<T> s;
    /// False when a floating-point exception occurred somewhere: numpy reports
    /// those per leaf, so the leaves are then computed one by one.
    bool compute(const ArrayView& lv, std::size_t nkeys, const Columns& c) {
        const std::size_t n = static_cast<std::size_t>(lv.size());
        std::vector<T> ys, ws;
        std::feclearexcept(FE_ALL_EXCEPT);
        const T* y = kern::contiguous<T>(c.y, n, ys);
        const T* w = kern::contiguous<T>(c.w, n, ws);
        if (lv.dtype() == Dtype::i64)
            kern::keyed_weighted_sums<std::int64_t, T>(lv.data(), lv.size(), lv.stride(), nkeys, y, w, s);
        else
            kern::keyed_weighted_sums<std::int32_t, T>(lv.data(), lv.size(), lv.stride(), nkeys, y, w, s);
        return !std::fetestexcept(reported_fp);
    }
};

struct AllSums {
    LeafSums<float> f;
    LeafSums<double> d;
    bool ok = false;
};

/// average = np.average(targets_, weights=w_), through the caller's `np`: new reference.
Ref numpy_average_call(PyObject* targets, PyObject* w) {
    Ref np = global("np"_s);
    Ref average = np.attr("average"_s);
    return call(average, {targets}, {Kw("weights"_s, w)});
}

/// model.tree_.value[node] = [average] through Python, with tree_.value fetched afresh.
void write_leaf_py(PyObject* model, PyObject* node, const Ref& average) {
    Ref lst = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(lst.get(), 0, Ref(average).release());
    Ref value = Ref::borrow(model).attr("tree_"_s).attr("value"_s);
    value.set_item(node, lst.get());
}

/// model.tree_.value[node] = [average], with tree_.value fetched afresh;
/// `node` is children[i]. The assignment is done in place when `value` is a
/// plain float64 array and the average a known float32/float64 (numpy would
/// widen it exactly), else through Python.
void write_leaf(PyObject* model, PyObject* children, Py_ssize_t i, std::int64_t node, Average& average) {
    Ref lst = Ref::steal(PyList_New(1));
    if (!average.known()) PyList_SET_ITEM(lst.get(), 0, Ref(average.obj).release());
    Ref value = Ref::borrow(model).attr("tree_"_s).attr("value"_s);
    if (average.known() && fill_block(value.get(), static_cast<Py_ssize_t>(node), average.value)) return;
    if (average.known()) PyList_SET_ITEM(lst.get(), 0, Ref::borrow(average.object()).release());
    Ref node_obj = Ref::borrow(children).item(i);
    value.set_item(node_obj.get(), lst.get());
}

/// True when len(idxs) == 0, with `len` looked up now.
bool is_empty(PyObject* idxs) {
    Ref len = global("len"_s);
    Ref zero = py_int(0);
    return compare(len(idxs).get(), zero.get(), Py_EQ).truthy();
}

/// Steps 5 and 6 exactly as written, all through Python and numpy.
void refine_through_numpy(PyObject* model, PyObject* y, PyObject* weights, PyObject* leaf_ids,
                          PyObject* children) {
    Ref node_idxs_dict = Ref::steal(PyDict_New());
    Ref it = Ref::steal(PyObject_GetIter(children));
    while (PyObject* t_raw = PyIter_Next(it.get())) {
        Ref t = Ref::steal(t_raw);
        Ref np = global("np"_s);
        Ref where = np.attr("where"_s);
        Ref mask = compare(leaf_ids, t.get(), Py_EQ);
        Ref idxs = where(mask).item(Py_ssize_t{0});
        check(PyObject_SetItem(node_idxs_dict.get(), t.get(), idxs.get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};

    Ref items = Ref::steal(PyObject_CallMethodNoArgs(node_idxs_dict.get(), "items"_s));
    Ref items_it = Ref::steal(PyObject_GetIter(items.get()));
    while (PyObject* pair_raw = PyIter_Next(items_it.get())) {
        Ref pair = Ref::steal(pair_raw);
        PyObject* node = PyTuple_GET_ITEM(pair.get(), 0);
        if (is_empty(PyTuple_GET_ITEM(pair.get(), 1))) continue;
        Ref idxs = Ref::borrow(node_idxs_dict.get()).item(node);
        Ref targets = Ref::borrow(y).item(idxs.get());
        Ref w = Ref::borrow(weights).item(idxs.get());
        Ref average = numpy_average_call(targets.get(), w.get());
        write_leaf_py(model, node, average);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

/// The ascending leaf ids when `children` is an int64 array the grouping can
/// key on (strictly ascending, non-negative, not absurdly large), else false.
bool leaf_keys(const ArrayView& cv, std::vector<std::int64_t>& keys) {
    // float32 leaf ids compare exactly with every key below 2**24.
    constexpr std::int64_t max_key = std::int64_t(1) << 24;
    if (cv.dtype() != Dtype::i64) return false;
    keys.resize(static_cast<std::size_t>(cv.size()));
    std::int64_t prev = -1;
    for (Py_ssize_t i = 0; i < cv.size(); ++i) {
        std::int64_t k;
        std::memcpy(&k, cv.data() + i * cv.stride(), sizeof k);
        if (k <= prev || k >= max_key) return false;
        keys[static_cast<std::size_t>(i)] = prev = k;
    }
    return true;
}

/// True when leaf ids of this dtype can be grouped natively.
bool groupable(Dtype d) { return d == Dtype::i64 || d == Dtype::i32 || d == Dtype::f64 || d == Dtype::f32; }

/// Rows of leaf_ids grouped by key (a groupable dtype).
void group_leaf_rows(const ArrayView& lv, std::size_t nkeys, kern::Groups& g) {
    switch (lv.dtype()) {
        case Dtype::i64: kern::group_rows<std::int64_t>(lv.data(), lv.size(), lv.stride(), nkeys, g); break;
        case Dtype::i32: kern::group_rows<std::int32_t>(lv.data(), lv.size(), lv.stride(), nkeys, g); break;
        case Dtype::f64: kern::group_rows<double>(lv.data(), lv.size(), lv.stride(), nkeys, g); break;
        case Dtype::f32: kern::group_rows<float>(lv.data(), lv.size(), lv.stride(), nkeys, g); break;
        default: break;
    }
}

}  // namespace

Ref refine_tree_sklearn(const CallArgs& a) {
    PyObject* model = a[0];
    PyObject* X = a[1];
    PyObject* y = a[2];
    Ref weights = Ref::borrow(a[3]);

    // 1. Equal weights by default.
    if (weights.is_none()) {
        Ref np = global("np"_s);
        Ref ones = np.attr("ones"_s);
        Ref len = global("len"_s);
        weights = ones(len(y));
    }

    // 2. The leaf of every row.
    Ref leaf_ids = Ref::borrow(model).attr("apply"_s)(X);

    // 4. The leaves of the tree, ascending.
    Ref children;
    {
        Ref np = global("np"_s);
        Ref where = np.attr("where"_s);
        Ref children_left = Ref::borrow(model).attr("tree_"_s).attr("children_left"_s);
        Ref tree_leaf = global("TREE_LEAF"_s);
        Ref mask = compare(children_left.get(), tree_leaf.get(), Py_EQ);
        children = where(mask).item(Py_ssize_t{0});
    }

    // 5. Rows per leaf, natively when leaf_ids and children are plain arrays
    // and `np` is numpy (the loop would call np.where with it).
    std::vector<std::int64_t> keys;
    ArrayView lv;
    {
        ArrayView cv;
        bool plain = cv.open(children.get()) && leaf_keys(cv, keys) && lv.open(leaf_ids.get()) &&
                     groupable(lv.dtype());
        if (plain && keys.empty()) return Ref::borrow(model);  // no leaves: the loops run no statement
        if (!plain || !is_numpy(global("np"_s))) {
            refine_through_numpy(model, y, weights.get(), leaf_ids.get(), children.get());
            return Ref::borrow(model);
        }
    }
    const std::size_t nkeys = static_cast<std::size_t>(keys.back()) + 1;

    // The averages' two sums for every leaf in one pass over the rows, when
    // y and weights are plain columns covering every row and no
    // floating-point exception occurs (which numpy would report per leaf).
    Columns cols(y, weights.get());
    const bool f32 = cols.ok && cols.y.elem == kern::Elem::f32 && cols.w.elem == kern::Elem::f32;
    // (That pass keeps a few hundred bytes per leaf id; trees with more
    // nodes than this go leaf by leaf.)
    constexpr std::size_t keyed_max = std::size_t(1) << 16;
    AllSums sums;
    if (cols.ok && cols.yv.size() >= lv.size() && cols.wv.size() >= lv.size() && nkeys <= keyed_max &&
        (lv.dtype() == Dtype::i64 || lv.dtype() == Dtype::i32) && np_average_is_numpys(global("np"_s))) {
        sums.ok = f32 ? sums.f.compute(lv, nkeys, cols) : sums.d.compute(lv, nkeys, cols);
    }

    // The rows of each leaf: grouped now unless the sums above cover the
    // leaves, then only if a leaf needs numpy after all.
    kern::Groups groups;
    bool grouped = false;
    auto leaf_rows = [&](std::size_t key) {
        if (!grouped) {
            group_leaf_rows(lv, nkeys, groups);
            grouped = true;
        }
        return groups.begin(key);
    };
    if (!sums.ok) leaf_rows(0);

    // 6. Each reached leaf in ascending order: its weighted average, written at once.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t key = static_cast<std::size_t>(keys[i]);
        std::size_t n;
        if (sums.ok) {
            n = static_cast<std::size_t>(f32 ? sums.f.s.count[key] : sums.d.s.count[key]);
        } else {
            n = static_cast<std::size_t>(groups.count(key));
        }
        Ref idxs;  // the leaf's np.where(...)[0], made only when Python needs it

        // 6.1
        if (global("len"_s).is(builtin_len())) {
            if (n == 0) continue;
        } else {
            idxs = rows_array(leaf_rows(key), n);
            if (is_empty(idxs.get())) continue;
        }

        // 6.2, 6.3: natively when `np.average` is numpy's and the rows lie
        // inside both arrays (else numpy's indexing raises). (No rows here
        // only when a rebound `len` let the leaf through: numpy's turn.)
        Average average;
        bool done = false;
        if (n > 0 && cols.ok && np_average_is_numpys(global("np"_s))) {
            if (sums.ok) {
                done = f32 ? average_of(sums.f.s.psum[key], sums.f.s.wsum[key], average)
                           : average_of(sums.d.s.psum[key], sums.d.s.wsum[key], average);
            } else {
                const std::int64_t* rows = leaf_rows(key);
                if (rows[n - 1] < cols.yv.size() && rows[n - 1] < cols.wv.size()) {
                    done = f32 ? native_average<float>(cols, rows, n, average)
                               : native_average<double>(cols, rows, n, average);
                }
            }
        }
        if (!done) {
            if (!idxs) idxs = rows_array(leaf_rows(key), n);
            Ref targets = Ref::borrow(y).item(idxs.get());
            Ref w = weights.item(idxs.get());
            average.obj = numpy_average_call(targets.get(), w.get());
        }

        // 6.4
        write_leaf(model, children.get(), static_cast<Py_ssize_t>(i), keys[i], average);
    }

    // 7.
    return Ref::borrow(model);
}

}  // namespace qv
