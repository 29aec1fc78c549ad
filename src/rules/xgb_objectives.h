// XGBoost's objectives as its own source computes them, for the leaf rule
// that refines a tree by the library's Newton step: per row the gradient and
// the hessian at the margin of the trees before the refined one, in float32
// from float32 margins as XGBoost computes them, with the objective's
// parameters as the booster's configuration holds them (scale_pos_weight,
// tweedie_variance_power, Poisson's max_delta_step); and which objectives
// that rule serves.
//
// Squared error, whose gradient is prediction - label and hessian 1, keeps
// the mean rule of the units that refine it (and the quantile objectives
// their quantile rule); the objectives here are the ones whose step is not
// in the units of the residuals. Plain buffers and lengths, no Python.h, so
// that the Dask refinement can sum the same gradients. Each formula is
// checked against its numpy formulation in tests/formulations.py.
// LightGBM's counterparts (in double) go beside its percentiles in
// rules/lgb_objectives.h.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::rules {

/// The objectives refined by the Newton step, each with the formulas of
/// XGBoost's regression objectives (src/objective/regression_loss.h and
/// regression_obj.cu), which are the same in every release from 1.6 on.
enum class XgbNewton {
    none,      // not a Newton-step objective
    logistic,  // binary:logistic, reg:logistic: the margin's sigmoid is the prediction
    logitraw,  // binary:logitraw: the same loss on the margin itself
    poisson,   // count:poisson: log link, hessian exp(margin + max_delta_step)
    gamma,     // reg:gamma: log link, gamma deviance
    tweedie,   // reg:tweedie: log link, variance power rho
};

/// The Newton-step kind of a configured objective name (none for the rest).
XgbNewton xgb_newton_objective(std::string_view objective);

/// The objective's parameters as the booster's configuration holds them.
struct XgbObjectiveParams {
    XgbNewton kind = XgbNewton::none;
    /// Multiplies the weight of rows labelled exactly 1 (reg_loss_param: the
    /// logistic objectives and, from XGBoost 2.0, reg:gamma); 1 where the
    /// configuration has none.
    float scale_pos_weight = 1.0f;
    /// count:poisson's own max_delta_step (poisson_regression_param), which
    /// only raises the hessian; not the tree parameter of the same name.
    float poisson_max_delta_step = 0.7f;
    /// reg:tweedie's tweedie_variance_power.
    float tweedie_variance_power = 1.5f;
};

/// XGBoost's float32 sigmoid (common::Sigmoid): 1 / (exp(min(-x, 88.7)) + 1
/// + 1e-16), each operation in float32.
float xgb_sigmoid(float x);

/// The gradient pair XGBoost gives row i: grad[i] = g * w and hess[i] = h * w
/// for its objective's g and h at margin[i] and label[i], w the row's weight
/// (1 when `weight` is null), times scale_pos_weight for a label of exactly
/// 1 where the objective applies it. A row whose weighted gradient or hessian
/// is not finite gets NaN in both, so that a leaf's sums leave it out.
void xgb_gradient_pairs(const XgbObjectiveParams& p, const float* margin, const float* label, const float* weight,
                        std::size_t n, float* grad, float* hess);

/// The ValueError message when the margin, the labels and the weights of the
/// refinement rows are not one number per row each.
extern const char* const xgb_pairs_rows_message;

}  // namespace qv::rules
