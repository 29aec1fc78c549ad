// Decision-tree refinement: every leaf that rows reach gets the weighted
// average of their labels (the weighted median for a tree grown with the
// absolute error).
//
// The body follows tree_refine in tests/formulations.py. Its numbered steps
// are the statements of that formulation as they run for a single-output
// regressor:
//
//     if weights is None:                                       # 1.
//         weights = np.ones(len(y))
//     (TypeError for a model without tree_ that is no decision tree)
//     leaf_ids = model.apply(X)                                 # 2.
//     node_idxs_dict = {}                                       # 3.
//     children = np.where(model.tree_.children_left == TREE_LEAF)[0]  # 4.
//     (ValueError unless y and weights have len(leaf_ids) rows; for a median
//     tree, unless every weight is finite and not negative)
//     for t in children:                                        # 5.
//         node_idxs_dict[t] = np.where(leaf_ids == t)[0]
//     values = []
//     for node, idxs in node_idxs_dict.items():                 # 6.
//         if len(idxs) == 0:                                    # 6.1
//             continue
//         idxs = node_idxs_dict[node]
//         targets_ = y[idxs]                                    # 6.2
//         w_ = weights[idxs]
//         (rows whose floating label is not finite dropped from both;
//         none left: continue)
//         average = np.average(targets_, weights=w_)            # 6.3 (or weighted_median)
//         values.append((node, average))
//     for node, average in values:
//         model.tree_.value[node] = [average]                   # 6.4
//     return model                                              # 7.
//
// Every value is computed before the first write, so that an error (a leaf
// of zero weight, a floating-point error numpy raises) leaves the tree as it
// was.
//
// The comparison of leaf_ids with every leaf is replaced by one counting sort
// of the rows (leaves.h), and np.average by the same two reductions computed
// natively followed by the division of two numpy scalars (mean.h). Where the
// native route cannot be proven to give numpy's answer (unusual inputs, a
// rebound global, a floating-point exception numpy would report) the step
// runs through numpy itself (leaf_value.h).
//
// Labels and weights are taken by position: anything that is not a numpy
// array (a pandas Series, whose [] looks labels up by index; a list) goes
// through np.asarray first (inputs.h). Two kinds of tree need more than one
// number per leaf, and broadcasting one mean over the leaf's block would
// wreck them: a classifier, whose leaves get class frequencies per output
// (classes.h, its labels matched against classes_ by labels.h), and a
// regressor of several outputs, which gets one mean or median per output.
// Both go through per_output.h, which follows tree_refine_per_output.
#include <cstdint>
#include <utility>
#include <vector>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "py/array.h"
#include "rows/rows.h"
#include "sklearn/finite.h"
#include "sklearn/inputs.h"
#include "sklearn/labels.h"
#include "sklearn/leaf_value.h"
#include "sklearn/leaves.h"
#include "sklearn/mean.h"
#include "sklearn/per_output.h"

namespace qv {

using namespace sk;

namespace {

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

/// Steps 5 and 6 through Python and numpy: every leaf's value first, then the
/// writes, so that an error leaves the tree as it was.
void refine_through_numpy(PyObject* model, PyObject* y, PyObject* weights, PyObject* leaf_ids, PyObject* children,
                          bool median) {
    Ref node_idxs_dict = Ref::steal(PyDict_New());
    Ref it = Ref::steal(PyObject_GetIter(children));
    while (PyObject* t_raw = PyIter_Next(it.get())) {
        Ref t = Ref::steal(t_raw);
        Ref idxs = leaf_rows_py(leaf_ids, t.get());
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
        refine_per_output(model, y, weights.get(), leaf_ids.get(), children.get(), classes,
                          one_array_per_output(classes) ? classes.len() : 1);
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
    LeafSums sums;
    bool summed = false;
    if (!median && cols.ok && nkeys <= keyed_max && keyable_ids(ids.dtype) && np_average_is_numpys(global("np"_s)))
        summed = sums.compute(ids, nkeys, cols);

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
    if (!summed) leaf_rows(0);

    // 6. Each reached leaf's value, in ascending order; written only once all
    // are known, so that an error leaves the tree as it was.
    std::vector<std::pair<std::size_t, Average>> values;
    LeafScratch scratch;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t key = static_cast<std::size_t>(keys[i]);
        const std::size_t n = summed ? sums.count(key) : static_cast<std::size_t>(groups.count(key));
        // 6.1. A leaf no row (with a finite label) reaches keeps its value.
        if (n == 0) continue;

        // 6.2, 6.3: natively when the columns are plain (and, for the mean,
        // `np.average` is numpy's).
        Average average;
        bool done = false;
        if (cols.ok && summed) {
            done = np_average_is_numpys(global("np"_s)) && sums.average(key, average);
        } else if (cols.ok) {
            done = native_leaf_value(cols, median, leaf_rows(key), n, scratch, average);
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
