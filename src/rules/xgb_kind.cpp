/*
 * Decides whether a booster can be refined and where its hyperparameters are kept, from the texts
 * of its configuration. Each refusal function returns nullopt to let the booster pass, or the
 * complete message to raise; the entry argument picks the wording and, for objectives, also the
 * set accepted. The checks keep no state between calls. The version checks rest on one text
 * comparison, and the updater search falls back on the prefix test of rules/xgb_checks.h.
 */
#include "rules/xgb_kind.h"

#include <cstdio>
#include <initializer_list>

#include "rules/xgb_checks.h"
#include "rules/xgb_objectives.h"

namespace qv::rules {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (s == n) return true;
    return false;
}

}  // namespace

// The header's extern declarations give these two constants external linkage; const pointers
// defined here without them would be local to this source file.
const char* const xgb_no_hyperparameters_message = "Can't find hyperparameters";
const char* const xgb_old_version_message = "Refinement not supported on versions older than 1.6.0";

const char* xgb_function_name(XgbEntry entry) {
    return entry == XgbEntry::last_tree ? "refine_last_tree_xgb" : "refine_last_round_xgb_c";
}

bool xgb_is_margin_regression(std::string_view objective) {
    return one_of(objective, {"reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror", "reg:absoluteerror",
                              "reg:quantileerror"});
}

std::optional<std::string> xgb_booster_refusal(XgbEntry entry, std::string_view name, std::string_view name_repr) {
    if (name == "gbtree") return std::nullopt;
    return std::string(xgb_function_name(entry)) +
           " refines tree boosters whose prediction is the plain sum of their trees (booster 'gbtree'); booster " +
           std::string(name_repr) + " is not one of them";
}

std::optional<std::string> xgb_objective_refusal(XgbEntry entry, std::string_view objective,
                                                 std::string_view objective_repr) {
    const std::string quoted(objective_repr);
    if (entry == XgbEntry::last_tree) {
        if (xgb_is_margin_regression(objective)) return std::nullopt;
        // What neither refinement serves is refused in the same words.
        if (auto refusal = xgb_tree_objective_refusal(objective, objective_repr)) return refusal;
        // Only an objective that xgb_tree_objective_refusal accepts but that is no margin
        // regression gets this far, that is, one with a Newton rule such as binary:logistic.
        return "refine_last_tree_xgb of Dask data refines regression boosters by their residuals (objective "
               "reg:squarederror, reg:squaredlogerror, reg:pseudohubererror, reg:absoluteerror or "
               "reg:quantileerror, or a custom objective); objective " +
               quoted + " is refined by XGBoost's Newton step on a DMatrix in memory (refine_last_tree_xgb)";
    }
    if (one_of(objective, {"binary:logistic", "multi:softprob"})) return std::nullopt;
    // The hint stays empty for an objective that has no closer alternative to name, such as
    // count:poisson.
    const char* hint = "";
    if (objective == "multi:softmax")
        hint =
            " (it predicts class labels, not the probabilities the step starts from; multi:softprob grows the "
            "same trees and predicts probabilities)";
    else if (xgb_is_margin_regression(objective))
        hint = "; refine_last_tree_xgb refines single-output regression boosters";
    return "refine_last_round_xgb_c refines classifiers of objective binary:logistic or multi:softprob; objective " +
           quoted + " is not one of them" + hint;
}

std::optional<std::string> xgb_tree_objective_refusal(std::string_view objective, std::string_view objective_repr) {
    // Either test is enough to serve an objective: reg:squarederror passes by the first,
    // count:poisson by the second.
    if (xgb_is_margin_regression(objective) || xgb_newton_objective(objective) != XgbNewton::none) return std::nullopt;
    return "refine_last_tree_xgb refines single-output boosters of objective reg:squarederror, "
           "reg:squaredlogerror, reg:pseudohubererror, reg:absoluteerror, reg:quantileerror, binary:logistic, "
           "reg:logistic, binary:logitraw, count:poisson, reg:gamma or reg:tweedie, or of a custom objective; "
           "objective " +
           std::string(objective_repr) + " is not one of them" +
           (objective.starts_with("multi:") ? "; refine_last_round_xgb_c refines multi:softprob classifiers" : "");
}

bool xgb_callback_refines_rounds(std::string_view booster, std::string_view objective) {
    // Accepts multi:softmax, which xgb_objective_refusal turns down for the last round, so the two
    // lists must not be merged.
    return booster == "gbtree" && one_of(objective, {"multi:softprob", "multi:softmax"});
}

