// LightGBM's leaf setter and the booster's native handle it writes through.
#pragma once

#include "py/ref.h"

namespace qv::lgb {

/// The booster's native handle: `self.handle`, or `self._handle` where only
/// that exists (LightGBM 4 keeps it under that name). New reference.
Ref booster_handle(PyObject* self);

}  // namespace qv::lgb
