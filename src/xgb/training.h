// What the XGBoost training callback keeps for each training: the refined
// trees, the configuration each tree grows with, and the running margin of the
// refinement rows.
//
// The earlier trees' prediction is kept per row: XGBoost's CPU predictor
// starts each row from its base margin or the base score and adds the float32
// leaf value of every tree in tree order, in float32, and the objectives the
// refinement serves predict that margin itself. The margin of trees [0, k + 1)
// is the margin of [0, k) plus the value tree k will hold for the row's leaf
// once written. It starts before tree 0 from what the refinement subtracted,
// and starts again from the library's own prediction (of a copy of the model
// carrying the refined trees so far) whenever it cannot be shown to be of the
// same data matrix, base margin and iteration.
//
// Each training has its own state, kept for the callback object and the
// booster trained: one callback can serve trainings in turn, or at once from
// several threads, and xgb.cv's folds each get theirs.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/api.h"
#include "py/weak_store.h"
#include "xgb/last_tree.h"
#include "xgb/roads.h"
#include "xgb/routing.h"

namespace qv {

/// One training's refinements, for one booster.
struct Training {
    Ref booster;                                   // weak reference to the booster trained
    unsigned long thread = 0;                      // the thread that runs the training
    unsigned long long order = 0;                  // when it began, among all trainings
    long long start = 0;                           // the booster's rounds before training began
    long long last_epoch = -1;                     // the last iteration after_iteration saw
    std::vector<std::pair<long long, Ref>> trees;  // refined tree's position, its new split_conditions
    Ref config_text;                               // the configuration before iteration `config_epoch`
    long long config_epoch = -1;
    Ref dmatrix;                     // weak reference to the matrix the margin is of
    std::vector<float> base_margin;  // that matrix's base margin (empty: none)
    long long next = -1;             // the margin is of trees [0, next); -1: none
    std::vector<float> margin;
    // A classifier refined by rounds (training_round.h) keeps `per_round`
    // trees per iteration, one per class, and `per_round` margin values per
    // row (row by row); -1: not decided yet.
    int by_rounds = -1;
    long long per_round = 1;
    bool class_prediction = false;  // multi:softmax: the booster predicts the class, not probabilities
    MatrixRows rows;                // the refinement rows the new trees are walked with
};

/// The trainings of one callback object, by the address of their booster.
struct Trainings {
    std::unordered_map<PyObject*, Training> by_booster;
};

/// The trainings kept for each callback object.
WeakStore<Trainings>& trainings();

/// A number larger than any earlier call gave: the order trainings began in.
unsigned long long next_training_order();

/// The object a weak reference points to (borrowed), or null when dead.
PyObject* weak_target(const Ref& weak);

/// The training of `booster` kept for `callback`, or null.
Training* training_of(PyObject* callback, PyObject* booster);

/// False when the environment sets QV_MARGIN_CACHE=0: every refined
/// iteration then predicts the earlier trees with the library.
bool margin_cache_enabled();

/// The refined trees kept by `t` of iterations below `rounds`, as a write of all of them;
/// `positions` holds the trees' positions the write refers to.
TreeWrites writes_of(const Training& t, long long rounds, std::vector<Ref>& positions);

/// The booster with the trees refined below round `k` carrying their new
/// values: a copy, or the booster itself when none is refined yet.
Ref refined_so_far(const Training& t, const Ref& booster, long long k);

/// The prediction of trees [0, k) for the refinement rows, trees refined so
/// far carrying their new values: the kept margin when it is of this matrix
/// and iteration, else the library's prediction (kept as the new margin),
/// asked for as a margin when `margin` is set.
Ref earlier_prediction(Training& t, const Ref& booster, const Ref& dmatrix, const Ref& iteration, long long k,
                       bool margin);

/// Starts the margin before tree 0 from what the refinement of iteration 0
/// started from (the matrix's base margin, the base score for every row, or
/// the margin XGBoost predicts before any tree).
void start_margin(Training& t, const Ref& dmatrix, const TreeRefinement& r);

/// Adds each row's value in tree k, as the write will store it, to a margin
/// of trees [0, k); a margin that cannot follow is dropped.
void advance_margin(Training& t, const TreeRefinement& r, long long k);

}  // namespace qv
