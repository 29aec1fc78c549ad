// The Newton step of LightGBM's classifiers and count models: each reached
// leaf of the last iteration's trees set to -lr * T(G) / (H + lambda) of the
// gradients and hessians LightGBM's objective gives the refinement rows at
// the margin of the trees before them (rules/lgb_objectives.h), clamped to
// the booster's max_delta_step.
#pragma once

#include <functional>
#include <vector>

#include "py/ref.h"
#include "rules/lgb_objectives.h"
#include "rules/lgb_params.h"

namespace qv::lgb {

/// What the last tree's body has read before the Newton step.
struct NewtonInputs {
    rules::NewtonObjective objective;
    long long classes = 1;        // trees per iteration: one per class for multiclass*
    Ref num_trees;                // all trees of the booster
    std::vector<Ref> num_leaves;  // per tree of the last iteration
    std::vector<Ref> init;        // per tree of the first iteration, when that is refined: its initial score or empty
    Ref leaves;                   // pred_leaf of the last iteration: (n,) or (n, classes)
    Ref pred;                     // the raw margin of the earlier iterations; empty for the first
    Ref lr, reg_lambda, reg_alpha;
    int threads = 1;  // the booster's trained thread count, for the per-row work
};

/// Writes `value` into leaf `leaf_id` of tree `tree_id` (Python ints).
using WriteLeaf = std::function<void(PyObject* tree_id, PyObject* leaf_id, PyObject* value)>;

/// True when the kind's objective is refined by the Newton step.
inline bool is_newton(const rules::ModelKind& k) { return rules::newton_kind(k).has_value(); }

/// The Newton step on every tree of the last iteration, class by class and
/// leaf by leaf in ascending order; everything is read and every gradient
/// formed before the first write. `y` and `weights` are positional (arrays or
/// None).
void refine_newton(const Ref& booster, const rules::ModelKind& kind, const NewtonInputs& in, PyObject* y,
                   PyObject* weights, const WriteLeaf& write);

}  // namespace qv::lgb
