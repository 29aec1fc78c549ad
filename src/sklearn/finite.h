// Rows whose label is not finite (NaN or an infinity, which only floating
// labels can hold) belong to no leaf: they are left out of their leaf's mean,
// median, and of whether the leaf is reached at all. Natively for plain
// arrays, else through the caller's np (finite_rows in tests/formulations.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/api.h"
#include "py/array.h"

namespace qv::sk {

/// True when the label column holds a NaN or an infinity.
bool has_nonfinite(const ArrayView& yv);

/// The leaf ids of `lv` (keys in [0, nkeys)) with every row whose label in
/// `yv` is not finite, and every row of no leaf, moved to no leaf (-1).
std::vector<std::int64_t> finite_keys(const ArrayView& lv, const ArrayView& yv, std::size_t nkeys);

/// `rows` without those whose label in `yv` is not finite, in `out`; `rows`
/// itself when all are finite. `n` becomes the number left.
const std::int64_t* finite_only(const ArrayView& yv, const std::int64_t* rows, std::size_t& n,
                                std::vector<std::int64_t>& out);

/// finite_rows(targets_, w_) through the caller's np: the leaf's labels and
/// weights without the rows whose label is not finite (floating labels only).
/// False when no row is left.
bool finite_rows_py(Ref& targets, Ref& w);

}  // namespace qv::sk
