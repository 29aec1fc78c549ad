// Argument binding and type tests, shared by every function and method.
// All messages of the binding live in this file.
#include "function.h"

namespace qv {
namespace {

// The bound that was broken picks the words: with 2 required parameters out of 4, one argument
// gives "at least 2" and five give "at most 4". Callers must already know that the count is wrong,
// since a count within range would be reported as too many.
[[noreturn]] void raise_count(const FuncDef& def, Py_ssize_t given) {
    const Py_ssize_t max = def.params.size();
    const Py_ssize_t min = def.params.size() - def.defaults.size();
    const char* which;
    Py_ssize_t expected;
    if (given < min) {
        which = "at least";
        expected = min;
    } else {
        which = "at most";
        expected = max;
    }
    // Without defaults both bounds are the same number, so either choice above becomes "exactly".
    if (min == max) which = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", def.name, which,
                 expected, expected == 1 ? "" : "s", given);
    throw PyErrorSet{};
}

/// True when `key` is a str equal to the C string `name`.
bool names_equal(PyObject* key, const char* name) {
    // The str test comes first because the comparison needs a str; a key of another type simply
    // matches no name.
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

/// The value passed for keyword `name`, or null (borrowed).
PyObject* find_keyword(const Keywords& kw, const char* name) {
    for (Py_ssize_t i = 0; i < kw.count; ++i) {
        if (names_equal(kw.names[i], name)) return kw.values[i];
    }
    return nullptr;
}

/// Index of the parameter named by `key`, or -1.
int param_index(const FuncDef& def, PyObject* key) {
    for (int i = 0; i < def.params.size(); ++i) {
        if (names_equal(key, def.params[i])) return i;
    }
    return -1;
}

[[noreturn]] void raise_arg_type(const char* param, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, expected,
                 Py_TYPE(got)->tp_name);
    throw PyErrorSet{};
}

void run_type_tests(const FuncDef& def, PyObject** out);

}  // namespace

// Fills `out` with one borrowed object per parameter. Both `out` and `owned` need a slot for each
// parameter, and `owned` must live as long as `out` is read, since it holds the floats made here.
void bind_arguments(const FuncDef& def, PyObject* defaults, PyObject* const* pos, Py_ssize_t npos, const Keywords& kw,
                    PyObject** out, Ref* owned) {
    const Py_ssize_t max = def.params.size();
    const Py_ssize_t min = def.params.size() - def.defaults.size();

    // Too few positional arguments are refused at once only when there are no keywords; otherwise
    // the loop below finds out whether names fill the gap.
    if (kw.count == 0) {
        if (npos < min || npos > max) raise_count(def, npos);
    } else if (npos > max) {
        raise_count(def, npos);
    }
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = pos[i];

    // Parameters after the positional ones, by name, in parameter order. A missing
    // required one is reported before any complaint about the keywords themselves.
    Py_ssize_t unclaimed = kw.count;
    for (Py_ssize_t i = npos; i < max; ++i) {
        PyObject* v = unclaimed > 0 ? find_keyword(kw, def.params[i]) : nullptr;
        if (v) {
            out[i] = v;
            --unclaimed;
        } else if (i < min) {
            // `i` is the number of parameters filled so far, by position or by name: with a, b and
            // c required, f(1, c=3) stops at b and reports 1 given.
            raise_count(def, i);
        } else {
            // Defaults belong to the last parameters: with 4 parameters and 2 defaults, min is 2
            // and parameter 3 takes item 1.
            out[i] = PyTuple_GET_ITEM(defaults, i - min);
        }
    }

    if (unclaimed > 0) {
        for (Py_ssize_t k = 0; k < kw.count; ++k) {
            PyObject* key = kw.names[k];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
                throw PyErrorSet{};
            }
            int idx = param_index(def, key);
            // A parameter past the positional ones was already claimed by its keyword, so this key
            // is not at fault. An unknown name has index -1 and goes on to the error.
            if (idx >= npos) continue;
            if (idx >= 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name, key);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
            }
            throw PyErrorSet{};
        }
    }

    // Conversions first, then the type tests in parameter order.
    for (int i = 0; i < def.params.size(); ++i) {
        if (def.tests[i] != Test::to_float) continue;
        PyObject* o = out[i];
        double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
        // -1.0 is also a valid value, so the error indicator decides whether the conversion
        // failed.
        if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        owned[i] = py_float(d);
        out[i] = owned[i].get();
    }
    try {
        run_type_tests(def, out);
    } catch (const PyErrorSet&) {
        // The hook sees the complete binding, converted floats included, while the TypeError is
        // pending. A failed conversion above does not reach it.
        if (def.note_type_error) def.note_type_error(out);
        throw;
    }
}

namespace {

void run_type_tests(const FuncDef& def, PyObject** out) {
    for (int i = 0; i < def.params.size(); ++i) {
        PyObject* o = out[i];
        switch (def.tests[i]) {
            case Test::exact_int:
                // Exact tests turn away subclasses, so True is refused for an int parameter.
                if (!PyLong_CheckExact(o)) raise_arg_type(def.params[i], "int", o);
                break;
            case Test::exact_int_or_none:
                if (o != Py_None && !PyLong_CheckExact(o)) raise_arg_type(def.params[i], "int", o);
                break;
            case Test::exact_list:
                if (!PyList_CheckExact(o)) raise_arg_type(def.params[i], "list", o);
                break;
            case Test::none:
            case Test::to_float: break;
        }
    }
}

}  // namespace

void check_result_list(PyObject* result) {
    if (result != Py_None && !PyList_CheckExact(result)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(result)->tp_name);
        throw PyErrorSet{};
    }
}

PyObject* assign_int(PyObject* v) {
    if (v != Py_None && !PyLong_CheckExact(v)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(v)->tp_name);
        throw PyErrorSet{};
    }
    return v;
}

}  // namespace qv
