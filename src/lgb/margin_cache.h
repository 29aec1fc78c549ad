// The LightGBM callback's margin cache: the earlier trees' prediction on the
// refinement rows, kept from one refined iteration to the next.
#pragma once

#include <cstddef>

#include "py/ref.h"

namespace qv::lgb {

/// The callback's refinement of `booster`'s last tree through the margin
/// cache kept for `callback` and the fold `fold` (0 outside lgb.cv). False,
/// with nothing done, when the cache cannot serve this call at all (the booster is not a genuine
/// lgb.Booster, the iteration not an int, X of a kind whose contents it cannot
/// check, the cache switched off); the caller then refines as without it.
bool refine_with_margin_cache(PyObject* callback, std::size_t fold, PyObject* booster, PyObject* iteration, PyObject* X,
                              PyObject* y, PyObject* weights);

}  // namespace qv::lgb
