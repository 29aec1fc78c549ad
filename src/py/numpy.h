// The numpy objects initialization bound: the numpy module and its ndarray
// type. They belong to the ownership layer because the array views ask "is
// this exactly a numpy array?" before they open a buffer; the module frame
// binds them from its exec slot and asks, in frame/originals, whether the
// module's globals still hold them.
#pragma once

#include "ref.h"

namespace qv {

/// Keeps `numpy` as the numpy module and its `ndarray` attribute, when it has
/// one, as the array type, replacing what an earlier, failed initialization
/// kept there. Only the module's exec slot calls this, before it makes the
/// first function of the module.
void bind_numpy(PyObject* numpy);

/// The numpy module initialization bound (borrowed). It is bound before the
/// first function of the module is made, so no body sees it null.
PyObject* numpy_module();

/// numpy.ndarray as initialization bound it (borrowed; null when that numpy
/// had no ndarray).
PyObject* ndarray_type();

/// True when `o` is exactly numpy.ndarray (the type bound at import).
bool is_ndarray(PyObject* o);

}  // namespace qv
