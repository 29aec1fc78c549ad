// The LightGBM decisions beside the booster's kind (rules/lgb_params.h) that
// the refinement module and the Dask refinement share: which entry of the
// first tree's dump holds the initial score LightGBM folded into it, whether
// that score is one to keep, and the note for a hyperparameter found under
// none of its names. No Python objects here.
#pragma once

#include <string>
#include <string_view>

namespace qv::rules {

/// Where the initial score of a booster's first tree is read in its dump.
enum class LgbInitialScore {
    none,            // nowhere: the tree holds no initial score to keep
    leaf_value,      // tree_structure.leaf_value of a tree that found no split
    internal_value,  // tree_structure.internal_value, the root's value
};

/// With boost_from_average LightGBM adds its initial score to every value of
/// tree 0 and sets that tree's shrinkage to 1; a tree that found no split
/// holds the score as its one leaf. So: a one-leaf tree's leaf value; else the
/// root's internal value when the shrinkage is 1 and the booster boosts from
/// the average; else none.
LgbInitialScore lgb_initial_score_field(bool one_leaf, bool shrinkage_is_one, bool boost_from_average);

/// True for a score read there that is kept: finite and not zero (a zero
/// score changes nothing, so there is nothing to take off and add back).
bool lgb_keeps_initial_score(double score);

/// The note, beside missing_hyperparameter_note, naming the names `key` was
/// looked for under: "refine_last_tree_lgb reads 'learning_rate' from
/// booster.params, else LightGBM's name or aliases for it (learning_rate,
/// shrinkage_rate, eta) there or in the model's parameters section, ...".
std::string lgb_missing_key_note(std::string_view key);

/// The note on the AttributeError of a LightGBM scikit-learn wrapper given
/// where a Booster is taken.
inline constexpr const char* lgb_wrapper_note =
    "refine_last_tree_lgb takes a LightGBM Booster: for an LGBMRegressor or LGBMClassifier pass its fitted booster_ "
    "(model.booster_).";

}  // namespace qv::rules
