// A regression leaf's value from its rows: the weighted mean (mean.h), or the
// weighted median for a tree grown with the absolute error (the kernel in
// weighted_median.h), natively where that gives numpy's answer, else statement
// for statement through the caller's np.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/api.h"
#include "sklearn/mean.h"
#include "sklearn/weighted_median.h"

namespace qv::sk {

/// Scratch of the native median, reused from leaf to leaf.
struct LeafScratch {
    MedianScratch median;
    std::vector<double> v, w;
};

/// A leaf's value natively from the columns `c` (c.ok) over the leaf's
/// rows, all with a finite label, into `out`: the median when `median`, else
/// the mean when the caller's np.average is numpy's. False, with nothing
/// raised, when numpy must compute the leaf (leaf_value_py).
bool native_leaf_value(const Columns& c, bool median, const std::int64_t* rows, std::size_t n, LeafScratch& s,
                       Average& out);

/// One leaf's value from its rows (`targets`, `w` taken from them) through
/// the caller's np: false when no row has a finite label.
bool leaf_value_py(Ref targets, Ref w, bool median, Average& out);

}  // namespace qv::sk
