/*
 * Sorts objective and updater names by plain text comparison, splits a configured list of
 * quantiles into its elements, and words the errors for labels, iterations and quantiles that do
 * not fit.
 */
#include "rules/xgb_checks.h"

namespace qv::rules {

XgbLeafRule xgb_leaf_rule(std::string_view objective) {
    if (objective == "reg:absoluteerror" || objective == "reg:quantileerror") return XgbLeafRule::quantile;
    return XgbLeafRule::mean;
}

bool xgb_is_median_objective(std::string_view objective) { return objective == "reg:absoluteerror"; }

bool xgb_alpha_elements(std::string_view text, std::vector<std::string_view>& out) {
    // The elements are views into the caller's text and last only as long as its storage. After a
    // false return, out may still hold the elements found before the empty one.
    out.clear();
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a further comma, substr takes the whole rest, so the last element passes the
        // same empty check. "[1E-1,9E-1]" gives "1E-1" and "9E-1"; "[]" fails at once, and "1,"
        // fails after storing "1".
        std::string_view piece = text.substr(0, comma);
        if (piece.empty()) return false;
        out.push_back(piece);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// The size test refuses the bare prefix "grow_" with nothing after it.
bool xgb_is_grow_updater(std::string_view name) { return name.size() > 5 && name.substr(0, 5) == "grow_"; }

std::string xgb_labels_message(long long labels, long long rows) {
    if (labels == 0)
        return "refine_last_tree_xgb: the DMatrix has no labels; refinement needs the rows' labels: "
               "xgb.DMatrix(X, label=y)";
    return "refine_last_tree_xgb: the DMatrix has " + std::to_string(labels) + " labels for " + std::to_string(rows) +
           " rows; pass one label per row";
}

std::string xgb_no_trees_message() { return "refine_last_tree_xgb: the booster has no trees to refine"; }

std::string xgb_iteration_range_message(std::string_view iteration, long long rounds) {
    return "refine_last_tree_xgb: current_iteration " + std::string(iteration) + " is out of range; the booster has " +
           std::to_string(rounds) +
           (rounds == 1 ? " iteration (0)" : " iterations (0 to " + std::to_string(rounds - 1) + ")");
}

std::string xgb_several_alphas_message(std::string_view alphas) {
    return "refine_last_tree_xgb refines boosters of one quantile; quantile_alpha " + std::string(alphas) +
           " holds several";
}

}  // namespace qv::rules
