// Decision-tree refinement: every leaf that rows reach gets the weighted
// average of their labels (the weighted median for a tree grown with the
// absolute error).
//
// The Python this stands for, for a single-output regressor:
//
//     if weights is None:
//         weights = np.ones(len(y))
//     (TypeError for a model without tree_ that is no decision tree)
//     leaf_ids = model.apply(X)
//     node_idxs_dict = {}
//     children = np.where(model.tree_.children_left == TREE_LEAF)[0]
//     (ValueError unless y and weights have len(leaf_ids) rows; for a median
//     tree, unless every weight is finite and not negative)
//     for t in children:
//         node_idxs_dict[t] = np.where(leaf_ids == t)[0]
//     values = []
//     for node, idxs in node_idxs_dict.items():
//         if len(idxs) == 0:
//             continue
//         idxs = node_idxs_dict[node]
//         targets_ = y[idxs]
//         w_ = weights[idxs]
//         (rows whose floating label is not finite dropped from both;
//         none left: continue)
//         average = np.average(targets_, weights=w_)   # or weighted_median
//         values.append((node, average))
//     for node, average in values:
//         model.tree_.value[node] = [average]
//     return model
//
// Every value is computed before the first write, so that an error (a leaf
// of zero weight, a floating-point error numpy raises) leaves the tree as it
// was.
//
// The comparison of leaf_ids with every leaf is replaced by one counting sort
// of the rows, and np.average by the same two reductions computed natively
// (kern::weighted_sums) followed by the division of two numpy scalars. Where
// the native route cannot be proven to give numpy's answer (unusual inputs,
// a rebound global, a floating-point exception numpy would report) the step
// runs through numpy itself.
//
// Labels and weights are taken by position: anything that is not a numpy
// array (a pandas Series, whose [] looks labels up by index; a list) goes
// through np.asarray first. Two kinds of tree need more than one number per
// leaf, and broadcasting one mean over the leaf's block would wreck them:
//
//   * A classifier (it has classes_) keeps per output one column per class.
//     A leaf gets, per output k and class c, the weights of its rows of that
//     class and their share of the leaf's weight,
//         total = w_.sum()                      # ZeroDivisionError when 0
//         count = w_[targets_[:, k] == c].sum()
//         value[node, k, j] = count / total     # scikit-learn 1.4 and later
//         value[node, k, j] = count             # before 1.4
//     which is the form scikit-learn itself stores: class fractions from 1.4
//     (predict_proba returns them as they are), weighted class counts before
//     (predict_proba normalises them). Labels are matched against classes_;
//     a label that is not a class is refused before anything is written.
//   * A multi-output regressor needs one column of y per output: per output k
//         value[node, k, 0] = np.average(targets_[:, k], weights=w_)
//     (over the rows whose label in that column is finite; the median for an
//     absolute-error tree), so that every output is refined exactly as a
//     single-output tree on that column would be.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/api.h"
#include "kernels/fp_watch.h"
#include "kernels/kernels.h"
#include "py/array.h"
#include "rows/rows.h"
#include "rules/sklearn_tree.h"
#include "sklearn/weighted_median.h"

