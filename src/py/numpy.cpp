#include "numpy.h"

namespace qv {

namespace {

// Process-lifetime references, held as frame/originals holds the other
// objects initialization captured (its comment says why one set per process
// is sound): never released, replaced only by a later attempt after an exec
// that failed.
PyObject* g_numpy = nullptr;    // owned
PyObject* g_ndarray = nullptr;  // owned

}  // namespace

void bind_numpy(PyObject* numpy) {
    Py_INCREF(numpy);
    Py_XSETREF(g_numpy, numpy);
    if (Ref ndarray = getattr_optional(numpy, "ndarray"_s)) Py_XSETREF(g_ndarray, ndarray.release());
}

PyObject* numpy_module() { return g_numpy; }

PyObject* ndarray_type() { return g_ndarray; }

bool is_ndarray(PyObject* o) { return reinterpret_cast<PyObject*>(Py_TYPE(o)) == g_ndarray; }

}  // namespace qv
