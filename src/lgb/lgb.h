// What the LightGBM units share: the refinement of the last tree with what it
// saw on the way (for the callback's margin cache), and the booster's handle.
#pragma once

#include <cstddef>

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
    rules::ModelKind kind_used;  // the kind the refinement went by
};

/// refine_last_tree_lgb(booster, X=X, y=y, weights=weights), filling `seen`
/// unless it is null. Returns None (new reference).
Ref refine_last_tree(PyObject* booster, PyObject* X, PyObject* y, PyObject* weights, LastTree* seen);

/// The thread count `booster` was trained with, as its params set it, when it
/// is a genuine lgb.Booster and the count is a positive int; else an empty Ref.
Ref trained_threads(PyObject* booster);

/// The booster's native handle: `self.handle`, or `self._handle` where only
/// that exists (LightGBM 4 keeps it under that name). New reference.
Ref booster_handle(PyObject* self);

/// The callback's refinement of `booster`'s last tree through the margin
/// cache kept for `callback` and the fold `fold` (0 outside lgb.cv). False, with nothing done,
/// when the cache cannot serve this call at all (the booster is not a genuine
/// lgb.Booster, the iteration not an int, X of a kind whose contents it cannot
/// check, the cache switched off); the caller then refines as without it.
bool refine_with_margin_cache(PyObject* callback, std::size_t fold, PyObject* booster, PyObject* iteration, PyObject* X,
                              PyObject* y, PyObject* weights);

}  // namespace qv::lgb
