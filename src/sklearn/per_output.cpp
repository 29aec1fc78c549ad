#include "sklearn/per_output.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "rows/rows.h"
#include "rules/sklearn_served.h"
#include "sklearn/cells.h"
#include "sklearn/classes.h"
#include "sklearn/finite.h"
#include "sklearn/inputs.h"
#include "sklearn/labels.h"
#include "sklearn/leaf_value.h"
#include "sklearn/leaves.h"
#include "sklearn/mean.h"

namespace qv::sk {

namespace {

/// What a multi-output regressor's leaves are computed from.
struct RegressionData {
    std::deque<Columns> cols;  // per output
    std::vector<Ref> columns;  // per output: y[:, k]
    PyObject* weights;
    bool median;
    // scratch of one leaf
    LeafScratch scratch;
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
            done = native_leaf_value(col, d.median, r, m, d.scratch, c.v);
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
    raise_value_text(rules::sklearn_y_shape_message(str_text(outs.get()), str_text(shape.get())));
}

}  // namespace

void refine_per_output(PyObject* model, PyObject* y, PyObject* weights, PyObject* leaf_ids, PyObject* children,
                       const Ref& classes, Py_ssize_t n_outputs) {
    // The labels of each output, and what they must fit.
    const Py_ssize_t y_ndim = ndim_of(y);
    if (!(y_ndim == 2 && dim_of(y, 1) == n_outputs) && !(y_ndim == 1 && n_outputs == 1)) raise_y_shape(y, n_outputs);
    const Py_ssize_t n = Ref::borrow(leaf_ids).len();
    if (ndim_of(weights) != 1) {
        Ref shape = Ref::borrow(weights).attr("shape"_s);
        raise_value_text(rules::sklearn_weights_ndim_message(str_text(shape.get())));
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
        cls.fractions = stores_fractions();
        const bool several = one_array_per_output(classes);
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
    // weights are float32/float64 and the keys stay few; else leaf by leaf
    // from each leaf's rows.
    const auto nkeys = static_cast<std::size_t>(leaves.nodes.back()) + 1;
    std::size_t widest = 0;
    for (Py_ssize_t nk : cls.n_classes) widest = std::max(widest, static_cast<std::size_t>(nk));
    const bool keyable = classes && leaves.plain() && cls.wv.is_open() && keyable_ids(leaves.ids().dtype()) &&
                         nkeys * std::max<std::size_t>(widest, 1) <= keyed_max;
    KeyedClassSums sums;
    const bool keyed = keyable && sums.compute(leaves.ids(), nkeys, cls);

    std::vector<std::pair<std::int64_t, std::vector<Cell>>> blocks;
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < leaves.nodes.size(); ++i) {
        const auto key = static_cast<std::size_t>(leaves.nodes[i]);
        if (keyed) {
            if (sums.count(key) == 0) continue;  // unreached: keeps its value
            if (!sums.cells(cls, key, cells)) class_leaf_numpy(cls, leaves.rows(i), leaves.count(i), cells);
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

}  // namespace qv::sk
