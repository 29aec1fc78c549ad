// The function type: behaves like a Python function towards callers, the
// method-binding protocol, inspect and pickle, and runs a native body.
#include "function.h"

#include <structmember.h>

#include <cstring>
#include <vector>

namespace qv {
namespace {

// The instance layout. The object fields hold owned references that func_traverse and func_clear
// must both list, so a new field has to be added to both and be set in make_function.
struct FuncObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    // Not owned: make_function stores the address of its argument, so the definition must outlive
    // the function object.
    const FuncDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict
    PyObject* dict;         // __dict__, made on demand
    PyObject* globals;      // the module namespace
    PyObject* code;         // a code object describing the parameters
    PyObject* klass;        // defining class, or null
    PyObject* weakrefs;
};

FuncObject* as_func(PyObject* o) { return reinterpret_cast<FuncObject*>(o); }

/// Runs one call: binding, tests, body, result test. New reference or null.
PyObject* invoke(FuncObject* f, PyObject* const* pos, Py_ssize_t npos, const Keywords& kw) noexcept {
    // The callers are C slots, so no C++ exception may leave this function; each one is turned
    // into a null result with a Python error set.
    try {
        const FuncDef& def = *f->def;
        PyObject* bound[max_params] = {};
        // Holds the floats made by the binding until the body has returned, because `bound` merely
        // borrows them.
        Ref owned[max_params];
        bind_arguments(def, f->defaults, pos, npos, kw, bound, owned);
        Ref result = def.body(CallArgs{bound, reinterpret_cast<PyObject*>(f)});
        // If the test throws, unwinding drops the body's result, so nothing leaks.
        if (def.result_list) check_result_list(result.get());
        return result.release();
    } catch (const PyErrorSet&) {
        // PyErrorSet means that the Python error is already set, so it must not be overwritten
        // here.
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected internal error");
        return nullptr;
    }
}

// Keyword values follow the positional ones in the same array: for f(1, b=2), args holds 1 and 2,
// npos is 1, kwnames is ("b",) and kw.values starts at args + 1. PyVectorcall_NARGS strips the
// flag bit that nargsf may carry.
PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
    Keywords kw{nullptr, nullptr, 0};
    if (kwnames) {
        kw.count = PyTuple_GET_SIZE(kwnames);
        kw.names = &PyTuple_GET_ITEM(kwnames, 0);
        kw.values = args + npos;
    }
    return invoke(as_func(self), args, npos, kw);
}

// tp_call keeps keyword dicts as they are, so that a non-str key reaches the
// binding and gets its message there.
PyObject* func_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    // An empty tuple has no first item to point at.
    PyObject* const* pos = npos ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return invoke(as_func(self), pos, npos, Keywords{nullptr, nullptr, 0});
    try {
        // Splits the dict into two parallel arrays of borrowed pointers, the form in which the
        // binding also receives vectorcall keywords.
        std::vector<PyObject*> names, values;
        names.reserve(nkw);
        values.reserve(nkw);
        Py_ssize_t i = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwargs, &i, &k, &v)) {
            names.push_back(k);
            values.push_back(v);
        }
        // The dict is owned by the caller for the whole call; its items stay alive.
        return invoke(as_func(self), pos, npos,
                      Keywords{names.data(), values.data(), static_cast<Py_ssize_t>(names.size())});
    } catch (const std::bad_alloc&) {
        // Reached when the vectors cannot grow; invoke itself is noexcept and reports its own
        // failures.
        return PyErr_NoMemory();
    }
}

// Access through a class gives the function itself; access through an instance gives a bound
// method, whose call passes the instance as argument 0.
PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_func(self)->qualname, self);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    FuncObject* f = as_func(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->klass);
    return 0;
}

// Shared by the collector and func_dealloc. Py_CLEAR nulls a field before dropping its reference,
// so code run by that drop finds null instead of a dying object, and a second pass does no harm.
int func_clear(PyObject* self) {
    FuncObject* f = as_func(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->klass);
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-destroyed object. Weak
// references are cleared while the fields are still intact, since their callbacks may run Python
// code.
void func_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_func(self)->weakrefs) PyObject_ClearWeakRefs(self);
    func_clear(self);
    PyObject_GC_Del(self);
}

// Returns a new reference, with None standing for a null field.
PyObject* get_obj(PyObject* o) {
    PyObject* v = o ? o : Py_None;
    Py_INCREF(v);
    return v;
}

PyObject* get_name(PyObject* self, void*) { return get_obj(as_func(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return get_obj(as_func(self)->qualname); }

// Deleting the attribute arrives as a null value and is refused like a non-str. The new reference
// is taken before the old one is dropped, because both may be the same object.
int set_str(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) { return set_str(&as_func(self)->name, v, "__name__"); }
int set_qualname(PyObject* self, PyObject* v, void*) { return set_str(&as_func(self)->qualname, v, "__qualname__"); }

// Has no setter in the table: bind_arguments indexes this tuple by the sizes in the definition, so
// a tuple of another length would break it.
PyObject* get_defaults(PyObject* self, void*) { return get_obj(as_func(self)->defaults); }
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) { return get_obj(as_func(self)->code); }
PyObject* get_globals(PyObject* self, void*) { return get_obj(as_func(self)->globals); }
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    FuncObject* f = as_func(self);
    // The field is null after the annotations were deleted or set to None. The new dict is stored,
    // so that changes the caller makes to it are kept.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return get_obj(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    // None and deletion both end as null, which the getter turns into a fresh empty dict.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(v);
    Py_XSETREF(as_func(self)->annotations, v);
    return 0;
}

