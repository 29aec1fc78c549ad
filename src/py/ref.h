// Thin ownership layer over the CPython C API. Header-only, no module logic.
//
// Rules:
//  * Ref owns exactly one reference (or nothing). Copy increfs, move empties.
//  * New references enter through Ref::steal, borrowed ones through Ref::borrow;
//    both throw PyErrorSet on NULL, so nothing else tests for NULL.
//  * Calls returning -1 on error go through check().
//  * Ownership goes back to CPython only through release().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <utility>

namespace qv {

/// Thrown when a C-API call failed; the Python error indicator is already set.
struct PyErrorSet {};

/// Throws PyErrorSet if rc is negative; returns rc otherwise.
inline int check(int rc) {
    if (rc < 0) throw PyErrorSet{};
    return rc;
}

class Ref {
public:
    Ref() noexcept = default;
    /// Takes over a new reference. Throws if p is null.
    static Ref steal(PyObject* p) {
        if (!p) throw PyErrorSet{};
        return Ref(p);
    }
    /// Adds a reference to a borrowed object. Throws if p is null.
    static Ref borrow(PyObject* p) {
        if (!p) throw PyErrorSet{};
        Py_INCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    /// Hands the reference back to the caller (CPython).
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject* o) const noexcept { return p_ == o; }
    bool is_none() const noexcept { return p_ == Py_None; }

    /// getattr(self, name): new reference.
    Ref attr(PyObject* name) const { return steal(PyObject_GetAttr(p_, name)); }
    /// setattr(self, name, v)
    void set_attr(PyObject* name, PyObject* v) const { check(PyObject_SetAttr(p_, name, v)); }
    /// self[key]: new reference.
    Ref item(PyObject* key) const { return steal(PyObject_GetItem(p_, key)); }
    Ref item(Py_ssize_t i) const;
    /// self[key] = v
    void set_item(PyObject* key, PyObject* v) const { check(PyObject_SetItem(p_, key, v)); }
    /// bool(self)
    bool truthy() const { return check(PyObject_IsTrue(p_)) != 0; }
    /// len(self)
    Py_ssize_t len() const {
        Py_ssize_t n = PyObject_Length(p_);
        if (n < 0) throw PyErrorSet{};
        return n;
    }

    /// self(*args) with positional arguments only: new reference.
    template <class... A>
    Ref operator()(const A&... a) const;

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline PyObject* raw(PyObject* p) noexcept { return p; }
inline PyObject* raw(const Ref& r) noexcept { return r.get(); }

/// getattr(o, name), or an empty Ref when that raises AttributeError: new reference.
inline Ref getattr_optional(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(v);
}

/// A new Python int.
inline Ref py_int(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
/// A new Python float.
inline Ref py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
/// A new Python str from UTF-8.
inline Ref py_str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline Ref py_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

inline Ref Ref::item(Py_ssize_t i) const {
    Ref k = py_int(i);
    return item(k.get());
}

template <class... A>
Ref Ref::operator()(const A&... a) const {
    PyObject* args[sizeof...(A) + 1] = {nullptr, raw(a)...};
    return steal(PyObject_Vectorcall(p_, args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- interned names: "foo"_s is a borrowed, process-lifetime interned str ----

template <std::size_t N>
struct Lit {
    char s[N];
    constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }
};

template <Lit L>
PyObject* interned() {
    static PyObject* p = nullptr;
    if (!p) {
        p = PyUnicode_InternFromString(L.s);
        if (!p) throw PyErrorSet{};
    }
    return p;
}

template <Lit L>
PyObject* operator""_s() {
    return interned<L>();
}

// ---- calls with keyword arguments, keywords kept in the caller's order ----

struct Kw {
    PyObject* name;  // borrowed, normally an interned "x"_s
    PyObject* value;
    Kw(PyObject* n, PyObject* v) : name(n), value(v) {}
    Kw(PyObject* n, const Ref& v) : name(n), value(v.get()) {}
};

/// f(*pos, **kw), keywords in the given order: new reference.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> pos, std::initializer_list<Kw> kw = {}) {
    constexpr std::size_t cap = 12;
    PyObject* stack[cap + 1];
    std::size_t n = 0;
    for (PyObject* p : pos) stack[1 + n++] = p;
    if (n + kw.size() > cap) {
        PyErr_SetString(PyExc_SystemError, "too many call arguments");
        throw PyErrorSet{};
    }
    Ref names;
    if (kw.size()) {
        names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
        Py_ssize_t i = 0;
        for (const Kw& k : kw) {
            Py_INCREF(k.name);
            PyTuple_SET_ITEM(names.get(), i++, k.name);
            stack[1 + n + i - 1] = k.value;
        }
    }
    return Ref::steal(PyObject_Vectorcall(f, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}
inline Ref call(const Ref& f, std::initializer_list<PyObject*> pos, std::initializer_list<Kw> kw = {}) {
    return call(f.get(), pos, kw);
}

/// Binary numeric operations through the object protocol (numpy scalars keep numpy's rules).
inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref sub(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref mul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
inline Ref div(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_TrueDivide(a, b)); }
inline Ref neg(PyObject* a) { return Ref::steal(PyNumber_Negative(a)); }
/// Rich comparison result object: new reference.
inline Ref compare(PyObject* a, PyObject* b, int op) { return Ref::steal(PyObject_RichCompare(a, b, op)); }
/// Truth of a rich comparison.
inline bool compare_true(PyObject* a, PyObject* b, int op) { return check(PyObject_RichCompareBool(a, b, op)) != 0; }

// ---- notes on the exception being raised ----

/// exc.add_note(text) unless exc.__notes__ already holds it (a caller may pass
/// on what a callee noted). Never raises: a note that cannot be added is
/// dropped, since the error being noted is the one to report.
inline void add_note_once(PyObject* exc, PyObject* text) {
    PyObject* notes = PyObject_GetAttrString(exc, "__notes__");
    int present = 0;
    if (notes) {
        present = PyList_Check(notes) ? PySequence_Contains(notes, text) : 0;
        Py_DECREF(notes);
    }
    PyErr_Clear();
    if (present == 1) return;
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", text);
    Py_XDECREF(r);
    PyErr_Clear();
}

/// Calls `note(exc)` with the pending exception, normalised, then leaves that
/// same exception pending with its traceback. Whatever `note` raises is
/// dropped. Does nothing when no exception is pending.
template <class F>
void note_pending_exception(F note) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    if (value) {
        try {
            note(value);
        } catch (const PyErrorSet&) {
        } catch (const std::bad_alloc&) {
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace qv
