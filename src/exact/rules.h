// The rules of what is served or refused (src/rules/), as functions of the
// _exact module for dask.py: the ones the refinement module decides with and
// takes its messages from. Each turns plain str, int and bool arguments into
// a decision, or raises the refinement module's exception with its message,
// so that dask.py restates none of them.
#pragma once

#include "py/ref.h"

namespace qv {

/// Adds the rules functions to `module` (its exec slot): 0, or -1 with an
/// exception set.
int add_rules(PyObject* module) noexcept;

}  // namespace qv
