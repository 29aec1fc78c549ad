// The training callback on a multi-class booster: each refined iteration's
// whole round (one tree per class) is refined as refine_last_round_xgb_c
// refines one round, against the probabilities of the earlier rounds as
// refined, and kept for the one write when training ends.
//
// The earlier rounds' prediction is kept per row and class: XGBoost's CPU
// predictor starts each row's class from its base margin or the base score
// and adds, in float32 and tree order, the leaf value of every tree of that
// class. The probabilities are that margin's softmax as XGBoost's softprob
// prediction computes it (the largest margin subtracted, expf in float32,
// summed in double, each divided by the sum rounded to float32). The margin
// starts before round 0 from XGBoost's own margin before any tree, and
// starts again from the library's margin prediction (of a copy of the model
// carrying the refined trees so far) whenever it cannot be shown to be of the
// same data matrix, base margin and round.
#pragma once

#include "frame/api.h"
#include "xgb/training.h"

namespace qv {

/// Whether the training `t` refines its iterations by rounds, decided once
/// from the configuration text (the booster and objective it names).
bool refines_by_rounds(Training& t, const Ref& config_text);

/// Refines round `k` of the training of `booster` and keeps the values of its
/// trees; `config_text` is the configuration the round grew with (empty:
/// saved now).
void refine_round_kept(Training& t, const Ref& booster, const Ref& dmatrix, long long k, const Ref& config_text);

}  // namespace qv
