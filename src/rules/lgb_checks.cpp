/*
 * Compares row counts and holds the texts for mismatched and empty input as plain strings, leaving
 * the raising to the caller.
 */
#include "rules/lgb_checks.h"

#include <cstdio>

namespace qv::rules {

std::optional<std::string> rows_mismatch(std::string_view what, long long got, long long rows) {
    if (got == rows) return std::nullopt;
    char counts[96];
    // Two 64-bit numbers take at most 20 characters each, so the text fits.
    std::snprintf(counts, sizeof counts, " has %lld rows, but X has %lld", got, rows);
    return "refine_last_tree_lgb: " + std::string(what) + counts + " (one " + (what == "y" ? "label" : "weight") +
           " per row of X, matched by position)";
}

const char* const empty_rows_message =
    "refine_last_tree_lgb: X has no rows, so there is nothing to refine the leaves from";

}  // namespace qv::rules
