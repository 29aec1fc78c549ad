// The model access every XGBoost unit shares: the JSON model text, json.loads
// through the module global, and the fresh learner a write-back loads onto
// where XGBoost keeps stale predictions.
#pragma once

#include "frame/api.h"

namespace qv {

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

}  // namespace qv
