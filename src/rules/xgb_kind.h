// Which XGBoost boosters the leaf formula fits, decided on the plain texts of
// the booster's configuration and model: the booster and objective names,
// the trees of an iteration, the leaf width, the columns of the data, the
// release, and where the tree hyperparameters are kept. Each refusal comes
// with the whole ValueError message. The names a message quotes are given as
// their Python repr (the text the message shows), everything else as the
// text str() gives, so that these texts are the refinement module's own and
// the Dask refinement's, character for character. No Python objects here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::rules {

/// The function a message speaks for: the last-tree refinement (and its
/// training callback), or the last-round refinement of a classifier.
enum class XgbEntry { last_tree, last_round };

/// "refine_last_tree_xgb" or "refine_last_round_xgb_c".
const char* xgb_function_name(XgbEntry entry);

/// Objectives whose prediction is the margin itself and whose loss is a
/// regression on that scale, so that the step towards the residual is in the
/// units of the leaf values. A custom objective leaves the configured name
/// at reg:squarederror and predicts the plain margin, so it is among them.
bool xgb_is_margin_regression(std::string_view objective);

/// The refusal of a configured booster name other than "gbtree" (gblinear,
/// dart), or nullopt. `name_repr` is the name's repr.
std::optional<std::string> xgb_booster_refusal(XgbEntry entry, std::string_view name, std::string_view name_repr);

/// The refusal of a configured objective the entry does not serve, or
/// nullopt: for the last tree of Dask data, which sums residuals, every
/// objective but the margin regressions (in xgb_tree_objective_refusal's
/// words where that refuses too); for the last round every objective but
/// binary:logistic and multi:softprob. `objective_repr` is the objective's
/// repr.
std::optional<std::string> xgb_objective_refusal(XgbEntry entry, std::string_view objective,
                                                 std::string_view objective_repr);

/// The refusal of a configured objective the refinement of one iteration's
/// tree (refine_last_tree_xgb and its training callback) does not serve, or
/// nullopt: it serves the margin regressions by their mean or quantile rule
/// and the objectives of rules/xgb_objectives.h by XGBoost's Newton step;
/// ranking, survival, multi-class and the other objectives are refused
/// (naming the classifier refinement for multi: objectives).
/// `objective_repr` is the objective's repr. The Dask refinement, which sums
/// residuals, keeps xgb_objective_refusal's narrower rule.
std::optional<std::string> xgb_tree_objective_refusal(std::string_view objective, std::string_view objective_repr);

/// True when the training callback refines each iteration of a booster
/// (its configured booster and objective names) as refine_last_round_xgb_c
/// refines one round: a multi-class tree booster. multi:softmax is among
/// them: its gradient is softprob's, so it grows the same trees, and the
/// callback takes the probabilities from the margin itself rather than from
/// the prediction (which is the class).
bool xgb_callback_refines_rounds(std::string_view booster, std::string_view objective);

/// The refusal of an iteration that holds `ntrees` trees (several classes or
/// parallel trees) where the last-tree refinement needs one, or nullopt.
/// `iteration` and `ntrees` are the numbers' texts.
std::optional<std::string> xgb_trees_refusal(std::string_view iteration, std::string_view ntrees);

/// The refusal of a tree whose tree_param.size_leaf_vector is `size` (vector
/// leaves), or nullopt for a scalar leaf: XGBoost 1.x writes "0", 2.0 and
/// later "1".
std::optional<std::string> xgb_leaf_vector_refusal(XgbEntry entry, std::string_view iteration, std::string_view size);

/// The refusal of data of `columns` columns for a booster of `features`
/// features (the numbers' texts), made when columns > features.
std::string xgb_columns_message(XgbEntry entry, std::string_view columns, std::string_view features);

/// The same refusal decided on the counts: nullopt unless columns > features.
std::optional<std::string> xgb_columns_refusal(XgbEntry entry, long long columns, long long features);

/// True when the version text `version` orders before `floor` as Python
/// orders two str (code point by code point; UTF-8 bytes order alike), the
/// comparison the refinement has always made of xgboost.__version__.
bool xgb_version_before(std::string_view version, std::string_view floor);

/// The release floor: refusal for a version before 1.6.0, else nullopt.
std::optional<std::string> xgb_version_refusal(std::string_view version);

/// From 2.0.0 on the configuration keeps the tree hyperparameters in
/// gradient_booster.tree_train_param; before, in the train_param of an updater.
bool xgb_hyperparameters_in_tree_train_param(std::string_view version);

/// Before 2.0.0: the position among `updaters` (the keys of
/// gradient_booster.updater in the configuration's order; nullopt for a key
/// that is no str) of the updater whose train_param holds the
/// hyperparameters: grow_colmaker, else grow_quantile_histmaker, else the
/// first other tree-growing updater ("grow_...": grow_histmaker for
/// tree_method "approx", grow_gpu_hist, ...). nullopt when there is none,
/// the refusal xgb_no_hyperparameters_message.
std::optional<std::size_t> xgb_hyperparameter_updater(const std::vector<std::optional<std::string_view>>& updaters);

/// The note on an error raised for a booster that is one of XGBoost's
/// scikit-learn wrappers (its class named `type_name`), not a Booster.
std::string xgb_wrapper_note(std::string_view type_name);

/// The text of a configured base_score to read as a number: XGBoost 3.1 and
/// later write it as a one-element bracketed list ("[5E-1]"), read as its
/// element; any other text (plain, several elements) as it is.
std::string_view xgb_base_score_text(std::string_view text);

/// The ValueError message when no updater holds the hyperparameters.
extern const char* const xgb_no_hyperparameters_message;

/// The ValueError message for a release before 1.6.0.
extern const char* const xgb_old_version_message;

}  // namespace qv::rules
