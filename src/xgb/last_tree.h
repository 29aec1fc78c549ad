// The refinement of one boosting iteration's tree, split where the training
// callback needs it: the new leaf values are computed without touching the
// booster, and written (with the configuration put back) as a second step.
#pragma once

#include <functional>

#include "frame/api.h"

namespace qv {

/// What the refinement of one iteration's tree computes before anything is written.
struct TreeRefinement {
    Ref iteration;         // the iteration refined (an int)
    Ref split_conditions;  // the tree's split_conditions, new leaf values in place
    Ref leaf_ids;          // each refinement row's leaf in the tree (its pred_leaf)
    Ref targets;           // the residuals the values were computed from (Newton step: the gradients)
    Ref config_text;       // the configuration saved before the write
    Ref start;             // iteration 0: the prediction before any tree (base margin, base score, or its margin)
};

/// What the training callback gives the refinement in place of the booster's
/// own: the prediction of the earlier trees as refined, and the configuration
/// in force when the tree was grown.
struct EarlierTrees {
    /// The prediction of trees [0, k) for the refinement rows (never called
    /// for iteration 0); as a margin (output_margin) when the flag is set,
    /// which the objectives of the mean rule predict alike.
    std::function<Ref(const Ref& iteration, bool margin)> prediction;
    /// The configuration text the tree was grown with; empty: saved now.
    Ref config_text;
    /// Each refinement row's leaf in the one-tree booster (what its
    /// predict(dmatrix, pred_leaf=True) gives); empty: predicted by the library.
    std::function<Ref(const Ref& subbooster)> leaf_ids;
};

/// Steps 1 to 13 of refine_last_tree_xgb (the steps of `xgb_last_tree` in
/// tests/formulations.py): the new leaf values of `current_iteration`'s tree
/// (None: the last) from the rows of `dmatrix`. Nothing is written. With
/// `earlier`, the earlier trees' prediction and the configuration come from it.
TreeRefinement compute_last_tree(const Ref& booster, const Ref& dmatrix, const Ref& current_iteration,
                                 const EarlierTrees* earlier);

}  // namespace qv
