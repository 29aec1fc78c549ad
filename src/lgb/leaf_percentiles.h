// The percentile rule of the LightGBM refinement (regression_l1, quantile,
// mape): each leaf's finite targets and the weights the percentile gives
// them, laid out natively, and the percentile of one leaf, natively or by
// the numpy statements where the native pass cannot be exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "py/array.h"
#include "py/ref.h"
#include "rules/lgb_objectives.h"

namespace qv::lgb {

/// The finite targets of every leaf, and the weights the percentile gives
/// them, laid out leaf by leaf in row order as doubles, in one pass over the
/// rows after one counting pass over the leaf ids. A target is y (or the
/// targets given), or y - pred formed in numpy's promoted type; a weight is
/// the row's weight, or for mape 1 / max(1, |label|) in the label's type,
/// times the row's weight in numpy's promoted type.
struct QuantileRows {
    ArrayView keys, targets, pred, weights, labels;
    bool subtract = false;
    bool weighted = false;       // the user's weights enter
    bool label_weights = false;  // mape
    std::size_t nkeys = 0;
    std::vector<std::int64_t> offsets, kept;
    std::vector<double> vals, wts;

    /// True when everything could be read exactly and the pass raised no
    /// floating-point condition; false leaves the leaves to numpy.
    bool open(PyObject* predicted_leaves, PyObject* targets_obj, PyObject* pred_obj, PyObject* weights_obj,
              PyObject* labels_obj, bool by_label, PyObject* num_leaves);

    bool has_weights() const { return weighted || label_weights; }
    std::int64_t count(std::size_t leaf) const { return offsets[leaf + 1] - offsets[leaf]; }

private:
    template <class K>
    bool lay_out();
};

/// How the installed LightGBM interpolates a percentile, unweighted and weighted.
struct Forms {
    rules::PercentileForm plain;
    rules::WeightedForm weighted;
};

/// The percentile of one leaf's values (and weights, unless null).
double leaf_percentile(const double* v, const double* w, std::size_t n, rules::PercentileAlpha alpha, Forms form);

/// The percentile of the leaf at `idxs` by numpy statements: its finite
/// targets and their weights (for mape 1.0 / np.maximum(1.0, np.abs(label)),
/// times the weight), as float64. Empty Ref when no target is finite.
Ref leaf_percentile_numpy(PyObject* targets, PyObject* weights, PyObject* labels, bool by_label, PyObject* idxs,
                          rules::PercentileAlpha alpha, Forms form);

}  // namespace qv::lgb
