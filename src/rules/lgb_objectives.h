// LightGBM's percentile of a leaf's residuals, the value its regression_l1,
// quantile and mape objectives give a leaf after growing it (their
// RenewTreeOutput), on plain buffers. No Python.h.
#pragma once

#include <cstddef>
#include <vector>

namespace qv::rules {

/// How LightGBM interpolates the unweighted percentile: before 4.1.0 at
/// position (1 - alpha) * n of the values in descending order, from 4.1.0 on
/// at (n - 1) * (1 - alpha).
enum class PercentileForm { before_4_1, since_4_1 };

/// How LightGBM interpolates the weighted percentile between the two values
/// around the threshold: before 4.7.0 by the weights past the upper one (and
/// the upper value where they are below 1), from 4.7.0 on by the upper one's
/// own weight (and the lower value where it is below 1).
enum class WeightedForm { before_4_7, since_4_7 };

/// The alpha of a percentile as LightGBM holds it: 0.5 (a double) for
/// regression_l1 and mape, the objective's alpha rounded to float32 for
/// quantile (which the older interpolation then computes with in float).
struct PercentileAlpha {
    double value;
    bool is_float;
};

/// LightGBM's unweighted percentile (PercentileFun) of the n values `v`
/// (n >= 1). `scratch` is working space.
double lgb_percentile(const double* v, std::size_t n, PercentileAlpha alpha, PercentileForm form,
                      std::vector<double>& scratch);

/// LightGBM's weighted percentile (WeightedPercentileFun) of the n values `v`
/// with weights `w` (n >= 1): the values stably sorted, a running sum of
/// their weights in double, and LightGBM's interpolation between neighbours.
/// `order` and `cdf` are working space.
double lgb_weighted_percentile(const double* v, const double* w, std::size_t n, double alpha, WeightedForm form,
                               std::vector<std::size_t>& order, std::vector<double>& cdf);

}  // namespace qv::rules
