// One tree's step of a running float32 margin: each row's value in the tree,
// found by the row's leaf id, added to the row's margin in float32, as
// XGBoost's CPU predictor adds a tree to a row's prediction. Rows are
// independent, so the step runs on several threads and stays exact. Plain
// C++, no Python.h.
#pragma once

#include <cstddef>

namespace qv::kern {

/// margin[i] += values[id_i] for the n float32 leaf ids at `ids` (`stride`
/// bytes apart), on `team` threads. False, and `margin` untouched, when some
/// id is not a whole number in [0, nvalues).
bool add_leaf_values(const char* ids, std::ptrdiff_t stride, std::size_t n, const float* values, std::size_t nvalues,
                     float* margin, int team);

}  // namespace qv::kern
