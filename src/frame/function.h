// The module's function type and the declarative table that drives it.
#pragma once

#include <array>

#include "api.h"

namespace qv {

/// How a parameter is converted or tested after binding.
enum class Test : unsigned char {
    none,
    exact_int,        // exactly int
    exact_int_or_none,  // exactly int, or None (parameters whose default is None)
    exact_list,       // exactly list
    to_float,         // converted to a double, passed on as a new float
};

/// Defaults used in this module; created once when a function is defined.
enum class Default : unsigned char { none, false_, all };

constexpr int max_params = 6;

struct Annotation {
    const char* key;
    const char* text;
};

/// One function or method of the module.
struct FuncDef {
    const char* name;
    const char* qualname;
    std::array<const char*, max_params> params;
    int nparams;
    std::array<Default, max_params> defaults;  // for the last ndefaults parameters
    int ndefaults;
    std::array<Test, max_params> tests;
    std::array<Annotation, max_params + 1> annotations;
    int nannotations;
    const char* doc;  // null: no docstring
    bool result_list;  // result must be exactly list or None
    Body body;
    // Called with the bound arguments while a type test's TypeError is pending,
    // to add notes for recognisable mistakes; must leave that error set.
    void (*note_type_error)(PyObject* const* args) = nullptr;
};

/// The function type (a heap-free static type, made ready at initialization).
PyTypeObject* function_type();

/// A new function object for `def`, with `module_dict` as its globals: new reference.
Ref make_function(const FuncDef& def, PyObject* module_dict, PyObject* module_name, PyObject* filename);

/// Records the class a method was defined in (for zero-argument super()).
void set_defining_class(PyObject* func, PyObject* cls);

// ---- binding (binding.cpp) ----

struct Keywords {
    PyObject* const* names;   // keyword names in the caller's order (may be non-str via tp_call)
    PyObject* const* values;
    Py_ssize_t count;
};

/// Binds positional and keyword arguments to `out` (borrowed references, except
/// converted parameters, whose new objects are kept in `owned`), then applies the
/// conversions and type tests. Throws PyErrorSet with the binding's TypeError.
void bind_arguments(const FuncDef& def, PyObject* defaults, PyObject* const* pos, Py_ssize_t npos,
                    const Keywords& kw, PyObject** out, Ref* owned);

/// The result test for functions whose result annotation is "List".
void check_result_list(PyObject* result);

}  // namespace qv
