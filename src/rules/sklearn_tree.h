// What refine_tree_sklearn serves and refuses, and the texts it says so
// with. Plain C++, no Python.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::rules {

/// True for the criterion names under which scikit-learn grows a regression
/// tree's leaves as weighted medians ("mae" is the name before 1.2).
bool sklearn_median_criterion(std::string_view criterion);

/// The TypeError for a model without tree_ that is not a decision tree (a
/// forest, a gradient-boosting model): what is served, and what was given.
std::string sklearn_not_served(std::string_view type_name);

/// The ValueError for `what` ("y" or "weights") of `len` rows where X has `n`.
std::string sklearn_rows_mismatch(std::string_view what, long long len, long long n);

/// Position of the first weight that a weighted median cannot take (negative,
/// NaN or infinite), or n when all are fine.
std::size_t sklearn_first_bad_median_weight(const double* w, std::size_t n);

/// The ValueError for the bad weight `value_text` (its repr) at `row`.
std::string sklearn_bad_median_weight(long long row, std::string_view value_text);

/// The ValueError for a leaf whose weights sum past the float64 range.
inline constexpr const char* sklearn_median_weight_overflow = "the weights of a leaf's rows sum past the float64 range";

}  // namespace qv::rules
