/*
 * Decides from plain flags which dump value of a first tree carries the initial score, tests
 * whether a score read there is worth keeping, and words the note for a hyperparameter that was
 * not found.
 */
#include "rules/lgb_served.h"

#include <cmath>

#include "rules/lgb_params.h"

namespace qv::rules {

LgbInitialScore lgb_initial_score_field(bool one_leaf, bool shrinkage_is_one, bool boost_from_average) {
    // Tested first, so a tree without a split gives its leaf value even when both other flags are
    // false.
    if (one_leaf) return LgbInitialScore::leaf_value;
    if (!shrinkage_is_one || !boost_from_average) return LgbInitialScore::none;
    return LgbInitialScore::internal_value;
}

bool lgb_keeps_initial_score(double score) { return score != 0.0 && std::isfinite(score); }

std::string lgb_missing_key_note(std::string_view key) {
    std::string names;
    for (std::string_view name : param_aliases(key)) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return "refine_last_tree_lgb reads '" + std::string(key) +
           "' from booster.params, else LightGBM's name or aliases for it (" + names +
           ") there or in the model's parameters section, and found none: pass learning_rate, reg_alpha and "
           "reg_lambda to lgb.train";
}

}  // namespace qv::rules
