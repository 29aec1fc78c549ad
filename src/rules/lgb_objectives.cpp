// LightGBM's percentiles, as its regression objectives compute them
// (regression_objective.hpp): the same selections, the same arithmetic in
// the same precision. Ties are broken by a stable sort, so that which of two
// equal values (+0.0 and -0.0) is picked is fixed; LightGBM's own selection
// differs there only in the sign of a zero.
#include "rules/lgb_objectives.h"

#include <algorithm>
#include <numeric>

namespace qv::rules {

double lgb_percentile(const double* v, std::size_t n, PercentileAlpha alpha, PercentileForm form,
                      std::vector<double>& scratch) {
    if (n <= 1) return v[0];
    const auto cnt = static_cast<long long>(n);
    // sorted ascending; the k-th largest is scratch[n - 1 - k]
    scratch.assign(v, v + n);
    std::stable_sort(scratch.begin(), scratch.end());
    auto largest = [&](long long k) { return scratch[static_cast<std::size_t>(cnt - 1 - k)]; };
    double float_pos;
    long long pos;
    double bias;
    if (form == PercentileForm::since_4_1) {
        float_pos = static_cast<double>(cnt - 1) * (1.0 - alpha.value);
        pos = static_cast<long long>(float_pos) + 1;
        bias = float_pos - static_cast<double>(pos - 1);
    } else {
        if (alpha.is_float)
            float_pos = static_cast<double>((1.0f - static_cast<float>(alpha.value)) * static_cast<float>(cnt));
        else
            float_pos = (1.0 - alpha.value) * static_cast<double>(cnt);
        pos = static_cast<long long>(float_pos);
        bias = float_pos - static_cast<double>(pos);
    }
    if (pos < 1) return largest(0);
    if (pos >= cnt) return largest(cnt - 1);
    const double v1 = largest(pos - 1);
    const double v2 = largest(pos);
    return v1 - (v1 - v2) * bias;
}

double lgb_weighted_percentile(const double* v, const double* w, std::size_t n, double alpha, WeightedForm form,
                               std::vector<std::size_t>& order, std::vector<double>& cdf) {
    if (n <= 1) return v[0];
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [v](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    cdf.resize(n);
    cdf[0] = w[order[0]];
    for (std::size_t i = 1; i < n; ++i) cdf[i] = cdf[i - 1] + w[order[i]];
    const double threshold = cdf[n - 1] * alpha;
    std::size_t pos = static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), threshold) - cdf.begin());
    pos = std::min(pos, n - 1);
    if (pos == 0 || pos == n - 1) return v[order[pos]];
    const double v1 = v[order[pos - 1]];
    const double v2 = v[order[pos]];
    if (form == WeightedForm::since_4_7) {
        if (cdf[pos] - cdf[pos - 1] >= 1.0)
            return (threshold - cdf[pos - 1]) / (cdf[pos] - cdf[pos - 1]) * (v2 - v1) + v1;
        return v1;
    }
    if (cdf[pos + 1] - cdf[pos] >= 1.0) return (threshold - cdf[pos]) / (cdf[pos + 1] - cdf[pos]) * (v2 - v1) + v1;
    return v2;
}

}  // namespace qv::rules
