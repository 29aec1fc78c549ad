// What the XGBoost last-tree refinement and its training callback serve and
// refuse, decided on plain values: the leaf rule of an objective, the
// quantile_alpha list of the configuration, the updater whose train_param
// holds the hyperparameters before XGBoost 2.0, and the texts of the errors
// raised before anything is written. No Python objects here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::rules {

/// How the leaves of a refined tree get their values.
enum class XgbLeafRule {
    mean,      // the weighted residual mean, regularised (squared-error step)
    quantile,  // XGBoost's own rule for its quantile-type objectives
};

/// The leaf rule of an objective name: quantile for reg:absoluteerror and
/// reg:quantileerror, the mean for every other objective served.
XgbLeafRule xgb_leaf_rule(std::string_view objective);

/// True for reg:absoluteerror, whose quantile is the median whatever the
/// configuration holds.
bool xgb_is_median_objective(std::string_view objective);

/// The elements of a configured quantile_alpha text: "[9E-1]" and
/// "[1E-1,9E-1]" as XGBoost writes the list, or one plain number. False for
/// an empty list or an empty element.
bool xgb_alpha_elements(std::string_view text, std::vector<std::string_view>& out);

/// True for an updater name whose train_param may hold the tree
/// hyperparameters: a tree-growing updater ("grow_..."), e.g. grow_histmaker
/// (tree_method="approx" before 2.0) or grow_gpu_hist.
bool xgb_is_grow_updater(std::string_view name);

/// "refine_last_tree_xgb: the DMatrix has no labels; ..." for a matrix built
/// without label=, or one whose label count is not its row count.
std::string xgb_labels_message(long long labels, long long rows);

/// The error for a booster that has no tree to refine.
std::string xgb_no_trees_message();

/// The error for an iteration outside [0, rounds).
std::string xgb_iteration_range_message(std::string_view iteration, long long rounds);

/// The error for a quantile model of several quantiles (one tree per
/// quantile and iteration, or vector leaves).
std::string xgb_several_alphas_message(std::string_view alphas);

}  // namespace qv::rules
