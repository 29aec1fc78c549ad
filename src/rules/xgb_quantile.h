// The leaf rule XGBoost applies to the trees of its quantile-type objectives
// (reg:absoluteerror, reg:quantileerror): after a tree is grown, each leaf gets
// the alpha-quantile of the residuals of its rows, times the learning rate,
// in place of the gradient step. Without weights the quantile interpolates
// linearly between order statistics; with weights it is a step function of
// the weighted cdf, which XGBoost accumulates in float. Plain C++ on pointers
// and lengths; the results equal XGBoost's own bit for bit.
#pragma once

#include <cstddef>
#include <vector>

namespace qv::rules {

/// The alpha-quantile of values[0, n) (n > 0, no NaN) by XGBoost's linear
/// interpolation: below 1/(n+1) the smallest, above n/(n+1) the largest,
/// else v[k] + d * (v[k+1] - v[k]) with the difference in T and the rest in
/// double, rounded to T. `order` is scratch space.
template <class T>
T leaf_quantile(const T* values, std::size_t n, double alpha, std::vector<std::size_t>& order);

/// The weighted alpha-quantile of values[0, n) with weights[0, n) (n > 0):
/// values stably sorted, the weights summed along that order in W, and the
/// first value whose running sum reaches W(total * alpha) (the last value
/// when none does). `order` and `cdf` are scratch space.
template <class T, class W>
T leaf_weighted_quantile(const T* values, const W* weights, std::size_t n, double alpha,
                         std::vector<std::size_t>& order, std::vector<W>& cdf);

}  // namespace qv::rules
