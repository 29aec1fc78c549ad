// Module creation and initialization: the create and exec slots, the module
// body (imports, functions, classes in their order), global lookup.
#include <cstdint>
#include <cstring>
#include <string>

#include "function.h"
#include "rules/xgb_kind.h"
#include "surface.h"

namespace qv {

// Creates the extension module, runs its body once per process, and answers global lookups for the
// function bodies. The import system calls the create slot, then the exec slot, which publishes
// the module in process-wide pointers, prepares builtins and fixed errors, and then has ModuleBody
// bind imports, functions and classes in order. Later steps of the body look up names bound by
// earlier ones, so that order matters. When the exec slot fails it drops the module pointers
// again, so a later import can start afresh.
extern const char* const np_encoder_doc;

namespace {

// Serves as the sys.modules key, as `__module__` of the classes and in the version warning, so
// these agree whatever name the spec carries.
constexpr const char* qualified_name = "quorvanite.core.training.refinement";

// ---- process-wide state (one module per process, not per module object) ----

PyObject* g_module = nullptr;     // owned: the module of the first successful initialization
// Set and reset together with g_module, because nothing else here keeps the dict alive. While it
// is null, global() looks only in the builtins.
PyObject* g_dict = nullptr;       // borrowed from g_module
// -1 means that no interpreter has been recorded yet. Once set it is never reset, not even after a
// failed initialization.
std::int64_t g_interpreter = -1;  // the interpreter the module was first created in
PyObject* g_builtins = nullptr;   // owned: the builtins module
// Indexed by the value of FixedError. Entries survive a failed initialization and are reused by
// the next attempt, which creates only those still null.
PyObject* g_fixed_args[3] = {};   // owned: 1-tuples holding the fixed messages

/// The message of fixed error i: the length rule of the setters, and the two
/// refusals the rules unit words for every refinement of XGBoost models.
const char* fixed_message(int i) {
    // The indexes follow FixedError: 1 is no_hyperparameters and 2 is old_version, while 0,
    // length_mismatch, falls through to the last return. Reordering the enum without this function
    // would raise the wrong message.
    if (i == 1) return rules::xgb_no_hyperparameters_message;
    if (i == 2) return rules::xgb_old_version_message;
    return "Length of old split conditions must match the length of new split conditions";
}

// ---- the module body ----

struct ModuleBody {
    PyObject* module;
    PyObject* dict;
    Ref name;      // "quorvanite.core.training.refinement"
    Ref filename;  // for the code objects of the functions

    void bind(const char* global, PyObject* value) const { check(PyDict_SetItemString(dict, global, value)); }

    /// `import name`: the module object, taken from sys.modules when fully initialized. New reference.
    Ref import(const char* modname, PyObject* fromlist = nullptr) const {
        // Looks in sys.modules first, by the full dotted name. The import call further down
        // returns the top-level package for a dotted name unless fromlist is non-empty, so a
        // caller wanting a submodule must pass one, as import_from does for sklearn.tree._tree.
        Ref n = py_str(modname);
        PyObject* found = PyImport_GetModule(n.get());
        if (found) {
            Ref m = Ref::steal(found);
            // A None entry blocks the package; the import system turns it into
            // its own ModuleNotFoundError, so it must not be bound as a module.
            if (m.get() != Py_None && is_initialized(m)) return m;
        } else if (PyErr_Occurred()) {
            // A null result without an error only means the module is not loaded yet, and the real
            // import follows. With an error set, the lookup itself failed.
            throw PyErrorSet{};
        }
        // Also reached for a module that is present but still initializing, so that the import
        // system can deal with an import in progress. Level 0 makes the import absolute.
        return Ref::steal(PyImport_ImportModuleLevelObject(n.get(), dict, nullptr, fromlist, 0));
    }

    /// False while the module's __spec__._initializing is true.
    static bool is_initialized(const Ref& m) {
        // A module without `__spec__`, or a spec without `_initializing`, counts as ready, since
        // nothing then says that an import is still running.
        PyObject* module_spec = getattr_optional(m.get(), "__spec__"_s).release();
        if (!module_spec) return true;
        Ref s = Ref::steal(module_spec);
        PyObject* init = getattr_optional(s.get(), "_initializing"_s).release();
        if (!init) return true;
        Ref i = Ref::steal(init);
        return !i.truthy();
    }

