// The per-row part of the last-tree refinement: the rows of each leaf, and of
// those rows the weighted sum of the finite residuals (the mean rule) or their
// quantile (the quantile objectives' rule). Native in one pass over the rows
// when the inputs are plain numpy arrays and the module's `np` and `len` are
// the real ones, giving numpy's own results bit for bit; through numpy itself,
// call for call, otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "kernels/leaf_rows.h"
#include "py/array.h"
#include "rules/xgb_objectives.h"

namespace qv {

/// The rows of each leaf: native groups when the leaf ids are a plain numpy
/// array, else the arrays numpy's where gives.
struct LeafRows {
    bool native = false;
    kern::Groups groups;
    std::vector<Ref> idxs;  // numpy path: one array per leaf, in leaf order
};

/// The rows of each leaf of `leaves` (ascending, all below `nnodes`): leaf id
/// == t for every leaf t, as np.where gives them.
LeafRows rows_of_leaves(const Ref& leaf_ids, const std::vector<long long>& leaves, std::size_t nnodes);

/// The rows of leaf `t` (the k-th leaf) as a new int64 array (what where gives).
Ref idxs_array(const LeafRows& r, std::size_t k, long long t);

/// One leaf's np.sum(targets_ * w_) and the number of rows kept.
struct LeafSum {
    Ref v;
    Ref n;
};

/// The residuals and weights of the rows `idxs` whose residual is finite,
/// through numpy itself.
std::pair<Ref, Ref> finite_rows_numpy(const Ref& targets, const Ref& weights, const Ref& idxs);

/// LeafSum of the rows `idxs` through numpy itself.
LeafSum leaf_sum_numpy(const Ref& targets, const Ref& weights, const Ref& idxs);

/// The gradient pairs XGBoost's objective gives the refinement rows: per row
/// g * w and h * w in float32 (rules/xgb_objectives), NaN in both where either
/// is not finite. Two new float32 arrays.
struct GradientPairs {
    Ref grad, hess;
};

/// The pairs at `margin` (the earlier trees' float32 margin) for `labels` and,
/// when `weighted`, `weights`, each read as float32 as XGBoost holds them.
/// ValueError when their lengths differ.
GradientPairs newton_pairs(const rules::XgbObjectiveParams& p, const Ref& margin, const Ref& labels, const Ref& weights,
                           bool weighted);

/// The native per-row sums for plain float arrays of matching length.
class NativeSums {
public:
    /// False when the arrays are not plain float32/float64 vectors of n rows,
    /// or numpy sums in a way the kernels do not follow.
    bool open(const Ref& targets, const Ref& weights, Py_ssize_t n);

    /// np.sum(targets_ * w_) of one leaf's rows, or an empty v when the
    /// arithmetic raised a floating-point condition numpy would report (then
    /// numpy itself must do it, so its warnings and error settings apply).
    LeafSum sum(const std::int64_t* rows, std::int64_t n);

private:
    ArrayView t_, w_;
    std::size_t piece_ = kern::np_bufsize;
    std::vector<float> bf_;
    std::vector<double> bd_;
};

/// XGBoost's alpha-quantile of a leaf's finite residuals (weighted when the
/// matrix has weights), per-row work in the kernels of rules/xgb_quantile.
class LeafQuantiles {
public:
    LeafQuantiles(double alpha, bool weighted) : alpha_(alpha), weighted_(weighted) {}

    /// Opens the residuals and weights of all rows for the native path:
    /// false when they are not plain float vectors of n rows.
    bool open(const Ref& targets, const Ref& weights, Py_ssize_t n);

    /// The quantile of the finite residuals among rows[0, n) of the opened
    /// arrays, as a numpy scalar of the residuals' type; empty when no row's
    /// residual is finite (the leaf keeps its value).
    Ref of_rows(const std::int64_t* rows, std::int64_t n);

    /// The same for residuals and weights already selected and filtered by
    /// numpy (every row taken). TypeError for arrays the kernels cannot read.
    Ref of_arrays(const Ref& targets_, const Ref& weights_);

private:
    Ref of(const ArrayView& t, const ArrayView& w, const std::int64_t* rows, std::int64_t n);
    template <class T, class W>
    Ref typed(const ArrayView& t, const ArrayView& w, const std::int64_t* rows, std::int64_t n);

    double alpha_;
    bool weighted_;
    ArrayView t_, w_;
    std::vector<float> vf_, wf_, cf_;
    std::vector<double> vd_, wd_, cd_;
    std::vector<std::size_t> order_;
};

}  // namespace qv
