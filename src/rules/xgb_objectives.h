// XGBoost's objectives as its own source computes them, for the leaf rule
// that refines a tree by the library's Newton step: per row the gradient and
// the hessian at the margin of the trees before the refined one, in float32
// from float32 margins as XGBoost computes them, with the objective's
// parameters as the booster's configuration holds them (scale_pos_weight,
// tweedie_variance_power, Poisson's max_delta_step, the multi-class hessian
// factor and floor); and which objectives that rule serves.
//
// Nothing is here yet: squared error, whose gradient is prediction - label
// and hessian 1, is the mean rule of the units that refine today. The
// formulas of binary:logistic, reg:logistic, binary:logitraw,
// count:poisson, reg:gamma, reg:tweedie and multi:softprob go here, on plain
// buffers and lengths (no Python.h), each checked against its numpy
// formulation in tests/formulations.py; their .cpp joins CMakeLists.txt in
// both extensions, so that the Dask refinement sums the same gradients.
// LightGBM's counterparts (binary, cross_entropy, poisson, gamma, tweedie,
// multiclass, in double) go beside its percentiles in rules/lgb_objectives.h.
#pragma once

namespace qv::rules {}  // namespace qv::rules
