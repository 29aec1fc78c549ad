// What the subsystem units need from the module frame: global lookup at the
// moment of use and the fixed errors (module.h), the objects captured at
// initialization (originals.h), the rule for later assignments to "int"
// parameters, and the bodies' signature; and what the frame needs from the
// subsystem units: the bodies and the hooks the function table names.
#pragma once

#include "../py/ref.h"
#include "module.h"
#include "originals.h"

namespace qv {

/// Arguments of one call after binding, conversion and type tests.
/// `args[i]` is the borrowed object bound to parameter i (for a method, 0 is self).
/// `func` is the function object being called (borrowed).
struct CallArgs {
    PyObject* const* args;
    PyObject* func;
    PyObject* operator[](std::size_t i) const noexcept { return args[i]; }
};

/// A function body: returns a new reference or throws PyErrorSet.
using Body = Ref (*)(const CallArgs&);

/// The class a method was defined in, for zero-argument super() (borrowed; null if none).
PyObject* defining_class(PyObject* func);

/// A value later assigned to a parameter annotated "int": must be exactly int or
/// None, else TypeError "Expected int, got <type>". Returns v for chaining.
PyObject* assign_int(PyObject* v);

// ---- bodies, one unit per subsystem ----

// sklearn/tree.cpp
Ref refine_tree_sklearn(const CallArgs&);
// positions.cpp
Ref find_positions_in_array(const CallArgs&);
// xgb/model.cpp
Ref np_encoder_default(const CallArgs&);
Ref get_split_conditions(const CallArgs&);
Ref set_split_conditions(const CallArgs&);
// xgb/last_tree.cpp
Ref refine_last_tree_xgb(const CallArgs&);
// xgb/callback.cpp
Ref callback_xgb_init(const CallArgs&);
Ref callback_xgb_before_training(const CallArgs&);
Ref callback_xgb_before_iteration(const CallArgs&);
Ref callback_xgb_after_iteration(const CallArgs&);
Ref callback_xgb_after_training(const CallArgs&);
Ref callback_xgb_deepcopy(const CallArgs&);
// xgb/guards.cpp
/// The XGBoost refinements' note hook, which the function table also calls
/// when a type test fails: adds a note to the pending exception (same type,
/// same message) when an argument is a recognisable mistake: a scikit-learn
/// wrapper for the booster, an array or data frame for the data matrix.
/// Either may be null. Leaves the error indicator set, as it found it.
void note_argument_mistakes(PyObject* booster, PyObject* dmatrix);
// xgb/last_round.cpp
Ref refine_last_round_xgb_c(const CallArgs&);
// lgb/setter.cpp
Ref lgb_set_leaf_output(const CallArgs&);
// lgb/last_tree.cpp
Ref refine_last_tree_lgb(const CallArgs&);
// lgb/callback.cpp
Ref callback_lgb_init(const CallArgs&);
Ref callback_lgb_call(const CallArgs&);

}  // namespace qv
