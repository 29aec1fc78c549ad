// Pieces shared by the XGBoost units (model access, last-tree and last-round
// refinement): the JSON model, the configuration document, the iteration to
// refine, and the few version-dependent repairs the refinements make after
// writing a model back.
#pragma once

#include <vector>

#include "frame/api.h"

namespace qv {

// ---- model.cpp ----

/// booster.save_raw(raw_format="json"): new reference.
Ref save_raw_json(PyObject* booster);

/// json.loads(text) through the module global `json`, looked up now: new reference.
Ref json_loads(PyObject* text);

struct NativeXgb;

/// Taken just before booster.load_model(buf) writes a refined model into the
/// caller's booster. XGBoost before 2.0 keeps each data matrix's cached
/// predictions across a model load, so training, evaluation and predict would
/// go on from the old leaf values. For XGBoost's own Booster this puts a new
/// native learner, configured as the booster's, into its handle, so the load
/// lands on a learner without caches; commit() after the load frees the old
/// learner, and a guard left uncommitted (the load raised) puts it back.
/// Does nothing elsewhere.
class FreshLearner {
public:
    explicit FreshLearner(PyObject* booster);
    FreshLearner(const FreshLearner&) = delete;
    FreshLearner& operator=(const FreshLearner&) = delete;
    ~FreshLearner();
    void commit();

private:
    const NativeXgb* api_ = nullptr;
    Ref handle_;  // the booster's ctypes.c_void_p, changed in place
    void* old_ = nullptr;
    void* fresh_ = nullptr;
};

// ---- last_tree.cpp ----

/// The leaves of a tree from its `parents` list: the ids in range(len(parents))
/// that are nobody's parent, ascending (one marking pass for a list of ints,
/// the membership test itself for anything else).
std::vector<long long> leaves_of(const Ref& parents);

/// The three float32 hyperparameters of a configuration document.
struct Hyper {
    Ref lr, reg_alpha, reg_lambda;
};

/// learning_rate, reg_alpha, reg_lambda from `config` by the XGBoost version:
/// `tree_train_param` at or above "2.0.0" (text order), else the updater's
/// train_param (grow_colmaker first, then grow_quantile_histmaker), else the
/// fixed "Can't find hyperparameters" error.
Hyper read_hyperparameters(const Ref& config);

/// The text np.float32 gets for a base score: XGBoost 3.1 and later write it as
/// a one-element bracketed list ("[5E-1]"), which is read as its element; any
/// other value (plain text, several elements) is returned unchanged. New reference.
Ref base_score_text(PyObject* value);

/// Puts back the training configuration that loading a model resets to
/// XGBoost's defaults: booster.load_config(config_text).
void restore_config(PyObject* booster, PyObject* config_text);

/// `current_iteration`, or when it is None the last one,
/// num_boosted_rounds() - 1 (which must be an int): new reference.
Ref iteration_or_last(const Ref& booster, const Ref& current_iteration);

}  // namespace qv
