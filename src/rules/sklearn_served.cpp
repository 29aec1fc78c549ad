/*
 * Matches the shape of y to a tree's output count, tells from the release text how node values are
 * stored, and words the errors for labels, weights and unsupported models. The functions share no
 * state and work on numbers and texts alone.
 */
#include "rules/sklearn_served.h"

namespace qv::rules {

SklearnLayout sklearn_y_layout(bool classifier, long long n_outputs, long long ndim, long long width) {
    // A y of shape (n, 1) also fits a one-output tree, so a one-output regressor gets outputs for
    // it, and mean only for a one-dimensional y.
    const bool columns = ndim == 2 && width == n_outputs;
    if (classifier) return columns || (ndim == 1 && n_outputs == 1) ? SklearnLayout::classes : SklearnLayout::refused;
    if (columns) return SklearnLayout::outputs;
    return ndim == 1 && n_outputs == 1 ? SklearnLayout::mean : SklearnLayout::refused;
}

std::string sklearn_y_shape_message(std::string_view n_outputs, std::string_view shape) {
    return "y must have one column per output of the tree: the tree has " + std::string(n_outputs) +
           " outputs, y has shape " + std::string(shape);
}

std::string sklearn_weights_ndim_message(std::string_view shape) {
    return "weights must be one-dimensional, got shape " + std::string(shape);
}

std::string sklearn_unknown_label_message(bool several, std::string_view output, std::string_view label,
                                          std::string_view row) {
    std::string where = several ? "y[:, " + std::string(output) + "] holds labels that are not among model.classes_[" +
                                      std::string(output) + "]"
                                : std::string("y holds labels that are not among model.classes_");
    return where + ": " + std::string(label) + " in row " + std::string(row);
}

bool sklearn_stores_fractions(std::string_view version) {
    // strtol's reading: leading digits, then a '.' and the minor's digits.
    auto number = [&version](std::size_t& at) {
        long n = 0;
        // The bound on n ends the loop before a long run of digits can overflow; n stays below
        // 1000000, and by then both comparisons at the end are already decided.
        while (at < version.size() && version[at] >= '0' && version[at] <= '9' && n < 100000)
            n = n * 10 + (version[at++] - '0');
        return n;
    };
    std::size_t at = 0;
    const long major = number(at);
    long minor = 0;
    // Without a '.' right after the major's digits the minor stays 0, so "1" gives false; "1.10.2"
    // reads as 1 and 10 and gives true. A text without leading digits has major 0, hence false.
    if (at < version.size() && version[at] == '.') {
        ++at;
        minor = number(at);
    }
    return major > 1 || (major == 1 && minor >= 4);
}

std::string sklearn_ensemble_message(std::string_view type_name) {
    return "refine_tree_sklearn refines fitted scikit-learn decision trees (DecisionTreeRegressor, "
           "DecisionTreeClassifier, ExtraTreeRegressor, ExtraTreeClassifier); " +
           std::string(type_name) + " is not one of them";
}

}  // namespace qv::rules