namespace qv {

namespace {

/// True when the caller's `np` is numpy itself and its `average` has not been
/// replaced, so that np.average may be computed natively.
bool np_average_is_numpys(const Ref& np) {
    if (!np.is(numpy_module())) return false;
    PyObject* average = original(Original::numpy_average);
    return average && np.attr("average"_s).is(average);
}

/// labels and weights as the native average reads them (np.average's
/// arithmetic is covered natively for float32/float64/int32/int64).
struct Columns {
    ArrayView yv, wv;
    kern::Column y{}, w{};
    bool ok = false;
    kern::Pieces pieces;  // how numpy cuts the two sums
    Columns(PyObject* y_obj, PyObject* w_obj) {
        ok = yv.open(y_obj) && wv.open(w_obj) && rows::column(yv, y) && rows::column(wv, w) &&
             rows::numpy_pieces(pieces);
    }
};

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
    T q;
    bool raised;
    {
        kern::FpWatch fp;
        volatile T quotient = psum / wsum;  // volatile: divided before the flags are read
        q = quotient;
        raised = fp.raised();
    }
    if (!raised) {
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
    kern::WeightedSums<T> s;
    {
        kern::FpWatch fp;
        s = kern::weighted_sums<T>(c.y, c.w, rows, n, c.pieces);
        if (fp.raised()) return false;
    }
    return average_of(s.psum, s.wsum, out);
}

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
bool group_keys(const Keys& k, std::size_t nkeys, kern::Groups& g) {
    switch (k.dtype) {
        case Dtype::i64: kern::group_rows<std::int64_t>(k.data, k.n, k.stride, nkeys, g); return true;
        case Dtype::i32: kern::group_rows<std::int32_t>(k.data, k.n, k.stride, nkeys, g); return true;
        case Dtype::f32:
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

/// True when the label column holds a NaN or an infinity (only floating
/// labels can): those rows are left out of their leaf.
bool has_nonfinite(const ArrayView& yv) {
    if (yv.dtype() != Dtype::f32 && yv.dtype() != Dtype::f64) return false;
    return rows::with_float(yv.dtype(), [&](auto e) {
        using T = decltype(e);
        for (Py_ssize_t i = 0; i < yv.size(); ++i)
            if (!std::isfinite(rows::at<T>(yv, i))) return true;
        return false;
    });
}

/// The leaf ids with every row whose label is not finite moved to no leaf.
std::vector<std::int64_t> finite_keys(const ArrayView& lv, const ArrayView& yv, std::size_t nkeys) {
    std::vector<std::int64_t> keys(static_cast<std::size_t>(lv.size()));
    rows::with_elem(lv.dtype(), [&](auto e) {
        using K = decltype(e);
        rows::with_float(yv.dtype(), [&](auto f) {
            using T = decltype(f);
            for (Py_ssize_t i = 0; i < lv.size(); ++i) {
                const std::size_t k = kern::key_index<K>(rows::at<K>(lv, i), nkeys);
                keys[static_cast<std::size_t>(i)] =
                    k < nkeys && std::isfinite(rows::at<T>(yv, i)) ? static_cast<std::int64_t>(k) : -1;
            }
        });
    });
    return keys;
}

/// `rows` without those whose label in `yv` is not finite, in `out`; `rows` itself when all are finite.
const std::int64_t* finite_only(const ArrayView& yv, const std::int64_t* rows, std::size_t& n,
                                std::vector<std::int64_t>& out) {
    if (yv.dtype() != Dtype::f32 && yv.dtype() != Dtype::f64) return rows;
    out.clear();
    rows::with_float(yv.dtype(), [&](auto f) {
        using T = decltype(f);
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(rows::at<T>(yv, rows[i]))) out.push_back(rows[i]);
    });
    if (out.size() == n) return rows;
    n = out.size();
    return out.data();
}

/// Both sums of every leaf at once (kern::keyed_weighted_sums) in type T.
template <class T>
struct LeafSums {
    kern::KeyedSums<T> s;
    /// False when a floating-point exception occurred somewhere: numpy reports
    /// those per leaf, so the leaves are then computed one by one.
    bool compute(const Keys& lv, std::size_t nkeys, const Columns& c) {
        const std::size_t n = static_cast<std::size_t>(lv.n);
        std::vector<T> ys, ws;
        kern::FpWatch fp;
        const T* y = kern::contiguous<T>(c.y, n, ys);
        const T* w = kern::contiguous<T>(c.w, n, ws);
        // The products are formed in T; the weights are summed as they are
        // when already of type T, else numpy casts them into its buffer.
        const std::size_t piece_p = c.pieces.same;
        const std::size_t piece_w =
            c.w.elem == (sizeof(T) == 4 ? kern::Elem::f32 : kern::Elem::f64) ? c.pieces.same : c.pieces.cast;
        if (lv.dtype == Dtype::i64)
            kern::keyed_weighted_sums<std::int64_t, T>(lv.data, lv.n, lv.stride, nkeys, y, w, piece_p, piece_w, s);
        else
            kern::keyed_weighted_sums<std::int32_t, T>(lv.data, lv.n, lv.stride, nkeys, y, w, piece_p, piece_w, s);
        return !fp.raised();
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

/// The ascending leaf ids when `children` is an int64 array the grouping can
/// key on (strictly ascending, non-negative, not absurdly large), else false.
bool leaf_keys(const ArrayView& cv, std::vector<std::int64_t>& keys) {
    // float32 leaf ids compare exactly with every key below 2**24.
    constexpr std::int64_t max_key = std::int64_t(1) << 24;
    if (cv.dtype() != Dtype::i64) return false;
    keys.resize(static_cast<std::size_t>(cv.size()));
    std::int64_t prev = -1;
    for (Py_ssize_t i = 0; i < cv.size(); ++i) {
        const auto k = rows::at<std::int64_t>(cv, i);
        if (k <= prev || k >= max_key) return false;
        keys[static_cast<std::size_t>(i)] = prev = k;
    }
    return true;
}

// ---- labels and weights by position ----

/// `o` itself when it is a numpy array (of any subclass), else np.asarray(o):
/// new reference. A pandas Series indexes by label, so y[idxs] on one would
/// pick rows by their index labels, not by their positions.
Ref by_position(PyObject* o) {
    Ref ndarray = Ref::borrow(numpy_module()).attr("ndarray"_s);
    if (check(PyObject_IsInstance(o, ndarray.get()))) return Ref::borrow(o);
    Ref np = global("np"_s);
    return np.attr("asarray"_s)(o);
}

// ---- classifiers and multi-output trees ----

/// ValueError(message) with the builtin bound at import.
[[noreturn]] void raise_value_error(const Ref& message) {
    Ref exc = Ref::borrow(builtin_value_error())(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyErrorSet{};
}

/// A Python int as a C integer (OverflowError / TypeError as CPython raises them).
Py_ssize_t as_ssize(const Ref& v) {
    Ref i = Ref::steal(PyNumber_Index(v.get()));
    Py_ssize_t n = PyLong_AsSsize_t(i.get());
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return n;
}

/// o.ndim
Py_ssize_t ndim_of(PyObject* o) { return as_ssize(Ref::borrow(o).attr("ndim"_s)); }

/// o.shape[i]
Py_ssize_t dim_of(PyObject* o, Py_ssize_t i) { return as_ssize(Ref::borrow(o).attr("shape"_s).item(i)); }

/// ValueError with the text `text`.
[[noreturn]] void raise_value_text(const std::string& text) {
    raise_value_error(Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

/// TypeError naming what is served, for a model that has no tree_ and is no
/// decision tree (a forest, a boosting model). An unfitted decision tree
/// passes: its apply() says what is wrong.
void check_served(PyObject* model) {
    if (getattr_optional(model, "tree_"_s)) return;
    Ref tree_module = Ref::steal(PyImport_ImportModule("sklearn.tree"));
    Ref base = tree_module.attr("BaseDecisionTree"_s);
    if (check(PyObject_IsInstance(model, base.get()))) return;
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(model)));
    const char* s = PyUnicode_AsUTF8(name.get());
    if (!s) throw PyErrorSet{};
    PyErr_SetString(PyExc_TypeError, rules::sklearn_not_served(s).c_str());
    throw PyErrorSet{};
}

/// True when `model` was grown with the absolute error, whose leaves
/// scikit-learn sets to weighted medians.
bool grows_medians(PyObject* model) {
    Ref criterion = getattr_optional(model, "criterion"_s);
    if (!criterion) return false;
    if (PyUnicode_Check(criterion.get())) {
        Py_ssize_t size = 0;
        const char* s = PyUnicode_AsUTF8AndSize(criterion.get(), &size);
        if (!s) throw PyErrorSet{};
        return rules::sklearn_median_criterion(std::string_view(s, static_cast<std::size_t>(size)));
    }
    Ref criteria = Ref::steal(PyImport_ImportModule("sklearn.tree._criterion"));
    Ref mae = criteria.attr("MAE"_s);
    return check(PyObject_IsInstance(criterion.get(), mae.get())) != 0;
}

/// ValueError unless y and weights have the n rows of X (`len` as CPython's
/// builtin counts them).
void check_rows(PyObject* y, PyObject* weights, Py_ssize_t n) {
    for (int i = 0; i < 2; ++i) {
        const Py_ssize_t len = Ref::borrow(i == 0 ? y : weights).len();
        if (len != n) raise_value_text(rules::sklearn_rows_mismatch(i == 0 ? "y" : "weights", len, n));
    }
}

/// ValueError for a weight a weighted median cannot take (negative, NaN,
/// infinite), read as np.asarray(weights, dtype=np.float64) gives it.
void check_median_weights(PyObject* weights) {
    Ref np = global("np"_s);
    Ref f64 = py_str("float64");
    Ref w = call(np.attr("asarray"_s), {weights}, {Kw("dtype"_s, f64.get())});
    ArrayView v;
    if (!v.open(w.get()) || v.dtype() != Dtype::f64) {
        PyErr_SetString(PyExc_TypeError, "np.asarray gave no float64 array of the weights");
        throw PyErrorSet{};
    }
    std::vector<double> storage;
    const auto n = static_cast<std::size_t>(v.size());
    const double* p = kern::contiguous<double>(kern::Column{v.data(), v.stride(), kern::Elem::f64}, n, storage);
    const std::size_t bad = rules::sklearn_first_bad_median_weight(p, n);
    if (bad == n) return;
    Ref text = Ref::steal(PyObject_Repr(py_float(p[bad]).get()));
    const char* t = PyUnicode_AsUTF8(text.get());
    if (!t) throw PyErrorSet{};
    raise_value_text(rules::sklearn_bad_median_weight(static_cast<long long>(bad), t));
}

/// finite_rows(targets_, w_) through the caller's np: the leaf's labels and
/// weights without the rows whose label is not finite (floating labels only).
/// False when no row is left.
bool finite_rows_py(Ref& targets, Ref& w) {
    Ref kind = targets.attr("dtype"_s).attr("kind"_s);
    Ref f = py_str("f");
    if (!compare_true(kind.get(), f.get(), Py_EQ)) return true;
    Ref np = global("np"_s);
    Ref finite = np.attr("isfinite"_s)(targets);
    if (Ref::steal(PyObject_CallMethodNoArgs(finite.get(), "all"_s)).truthy()) return true;
    if (!Ref::steal(PyObject_CallMethodNoArgs(finite.get(), "any"_s)).truthy()) return false;
    targets = targets.item(finite.get());
    w = w.item(finite.get());
    return true;
}

/// "Weights sum to zero", as np.average says it.
[[noreturn]] void raise_weights_sum_to_zero() {
    PyErr_SetString(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
    throw PyErrorSet{};
}

/// The weighted median of a leaf statement for statement through the
/// caller's np (see weighted_median.h): new reference.
Ref weighted_median_py(PyObject* targets, PyObject* w_) {
    Ref np = global("np"_s);
    Ref asarray = np.attr("asarray"_s);
    Ref f64 = py_str("float64");  // dtype=np.float64, named as numpy reads it
    Ref v = call(asarray, {targets}, {Kw("dtype"_s, f64.get())});
    Ref w = call(asarray, {w_}, {Kw("dtype"_s, f64.get())});
    Ref stable = py_str("stable");
    Ref order = call(np.attr("argsort"_s), {v.get()}, {Kw("kind"_s, stable.get())});
    v = v.item(order.get());
    Ref cw = np.attr("cumsum"_s)(w.item(order.get()));
    Ref total = cw.item(Py_ssize_t{-1});
    Ref zero = py_int(0);
    if (compare(total.get(), zero.get(), Py_EQ).truthy()) raise_weights_sum_to_zero();
    if (!np.attr("isfinite"_s)(total).truthy()) raise_value_text(rules::sklearn_median_weight_overflow);
    Ref half = mul(py_float(0.5).get(), total.get());
    Ref left = py_str("left"), right = py_str("right");
    Ref searchsorted = np.attr("searchsorted"_s);
    Ref i = call(searchsorted, {cw.get(), half.get()}, {Kw("side"_s, left.get())});
    Ref j = call(searchsorted, {cw.get(), half.get()}, {Kw("side"_s, right.get())});
    if (compare(i.get(), j.get(), Py_EQ).truthy()) return v.item(i.get());
    Ref sum = add(v.item(i.get()).get(), v.item(j.get()).get());
    Ref two = py_int(2);
    return div(sum.get(), two.get());
}

/// A leaf's weighted median natively from the label and weight columns, into
/// `out`. False, with nothing raised, when numpy must compute the leaf: its
/// arithmetic raised a condition numpy reports.
bool native_median(const ArrayView& yv, const ArrayView& wv, const std::int64_t* rows, std::size_t n,
                   sk::MedianScratch& scratch, std::vector<double>& v, std::vector<double>& w, Average& out) {
    v.resize(n);
    w.resize(n);
    rows::with_elem(yv.dtype(), [&](auto e) {
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(rows::at<decltype(e)>(yv, rows[i]));
    });
    rows::with_elem(wv.dtype(), [&](auto e) {
        for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<double>(rows::at<decltype(e)>(wv, rows[i]));
    });
    const sk::WeightedMedian m = sk::weighted_median(v.data(), w.data(), n, scratch);
    using S = sk::WeightedMedian::Status;
    switch (m.status) {
        case S::zero_total: raise_weights_sum_to_zero();
        case S::bad_total: raise_value_text(rules::sklearn_median_weight_overflow);
        case S::fp_raised: return false;
        case S::ok: break;
        case S::split: {
            // (v[i] + v[j]) / 2 of two numpy float64 scalars: natively unless
            // numpy would report something about it.
            kern::FpWatch fp;
            volatile double mid = (m.lo + m.hi) / 2;
            if (fp.raised()) {
                Ref sum = add(np_float_scalar(Dtype::f64, m.lo).get(), np_float_scalar(Dtype::f64, m.hi).get());
                Ref two = py_int(2);
                out.obj = div(sum.get(), two.get());
                return true;
            }
            out.dtype = Dtype::f64;
            out.value = mid;
            return true;
        }
    }
    out.dtype = Dtype::f64;
    out.value = m.value;
    return true;
}

/// One leaf's value from its rows (`targets`, `w` taken from them) through
/// the caller's np: false when no row has a finite label.
bool leaf_value_py(Ref targets, Ref w, bool median, Average& out) {
    if (!finite_rows_py(targets, w)) return false;
    out.obj = median ? weighted_median_py(targets.get(), w.get()) : numpy_average_call(targets.get(), w.get());
    return true;
}

/// Steps 5 and 6 through Python and numpy: every leaf's value first, then the
/// writes, so that an error leaves the tree as it was.
void refine_through_numpy(PyObject* model, PyObject* y, PyObject* weights, PyObject* leaf_ids, PyObject* children,
                          bool median) {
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

    std::vector<std::pair<Ref, Average>> values;
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(node_idxs_dict.get(), "items"_s));
    Ref items_it = Ref::steal(PyObject_GetIter(items.get()));
    while (PyObject* pair_raw = PyIter_Next(items_it.get())) {
        Ref pair = Ref::steal(pair_raw);
        PyObject* node = PyTuple_GET_ITEM(pair.get(), 0);
        if (is_empty(PyTuple_GET_ITEM(pair.get(), 1))) continue;
        Ref idxs = Ref::borrow(node_idxs_dict.get()).item(node);
        Average value;
        if (leaf_value_py(Ref::borrow(y).item(idxs.get()), Ref::borrow(weights).item(idxs.get()), median, value))
            values.emplace_back(Ref::borrow(node), std::move(value));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    for (auto& [node, value] : values) write_leaf_py(model, node.get(), value.obj);
}

/// True when the running scikit-learn keeps a classifier's node values as
/// class fractions (1.4 and later); before 1.4 they are weighted class counts.
bool sklearn_stores_fractions() {
    Ref sklearn = Ref::steal(PyImport_ImportModule("sklearn"));
    Ref version = sklearn.attr("__version__"_s);
    const char* s = PyUnicode_AsUTF8(version.get());
    if (!s) throw PyErrorSet{};
    // A version number, not text: "1.10" comes after "1.4".
    char* end = nullptr;
    long major = std::strtol(s, &end, 10);
    long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return major > 1 || (major == 1 && minor >= 4);
}

/// ValueError for the label in row `row` (a Python int) of `labels`, which is
/// none of the classes of output `output`.
/// How a label is shown in a message: as numpy 1.x shows a scalar (9, 'a',
/// nan, 0.1), which numpy 2 would print as np.int64(9) and the like: a numpy
/// float by its str, any other numpy scalar by the repr of its Python value,
/// anything else by its repr. New reference.
Ref label_text(const Ref& label) {
    PyObject* np = numpy_module();
    Ref floating = Ref::borrow(np).attr("floating"_s);
    if (check(PyObject_IsInstance(label.get(), floating.get()))) return Ref::steal(PyObject_Str(label.get()));
    Ref generic = Ref::borrow(np).attr("generic"_s);
    if (check(PyObject_IsInstance(label.get(), generic.get())))
        return Ref::steal(PyObject_Repr(label.attr("item"_s)().get()));
    return Ref::steal(PyObject_Repr(label.get()));
}

[[noreturn]] void raise_unknown_label(PyObject* labels, PyObject* row, Py_ssize_t output, bool several) {
    Ref label = label_text(Ref::borrow(labels).item(row));
    Ref out = py_int(output);
    raise_value_error(several
                          ? Ref::steal(PyUnicode_FromFormat(
                                "y[:, %S] holds labels that are not among model.classes_[%S]: %U in row %S", out.get(),
                                out.get(), label.get(), row))
                          : Ref::steal(PyUnicode_FromFormat(
                                "y holds labels that are not among model.classes_: %U in row %S", label.get(), row)));
}

/// Per label at `lv` (element type L) the position of the class it equals
/// among `sorted` (ascending (value, position) pairs) into out; the first row
/// that equals no class, or -1.
template <class V, class L>
Py_ssize_t map_labels(const ArrayView& lv, const std::vector<std::pair<V, std::int64_t>>& sorted, std::int64_t* out) {
    const char* p = lv.data();
    const std::ptrdiff_t s = lv.stride();
    const Py_ssize_t n = lv.size();
    if constexpr (std::is_integral_v<V>) {
        // Classes 0..K-1, or any run of consecutive integers: a table lookup.
        const std::size_t k = sorted.size();
        bool run =
            k > 0 &&
            static_cast<std::uint64_t>(sorted.back().first) - static_cast<std::uint64_t>(sorted[0].first) == k - 1;
        for (std::size_t j = 1; run && j < k; ++j) run = sorted[j].first != sorted[j - 1].first;
        if (run) {
            const auto lo = static_cast<std::uint64_t>(sorted[0].first);
            for (Py_ssize_t i = 0; i < n; ++i) {
                const std::uint64_t off = static_cast<std::uint64_t>(static_cast<V>(kern::load<L>(p, i * s))) - lo;
                if (off >= k) return i;
                out[i] = sorted[off].second;
            }
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const V v = static_cast<V>(kern::load<L>(p, i * s));
        auto it = std::lower_bound(sorted.begin(), sorted.end(), v, [](const auto& a, V b) { return a.first < b; });
        if (it == sorted.end() || !(it->first == v)) return i;
        out[i] = it->second;
    }
    return -1;
}

/// class_codes natively for labels and classes that are both integers (V =
/// int64) or both floating point (V = double): numpy compares those exactly
/// (int32 with int64 after widening, float32 with float64 likewise; NaN
/// equals nothing, -0.0 equals 0.0, as with == here).
template <class V>
Ref class_codes_native(const ArrayView& lv, const ArrayView& cv, PyObject* labels, Py_ssize_t output, bool several) {
    // Classes in ascending order with their positions; equal values keep the
    // first position, as argsort(kind="stable") and searchsorted find it.
    std::vector<std::pair<V, std::int64_t>> sorted;
    for (Py_ssize_t j = 0; j < cv.size(); ++j) {
        const V c = rows::with_elem(cv.dtype(), [&](auto e) { return static_cast<V>(rows::at<decltype(e)>(cv, j)); });
        if (c != c) continue;  // a NaN class matches no label
        sorted.emplace_back(c, j);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    void* p = nullptr;
    Ref codes = new_array("int64", lv.size(), &p);
    const Py_ssize_t bad = rows::with_elem(
        lv.dtype(), [&](auto e) { return map_labels<V, decltype(e)>(lv, sorted, static_cast<std::int64_t*>(p)); });
    if (bad >= 0) {
        Ref row = py_int(bad);
        raise_unknown_label(labels, row.get(), output, several);
    }
    return codes;
}

/// Per row the position of its label among `classes` (a new int64 array),
/// matched as numpy's == matches them (1.0 equals class 1, strings equal
/// strings): natively for numbers, else with numpy. ValueError naming the
/// first row whose label is none of the classes: its leaf would lose that
/// row's weight from every class, and nothing is written yet.
Ref class_codes(PyObject* labels, PyObject* classes, Py_ssize_t output, bool several) {
    Ref cls = by_position(classes);
    {
        ArrayView lv, cv;
        if (lv.open(labels) && cv.open(cls.get())) {
            auto integral = [](Dtype d) { return d == Dtype::i32 || d == Dtype::i64; };
            auto floating = [](Dtype d) { return d == Dtype::f32 || d == Dtype::f64; };
            if (integral(lv.dtype()) && integral(cv.dtype()))
                return class_codes_native<std::int64_t>(lv, cv, labels, output, several);
            if (floating(lv.dtype()) && floating(cv.dtype()))
                return class_codes_native<double>(lv, cv, labels, output, several);
        }
    }
    Ref np = global("np"_s);
    const Py_ssize_t k = cls.len();
    Ref bad;
    Ref codes;
    if (k > 0) {
        Ref stable = py_str("stable");
        Ref order = call(np.attr("argsort"_s), {cls.get()}, {Kw("kind"_s, stable)});
        Ref sorted = cls.item(order.get());
        Ref pos = np.attr("searchsorted"_s)(sorted, labels);
        Ref last = py_int(k - 1);
        pos = np.attr("minimum"_s)(pos, last);
        codes = order.item(pos.get());
        Ref found = compare(sorted.item(pos.get()).get(), labels, Py_EQ);
        bad = np.attr("flatnonzero"_s)(np.attr("logical_not"_s)(found));
        if (bad.len() == 0) return codes;
    } else {
        bad = np.attr("arange"_s)(py_int(Ref::borrow(labels).len()));
        if (bad.len() == 0) return np.attr("zeros"_s)(py_int(0), py_str("int64"));
    }
    Ref row = bad.item(Py_ssize_t{0});
    raise_unknown_label(labels, row.get(), output, several);
}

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

LeafRows::LeafRows(PyObject* leaf_ids, PyObject* children, Py_ssize_t n) {
    {
        ArrayView cv;
        plain_ = cv.open(children) && leaf_keys(cv, nodes) && lv_.open(leaf_ids) && rows::numeric(lv_.dtype());
        // (a counting sort over leaf_ids, whose rows are all below len(leaf_ids) == n)
        if (plain_) return;
    }
    grouped_ = true;
    nodes.clear();
    Ref it = Ref::steal(PyObject_GetIter(children));
    while (PyObject* t_raw = PyIter_Next(it.get())) {
        Ref t = Ref::steal(t_raw);
        nodes.push_back(static_cast<std::int64_t>(as_ssize(t)));
        Ref np = global("np"_s);
        Ref idxs = np.attr("where"_s)(compare(leaf_ids, t.get(), Py_EQ)).item(Py_ssize_t{0});
        ArrayView iv;
        if (!iv.open(idxs.get()) || iv.dtype() != Dtype::i64) {
            PyErr_SetString(PyExc_TypeError, "np.where gave no int64 row positions");
            throw PyErrorSet{};
        }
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
    if (PyErr_Occurred()) throw PyErrorSet{};
    // A zero-row array would make rows() point into an empty vector: keep one slot.
    if (own_rows_.empty()) own_rows_.push_back(0);
}

void LeafRows::group() {
    if (grouped_) return;
    grouped_ = true;
    if (nodes.empty()) return;
    rows::group(lv_, static_cast<std::size_t>(nodes.back()) + 1, groups_);
    for (std::int64_t key : nodes) {
        const auto k = static_cast<std::size_t>(key);
        start_.push_back(static_cast<std::size_t>(groups_.offsets[k]));
        count_.push_back(static_cast<std::size_t>(groups_.count(k)));
    }
}

/// One value of a leaf's block: value[node, output, column].
struct Cell {
    Py_ssize_t output, column;
    Average v;
};

/// True when `b` holds native-order float64 elements.
bool is_f64(const Py_buffer& b) {
    if (b.itemsize != 8 || !b.format) return false;
    const char* f = b.format;
    constexpr char native = (PY_LITTLE_ENDIAN ? '<' : '>');
    if (f[0] == '@' || f[0] == '=' || f[0] == native) ++f;
    return f[0] == 'd' && f[1] == '\0';
}

/// The leaf's cells written into model.tree_.value (fetched afresh): in place
/// when it is a writable three-dimensional float64 numpy array holding them
/// all and every value is a known float (numpy would convert it exactly),
/// else each cell through value[node, output, column] = v.
void write_cells(PyObject* model, std::int64_t node, std::vector<Cell>& cells) {
    Ref value = Ref::borrow(model).attr("tree_"_s).attr("value"_s);
    bool known = std::all_of(cells.begin(), cells.end(), [](const Cell& c) { return c.v.known(); });
    if (known && is_ndarray(value.get())) {
        Py_buffer b;
        if (PyObject_GetBuffer(value.get(), &b, PyBUF_RECORDS) == 0) {
            bool ok = b.ndim == 3 && is_f64(b) && node >= 0 && node < b.shape[0];
            for (const Cell& c : cells) ok = ok && c.output < b.shape[1] && c.column < b.shape[2];
            if (ok) {
                char* block = static_cast<char*>(b.buf) + node * b.strides[0];
                for (const Cell& c : cells)
                    std::memcpy(block + c.output * b.strides[1] + c.column * b.strides[2], &c.v.value, sizeof(double));
            }
            PyBuffer_Release(&b);
            if (ok) return;
        } else {
            PyErr_Clear();  // read-only or not exportable: numpy's assignment says what is wrong
        }
    }
    Ref node_obj = py_int(node);
    for (Cell& c : cells) {
        Ref out = py_int(c.output), col = py_int(c.column);
        Ref key = Ref::steal(PyTuple_Pack(3, node_obj.get(), out.get(), col.get()));
        value.set_item(key.get(), c.v.object());
    }
}

/// numpy's sum of the n weights at x: pairwise in the floating type, or in
/// int64 for integer weights (exact, wrapping as numpy's does).
template <class S>
S weight_sum(const S* x, std::size_t n, std::size_t piece) {
    if constexpr (std::is_floating_point_v<S>) {
        return kern::np_sum_of<S>([x](std::size_t i) { return x[i]; }, n, piece);
    } else {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < n; ++i) acc += static_cast<std::uint64_t>(x[i]);
        return static_cast<S>(acc);
    }
}

/// A leaf's weights in row order, and the same grouped by class.
template <class S>
struct LeafWeights {
    std::vector<S> in_order, by_class;
};

/// What a classifier's leaves are computed from.
struct ClassData {
    PyObject* weights;
    kern::Pieces pieces;        // how numpy cuts the weight sums
    ArrayView wv;               // open when the weights are summed natively
    std::vector<Ref> codes;     // per output: each row's class position (int64 array)
    std::vector<ArrayView> cv;  // views of `codes`
    std::vector<Py_ssize_t> n_classes;
    bool fractions;
    // scratch of one leaf
    LeafWeights<float> wf;
    LeafWeights<double> wd;
    LeafWeights<std::int64_t> wi;
    std::vector<std::int64_t> code;
    std::vector<std::size_t> offs;
    template <class S>
    LeafWeights<S>& weights_of() {
        if constexpr (std::is_same_v<S, float>)
            return wf;
        else if constexpr (std::is_same_v<S, double>)
            return wd;
        else
            return wi;
    }
};

/// "Weights sum to zero": the leaf has no class distribution, as np.average says of a mean.
[[noreturn]] void raise_zero_weights() {
    PyErr_SetString(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
    throw PyErrorSet{};
}

/// A count (or its share of total) as the cell numpy's scalar arithmetic gives.
template <class S>
void class_cell(S count, S total, bool fractions, Average& out) {
    if constexpr (std::is_floating_point_v<S>) {
        if (fractions) {
            divide(count, total, out);
        } else {
            out.dtype = sizeof(S) == 4 ? Dtype::f32 : Dtype::f64;
            out.value = static_cast<double>(count);
        }
    } else {
        // np.int64 / np.int64 divides the two as float64; a count is an np.int64.
        out.dtype = Dtype::f64;
        if (fractions) {
            out.value = static_cast<double>(count) / static_cast<double>(total);
        } else {
            out.value = static_cast<double>(count);
            out.obj =
                Ref::steal(PyObject_CallOneArg(Ref::borrow(numpy_module()).attr("int64"_s).get(), py_int(count).get()));
        }
    }
}

/// A classifier leaf's cells from its total weight and its class weights
/// (counts[i] for the i-th class over all outputs in order). False, with
/// nothing raised, when a sum is NaN: which NaN numpy's loop ends with
/// depends on its operand order, so numpy computes that leaf.
template <class S>
bool class_cells(const ClassData& d, S total, const S* counts, std::vector<Cell>& cells) {
    std::size_t n = 0;
    for (Py_ssize_t nk : d.n_classes) n += static_cast<std::size_t>(nk);
    if constexpr (std::is_floating_point_v<S>) {
        if (total != total) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (counts[i] != counts[i]) return false;
    }
    if (total == S(0)) raise_zero_weights();
    cells.clear();
    std::size_t i = 0;
    for (std::size_t k = 0; k < d.n_classes.size(); ++k)
        for (Py_ssize_t j = 0; j < d.n_classes[k]; ++j, ++i)
            class_cell<S>(counts[i], total, d.fractions, cells.emplace_back(Cell{Py_ssize_t(k), j, {}}).v);
    return true;
}

/// A classifier leaf natively: the weight sums of each class among the leaf's
/// rows, each over that class's rows in ascending order. The leaf's weights
/// and class positions are read once (the rows are scattered over the data)
/// and summed from local copies. False, with nothing raised or reported, when
/// numpy must compute the leaf: a sum raised a floating-point exception or is
/// NaN (see average_of).
template <class S, class W>
bool class_leaf_native(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells) {
    LeafWeights<S>& lw = d.weights_of<S>();
    lw.in_order.resize(n);
    lw.by_class.resize(n);
    d.code.resize(n);
    for (std::size_t i = 0; i < n; ++i) lw.in_order[i] = static_cast<S>(rows::at<W>(d.wv, rows[i]));
    std::vector<S> counts;
    kern::FpWatch fp;
    const S total = weight_sum(lw.in_order.data(), n, d.pieces.same);
    for (std::size_t k = 0; k < d.codes.size(); ++k) {
        const auto nk = static_cast<std::size_t>(d.n_classes[k]);
        const ArrayView& cv = d.cv[k];
        // Stable counting sort of the leaf's weights by class.
        d.offs.assign(nk + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            d.code[i] = rows::at<std::int64_t>(cv, rows[i]);
            ++d.offs[static_cast<std::size_t>(d.code[i]) + 1];
        }
        for (std::size_t j = 0; j < nk; ++j) d.offs[j + 1] += d.offs[j];
        for (std::size_t i = 0; i < n; ++i) lw.by_class[d.offs[static_cast<std::size_t>(d.code[i])]++] = lw.in_order[i];
        // offs[j] is now the end of class j; class j starts at offs[j - 1].
        for (std::size_t j = 0; j < nk; ++j) {
            const std::size_t lo = j ? d.offs[j - 1] : 0;
            counts.push_back(weight_sum(lw.by_class.data() + lo, d.offs[j] - lo, d.pieces.same));
        }
    }
    if constexpr (std::is_floating_point_v<S>) {
        if (fp.raised()) return false;
    }
    return class_cells(d, total, counts.data(), cells);
}

/// A classifier leaf through numpy, statement for statement:
///     w_ = weights[idxs]; total = w_.sum()   (ZeroDivisionError when total == 0)
///     count_j = w_[codes[idxs] == j].sum() for every class j of an output,
///     then cell_j = count_j / total  (or count_j)
void class_leaf_numpy(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells) {
    cells.clear();
    Ref idxs = rows::as_array(rows, n);
    Ref w = Ref::borrow(d.weights).item(idxs.get());
    Ref total = Ref::steal(PyObject_CallMethodNoArgs(w.get(), "sum"_s));
    Ref zero = py_int(0);
    if (compare(total.get(), zero.get(), Py_EQ).truthy()) raise_zero_weights();
    for (std::size_t k = 0; k < d.codes.size(); ++k) {
        // All of an output's sums before its divisions: numpy's warnings come in that order.
        Ref codes = d.codes[k].item(idxs.get());
        const std::size_t first = cells.size();
        for (Py_ssize_t j = 0; j < d.n_classes[k]; ++j) {
            Ref jj = py_int(j);
            Ref mask = compare(codes.get(), jj.get(), Py_EQ);
            Ref count = Ref::steal(PyObject_CallMethodNoArgs(w.item(mask.get()).get(), "sum"_s));
            cells.emplace_back(Cell{Py_ssize_t(k), j, {}}).v.obj = count;
        }
        if (d.fractions)
            for (std::size_t i = first; i < cells.size(); ++i) cells[i].v.obj = div(cells[i].v.obj.get(), total.get());
    }
}

/// One classifier leaf's cells, natively when the weights allow it.
void class_leaf(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells) {
    cells.clear();
    bool done = false;
    if (d.wv.is_open()) {
        switch (d.wv.dtype()) {
            case Dtype::f32: done = class_leaf_native<float, float>(d, rows, n, cells); break;
            case Dtype::f64: done = class_leaf_native<double, double>(d, rows, n, cells); break;
            case Dtype::i32: done = class_leaf_native<std::int64_t, std::int32_t>(d, rows, n, cells); break;
            case Dtype::i64: done = class_leaf_native<std::int64_t, std::int64_t>(d, rows, n, cells); break;
            default: break;
        }
    }
    if (!done) class_leaf_numpy(d, rows, n, cells);
}

/// The weight sums of every leaf and of every class of every leaf, each in
/// one sequential pass over the rows (kern::keyed_weighted_sums, whose sums
/// follow numpy's order for the rows of each key): the leaf's total keyed by
/// leaf id, the class weights keyed by leaf id * classes + class.
template <class T>
struct KeyedClassSums {
    kern::KeyedSums<T> totals;
    std::vector<kern::KeyedSums<T>> classes;  // per output
    std::vector<T> counts;                    // one leaf's, for class_cells
    /// False when a floating-point exception occurred somewhere: numpy
    /// reports those per leaf, so the leaves then go one by one.
    bool compute(const ArrayView& lv, std::size_t nkeys, const ClassData& d) {
        const auto n = static_cast<std::size_t>(lv.size());
        const kern::Column wc{d.wv.data(), d.wv.stride(), sizeof(T) == 4 ? kern::Elem::f32 : kern::Elem::f64};
        std::vector<T> ws;
        const T* w = kern::contiguous<T>(wc, n, ws);
        const std::vector<T> ones(n, T(1));       // the products of the pass are the weights themselves
        const std::size_t piece = d.pieces.same;  // w_.sum() of weights of their own type
        std::vector<std::int64_t> keys(n);
        kern::FpWatch fp;
        rows::with_elem(lv.dtype(), [&](auto e) {
            using K = decltype(e);
            if constexpr (std::is_integral_v<K>)
                kern::keyed_weighted_sums<K, T>(lv.data(), lv.size(), lv.stride(), nkeys, ones.data(), w, piece, piece,
                                                totals);
            for (std::size_t k = 0; k < d.cv.size(); ++k) {
                const auto nk = static_cast<std::size_t>(d.n_classes[k]);
                const ArrayView& cv = d.cv[k];
                for (std::size_t i = 0; i < n; ++i) {
                    const K id = rows::at<K>(lv, static_cast<std::ptrdiff_t>(i));
                    const std::size_t leaf = kern::key_index<K>(id, nkeys);  // nkeys: no leaf
                    keys[i] =
                        static_cast<std::int64_t>(leaf * nk + static_cast<std::size_t>(rows::at<std::int64_t>(cv, i)));
                }
                kern::keyed_weighted_sums<std::int64_t, T>(reinterpret_cast<const char*>(keys.data()), lv.size(),
                                                           sizeof(std::int64_t), nkeys * nk, ones.data(), w, piece,
                                                           piece, classes.emplace_back());
            }
        });
        return !fp.raised();
    }
    /// The cells of the leaf of id `key` (with rows), or false as class_cells says.
    bool cells(const ClassData& d, std::size_t key, std::vector<Cell>& out) {
        counts.clear();
        for (std::size_t k = 0; k < classes.size(); ++k) {
            const auto nk = static_cast<std::size_t>(d.n_classes[k]);
            for (std::size_t j = 0; j < nk; ++j) counts.push_back(classes[k].wsum[key * nk + j]);
        }
        return class_cells(d, totals.wsum[key], counts.data(), out);
    }
};

/// What a multi-output regressor's leaves are computed from.
struct RegressionData {
    std::deque<Columns> cols;  // per output
    std::vector<Ref> columns;  // per output: y[:, k]
    PyObject* weights;
    bool median;
    // scratch of one leaf
    sk::MedianScratch scratch;
    std::vector<double> v, w;
    std::vector<std::int64_t> kept;
};

/// One multi-output regressor leaf: per output k the mean (median) of the
/// leaf's rows whose label in y[:, k] is finite, natively where the
/// single-output path would be; an output with no such row gets no cell.
void regression_leaf(RegressionData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells) {
    cells.clear();
    Ref idxs;
    for (std::size_t k = 0; k < d.cols.size(); ++k) {
        Cell c{Py_ssize_t(k), 0, {}};
        const Columns& col = d.cols[k];
        bool done = false;
        std::size_t m = n;
        const std::int64_t* r = rows;
        if (col.ok) {
            r = finite_only(col.yv, rows, m, d.kept);
            if (m == 0) continue;  // no finite label: the output keeps its value
            if (d.median) {
                done = native_median(col.yv, col.wv, r, m, d.scratch, d.v, d.w, c.v);
            } else if (np_average_is_numpys(global("np"_s))) {
                const bool f32 = col.y.elem == kern::Elem::f32 && col.w.elem == kern::Elem::f32;
                done = f32 ? native_average<float>(col, r, m, c.v) : native_average<double>(col, r, m, c.v);
            }
        }
        if (!done) {
            Ref rows_k = r == rows ? (idxs ? idxs : (idxs = rows::as_array(rows, n))) : rows::as_array(r, m);
            if (!leaf_value_py(d.columns[k].item(rows_k.get()), Ref::borrow(d.weights).item(rows_k.get()), d.median,
                               c.v))
                continue;
        }
        cells.push_back(std::move(c));
    }
}

/// Raises the ValueError that y does not have the tree's outputs.
[[noreturn]] void raise_y_shape(PyObject* y, Py_ssize_t n_outputs) {
    Ref shape = Ref::borrow(y).attr("shape"_s);
    Ref outs = py_int(n_outputs);
    raise_value_error(Ref::steal(
        PyUnicode_FromFormat("y must have one column per output of the tree: the tree has %S outputs, y has shape %S",
                             outs.get(), shape.get())));
}

/// Refines a classifier (`classes` is its classes_) or a multi-output
/// regressor (`classes` empty) from y of one column per output: every check
/// first, then every leaf's cells, then the writes in ascending leaf order.
void refine_per_output(PyObject* model, PyObject* y, PyObject* weights, PyObject* leaf_ids, PyObject* children,
                       const Ref& classes, Py_ssize_t n_outputs) {
    // The labels of each output, and what they must fit.
    const Py_ssize_t y_ndim = ndim_of(y);
    if (!(y_ndim == 2 && dim_of(y, 1) == n_outputs) && !(y_ndim == 1 && n_outputs == 1)) raise_y_shape(y, n_outputs);
    const Py_ssize_t n = Ref::borrow(leaf_ids).len();
    Ref n_obj = py_int(n);
    if (ndim_of(weights) != 1) {
        Ref shape = Ref::borrow(weights).attr("shape"_s);
        raise_value_error(
            Ref::steal(PyUnicode_FromFormat("weights must be one-dimensional, got shape %S", shape.get())));
    }
    check_rows(y, weights, n);
    std::vector<Ref> columns;
    for (Py_ssize_t k = 0; k < n_outputs; ++k) {
        if (y_ndim == 1) {
            columns.push_back(Ref::borrow(y));
        } else {
            Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
            Ref kk = py_int(k);
            Ref key = Ref::steal(PyTuple_Pack(2, all.get(), kk.get()));
            columns.push_back(Ref::borrow(y).item(key.get()));
        }
    }

    ClassData cls;
    RegressionData reg;
    if (classes) {
        cls.weights = weights;
        cls.fractions = sklearn_stores_fractions();
        const bool several = PyList_Check(classes.get()) || PyTuple_Check(classes.get());
        for (Py_ssize_t k = 0; k < n_outputs; ++k) {
            Ref ck = several ? classes.item(k) : classes;
            cls.n_classes.push_back(ck.len());
            cls.codes.push_back(class_codes(columns[k].get(), ck.get(), k, several));
        }
        cls.cv = std::vector<ArrayView>(static_cast<std::size_t>(n_outputs));
        for (Py_ssize_t k = 0; k < n_outputs; ++k) {
            // Positions from np.searchsorted into argsort's order: int64, each
            // below the class count, unless `np` was replaced by something else.
            ArrayView& v = cls.cv[static_cast<std::size_t>(k)];
            bool ok = v.open(cls.codes[static_cast<std::size_t>(k)].get()) && v.dtype() == Dtype::i64 && v.size() == n;
            for (Py_ssize_t i = 0; ok && i < n; ++i) {
                std::int64_t c = rows::at<std::int64_t>(v, i);
                ok = c >= 0 && c < cls.n_classes[static_cast<std::size_t>(k)];
            }
            if (!ok) {
                PyErr_SetString(PyExc_TypeError, "class positions of the labels are not int64 positions of classes_");
                throw PyErrorSet{};
            }
        }
        // Native sums only where they are cut as numpy cuts them.
        if (rows::numpy_pieces(cls.pieces)) cls.wv.open(weights);
    } else {
        reg.weights = weights;
        reg.median = grows_medians(model);
        if (reg.median) check_median_weights(weights);
        for (Py_ssize_t k = 0; k < n_outputs; ++k) reg.cols.emplace_back(columns[k].get(), weights);
        reg.columns = columns;
    }

    LeafRows leaves(leaf_ids, children, n);
    if (leaves.nodes.empty()) return;

    // A classifier's sums in sequential passes over the rows, when the
    // weights are float32/float64 and the keys stay few (the pass keeps a few
    // hundred bytes per key); else leaf by leaf from each leaf's rows.
    constexpr std::size_t keyed_max = std::size_t(1) << 16;
    const auto nkeys = static_cast<std::size_t>(leaves.nodes.back()) + 1;
    std::size_t widest = 0;
    for (Py_ssize_t nk : cls.n_classes) widest = std::max(widest, static_cast<std::size_t>(nk));
    const bool keyable = classes && leaves.plain() && cls.wv.is_open() &&
                         (leaves.ids().dtype() == Dtype::i64 || leaves.ids().dtype() == Dtype::i32) &&
                         nkeys * std::max<std::size_t>(widest, 1) <= keyed_max;
    KeyedClassSums<float> kf;
    KeyedClassSums<double> kd;
    bool keyed = false;
    if (keyable && cls.wv.dtype() == Dtype::f32) keyed = kf.compute(leaves.ids(), nkeys, cls);
    if (keyable && cls.wv.dtype() == Dtype::f64) keyed = kd.compute(leaves.ids(), nkeys, cls);
    const bool f32 = cls.wv.is_open() && cls.wv.dtype() == Dtype::f32;

    std::vector<std::pair<std::int64_t, std::vector<Cell>>> blocks;
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < leaves.nodes.size(); ++i) {
        const auto key = static_cast<std::size_t>(leaves.nodes[i]);
        if (keyed) {
            if ((f32 ? kf.totals.count[key] : kd.totals.count[key]) == 0) continue;  // unreached: keeps its value
            if (!(f32 ? kf.cells(cls, key, cells) : kd.cells(cls, key, cells)))
                class_leaf_numpy(cls, leaves.rows(i), leaves.count(i), cells);
        } else {
            const std::size_t m = leaves.count(i);
            if (m == 0) continue;
            if (classes) {
                class_leaf(cls, leaves.rows(i), m, cells);
            } else {
                regression_leaf(reg, leaves.rows(i), m, cells);
                if (cells.empty()) continue;  // no finite label in any output
            }
        }
        blocks.emplace_back(leaves.nodes[i], std::move(cells));
        cells = {};
    }
    for (auto& [node, block] : blocks) write_cells(model, node, block);
}

}  // namespace

Ref refine_tree_sklearn(const CallArgs& a) {
    PyObject* model = a[0];
    PyObject* X = a[1];
    // Labels and weights by position (numpy arrays as they are).
    Ref y_pos = by_position(a[2]);
    PyObject* y = y_pos.get();
    Ref weights = Ref::borrow(a[3]);
    if (!weights.is_none()) weights = by_position(weights.get());

    // 1. Equal weights by default.
    if (weights.is_none()) {
        Ref np = global("np"_s);
        Ref ones = np.attr("ones"_s);
        Ref len = global("len"_s);
        weights = ones(len(y));
    }

    // A forest or a boosting model has no tree_ of its own: say what is served.
    check_served(model);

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

    // A classifier, and a regressor of several outputs (or given one column
    // of y per output), need a block of values per leaf, not one number
    // broadcast over it.
    if (Ref classes = getattr_optional(model, "classes_"_s); classes && !classes.is_none()) {
        const bool several = PyList_Check(classes.get()) || PyTuple_Check(classes.get());
        refine_per_output(model, y, weights.get(), leaf_ids.get(), children.get(), classes,
                          several ? classes.len() : 1);
        return Ref::borrow(model);
    }
    if (Ref n_outputs = getattr_optional(model, "n_outputs_"_s); n_outputs && PyLong_Check(n_outputs.get())) {
        const Py_ssize_t outputs = as_ssize(n_outputs);
        Ref ndim = getattr_optional(y, "ndim"_s);
        const bool columns = ndim && PyLong_Check(ndim.get()) && as_ssize(ndim) == 2 && dim_of(y, 1) == outputs;
        if (columns || outputs > 1) {
            refine_per_output(model, y, weights.get(), leaf_ids.get(), children.get(), Ref(), outputs);
            return Ref::borrow(model);
        }
    }

    // Checked before anything is computed or written: the rows, and the
    // weights a median can take.
    check_rows(y, weights.get(), Ref::borrow(leaf_ids.get()).len());
    const bool median = grows_medians(model);
    if (median) check_median_weights(weights.get());

    // 5. Rows per leaf, natively when leaf_ids and children are plain arrays
    // and `np` and `len` are the originals (the loop would call them).
    std::vector<std::int64_t> keys;
    ArrayView lv;
    {
        ArrayView cv;
        bool plain =
            cv.open(children.get()) && leaf_keys(cv, keys) && lv.open(leaf_ids.get()) && rows::numeric(lv.dtype());
        if (plain && keys.empty()) return Ref::borrow(model);  // no leaves: the loops run no statement
        if (!plain || !np_is_original() || !len_is_builtin()) {
            refine_through_numpy(model, y, weights.get(), leaf_ids.get(), children.get(), median);
            return Ref::borrow(model);
        }
    }
    const std::size_t nkeys = static_cast<std::size_t>(keys.back()) + 1;

    // Rows whose label is not finite belong to no leaf: their leaf ids are
    // replaced once, in one pass, when there are any.
    Columns cols(y, weights.get());
    std::vector<std::int64_t> kept_ids;
    if (cols.ok && has_nonfinite(cols.yv)) kept_ids = finite_keys(lv, cols.yv, nkeys);
    const Keys ids = kept_ids.empty() ? Keys::of(lv) : Keys::of(kept_ids);

    // The averages' two sums for every leaf in one pass over the rows, when
    // y and weights are plain columns and no floating-point exception occurs
    // (which numpy would report per leaf).
    const bool f32 = cols.ok && cols.y.elem == kern::Elem::f32 && cols.w.elem == kern::Elem::f32;
    // (That pass keeps a few hundred bytes per leaf id; trees with more
    // nodes than this go leaf by leaf.)
    constexpr std::size_t keyed_max = std::size_t(1) << 16;
    AllSums sums;
    if (!median && cols.ok && nkeys <= keyed_max && (ids.dtype == Dtype::i64 || ids.dtype == Dtype::i32) &&
        np_average_is_numpys(global("np"_s))) {
        sums.ok = f32 ? sums.f.compute(ids, nkeys, cols) : sums.d.compute(ids, nkeys, cols);
    }

    // The rows of each leaf: grouped now unless the sums above cover the
    // leaves, then only if a leaf needs numpy after all.
    kern::Groups groups;
    bool grouped = false;
    auto leaf_rows = [&](std::size_t key) {
        if (!grouped) {
            if (!group_keys(ids, nkeys, groups)) {
                PyErr_SetString(PyExc_TypeError, "leaf ids that cannot be grouped");
                throw PyErrorSet{};
            }
            grouped = true;
        }
        return groups.begin(key);
    };
    if (!sums.ok) leaf_rows(0);

    // 6. Each reached leaf's value, in ascending order; written only once all
    // are known, so that an error leaves the tree as it was.
    std::vector<std::pair<std::size_t, Average>> values;
    sk::MedianScratch scratch;
    std::vector<double> vbuf, wbuf;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t key = static_cast<std::size_t>(keys[i]);
        const std::size_t n = sums.ok ? static_cast<std::size_t>(f32 ? sums.f.s.count[key] : sums.d.s.count[key])
                                      : static_cast<std::size_t>(groups.count(key));
        // 6.1. A leaf no row (with a finite label) reaches keeps its value.
        if (n == 0) continue;

        // 6.2, 6.3: natively when the columns are plain (and, for the mean,
        // `np.average` is numpy's).
        Average average;
        bool done = false;
        if (cols.ok && median) {
            done = native_median(cols.yv, cols.wv, leaf_rows(key), n, scratch, vbuf, wbuf, average);
        } else if (cols.ok && np_average_is_numpys(global("np"_s))) {
            if (sums.ok) {
                done = f32 ? average_of(sums.f.s.psum[key], sums.f.s.wsum[key], average)
                           : average_of(sums.d.s.psum[key], sums.d.s.wsum[key], average);
            } else {
                const std::int64_t* rows = leaf_rows(key);
                done = f32 ? native_average<float>(cols, rows, n, average)
                           : native_average<double>(cols, rows, n, average);
            }
        }
        if (!done) {
            Ref idxs = rows::as_array(leaf_rows(key), n);
            if (!leaf_value_py(Ref::borrow(y).item(idxs.get()), weights.item(idxs.get()), median, average)) continue;
        }
        values.emplace_back(i, std::move(average));
    }

    // 6.4. The values go into their leaves.
    for (auto& [i, average] : values) write_leaf(model, children.get(), static_cast<Py_ssize_t>(i), keys[i], average);

    // 7. The model, refined in place, is the result.
    return Ref::borrow(model);
}

}  // namespace qv
