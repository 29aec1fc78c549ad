#include "xgb/common.h"

#include <cstring>

#include "rules/xgb_checks.h"

namespace qv {

/// Raises ValueError(msg) with the builtin captured at initialization.
[[noreturn]] void raise_value_error(const Ref& msg) {
    Ref exc = Ref::borrow(builtin_value_error())(msg);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyErrorSet{};
}

/// ValueError(text) for a message of the rules units.
[[noreturn]] void raise_value_text(const std::string& text) {
    raise_value_error(Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

/// UTF-8 of a str (a view valid while the str lives); empty for anything else.
std::string_view utf8_of(PyObject* o) {
    if (!PyUnicode_Check(o)) return {};
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) throw PyErrorSet{};
    return {text, static_cast<std::size_t>(n)};
}

/// doc[k0][k1]... when every step is a dict holding the key, else an empty
/// Ref (no error): new reference. Only the guards read this way, so that a
/// crafted document without these keys is left to the steps that follow.
Ref dict_path(const Ref& doc, std::initializer_list<PyObject*> keys) {
    Ref cur = doc;
    for (PyObject* k : keys) {
        if (!PyDict_Check(cur.get())) return Ref();
        PyObject* v = PyDict_GetItemWithError(cur.get(), k);
        if (!v) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            return Ref();
        }
        cur = Ref::borrow(v);
    }
    return cur;
}

/// The leaves of a tree: node ids that are nobody's parent, ascending.
std::vector<long long> leaves_of(const Ref& parents) {
    std::vector<long long> leaves;
    Ref n_obj = py_len(parents.get());
    bool plain = PyLong_CheckExact(n_obj.get()) && PyList_CheckExact(parents.get());
    Py_ssize_t n = 0;
    if (plain) {
        n = PyLong_AsSsize_t(n_obj.get());
        if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
        plain = n == PyList_GET_SIZE(parents.get());
        for (Py_ssize_t i = 0; plain && i < n; ++i) plain = PyLong_CheckExact(PyList_GET_ITEM(parents.get(), i));
    }
    if (plain) {
        // One pass marks every id that occurs as a parent; ints compare by value,
        // so this is the membership test of every id at once.
        std::vector<unsigned char> is_parent(static_cast<std::size_t>(n), 0);
        for (Py_ssize_t i = 0; i < n; ++i) {
            int overflow = 0;
            long long p = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(parents.get(), i), &overflow);
            if (p == -1 && PyErr_Occurred()) throw PyErrorSet{};
            if (!overflow && p >= 0 && p < n) is_parent[static_cast<std::size_t>(p)] = 1;
        }
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!is_parent[static_cast<std::size_t>(i)]) leaves.push_back(i);
        return leaves;
    }
    // Anything but a list of ints: the membership test itself, id by id.
    Ref ids = Ref::borrow(builtin_range())(n_obj);
    Ref it = Ref::steal(PyObject_GetIter(ids.get()));
    while (PyObject* raw_i = PyIter_Next(it.get())) {
        Ref i = Ref::steal(raw_i);
        if (!check(PySequence_Contains(parents.get(), i.get()))) {
            long long v = PyLong_AsLongLong(i.get());
            if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
            leaves.push_back(v);
        }
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return leaves;
}

namespace {
/// np.float32(value) with the global `np` looked up first: new reference.
Ref np_float32_of(const Ref& value_holder, PyObject* key) {
    Ref f32 = global("np"_s).attr("float32"_s);
    Ref value = value_holder.item(key);
    return f32(value);
}

/// The learning rate and both regularisation terms of one parameter
/// dictionary, each key read from a fresh walk of the document.
template <class Walk>
Hyper hyper_from(const Walk& walk) {
    Hyper h;
    h.lr = np_float32_of(walk(), "learning_rate"_s);
    h.reg_alpha = np_float32_of(walk(), "reg_alpha"_s);
    h.reg_lambda = np_float32_of(walk(), "reg_lambda"_s);
    return h;
}

}  // namespace

Hyper read_hyperparameters(const Ref& config) {
    auto gradient_booster = [&] { return config.item("learner"_s).item("gradient_booster"_s); };
    Ref version = global("xgb"_s).attr("__version__"_s);
    if (compare(version.get(), "2.0.0"_s, Py_GE).truthy())
        return hyper_from([&] { return gradient_booster().item("tree_train_param"_s); });

    Ref updater = gradient_booster().item("updater"_s);
    for (PyObject* name : {"grow_colmaker"_s, "grow_quantile_histmaker"_s})
        if (check(PySequence_Contains(updater.get(), name)))
            return hyper_from([&] { return updater.item(name).item("train_param"_s); });
    // Other tree methods grow with other updaters (grow_histmaker for
    // "approx", grow_gpu_hist, ...), whose train_param holds the same
    // hyperparameters: the first of them in the configuration's order.
    if (PyDict_Check(updater.get())) {
        Ref keys = Ref::steal(PyDict_Keys(updater.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            Ref name = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
            if (!PyUnicode_Check(name.get())) continue;
            Py_ssize_t n = 0;
            const char* text = PyUnicode_AsUTF8AndSize(name.get(), &n);
            if (!text) throw PyErrorSet{};
            if (rules::xgb_is_grow_updater({text, static_cast<std::size_t>(n)}))
                return hyper_from([&] { return updater.item(name.get()).item("train_param"_s); });
        }
    }
    raise_fixed(FixedError::no_hyperparameters);
}

Ref base_score_text(PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        if (n >= 2 && PyUnicode_READ_CHAR(value, 0) == '[' && PyUnicode_READ_CHAR(value, n - 1) == ']' &&
            PyUnicode_FindChar(value, ',', 0, n, 1) == -1)
            return Ref::steal(PyUnicode_Substring(value, 1, n - 1));
    }
    return Ref::borrow(value);
}

void restore_config(PyObject* booster, PyObject* config_text) {
    Ref::borrow(booster).attr("load_config"_s)(Ref::borrow(config_text));
}

Ref iteration_or_last(const Ref& booster, const Ref& current_iteration) {
    if (!current_iteration.is_none()) return current_iteration;
    Ref rounds = booster.attr("num_boosted_rounds"_s)();
    Ref last = sub(rounds.get(), py_int(1).get());
    return Ref::borrow(assign_int(last.get()));
}

}  // namespace qv
