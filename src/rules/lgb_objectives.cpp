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

// ---- the Newton-step objectives ----
//
// Each gradient is LightGBM's expression (binary_objective.hpp,
// xentropy_objective.hpp, regression_objective.hpp, multiclass_objective.hpp)
// in its own order and types: the labels and weights are float32 (label_t),
// `1.0f - label` is a float subtraction, everything else double. LightGBM
// then stores each value as a float32 for its histograms; the refinement sums
// them in double instead, as they are computed.

#include <cmath>
#include <cstdio>

namespace qv::rules {

std::optional<NewtonObjective> newton_objective(std::string_view objective) {
    const std::size_t blank = objective.find(' ');
    const std::string_view name = objective.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? std::string_view{} : objective.substr(blank + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find(' ');
        const std::string_view arg = rest.substr(0, next);
        if (!arg.empty() && arg.find(':') == std::string_view::npos) return std::nullopt;
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    static constexpr std::pair<std::string_view, NewtonObjective> names[] = {
        {"binary", NewtonObjective::binary},
        {"cross_entropy", NewtonObjective::cross_entropy},
        {"poisson", NewtonObjective::poisson},
        {"gamma", NewtonObjective::gamma},
        {"tweedie", NewtonObjective::tweedie},
        {"multiclass", NewtonObjective::multiclass},
        {"multiclassova", NewtonObjective::multiclassova},
    };
    for (const auto& [n, o] : names)
        if (n == name) return o;
    return std::nullopt;
}

const char* newton_name(NewtonObjective o) {
    switch (o) {
        case NewtonObjective::binary: return "binary";
        case NewtonObjective::cross_entropy: return "cross_entropy";
        case NewtonObjective::poisson: return "poisson";
        case NewtonObjective::gamma: return "gamma";
        case NewtonObjective::tweedie: return "tweedie";
        case NewtonObjective::multiclass: return "multiclass";
        case NewtonObjective::multiclassova: return "multiclassova";
    }
    return "";
}

LabelWeights binary_label_weights(const NewtonParams& p, long long positives, long long negatives) {
    LabelWeights lw;
    if (p.is_unbalance && positives > 0 && negatives > 0) {
        if (positives > negatives)
            lw.negative = static_cast<double>(positives) / static_cast<double>(negatives);
        else
            lw.positive = static_cast<double>(negatives) / static_cast<double>(positives);
    }
    lw.positive *= p.scale_pos_weight;
    return lw;
}

void lgb_softmax(double* rec, std::size_t k) {
    double wmax = rec[0];
    for (std::size_t i = 1; i < k; ++i) wmax = std::max(rec[i], wmax);
    double wsum = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        rec[i] = std::exp(rec[i] - wmax);
        wsum += rec[i];
    }
    for (std::size_t i = 0; i < k; ++i) rec[i] /= wsum;
}

bool ova_is_pos(float label, int k) {
    // static_cast<int> of a float outside int's range is undefined; LightGBM's
    // labels are class numbers, and no such label is class k.
    if (!(label > -2147483648.0f && label < 2147483648.0f)) return false;
    return static_cast<int>(label) == k;
}

int softmax_class(float label, int num_class) {
    if (!(label > -1.0f && label < static_cast<float>(num_class))) return -1;
    const int c = static_cast<int>(label);
    return c >= 0 && c < num_class ? c : -1;
}

std::string softmax_label_message(int num_class) {
    char n[24];
    std::snprintf(n, sizeof n, "%d", num_class);
    return std::string("refine_last_tree_lgb: a multiclass booster's labels are class numbers in [0, ") + n +
           "), as LightGBM trains on them; y holds a label outside that range";
}

}  // namespace qv::rules
