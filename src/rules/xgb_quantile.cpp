/*
 * Finds one leaf's quantile without moving the values: both functions sort an array of positions,
 * then read values and weights through it. The unweighted form interpolates between two neighbours
 * in that order; the weighted form walks a running sum of weights and returns an actual value of
 * the leaf. Both need n > 0, and both overwrite the scratch vectors, so a caller can reuse them
 * from leaf to leaf.
 */
#include "rules/xgb_quantile.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::rules {

namespace {

/// Positions 0..n-1 stably sorted by value: ties keep row order, as XGBoost's
/// stable sort and numpy's argsort(kind="stable") keep them.
template <class T>
void sort_positions(const T* values, std::size_t n, std::vector<std::size_t>& order) {
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [values](std::size_t l, std::size_t r) { return values[l] < values[r]; });
}

}  // namespace

template <class T>
T leaf_quantile(const T* values, std::size_t n, double alpha, std::vector<std::size_t>& order) {
    sort_positions(values, n, order);
    const double nd = static_cast<double>(n);
    // The two ends have no neighbour to interpolate with. For n = 1 both bounds are 0.5, so a
    // single value is returned before order[i + 1] is read.
    if (alpha <= 1 / (nd + 1)) return values[order.front()];
    if (alpha >= nd / (nd + 1)) return values[order.back()];
    const double x = alpha * (nd + 1);
    const double k = std::floor(x) - 1;
    // For n = 4 and alpha = 0.5, x is 2.5, k is 1 and d is 0.5: halfway between the second and
    // third smallest values.
    const double d = (x - 1) - k;
    const auto i = static_cast<std::size_t>(k);
    const T v0 = values[order[i]];
    const T v1 = values[order[i + 1]];
    const T diff = v1 - v0;  // in T, as the library subtracts
    const double scaled = d * static_cast<double>(diff);
    const double sum = static_cast<double>(v0) + scaled;
    return static_cast<T>(sum);
}

template <class T, class W>
T leaf_weighted_quantile(const T* values, const W* weights, std::size_t n, double alpha,
                         std::vector<std::size_t>& order, std::vector<W>& cdf) {
    sort_positions(values, n, order);
    cdf.resize(n);
    W running = weights[order[0]];
    cdf[0] = running;
    for (std::size_t i = 1; i < n; ++i) {
        // Rounding in W depends on the order of the additions, so summing in row order or in a
        // wider type could move the chosen index.
        running = running + weights[order[i]];
        cdf[i] = running;
    }
    // The product is taken in double and then narrowed, so the comparison is made in the type of
    // the cdf. Sorted weights 1, 1, 2 with alpha 0.5 give the cdf 1, 2, 4 and the threshold 2,
    // hence the second value.
    const W thresh = static_cast<W>(static_cast<double>(cdf.back()) * alpha);
    std::size_t idx = n - 1;
    for (std::size_t i = 0; i < n; ++i)
        if (cdf[i] >= thresh) {
            idx = i;
            break;
        }
    return values[order[idx]];
}

// The templates are defined in this file, so a new type combination needs its own instantiation
// here to link.
template float leaf_quantile<float>(const float*, std::size_t, double, std::vector<std::size_t>&);
template double leaf_quantile<double>(const double*, std::size_t, double, std::vector<std::size_t>&);
template float leaf_weighted_quantile<float, float>(const float*, const float*, std::size_t, double,
                                                    std::vector<std::size_t>&, std::vector<float>&);
template float leaf_weighted_quantile<float, double>(const float*, const double*, std::size_t, double,
                                                     std::vector<std::size_t>&, std::vector<double>&);
template double leaf_weighted_quantile<double, float>(const double*, const float*, std::size_t, double,
                                                      std::vector<std::size_t>&, std::vector<float>&);
template double leaf_weighted_quantile<double, double>(const double*, const double*, std::size_t, double,
                                                       std::vector<std::size_t>&, std::vector<double>&);

}  // namespace qv::rules
