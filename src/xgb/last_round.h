// The refinement of one boosting round of an XGBoost classifier, split where
// the training callback needs it: the new leaf values of the round's trees
// are computed without touching the booster, and written (with the
// configuration put back) as a second step.
#pragma once

#include <functional>
#include <vector>

#include "frame/api.h"

namespace qv {

/// What the refinement of one round computes before anything is written.
struct RoundRefinement {
    Ref iteration;                      // the round refined (an int)
    std::vector<Ref> split_conditions;  // each tree's split_conditions, new leaf values in place
    std::vector<Ref> leaf_ids;          // each tree's column of the rows' leaves (its pred_leaf)
    Ref config_text;                    // the configuration saved before the write
    Ref start;                          // round 0: the (rows, trees) float32 margin before any tree
};

/// What the training callback gives the refinement in place of the booster's
/// own: the probabilities of the earlier rounds as refined, and the
/// configuration in force when the round was grown. The callback has already
/// decided that the booster is a classifier it refines by rounds, so the
/// objective is not judged again (multi:softmax grows softprob's trees).
struct EarlierRounds {
    /// The (rows, trees) float32 probabilities of rounds [0, k) for the
    /// refinement rows, as XGBoost's softprob prediction gives them (never
    /// called for round 0).
    std::function<Ref(const Ref& iteration)> probability;
    /// The configuration text the round was grown with; empty: saved now.
    Ref config_text;
};

/// Steps 1 to 10 of refine_last_round_xgb_c: the new leaf values of the trees
/// of round `current_iteration` (None: the last) from the rows of `dmatrix`.
/// Nothing is written.
RoundRefinement compute_last_round(const Ref& booster, const Ref& dmatrix, const Ref& current_iteration,
                                   const EarlierRounds* earlier);

}  // namespace qv
