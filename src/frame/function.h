// The module's function type and the declarative table that drives it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>

#include "api.h"

namespace qv {

/// How a parameter is converted or tested after binding.
enum class Test : unsigned char {
    none,
    exact_int,          // exactly int
    exact_int_or_none,  // exactly int, or None (parameters whose default is None)
    exact_list,         // exactly list
    to_float,           // converted to a double, passed on as a new float
};

/// Defaults used in this module; created once when a function is defined.
enum class Default : unsigned char { none, false_, all };

constexpr int max_params = 6;

struct Annotation {
    const char* key;
    const char* text;
};

/// One column of a function's table: at most N entries, as many as the table
/// writes, counted by the compiler (more than N does not compile). Positions
/// from size() to N hold T{}.
template <class T, int N>
class Entries {
public:
    constexpr Entries() = default;
    consteval Entries(std::initializer_list<T> entries) : size_(static_cast<int>(entries.size())) {
        if (entries.size() > static_cast<std::size_t>(N)) throw "more entries than a function has room for";
        std::copy(entries.begin(), entries.end(), items_.begin());
    }
    constexpr int size() const { return size_; }
    constexpr const T& operator[](int i) const { return items_[static_cast<std::size_t>(i)]; }

private:
    std::array<T, N> items_{};
    int size_ = 0;
};

/// One function or method of the module.
struct FuncDef {
    const char* name;
    const char* qualname;
    Entries<const char*, max_params> params;
    Entries<Default, max_params> defaults;  // for the last defaults.size() parameters
    Entries<Test, max_params> tests;        // by parameter; parameters past the written ones: Test::none
    Entries<Annotation, max_params + 1> annotations;
    const char* doc;   // null: no docstring
    bool result_list;  // result must be exactly list or None
    Body body;
    // Called with the bound arguments while a type test's TypeError is pending,
    // to add notes for recognisable mistakes; must leave that error set.
    void (*note_type_error)(PyObject* const* args) = nullptr;
};

namespace table {

constexpr bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

/// Position of `key` among the parameters, params.size() for "return", -1 for neither.
constexpr int annotated(const FuncDef& def, const char* key) {
    for (int i = 0; i < def.params.size(); ++i)
        if (same(def.params[i], key)) return i;
    return same(key, "return") ? def.params.size() : -1;
}

}  // namespace table

/// `def` itself; does not compile when the table contradicts itself, so that
/// binding can rely on it: more defaults or tests than parameters, a parameter
/// named twice, an annotation for no parameter, annotations out of the
/// parameter order (the order __annotations__ has, "return" last), a qualified
/// name that does not end in the name. (Whether the body is null is left out:
/// the address of a function in another unit is not a constant to the
/// sanitizer builds.)
consteval FuncDef checked(FuncDef def) {
    if (!def.name || !def.qualname) throw "a function needs a name and a qualified name";
    const char* tail = def.qualname;
    for (const char* p = def.qualname; *p; ++p)
        if (*p == '.') tail = p + 1;
    if (!table::same(tail, def.name)) throw "the qualified name must end in the name";
    if (def.defaults.size() > def.params.size()) throw "more defaults than parameters";
    if (def.tests.size() > def.params.size()) throw "more type tests than parameters";
    for (int i = 0; i < def.params.size(); ++i)
        for (int j = 0; j < i; ++j)
            if (table::same(def.params[i], def.params[j])) throw "a parameter named twice";
    int last = -1;
    for (int i = 0; i < def.annotations.size(); ++i) {
        int at = table::annotated(def, def.annotations[i].key);
        if (at < 0) throw "an annotation for no parameter";
        if (at <= last) throw "annotations out of the parameter order";
        last = at;
    }
    return def;
}

/// The function type (a heap-free static type, made ready at initialization).
PyTypeObject* function_type();

/// A new function object for `def`, with `module_dict` as its globals: new reference.
Ref make_function(const FuncDef& def, PyObject* module_dict, PyObject* module_name, PyObject* filename);

/// Records the class a method was defined in (for zero-argument super()).
void set_defining_class(PyObject* func, PyObject* cls);

// ---- binding (binding.cpp) ----

struct Keywords {
    PyObject* const* names;  // keyword names in the caller's order (may be non-str via tp_call)
    PyObject* const* values;
    Py_ssize_t count;
};

/// Binds positional and keyword arguments to `out` (borrowed references, except
/// converted parameters, whose new objects are kept in `owned`), then applies the
/// conversions and type tests. Throws PyErrorSet with the binding's TypeError.
void bind_arguments(const FuncDef& def, PyObject* defaults, PyObject* const* pos, Py_ssize_t npos, const Keywords& kw,
                    PyObject** out, Ref* owned);

/// The result test for functions whose result annotation is "List".
void check_result_list(PyObject* result);

}  // namespace qv
