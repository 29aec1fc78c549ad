// What the module unit (module.cpp) gives the rest of the frame and the
// bodies: the module's globals looked up at the moment of use, and the fixed
// errors, raised with the builtins captured at initialization.
#pragma once

#include "../py/ref.h"

namespace qv {

/// The module's global `name` (module namespace, then builtins), looked up now:
/// new reference; NameError "name '%U' is not defined" when neither has it.
Ref global(PyObject* name);

/// The three fixed errors, raised as `ValueError(message)` with the captured builtin.
enum class FixedError { length_mismatch, no_hyperparameters, old_version };
[[noreturn]] void raise_fixed(FixedError e);

}  // namespace qv
