/*
 * Recognises the criteria whose leaves are medians, scans weights for the first one a weighted
 * median cannot take, and words the matching errors. The scan yields the row that the bad-weight
 * message then names.
 */
#include "rules/sklearn_tree.h"

#include <cmath>

namespace qv::rules {

bool sklearn_median_criterion(std::string_view criterion) {
    return criterion == "absolute_error" || criterion == "mae";
}

std::string sklearn_not_served(std::string_view type_name) {
    std::string s =
        "refine_tree_sklearn refines one decision tree (DecisionTreeRegressor, DecisionTreeClassifier, "
        "ExtraTreeRegressor, ExtraTreeClassifier) through its tree_; a ";
    s += type_name;
    s += " has no tree_";
    return s;
}

std::string sklearn_rows_mismatch(std::string_view what, long long len, long long n) {
    std::string s(what);
    s += " has " + std::to_string(len) + " rows, X has " + std::to_string(n);
    return s;
}

std::size_t sklearn_first_bad_median_weight(const double* w, std::size_t n) {
    // The negated test also catches NaN, for which every comparison is false; isfinite is what
    // catches positive infinity.
    for (std::size_t i = 0; i < n; ++i)
        if (!(w[i] >= 0) || !std::isfinite(w[i])) return i;
    // An empty array ends here too, so the result is an index only when it is below n.
    return n;
}

std::string sklearn_bad_median_weight(long long row, std::string_view value_text) {
    std::string s =
        "weights must be finite and not negative for a tree grown with criterion='absolute_error' (its leaves "
        "are weighted medians): weights[";
    s += std::to_string(row) + "] is ";
    s += value_text;
    return s;
}

}  // namespace qv::rules
