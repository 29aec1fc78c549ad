// The refinement of a LightGBM booster's last tree, with what it saw on the
// way (for the callback's margin cache, margin_cache.h).
#pragma once

#include <vector>

#include "py/ref.h"
#include "rules/lgb_params.h"

namespace qv::lgb {

/// LGBM_BoosterSetLeafValue(handle, tree, leaf, value): 0 on success.
using SetLeafValue = int (*)(void*, int, int, double);

/// What one refinement of the last tree used and saw.
struct LastTree {
    /// In: the earlier trees' prediction on X, exactly as `predict` would give
    /// it, to use instead of asking `predict`; empty to ask it.
    Ref earlier;
    /// In: the booster's kind, known to be what its model text says, to use
    /// instead of reading that text; null to read it. The last tree's leaf
    /// count then comes from the leaf prediction (one more than the highest
    /// leaf any row reaches: the leaves above it have no rows to refine).
    const rules::ModelKind* kind = nullptr;
    /// In: LightGBM's own writer and the native booster, to write each leaf
    /// with instead of the booster's set_leaf_output (which would make the
    /// same call); null to call the method.
    SetLeafValue set_leaf = nullptr;
    void* address = nullptr;
    // Out, once the leaf indices are known (before any leaf is written):
    Ref num_trees;
    Ref num_leaves;
    Ref leaves;  // the last tree's leaf of each row, as `predict(pred_leaf=True)` gave it
    Ref pred;    // the earlier trees' prediction used; empty for the booster's first tree
    bool first_tree = false;
    rules::ModelKind kind_used;          // the kind the refinement went by
    long long per_iteration = 1;         // trees refined: one per class of a multiclass booster
    std::vector<long long> tree_leaves;  // their leaf counts, when several
};

/// refine_last_tree_lgb(booster, X=X, y=y, weights=weights), filling `seen`
/// unless it is null. Returns None (new reference).
Ref refine_last_tree(PyObject* booster, PyObject* X, PyObject* y, PyObject* weights, LastTree* seen);

}  // namespace qv::lgb
