// What a LightGBM booster's model text and parameter names say, without
// Python: the kind of model (objective, trees per iteration, boosting, linear
// leaves) that decides whether and how its leaves can be refined, the values
// of its parameters section, and LightGBM's own names and aliases of the
// hyperparameters the refinement reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/lgb_objectives.h"

namespace qv::rules {

/// How a refined leaf gets its value.
enum class LeafRule {
    mean,      // the L1/L2-regularised mean of the leaf's residuals
    quantile,  // LightGBM's percentile of the residuals (regression_l1, quantile, mape)
};

/// What decides whether the leaf formula fits the booster: its objective (the
/// transform `predict` applies), how its trees combine, and how many it grows
/// per iteration; and the parameters section of its model text.
struct ModelKind {
    bool objective_known = false;  // false: nothing names it, so nothing to refuse
    std::string objective;         // as LightGBM names it; empty for a custom objective
    long long trees_per_iteration = 1;
    bool average_output = false;  // boosting "rf": the trees are averaged
    std::string boosting;
    bool linear = false;
    bool boost_from_average = true;
    long long first_tree_leaves = -1;  // num_leaves of the text's first tree, when it gives one
    bool has_text = false;             // read from model text (with its parameters section)
    std::vector<std::pair<std::string, std::string>> parameters;  // [key: value] lines, in text order
};

/// Leading and trailing blanks removed.
std::string_view trim(std::string_view s);

/// LightGBM's reading of a flag's text: anything but "", "0", "false", "False".
bool flag_text(std::string_view v);

/// The kind read from LightGBM's model text: the header names the objective
/// as the booster applies it (no line for a custom objective), the tree count
/// per iteration and `average_output`; the parameters section, which LightGBM
/// keeps also for a booster loaded from a file or string, names the boosting
/// type, `linear_tree` and every hyperparameter.
ModelKind kind_from_model_text(std::string_view text);

/// LightGBM's canonical name of an objective given under one of its aliases.
std::string canonical_objective(const std::string& v);

/// The reason the leaf formula does not fit a booster of this kind, or
/// nullopt when it is served. The text is the whole ValueError message.
std::optional<std::string> refusal(const ModelKind& k);

/// The Newton objective of the kind, where the refinement module serves it:
/// one of them with one tree per iteration, or multiclass / multiclassova with
/// one tree per class. Nullopt for any other kind.
std::optional<NewtonObjective> newton_kind(const ModelKind& k);

/// The refinement module's refusal: none for a Newton kind whose boosting and
/// trees are served, else refusal(k) (whose words the Dask refinement, which
/// serves no Newton objective, shares).
std::optional<std::string> module_refusal(const ModelKind& k);

/// The leaf rule of the kind's objective (served kinds only).
LeafRule leaf_rule(const ModelKind& k);

/// True when the objective weights each row by 1 / max(1, |label|) (mape).
bool label_weighted(const ModelKind& k);

/// The keys to try in `booster.params` after the exact `key` is missing:
/// LightGBM's own name for that hyperparameter, then its aliases, in
/// LightGBM's order (e.g. reg_lambda: lambda_l2, lambda, l2_regularization).
/// Empty for a key LightGBM does not know.
const std::vector<std::string_view>& param_aliases(std::string_view key);

/// LightGBM's own name of the hyperparameter `key` (itself when it is one).
std::string_view canonical_param(std::string_view key);

/// The text of `key`'s value in the kind's parameters section, looked up under
/// LightGBM's own name; nullopt when the section does not hold it.
std::optional<std::string> model_text_param(const ModelKind& k, std::string_view key);

/// The note added to a KeyError for a hyperparameter found nowhere.
extern const char* const missing_hyperparameter_note;

}  // namespace qv::rules