    /// `from modname import a, b, ...`: binds each name in order.
    void import_from(const char* modname, std::initializer_list<const char*> names) const {
        // The names are passed as the fromlist, which makes the import return the module named
        // last in a dotted path and lets a package load submodules listed there.
        Ref fromlist = Ref::steal(PyList_New(0));
        for (const char* a : names) check(PyList_Append(fromlist.get(), py_str(a).get()));
        Ref m = import(modname, fromlist.get());
        for (const char* a : names) bind(a, from(m, a).get());
    }

    /// getattr(m, attr), else sys.modules[m.__name__ + "." + attr], else ImportError.
    static Ref from(const Ref& m, const char* attr) {
        Ref a = py_str(attr);
        PyObject* v = getattr_optional(m.get(), a.get()).release();
        if (v) return Ref::steal(v);
        // Covers circular imports, where a submodule is already in sys.modules but not yet set as
        // an attribute of its package. With `__name__` "pkg" and attr "sub", the key tried is
        // "pkg.sub".
        PyObject* mname = getattr_optional(m.get(), "__name__"_s).release();
        if (mname) {
            Ref mn = Ref::steal(mname);
            if (PyUnicode_Check(mn.get())) {
                Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", mn.get(), a.get()));
                PyObject* sub = PyImport_GetModule(full.get());
                if (sub) return Ref::steal(sub);
                if (PyErr_Occurred()) throw PyErrorSet{};
            }
        }
        PyErr_Format(PyExc_ImportError, "cannot import name %S", a.get());
        throw PyErrorSet{};
    }

    // Each call makes a new function object whose globals are this module's dict, so code that
    // rebinds a module global is seen by later lookups.
    Ref function(const FuncDef& def) const { return make_function(def, dict, name.get(), filename.get()); }

    void define(const FuncDef& def) const { bind(def.name, function(def).get()); }

    /// A class made as a class statement makes it: metaclass from the bases, its
    /// __prepare__, then the namespace and the call. New reference.
    Ref make_class(const char* cls_name, PyObject* bases, const char* doc,
                   std::initializer_list<std::pair<const char*, PyObject*>> methods) const {
        // The metaclass must be settled first, because both the namespace and the final call come
        // from it.
        Ref meta = metaclass(bases);
        Ref n = py_str(cls_name);
        Ref ns;
        PyObject* prepare = getattr_optional(meta.get(), "__prepare__"_s).release();
        if (prepare) {
            Ref p = Ref::steal(prepare);
            // `__prepare__` may return a mapping that is not a plain dict, which is why the
            // entries below go through set_item and not the dict API.
            ns = p(n, bases);
        } else {
            ns = Ref::steal(PyDict_New());
        }
        ns.set_item("__module__"_s, name.get());
        // The bare class name is enough as the qualified name because these classes sit at module
        // level. The methods carry theirs in their own tables, such as "NpEncoder.default".
        ns.set_item("__qualname__"_s, n.get());
        // With a null doc the key is left out of the namespace altogether.
        if (doc) ns.set_item("__doc__"_s, py_str(doc).get());
        for (auto& [mname, func] : methods) ns.set_item(py_str(mname).get(), func);
        return meta(n, bases, ns);
    }

    /// The most derived metaclass of the bases (type for none). New reference.
    static Ref metaclass(PyObject* bases) {
        // Keeps the most derived type seen so far. With bases whose metaclasses are type and then
        // a subclass M of type, the winner moves from type to M; in the reverse order M stays. Two
        // metaclasses where neither derives from the other are a conflict.
        PyTypeObject* winner = nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
            PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
            if (!winner || PyType_IsSubtype(t, winner)) {
                winner = t;
            } else if (!PyType_IsSubtype(winner, t)) {
                PyErr_SetString(PyExc_TypeError,
                                "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                                "subclass of the metaclasses of all its bases");
                throw PyErrorSet{};
            }
        }
        // An empty bases tuple leaves winner null and gives type, which is the case for
        // RefinementCallbackLGB.
        return Ref::borrow(reinterpret_cast<PyObject*>(winner ? winner : &PyType_Type));
    }

