#include "originals.h"

#include "module.h"

namespace qv {

namespace {

// Process-lifetime references. They live in this library's globals, not in the
// module object, which is sound because there is at most one module per
// process: the create slot refuses every interpreter but the first one that
// created the module, and once an exec has succeeded every later import (after
// del sys.modules[...], reload, PyModule_ExecDef on that module) gets the same
// module object back without running the body again, while an exec on any
// other module object is a RuntimeError. So everything here is captured in the
// interpreter it belongs to and stays as it is once the import has succeeded.
// An exec that fails leaves what it captured; the next attempt replaces each
// entry as it goes. Nothing releases them: the module definition has no free
// function, so they are held until the process ends (finalising and
// re-initialising the interpreter within one process is not supported).

PyObject* g_originals[static_cast<int>(Original::count)] = {};  // owned
PyObject* g_super = nullptr;                                    // owned, as the three below
PyObject* g_value_error = nullptr;
PyObject* g_range = nullptr;
PyObject* g_zip = nullptr;

/// builtins.<name>: new reference; NameError if missing.
Ref capture_builtin(PyObject* builtins, const char* name) {
    Ref n = py_str(name);
    Ref v = getattr_optional(builtins, n.get());
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", n.get());
        throw PyErrorSet{};
    }
    return v;
}

}  // namespace

void keep_original(Original which, PyObject* o) {
    Py_INCREF(o);
    Py_XSETREF(g_originals[static_cast<int>(which)], o);
}

void keep_numpy_average(PyObject* numpy) {
    PyObject* m = PyImport_ImportModule("numpy.lib.function_base");
    if (!m) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrorSet{};
        PyErr_Clear();
        if (Ref average = getattr_optional(numpy, "average"_s)) keep_original(Original::numpy_average, average.get());
        return;
    }
    Ref function_base = Ref::steal(m);
    if (Ref average = getattr_optional(function_base.get(), "average"_s))
        keep_original(Original::numpy_average, average.get());
}

void capture_builtins(PyObject* builtins) {
    Ref super_ = capture_builtin(builtins, "super");
    Ref value_error = capture_builtin(builtins, "ValueError");
    Ref range = capture_builtin(builtins, "range");
    Ref enumerate = capture_builtin(builtins, "enumerate");
    Ref zip = capture_builtin(builtins, "zip");
    Ref len = getattr_optional(builtins, "len"_s);
    Ref bytearray = getattr_optional(builtins, "bytearray"_s);
    Py_XSETREF(g_super, super_.release());
    Py_XSETREF(g_value_error, value_error.release());
    Py_XSETREF(g_range, range.release());
    Py_XSETREF(g_zip, zip.release());
    if (len) keep_original(Original::builtin_len, len.get());
    if (bytearray) keep_original(Original::builtin_bytearray, bytearray.get());
}

PyObject* original(Original which) {
    switch (which) {
        case Original::numpy: return numpy_module();
        case Original::numpy_ndarray: return ndarray_type();
        default: return g_originals[static_cast<int>(which)];
    }
}

PyObject* builtin_super() { return g_super; }
PyObject* builtin_value_error() { return g_value_error; }
PyObject* builtin_range() { return g_range; }
PyObject* builtin_zip() { return g_zip; }

bool global_is_original(PyObject* name, Original which) { return global(name).is(original(which)); }

bool np_is_original() { return global_is_original("np"_s, Original::numpy); }
bool len_is_builtin() { return global_is_original("len"_s, Original::builtin_len); }
bool bytearray_is_builtin() { return global_is_original("bytearray"_s, Original::builtin_bytearray); }

Ref py_len(PyObject* o) {
    Ref len = global("len"_s);
    if (len.is(original(Original::builtin_len))) return py_int(Ref::borrow(o).len());
    return len(o);
}

}  // namespace qv
