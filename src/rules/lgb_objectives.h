// LightGBM's percentile of a leaf's residuals, the value its regression_l1,
// quantile and mape objectives give a leaf after growing it (their
// RenewTreeOutput), on plain buffers; and the gradients and hessians of the
// objectives whose leaves are a Newton step (binary, cross_entropy, poisson,
// gamma, tweedie, multiclass, multiclassova), written as LightGBM writes them,
// in double. No Python.h.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// ---- the Newton-step objectives ----

/// The objectives whose leaves LightGBM sets to -T(G) / (H + lambda) of the
/// gradients and hessians its objective computes (and that predict transforms).
enum class NewtonObjective { binary, cross_entropy, poisson, gamma, tweedie, multiclass, multiclassova };

/// The Newton objective named by `objective` (the model text's objective line,
/// "binary sigmoid:1", or the params' canonical name), or nullopt. Only
/// key:value arguments may follow the name (so "regression sqrt" is none).
std::optional<NewtonObjective> newton_objective(std::string_view objective);

/// LightGBM's name of the objective.
const char* newton_name(NewtonObjective o);

/// The forms of a gradient that changed between LightGBM's releases.
struct NewtonForms {
    /// Poisson's hessian exp(score) * exp(max_delta_step) (from 4.0.0 on),
    /// else exp(score + max_delta_step).
    bool poisson_product = true;
    /// cross_entropy's gradient in its 4.4.0 form (a branch at score -37),
    /// else z - label with z = 1 / (1 + exp(-score)).
    bool xentropy_branched = true;
};

/// The objective's parameters, as the booster holds them (double, as
/// LightGBM's config holds them), and the class count of the multiclass ones.
struct NewtonParams {
    NewtonObjective objective = NewtonObjective::binary;
    double sigmoid = 1.0;
    double scale_pos_weight = 1.0;
    bool is_unbalance = false;
    double poisson_max_delta_step = 0.7;
    double tweedie_variance_power = 1.5;
    int num_class = 1;
    NewtonForms forms;
};

/// The weights of the negative and positive rows of a binary loss (its
/// label_weights_) for `positives` and `negatives` rows (counted, unweighted,
/// as LightGBM counts its training rows): is_unbalance weights the rarer class
/// by the ratio of the counts, and scale_pos_weight scales the positives.
struct LabelWeights {
    double negative = 1.0;
    double positive = 1.0;
};
LabelWeights binary_label_weights(const NewtonParams& p, long long positives, long long negatives);

// Inline, so that the per-row loops call no function but exp; every unit that
// includes them is compiled without floating-point contraction (CMakeLists).

/// The gradient and hessian of one row at `score`, times its weight `w` (1
/// without weights: LightGBM's unweighted loop differs only by that exact
/// product), the label and weight as LightGBM holds them (float32).
struct GradHess {
    double g;
    double h;
};
inline GradHess binary_gradient(const NewtonParams& p, const LabelWeights& lw, bool is_pos, double score, double w) {
    const int label = is_pos ? 1 : -1;
    const double label_weight = is_pos ? lw.positive : lw.negative;
    const double response = -label * p.sigmoid / (1.0f + std::exp(label * p.sigmoid * score));
    const double abs_response = std::fabs(response);
    return {response * label_weight * w, abs_response * (p.sigmoid - abs_response) * label_weight * w};
}
inline GradHess cross_entropy_gradient(const NewtonParams& p, float label, double score, double w) {
    if (!p.forms.xentropy_branched) {
        const double z = 1.0f / (1.0f + std::exp(-score));
        return {(z - label) * w, z * (1.0f - z) * w};
    }
    if (score > -37.0) {
        const double exp_tmp = std::exp(-score);
        return {((1.0f - label) - label * exp_tmp) / (1.0f + exp_tmp) * w,
                exp_tmp / ((1 + exp_tmp) * (1 + exp_tmp)) * w};
    }
    const double exp_tmp = std::exp(score);
    return {(exp_tmp - label) * w, exp_tmp * w};
}
inline GradHess poisson_gradient(const NewtonParams& p, float label, double score, double w) {
    const double mds = p.poisson_max_delta_step;
    if (!p.forms.poisson_product) return {(std::exp(score) - label) * w, std::exp(score + mds) * w};
    const double exp_max_delta_step = std::exp(mds);
    const double exp_score = std::exp(score);
    return {(exp_score - label) * w, exp_score * exp_max_delta_step * w};
}
inline GradHess gamma_gradient(float label, double score, double w) {
    const double exp_score = std::exp(-score);
    return {(1.0 - label * exp_score) * w, label * exp_score * w};
}
inline GradHess tweedie_gradient(const NewtonParams& p, float label, double score, double w) {
    const double rho = p.tweedie_variance_power;
    const double exp_1_score = std::exp((1 - rho) * score);
    const double exp_2_score = std::exp((2 - rho) * score);
    return {(-label * exp_1_score + exp_2_score) * w, (-label * (1 - rho) * exp_1_score + (2 - rho) * exp_2_score) * w};
}

/// LightGBM's softmax of the k scores `rec` in place (Common::Softmax).
void lgb_softmax(double* rec, std::size_t k);

/// The softmax objective's gradient and hessian for class `k` of a row whose
/// softmax probability of k is `p` and whose label is `label_is_k`.
inline GradHess softmax_gradient(const NewtonParams& p, double prob, bool label_is_k, double w) {
    const double factor = static_cast<double>(p.num_class) / (p.num_class - 1.0f);
    return {(label_is_k ? prob - 1.0f : prob) * w, (factor * prob * (1.0f - prob)) * w};
}

/// One-vs-all: row `label` is positive for class k when LightGBM's
/// static_cast<int>(label) == k (a label that is no int is positive for none).
bool ova_is_pos(float label, int k);

/// Multiclass labels: the class of `label`, or -1 when LightGBM would refuse it
/// (no int in [0, num_class)).
int softmax_class(float label, int num_class);

/// The ValueError for a multiclass label out of range.
std::string softmax_label_message(int num_class);

/// The ValueError for an earlier trees' prediction of another size than the
/// rows times the trees per iteration.
inline constexpr const char* newton_margin_size_message =
    "refine_last_tree_lgb: the earlier trees' prediction has not one raw score per row and class";

/// The TypeError for an array the refinement made itself and could not read.
inline constexpr const char* newton_unreadable_message =
    "refine_last_tree_lgb: an array the refinement made from y, the weights or the prediction could not be read";

}  // namespace qv::rules
