// How refine_tree_sklearn reads y for a tree, and the texts of the errors
// its labels and weights can raise: shared by the refinement module and the
// Dask refinement. Numbers and shapes arrive as the texts str() gives them
// (a shape of unknown rows is "(nan, 2)"), so that both raise the same
// message. No Python objects here (rules/sklearn_tree.h holds the rest).
#pragma once

#include <string>
#include <string_view>

namespace qv::rules {

/// What y is for a tree.
enum class SklearnLayout {
    mean,     // one column: one weighted mean per leaf
    outputs,  // one column per output of a regressor: one mean per output
    classes,  // a classifier's labels, one column per output
    refused,  // y's shape does not fit the tree: sklearn_y_shape_message
};

/// The layout of a y of `ndim` dimensions and `width` columns (its second
/// dimension; any value for one dimension) for a tree of `n_outputs`
/// outputs (a classifier: as many outputs as classes_ has entries). A
/// classifier takes one column per output, or one dimension for one
/// output; a regressor one column per output (one mean each) or, for one
/// output, one dimension (the leaf mean).
SklearnLayout sklearn_y_layout(bool classifier, long long n_outputs, long long ndim, long long width);

/// The ValueError for a y whose shape does not fit the tree.
std::string sklearn_y_shape_message(std::string_view n_outputs, std::string_view shape);

/// The ValueError for weights of more than one dimension.
std::string sklearn_weights_ndim_message(std::string_view shape);

/// The ValueError for a label that is none of the classes: `label` as the
/// refinement module shows it (str of a numpy float, repr of any other
/// numpy scalar's item(), else repr), `row` its row; `several` for a tree of
/// several outputs, whose `output` the message names.
std::string sklearn_unknown_label_message(bool several, std::string_view output, std::string_view label,
                                          std::string_view row);

/// The ZeroDivisionError for a leaf whose rows' weights sum to zero.
inline constexpr const char* sklearn_zero_weights_message = "Weights sum to zero, can't be normalized";

/// True when scikit-learn of the release `version` keeps a classifier's node
/// values as class fractions (1.4 and later), false for weighted class
/// counts. Read as numbers, not text: "1.10" comes after "1.4".
bool sklearn_stores_fractions(std::string_view version);

/// The TypeError of the Dask refinement for an ensemble (a forest, a
/// boosting model): what is served on Dask data, and what was given.
std::string sklearn_ensemble_message(std::string_view type_name);

}  // namespace qv::rules
