#include "rules/xgb_objectives.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Compiled without contraction (CMakeLists.txt): XGBoost rounds every product
// and sum of these formulas on its own, and so must they here.

namespace qv::rules {

const char* const xgb_pairs_rows_message =
    "refine_last_tree_xgb: the margin, labels and weights of the DMatrix are not one number per row";

XgbNewton xgb_newton_objective(std::string_view objective) {
    if (objective == "binary:logistic" || objective == "reg:logistic") return XgbNewton::logistic;
    if (objective == "binary:logitraw") return XgbNewton::logitraw;
    if (objective == "count:poisson") return XgbNewton::poisson;
    if (objective == "reg:gamma") return XgbNewton::gamma;
    if (objective == "reg:tweedie") return XgbNewton::tweedie;
    return XgbNewton::none;
}

float xgb_sigmoid(float x) {
    constexpr float eps = 1e-16f;  // XGBoost's guard against a zero divisor
    x = std::min(-x, 88.7f);       // and against exp overflowing
    const float denom = std::exp(x) + 1.0f + eps;
    return 1.0f / denom;
}

namespace {

/// g and h of one row before its weight.
struct Pair {
    float g, h;
};

Pair logistic_pair(float p, float y) {
    // The hessian is floored so that a saturated row still divides.
    return {p - y, std::fmax(p * (1.0f - p), 1e-16f)};
}

Pair pair_of(const XgbObjectiveParams& prm, float m, float y) {
    switch (prm.kind) {
        case XgbNewton::logistic:
        case XgbNewton::logitraw:
            // The prediction is the sigmoid of the margin for both; logitraw
            // only predicts the margin itself.
            return logistic_pair(xgb_sigmoid(m), y);
        case XgbNewton::poisson: return {std::exp(m) - y, std::exp(m + prm.poisson_max_delta_step)};
        case XgbNewton::gamma: {
            // XGBoost 1.x writes y / exp(m), later releases y / p with
            // p = exp(m): the same float32 operations.
            const float p = std::exp(m);
            return {1.0f - y / p, y / p};
        }
        case XgbNewton::tweedie: {
            const float rho = prm.tweedie_variance_power;
            const float g = -y * std::exp((1 - rho) * m) + std::exp((2 - rho) * m);
            const float h = -y * (1 - rho) * std::exp((1 - rho) * m) + (2 - rho) * std::exp((2 - rho) * m);
            return {g, h};
        }
        case XgbNewton::none: break;
    }
    return {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
}

bool scales_positives(XgbNewton kind) {
    return kind == XgbNewton::logistic || kind == XgbNewton::logitraw || kind == XgbNewton::gamma;
}

}  // namespace

void xgb_gradient_pairs(const XgbObjectiveParams& p, const float* margin, const float* label, const float* weight,
                        std::size_t n, float* grad, float* hess) {
    const bool scaled = scales_positives(p.kind);
    for (std::size_t i = 0; i < n; ++i) {
        const float y = label[i];
        float w = weight ? weight[i] : 1.0f;
        if (scaled && y == 1.0f) w *= p.scale_pos_weight;
        const Pair q = pair_of(p, margin[i], y);
        const float g = q.g * w;
        const float h = q.h * w;
        if (std::isfinite(g) && std::isfinite(h)) {
            grad[i] = g;
            hess[i] = h;
        } else {
            grad[i] = hess[i] = std::numeric_limits<float>::quiet_NaN();
        }
    }
}

}  // namespace qv::rules
