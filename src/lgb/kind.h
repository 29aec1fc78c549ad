// What kind of LightGBM booster is refined, and what it holds: its kind from
// the model text of its last iteration (what `predict` itself obeys) or, for
// an object without model text, from its params, which the refinement's
// refusals go by; the initial score folded into its first tree; its
// hyperparameters; the thread count it was trained with.
#pragma once

#include "frame/api.h"
#include "py/ref.h"
#include "rules/lgb_params.h"

namespace qv::lgb {

/// Adds `note` to the exception being raised when `applies()` says so; the
/// exception keeps its type, message and traceback.
template <class Pred>
void add_note_if(const char* note, Pred applies) {
    note_pending_exception([&](PyObject* e) {
        if (applies(e)) add_note_once(e, py_str(note).get());
    });
}

/// The kind of `booster`: from the text of its last iteration when it has
/// `model_to_string` (what `predict` itself obeys), else from its params.
rules::ModelKind model_kind(PyObject* booster, PyObject* num_trees);

/// The initial score that LightGBM folded into the booster's first tree, as a
/// Python float, or an empty Ref when there is none to keep (new reference).
///
/// With boost_from_average LightGBM adds its initial score to every leaf and
/// internal value of tree 0 and sets that tree's shrinkage to 1; a tree that
/// found no split holds the score as its one leaf. The root's internal value is
/// then the score itself (LightGBM 3.3), or the score plus the shrunk root step
/// (4.x, which gives the root an output of its own; that step is close to zero
/// at the average the score was boosted from). The dump prints it at full
/// precision; a booster loaded from model text has it to six digits only.
/// `index` picks the tree of tree_info (a multiclass booster's first
/// iteration holds one such tree per class).
Ref initial_score(PyObject* tree_info, const rules::ModelKind& kind, Py_ssize_t index = 0);

/// The hyperparameter `key` (learning_rate, reg_alpha, reg_lambda, alpha):
/// booster.params[key] as stored; where params has no such key, the first of
/// LightGBM's own name and aliases for it that params holds, as stored; else
/// the value the parameters section of the model text gives (LightGBM writes
/// every hyperparameter there, also the defaults a bare lgb.train call uses),
/// as a Python float. Only where none exists, the KeyError of params[key],
/// with a note.
Ref hyperparameter(const Ref& b, const char* key, const rules::ModelKind& kind);

/// The thread count `booster` was trained with, as its params set it, when it
/// is a genuine lgb.Booster and the count is a positive int; else an empty Ref.
/// LightGBM's predict does not take it from the booster and runs on every core,
/// which on a shared machine costs far more than the prediction itself; the
/// result does not depend on it, as each row's sum runs on one thread.
Ref trained_threads(PyObject* booster);

}  // namespace qv::lgb