std::optional<std::string> xgb_trees_refusal(std::string_view iteration, std::string_view ntrees) {
    // Compared as text, so only the exact spelling "1" passes.
    if (ntrees == "1") return std::nullopt;
    return "refine_last_tree_xgb refines boosters with one tree per iteration; iteration " + std::string(iteration) +
           " has " + std::string(ntrees) + " trees";
}

std::optional<std::string> xgb_leaf_vector_refusal(XgbEntry entry, std::string_view iteration, std::string_view size) {
    // Both texts mean a scalar leaf; anything else, an empty text included, is refused as a vector
    // leaf.
    if (size == "0" || size == "1") return std::nullopt;
    if (entry == XgbEntry::last_tree)
        return "refine_last_tree_xgb refines boosters with one tree per iteration and output; iteration " +
               std::string(iteration) + " has one tree for " + std::string(size) +
               " outputs (vector leaves, multi_strategy=\"multi_output_tree\")";
    return "refine_last_round_xgb_c refines classifiers with one tree per class and round; round " +
           std::string(iteration) + " has one tree for " + std::string(size) +
           " classes (vector leaves, multi_strategy=\"multi_output_tree\")";
}

std::string xgb_columns_message(XgbEntry entry, std::string_view columns, std::string_view features) {
    return std::string(xgb_function_name(entry)) + ": the DMatrix has " + std::string(columns) +
           " columns but the booster has " + std::string(features) + " features; pass rows of the booster's features";
}

std::optional<std::string> xgb_columns_refusal(XgbEntry entry, long long columns, long long features) {
    // Data with fewer columns than the booster has features passes; 5 columns for 4 features is
    // refused.
    if (columns <= features) return std::nullopt;
    // A 64-bit number takes at most 20 characters with its sign, plus the terminator, so 24 bytes
    // hold any count.
    char c[24], f[24];
    std::snprintf(c, sizeof c, "%lld", columns);
    std::snprintf(f, sizeof f, "%lld", features);
    return xgb_columns_message(entry, c, f);
}

std::string xgb_wrapper_note(std::string_view type_name) {
    return "booster is the scikit-learn wrapper " + std::string(type_name) +
           ", not an xgboost.Booster: pass model.get_booster()";
}

std::string_view xgb_base_score_text(std::string_view text) {
    // The size test keeps a lone bracket from counting as both ends. "[5E-1]" becomes "5E-1",
    // while "[1E-1,2E-1]" comes back unchanged. The result is a view into the argument, so the
    // caller's text must outlive it.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']' && text.find(',') == std::string_view::npos)
        return text.substr(1, text.size() - 2);
    return text;
}

bool xgb_version_before(std::string_view version, std::string_view floor) {
    // Unsigned bytes: UTF-8 orders as the code points it encodes.
    const std::size_t n = version.size() < floor.size() ? version.size() : floor.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<unsigned char>(version[i]);
        const auto b = static_cast<unsigned char>(floor[i]);
        // The first differing byte decides: "1.5.2" against "1.6.0" differs at '5' and '6', so it
        // orders before.
        if (a != b) return a < b;
    }
    // All shared bytes are equal here, so the shorter text comes first: "1.6" is before "1.6.0",
    // and equal texts give false.
    return version.size() < floor.size();
}

std::optional<std::string> xgb_version_refusal(std::string_view version) {
    // The floor itself is served, since equal texts do not order before each other.
    if (!xgb_version_before(version, "1.6.0")) return std::nullopt;
    return std::string(xgb_old_version_message);
}

// A text that extends the floor, such as "2.0.0rc1", orders after it and so counts as 2.0.0 or
// later.
bool xgb_hyperparameters_in_tree_train_param(std::string_view version) { return !xgb_version_before(version, "2.0.0"); }

std::optional<std::size_t> xgb_hyperparameter_updater(const std::vector<std::optional<std::string_view>>& updaters) {
    // The names are the outer loop, so preference beats position: with grow_quantile_histmaker at
    // 0 and grow_colmaker at 1 the result is 1. Entries that are nullopt are skipped but still
    // counted, which keeps the index valid for the caller's own list.
    for (std::string_view wanted : {std::string_view("grow_colmaker"), std::string_view("grow_quantile_histmaker")})
        for (std::size_t i = 0; i < updaters.size(); ++i)
            if (updaters[i] && *updaters[i] == wanted) return i;
    // Reached only when neither preferred name is present; now the configuration's order decides,
    // so "prune" followed by "grow_gpu_hist" gives 1.
    for (std::size_t i = 0; i < updaters.size(); ++i)
        if (updaters[i] && xgb_is_grow_updater(*updaters[i])) return i;
    return std::nullopt;
}

}  // namespace qv::rules