    void run() const {
        Ref xgboost = import("xgboost");
        bind("xgb", xgboost.get());
        // Keeping the object apart from the global lets later checks tell whether a caller has
        // rebound `xgb`.
        keep_original(Original::xgboost, xgboost.get());
        {
            // XGBoost's own Booster and methods, so the binary model format is used
            // only for boosters that behave exactly as these do.
            Ref booster = getattr_optional(xgboost.get(), "Booster"_s);
            // The type check must come before the cast, because tp_dict is read straight from the
            // type object.
            if (booster && PyType_Check(booster.get())) {
                keep_original(Original::xgb_booster, booster.get());
                PyObject* type_dict = reinterpret_cast<PyTypeObject*>(booster.get())->tp_dict;
                const std::pair<Original, const char*> methods[] = {{Original::xgb_booster_init, "__init__"},
                                                                    {Original::xgb_save_raw, "save_raw"},
                                                                    {Original::xgb_load_model, "load_model"},
                                                                    {Original::xgb_predict, "predict"}};
                for (auto& [which, mname] : methods) {
                    // Reads the class's own dict, so an inherited method is not found, and a
                    // method that is absent is simply not kept instead of failing the import.
                    PyObject* m = PyDict_GetItemString(type_dict, mname);  // borrowed
                    if (m) keep_original(which, m);
                }
            }
            // And its DMatrix, whose rows the callback walks through trees itself.
            Ref dmatrix = getattr_optional(xgboost.get(), "DMatrix"_s);
            if (dmatrix && PyType_Check(dmatrix.get())) {
                keep_original(Original::xgb_dmatrix, dmatrix.get());
                PyObject* type_dict = reinterpret_cast<PyTypeObject*>(dmatrix.get())->tp_dict;
                if (PyObject* m = PyDict_GetItemString(type_dict, "get_data")) keep_original(Original::xgb_get_data, m);
            }
        }
        bind("lgb", import("lightgbm").get());
        Ref numpy = import("numpy");
        bind("np", numpy.get());
        // Must run during initialization because original() answers for numpy and numpy.ndarray
        // from what this call binds, not from the keep_original table.
        bind_numpy(numpy.get());
        if (Ref getbufsize = getattr_optional(numpy.get(), "getbufsize"_s))
            keep_original(Original::numpy_getbufsize, getbufsize.get());
        keep_numpy_average(numpy.get());
        import_from("typing", {"Union", "List"});
        import_from("datetime", {"date", "datetime", "timedelta"});
        Ref json_module = import("json");
        bind("json", json_module.get());
        keep_original(Original::json, json_module.get());
        // Unlike the optional getbufsize above, loads and dumps are fetched as required attributes
        // of the json module.
        keep_original(Original::json_loads, json_module.attr("loads"_s).get());
        keep_original(Original::json_dumps, json_module.attr("dumps"_s).get());
        import_from("sklearn.tree._tree", {"TREE_LEAF"});
        import_from("typing", {"Iterable"});
        define(d_find_positions);

        {
            // Goes through the module global, as a class statement would, so `json` must already
            // be bound at this point.
            Ref json = global("json"_s);
            Ref bases = Ref::steal(PyTuple_Pack(1, json.attr("JSONEncoder"_s).get()));
            Ref dflt = function(d_encoder_default);
            Ref cls = make_class("NpEncoder", bases.get(), np_encoder_doc, {{"default", dflt.get()}});
            // Keeps the same function object that the class holds, so a `default` replaced later
            // on NpEncoder can be told apart by identity.
            keep_original(Original::np_encoder_default, dflt.get());
            bind("NpEncoder", cls.get());
            keep_original(Original::np_encoder, cls.get());
        }
        define(d_get_split);
        define(d_set_split);
        define(d_refine_xgb);
        define(d_refine_xgb_c);
        {
            // Resolved through the `xgb` global bound at the start of run(). The class statement
            // needs this base at once, so it cannot wait until a callback is created.
            Ref base = global("xgb"_s).attr("callback"_s).attr("TrainingCallback"_s);
            Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
            Ref init = function(d_cb_xgb_init);
            Ref after = function(d_cb_xgb_after);
            Ref before_training = function(d_cb_xgb_before_training);
            Ref before_iteration = function(d_cb_xgb_before_iteration);
            Ref after_training = function(d_cb_xgb_after_training);
            Ref deepcopy = function(d_cb_xgb_deepcopy);
            Ref cls = make_class("RefinementCallbackXGB", bases.get(), nullptr,
                                 {{"__init__", init.get()},
                                  {"before_training", before_training.get()},
                                  {"before_iteration", before_iteration.get()},
                                  {"after_iteration", after.get()},
                                  {"after_training", after_training.get()},
                                  {"__deepcopy__", deepcopy.get()}});
            // Possible only now, since the class does not exist until make_class returns, while
            // `__init__` had to exist before it to go into the namespace.
            set_defining_class(init.get(), cls.get());
            bind("RefinementCallbackXGB", cls.get());
        }
        bind("ctypes", import("ctypes").get());
        define(d_lgb_set);
        define(d_refine_lgb);
        {
            Ref bases = Ref::steal(PyTuple_New(0));
            Ref init = function(d_cb_lgb_init);
            Ref call = function(d_cb_lgb_call);
            Ref cls = make_class("RefinementCallbackLGB", bases.get(), nullptr,
                                 {{"__init__", init.get()}, {"__call__", call.get()}});
            bind("RefinementCallbackLGB", cls.get());
        }
        define(d_refine_tree);
        // doctest reads this name for extra tests; an empty dict adds none.
        bind("__test__", Ref::steal(PyDict_New()).get());
    }
};

// ---- slots ----

/// Copies module_spec.<from> into the module namespace as <to>; a missing attribute is skipped.
void copy_spec_attr(PyObject* module_spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref n = py_str(from);
    Ref value = getattr_optional(module_spec, n.get());
    if (!value) return;
    // None is skipped only for `__path__`: the import system treats a module that has this
    // attribute as a package, so a plain module must not get one, even as None.
    if (allow_none || !value.is_none()) check(PyDict_SetItemString(dict, to, value.get()));
}

PyObject* module_create(PyObject* module_spec, PyModuleDef*) noexcept {
    try {
        std::int64_t id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
        if (id == -1) throw PyErrorSet{};
        // The first caller's interpreter is recorded before any module exists, so an import that
        // fails afterwards still ties the process to that interpreter.
        if (g_interpreter == -1) {
            g_interpreter = id;
        } else if (g_interpreter != id) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter "
                            "per process.");
            return nullptr;
        }
        // A repeated import gets the existing object back. The exec slot then recognises it and
        // returns at once, so the body does not run twice.
        if (g_module) return Ref::borrow(g_module).release();

