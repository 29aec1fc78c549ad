// A classifier's labels matched against its classes_: per row the position of
// the class its label equals, as numpy's == matches them, natively for
// numbers and through numpy otherwise.
#pragma once

#include "frame/api.h"

namespace qv::sk {

/// True when `classes` (a classifier's classes_) holds one array per output,
/// a list or tuple as a multi-output classifier keeps them.
bool one_array_per_output(const Ref& classes);

/// Per row the position of its label among `classes` (a new int64 array),
/// matched as numpy's == matches them (1.0 equals class 1, strings equal
/// strings): natively for numbers, else with numpy. ValueError naming the
/// first row whose label is none of the classes of output `output` (`several`:
/// the classifier has several outputs): its leaf would lose that row's
/// weight from every class, and nothing is written yet.
Ref class_codes(PyObject* labels, PyObject* classes, Py_ssize_t output, bool several);

}  // namespace qv::sk
