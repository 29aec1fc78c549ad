// What the last-round refinement of an XGBoost classifier accepts, decided on
// plain numbers and buffers: the shape of a round (one tree per class) and the
// labels of the refinement rows. No Python here; the caller raises the
// message as a ValueError before anything is written into the model.
#pragma once

#include <cstddef>
#include <string>

namespace qv::rules {

/// The outcome of a check: ok, or the message to raise.
struct Verdict {
    bool ok = true;
    std::string message;
};

/// A round of `trees` trees of a booster of `classes` classes (XGBoost's
/// num_class: 0 for a binary:logistic booster, which grows one tree per
/// round). Refused when the round holds more trees than classes, as
/// num_parallel_tree > 1 grows it: the step treats tree k as the tree of
/// class k. `round` names the round in the message.
Verdict check_round_trees(long long round, std::size_t trees, long long classes);

/// The labels of the refinement rows (`n_labels` values, as the data matrix
/// holds them) for `n_rows` rows and a round of `classes` trees, one per class
/// (1 for binary:logistic). Labels must be one per row; 0 or 1 for one tree,
/// else integers 0 .. classes-1, each class held by at least one row.
Verdict check_round_labels(const float* labels, std::size_t n_labels, std::size_t n_rows, std::size_t classes);
Verdict check_round_labels(const double* labels, std::size_t n_labels, std::size_t n_rows, std::size_t classes);

}  // namespace qv::rules
