#include "rules/lgb_checks.h"

#include <cstdio>

namespace qv::rules {

std::optional<std::string> rows_mismatch(std::string_view what, long long got, long long rows) {
    if (got == rows) return std::nullopt;
    char counts[96];
    std::snprintf(counts, sizeof counts, " has %lld rows, but X has %lld", got, rows);
    return "refine_last_tree_lgb: " + std::string(what) + counts + " (one " + (what == "y" ? "label" : "weight") +
           " per row of X, matched by position)";
}

const char* const empty_rows_message =
    "refine_last_tree_lgb: X has no rows, so there is nothing to refine the leaves from";

std::string steps_message(StepsKind k, std::string_view shown) {
    const std::string head = "RefinementCallbackLGB: n_refinement_steps must be \"all\" or a non-negative int";
    switch (k) {
        case StepsKind::all:
        case StepsKind::count: return {};
        case StepsKind::other_text:
            return head + " (the number of first iterations to refine), got " + std::string(shown);
        case StepsKind::negative: return head + " (0 refines none), got " + std::string(shown);
        case StepsKind::wrong_type: return head + ", got " + std::string(shown);
    }
    return head;
}

}  // namespace qv::rules
