// LightGBM's leaf setter, lgb_set_leaf_output: one leaf value written through
// the library's own LGBM_BoosterSetLeafValue (the refinement's writer before
// LightGBM 4.0, whose Booster has no set_leaf_output), after the checks that
// keep anything but a live booster handle and C-int ids from reaching the
// native library.
#include <climits>

#include "frame/api.h"
#include "lgb/setter.h"

namespace qv {

Ref lgb::booster_handle(PyObject* self) {
    PyObject* h = PyObject_GetAttr(self, "handle"_s);
    if (h) return Ref::steal(h);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* alt = PyObject_GetAttr(self, "_handle"_s);
    if (alt) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return Ref::steal(alt);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // `_handle` exists but reading it failed: that error is the one to report.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        throw PyErrorSet{};
    }
    // Neither exists: report the missing `handle`, as the booster lacks it.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    throw PyErrorSet{};
}

namespace {

/// Raises ValueError unless `handle` is what the lightgbm package keeps for a
/// live booster: a ctypes pointer that is not null. Anything else would reach
/// the native library as an address and crash the process there.
void check_booster_handle(PyObject* handle) {
    Ref ctypes = global("ctypes"_s);
    bool live = false;
    if (check(PyObject_IsInstance(handle, ctypes.attr("c_void_p"_s).get()))) {
        Ref address = Ref::borrow(handle).attr("value"_s);
        live = address.truthy();
    } else if (check(PyObject_IsInstance(handle, ctypes.attr("_Pointer"_s).get()))) {
        live = Ref::borrow(handle).truthy();
    }
    if (!live) {
        PyErr_Format(PyExc_ValueError,
                     "lgb_set_leaf_output needs a LightGBM booster whose handle is a non-null ctypes "
                     "pointer, got %R",
                     handle);
        throw PyErrorSet{};
    }
}

/// `v` as an int: any integer (an int, a bool, a numpy integer, anything with
/// __index__), as LightGBM's Booster.set_leaf_output takes it through
/// ctypes.c_int; TypeError for anything else. New reference.
Ref integer_id(PyObject* v, const char* what) {
    if (!PyIndex_Check(v)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", what, "int",
                     Py_TYPE(v)->tp_name);
        throw PyErrorSet{};
    }
    return Ref::steal(PyNumber_Index(v));
}

/// `ctypes.c_int(v)` for an int that fits a C int; OverflowError otherwise
/// (ctypes itself would wrap it silently and write another tree or leaf).
Ref checked_c_int(PyObject* v, const char* what) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow != 0 || n < INT_MIN || n > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s %R does not fit a 32-bit C int", what, v);
        throw PyErrorSet{};
    }
    return global("ctypes"_s).attr("c_int"_s)(v);
}

}  // namespace

Ref lgb_set_leaf_output(const CallArgs& a) {
    PyObject* self = a[0];
    const Ref tree = integer_id(a[1], "tree_id");
    const Ref leaf = integer_id(a[2], "leaf_id");
    Ref safe_call = global("lgb"_s).attr("basic"_s).attr("_safe_call"_s);
    Ref set_leaf_value = global("lgb"_s).attr("basic"_s).attr("_LIB"_s).attr("LGBM_BoosterSetLeafValue"_s);
    Ref handle = lgb::booster_handle(self);
    check_booster_handle(handle.get());
    Ref tree_id = checked_c_int(tree.get(), "tree_id");
    Ref leaf_id = checked_c_int(leaf.get(), "leaf_id");
    Ref value = global("ctypes"_s).attr("c_double"_s)(a[3]);
    Ref status = set_leaf_value(handle, tree_id, leaf_id, value);
    safe_call(status);
    return Ref::borrow(self);
}

}  // namespace qv