        Ref name = Ref::borrow(module_spec).attr("name"_s);
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());
        copy_spec_attr(module_spec, dict, "loader", "__loader__", true);
        copy_spec_attr(module_spec, dict, "origin", "__file__", true);
        copy_spec_attr(module_spec, dict, "parent", "__package__", true);
        copy_spec_attr(module_spec, dict, "submodule_search_locations", "__path__", false);
        return module.release();
    } catch (const PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

/// Warns when the running interpreter is not the one the module was built for.
void check_version() {
    const char compiled[] = "3.11";
    std::string running;
    PyObject* sys_version = PySys_GetObject("version");  // borrowed
    if (sys_version && PyUnicode_Check(sys_version)) {
        const char* s = PyUnicode_AsUTF8(sys_version);
        if (!s) throw PyErrorSet{};
        running = s;
    } else {
        running = Py_GetVersion();
    }
    // Compares the first four characters only, so "3.11.4" matches, while "3.12.1" gives "3.12"
    // and "3.9.7" gives "3.9.", which both differ.
    bool same = running.compare(0, 4, compiled) == 0;
    if (same) return;
    std::string shown;
    bool dot = false;
    // Cuts the running version down to major.minor for the message: "3.12.1" is shown as "3.12",
    // and "3.9.7" as "3.9" because the second dot ends the loop.
    for (std::size_t i = 0; i < 4 && i < running.size(); ++i) {
        char c = running[i];
        if (c == '.') {
            if (dot) break;
            dot = true;
        } else if (c < '0' || c > '9') {
            break;
        }
        shown += c;
    }
    Ref msg =
        Ref::steal(PyUnicode_FromFormat("compile time version %s of module '%.100s' does not match runtime version %s",
                                        compiled, qualified_name, shown.c_str()));
    // The warning can itself become an exception when the warning filters say so, and the import
    // then fails.
    check(PyErr_WarnEx(PyExc_RuntimeWarning, PyUnicode_AsUTF8(msg.get()), 1));
}

void forget_module(bool added_to_sys_modules) {
    if (!g_module) return;
    if (added_to_sys_modules) {
        // Do not leave our entry behind for a module that failed to initialize.
        PyObject *type, *value, *tb;
        // The error that made the import fail is put aside while the dict calls below run, and
        // restored afterwards, so that the caller sees the original cause.
        PyErr_Fetch(&type, &value, &tb);
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* key = PyUnicode_FromString(qualified_name);
        if (key) {
            PyObject* cur = PyDict_GetItemWithError(modules, key);
            // Deletes the entry only if it is still this module; an object someone else has put
            // under the same key is left alone.
            if (cur == g_module) PyDict_DelItem(modules, key);
            Py_DECREF(key);
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    // Clearing the pointers lets the next attempt pass the check at the top of module_exec. The
    // captured builtins and fixed messages stay.
    Py_CLEAR(g_module);
    g_dict = nullptr;
}

int module_exec(PyObject* module) noexcept {
    if (g_module) {
        // The same module object executed again is a success with nothing to do; a different
        // object is refused, because the state in this unit can describe only one module.
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'refinement' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    bool added = false;
    try {
        g_module = Ref::borrow(module).release();
        // Must be set before the body runs, since run() itself calls global() to find `json` and
        // `xgb`.
        g_dict = PyModule_GetDict(module);
        if (!g_builtins) g_builtins = Ref::steal(PyImport_ImportModule("builtins")).release();
        check(PyObject_SetAttrString(module, "__builtins__", g_builtins));

        check_version();

        for (int i = 0; i < 3; ++i) {
            if (!g_fixed_args[i]) {
                Ref msg = py_str(fixed_message(static_cast<int>(i)));
                g_fixed_args[i] = Ref::steal(PyTuple_Pack(1, msg.get())).release();
            }
        }
        (void)function_type();

        PyObject* modules = PyImport_GetModuleDict();
        Ref key = py_str(qualified_name);
        // The key may already be present, for example when the importer registered the module
        // itself. `added` stays false then, and a failure leaves that entry to whoever made it.
        if (!PyDict_GetItemWithError(modules, key.get())) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            check(PyDict_SetItem(modules, key.get(), module));
            added = true;
        }

        capture_builtins(g_builtins);

        ModuleBody body{module, g_dict, py_str(qualified_name), Ref()};
        // `__file__` may be missing or not a string, in which case a plain name stands in for the
        // filename of the code objects.
        PyObject* file = PyDict_GetItemString(g_dict, "__file__");
        body.filename = (file && PyUnicode_Check(file)) ? Ref::borrow(file) : py_str("refinement");
        body.run();
        return 0;
    } catch (const std::bad_alloc&) {
        // Both handlers leave a Python error pending and fall through to the shared cleanup below.
        PyErr_NoMemory();
    } catch (const PyErrorSet&) {
    }
    // Read before forget_module, which sets g_dict to null.
    PyObject* file = g_dict ? PyDict_GetItemString(g_dict, "__file__") : nullptr;
    const char* fname = (file && PyUnicode_Check(file)) ? PyUnicode_AsUTF8(file) : "refinement";
    if (!fname) {
        PyErr_Clear();
        fname = "refinement";
    }
    if (PyErr_Occurred()) _PyTraceback_Add("init quorvanite.core.training.refinement", fname, 0);
    forget_module(added);
    // A slot that returns -1 must have an exception set, so a general ImportError fills in if none
    // is pending.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init quorvanite.core.training.refinement failed");
    return -1;
}

// The import system runs these in order, and the zero entry ends the array.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The zero is the per-module state size: state lives in this unit's globals instead. Multi-phase
// initialization does not accept a negative size here.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "refinement", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// ---- services for the bodies ----

Ref global(PyObject* name) {
    if (g_dict) {
        PyObject* v = PyDict_GetItemWithError(g_dict, name);
        if (v) return Ref::borrow(v);
        // Null without an error means the name is not in the module dict, and the builtins are
        // tried next. A lookup that raised must not be taken for a missing name.
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
    if (g_builtins) {
        PyObject* v = getattr_optional(g_builtins, name).release();
        if (v) return Ref::steal(v);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw PyErrorSet{};
}

void raise_fixed(FixedError e) {
    // The tuples are built in the exec slot before the body runs, so raising needs only the call
    // that creates the exception.
    PyObject* args = g_fixed_args[static_cast<int>(e)];
    Ref exc = Ref::steal(PyObject_Call(builtin_value_error(), args, nullptr));
    // The type is taken from the created instance, so the raised class and the object agree
    // whatever the captured callable returned.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyErrorSet{};
}

}  // namespace qv

// Returns the definition instead of a module, which selects multi-phase initialization: the import
// system then runs the create and exec slots itself.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_refinement() {
    return PyModuleDef_Init(&qv::module_def);
}