// A str returned from __reduce__ makes pickle store a global name instead of the object's state.
// It is the current __qualname__, so assigning that attribute changes what pickle looks up.
PyObject* func_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: the qualified name inside the defining module.
    return get_obj(as_func(self)->qualname);
}

PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Flags of 0 leave both attributes writable, and T_OBJECT reads a null field as None.
PyMemberDef func_members[] = {
    {"__doc__", T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FuncObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Zeroed first, so that each slot not named here stays null for PyType_Ready to inherit or fill
// in. The object is static and starts with one reference of its own.
PyTypeObject func_type = [] {
    PyTypeObject t;
    std::memset(&t, 0, sizeof t);
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "quorvanite.core.training.refinement.function";
    t.tp_basicsize = sizeof(FuncObject);
    t.tp_dealloc = func_dealloc;
    t.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
    t.tp_repr = func_repr;
    t.tp_call = func_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    // The method-descriptor flag lets the interpreter call a method without building the bound
    // object, passing the instance as first positional argument. That is valid because
    // func_descr_get binds in just this way.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = func_traverse;
    t.tp_clear = func_clear;
    t.tp_weaklistoffset = offsetof(FuncObject, weakrefs);
    t.tp_methods = func_methods;
    t.tp_members = func_members;
    t.tp_getset = func_getset;
    t.tp_descr_get = func_descr_get;
    t.tp_dictoffset = offsetof(FuncObject, dict);
    return t;
}();

/// A new code object describing the parameters, so inspect treats us as function-like.
Ref make_code(const FuncDef& def, PyObject* filename) {
    // The empty code object has no parameters, so its replace() method is used below to make a
    // copy that has them.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(PyUnicode_AsUTF8(filename), def.name, 0)));
    Ref names = Ref::steal(PyTuple_New(def.params.size()));
    for (int i = 0; i < def.params.size(); ++i) {
        PyTuple_SET_ITEM(names.get(), i, py_str(def.params[i]).release());
    }
    Ref replace = code.attr("replace"_s);
    Ref nargs = py_int(def.params.size());
    Ref qualname = py_str(def.qualname);
    // The count of locals must match the number of names, or the code object is rejected: three
    // parameters give 3, 3 and a tuple of three names.
    return call(replace, {},
                {Kw("co_argcount"_s, nargs), Kw("co_nlocals"_s, nargs), Kw("co_varnames"_s, names),
                 Kw("co_qualname"_s, qualname)});
}

Ref make_default(Default d) {
    switch (d) {
        case Default::none: return none();
        case Default::false_: return py_bool(false);
        case Default::all: return py_str("all");
    }
    return none();
}

}  // namespace

PyTypeObject* function_type() {
    static bool ready = false;
    // `ready` is set after the check, so a failed PyType_Ready is tried again on the next call.
    if (!ready) {
        check(PyType_Ready(&func_type));
        ready = true;
    }
    return &func_type;
}

// The parts that can fail are built before the object is allocated, so an error on the way leaves
// just the Refs to clean up.
Ref make_function(const FuncDef& def, PyObject* module_dict, PyObject* module_name, PyObject* filename) {
    PyTypeObject* type = function_type();
    Ref name = py_str(def.name);
    Ref qualname = py_str(def.qualname);
    Ref doc = def.doc ? py_str(def.doc) : none();
    Ref defaults;
    if (def.defaults.size()) {
        defaults = Ref::steal(PyTuple_New(def.defaults.size()));
        for (int i = 0; i < def.defaults.size(); ++i) {
            // PyTuple_SET_ITEM takes over the reference, hence the release().
            PyTuple_SET_ITEM(defaults.get(), i, make_default(def.defaults[i]).release());
        }
    } else {
        defaults = none();
    }
    Ref annotations = Ref::steal(PyDict_New());
    for (int i = 0; i < def.annotations.size(); ++i) {
        Ref text = py_str(def.annotations[i].text);
        check(PyDict_SetItemString(annotations.get(), def.annotations[i].key, text.get()));
    }
    Ref code = make_code(def, filename);

    // PyObject_GC_New leaves the fields after the header uninitialized. Each one must be assigned
    // below before anything can fail, because func_dealloc reads them.
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FuncObject, type)));
    FuncObject* f = as_func(self.get());
    f->vectorcall = func_vectorcall;
    f->def = &def;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Ref::borrow(module_name).release();
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->globals = Ref::borrow(module_dict).release();
    f->code = code.release();
    f->klass = nullptr;
    f->weakrefs = nullptr;
    // Tracking comes last, since from here on the collector may call func_traverse, which reads
    // the fields.
    PyObject_GC_Track(self.get());
    return self;
}

// `func` must come from make_function, as its type is not tested here. A class that keeps the
// function in its namespace then forms a cycle with it, which the collector can break through
// func_clear.
void set_defining_class(PyObject* func, PyObject* cls) {
    Py_INCREF(cls);
    Py_XSETREF(as_func(func)->klass, cls);
}

PyObject* defining_class(PyObject* func) {
    // The exact type test makes any foreign callable, like a null, give null instead of being read
    // as a FuncObject.
    if (!func || Py_TYPE(func) != &func_type) return nullptr;
    return as_func(func)->klass;
}

}  // namespace qv
