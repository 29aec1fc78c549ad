/*
 * Reads the arguments of the decision-tree refinement through the Python C API and rejects
 * unusable ones. Every failure detected here first sets a Python error and then throws PyErrorSet,
 * so whoever catches it finds the error already pending. The ValueErrors all pass through
 * raise_value_error. The checks take their wording and numeric rules from rules:: and add only the
 * Python side.
 */
#include "sklearn/inputs.h"

#include <vector>

#include "kernels/kernels.h"
#include "py/array.h"
#include "rules/sklearn_served.h"
#include "rules/sklearn_tree.h"

namespace qv::sk {

Ref by_position(PyObject* o) {
    // The type test uses numpy_module() and the conversion uses the global np, so what counts as
    // an array does not depend on what np is bound to.
    Ref ndarray = Ref::borrow(numpy_module()).attr("ndarray"_s);
    if (check(PyObject_IsInstance(o, ndarray.get()))) return Ref::borrow(o);
    Ref np = global("np"_s);
    return np.attr("asarray"_s)(o);
}

Py_ssize_t as_ssize(const Ref& v) {
    Ref i = Ref::steal(PyNumber_Index(v.get()));
    Py_ssize_t n = PyLong_AsSsize_t(i.get());
    // -1 is also a valid result, so only a pending error marks a failed conversion.
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return n;
}

Py_ssize_t ndim_of(PyObject* o) { return as_ssize(Ref::borrow(o).attr("ndim"_s)); }

Py_ssize_t dim_of(PyObject* o, Py_ssize_t i) { return as_ssize(Ref::borrow(o).attr("shape"_s).item(i)); }

void raise_value_error(const Ref& message) {
    Ref exc = Ref::borrow(builtin_value_error())(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyErrorSet{};
}

void raise_value_text(const std::string& text) {
    raise_value_error(Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

std::string str_text(PyObject* o) {
    Ref s = Ref::steal(PyObject_Str(o));
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!text) throw PyErrorSet{};
    // The UTF-8 buffer belongs to s, so it is copied before s is released.
    return std::string(text, static_cast<std::size_t>(n));
}

void raise_weights_sum_to_zero() {
    PyErr_SetString(PyExc_ZeroDivisionError, rules::sklearn_zero_weights_message);
    throw PyErrorSet{};
}

void check_served(PyObject* model) {
    // A tree_ attribute is enough to pass, whatever the type; sklearn.tree is imported only for
    // models without one.
    if (getattr_optional(model, "tree_"_s)) return;
    Ref tree_module = Ref::steal(PyImport_ImportModule("sklearn.tree"));
    Ref base = tree_module.attr("BaseDecisionTree"_s);
    if (check(PyObject_IsInstance(model, base.get()))) return;
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(model)));
    const char* s = PyUnicode_AsUTF8(name.get());
    if (!s) throw PyErrorSet{};
    PyErr_SetString(PyExc_TypeError, rules::sklearn_not_served(s).c_str());
    throw PyErrorSet{};
}

bool grows_medians(PyObject* model) {
    Ref criterion = getattr_optional(model, "criterion"_s);
    if (!criterion) return false;
    if (PyUnicode_Check(criterion.get())) {
        Py_ssize_t size = 0;
        const char* s = PyUnicode_AsUTF8AndSize(criterion.get(), &size);
        if (!s) throw PyErrorSet{};
        return rules::sklearn_median_criterion(std::string_view(s, static_cast<std::size_t>(size)));
    }
    // The criterion may be an object instead of a name; then being an instance of MAE decides.
    Ref criteria = Ref::steal(PyImport_ImportModule("sklearn.tree._criterion"));
    Ref mae = criteria.attr("MAE"_s);
    return check(PyObject_IsInstance(criterion.get(), mae.get())) != 0;
}

void check_rows(PyObject* y, PyObject* weights, Py_ssize_t n) {
    // y goes first, so when both lengths differ the message names y.
    for (int i = 0; i < 2; ++i) {
        const Py_ssize_t len = Ref::borrow(i == 0 ? y : weights).len();
        if (len != n) raise_value_text(rules::sklearn_rows_mismatch(i == 0 ? "y" : "weights", len, n));
    }
}

void check_median_weights(PyObject* weights) {
    Ref np = global("np"_s);
    Ref f64 = py_str("float64");
    Ref w = call(np.attr("asarray"_s), {weights}, {Kw("dtype"_s, f64.get())});
    ArrayView v;
    // The values are read below as raw doubles, and np is the caller's, so the dtype is confirmed
    // first.
    if (!v.open(w.get()) || v.dtype() != Dtype::f64) {
        PyErr_SetString(PyExc_TypeError, "np.asarray gave no float64 array of the weights");
        throw PyErrorSet{};
    }
    std::vector<double> storage;
    const auto n = static_cast<std::size_t>(v.size());
    const double* p = kern::contiguous<double>(kern::Column{v.data(), v.stride(), kern::Elem::f64}, n, storage);
    const std::size_t bad = rules::sklearn_first_bad_median_weight(p, n);
    // An index equal to n means that no weight was rejected. For weights 1, -2, nan, bad is 1 and
    // the message shows -2.0.
    if (bad == n) return;
    Ref text = Ref::steal(PyObject_Repr(py_float(p[bad]).get()));
    const char* t = PyUnicode_AsUTF8(text.get());
    if (!t) throw PyErrorSet{};
    raise_value_text(rules::sklearn_bad_median_weight(static_cast<long long>(bad), t));
}

}  // namespace qv::sk
