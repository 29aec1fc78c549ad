// What kind of LightGBM booster is refined, and what it holds (kind.h).
#include "lgb/kind.h"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv::lgb {
namespace {

using rules::canonical_objective;
using rules::flag_text;
using rules::ModelKind;
using rules::trim;

/// params[key] for the first of `keys` present, or an empty Ref. Only KeyError
/// means absent; anything else the mapping raises propagates.
Ref first_param(PyObject* params, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        Ref name = py_str(key);
        PyObject* v = PyObject_GetItem(params, name.get());
        if (v) return Ref::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrorSet{};
        PyErr_Clear();
    }
    return Ref();
}

/// A parameter value as lower-case text, or nullopt when it is not a str.
std::optional<std::string> lower_text(const Ref& v) {
    if (!v || !PyUnicode_Check(v.get())) return std::nullopt;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
    if (!s) throw PyErrorSet{};
    std::string out(trim(std::string_view(s, static_cast<std::size_t>(n))));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// Reads the kind from `booster.params`, under LightGBM's aliases, for an object
/// that offers no model text. A callable objective is a custom one.
ModelKind kind_from_params(PyObject* booster) {
    ModelKind k;
    Ref params = getattr_optional(booster, "params"_s);
    if (!params || params.is_none()) return k;
    Ref objective = first_param(params.get(), {"objective", "objective_type", "app", "application", "loss"});
    if (objective) {
        if (auto text = lower_text(objective)) {
            k.objective_known = true;
            k.objective = canonical_objective(*text);
            Ref sqrt = first_param(params.get(), {"reg_sqrt"});
            if (sqrt && sqrt.truthy() && !k.objective.empty()) k.objective += " sqrt";
        } else if (PyCallable_Check(objective.get())) {
            k.objective_known = true;
        }
    }
    if (auto b = lower_text(first_param(params.get(), {"boosting", "boosting_type", "boost"}))) {
        k.boosting = *b == "random_forest" ? "rf" : *b;
        k.average_output = k.boosting == "rf";
    }
    if (Ref lin = first_param(params.get(), {"linear_tree", "linear_trees"})) {
        if (auto t = lower_text(lin))
            k.linear = flag_text(*t);
        else
            k.linear = lin.truthy();
    }
    if (Ref nc = first_param(params.get(), {"num_class", "num_classes"})) {
        if (PyLong_Check(nc.get())) {
            const long long n = PyLong_AsLongLong(nc.get());
            if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
            if (n > 1 && (k.objective == "multiclass" || k.objective == "multiclassova")) k.trees_per_iteration = n;
        }
    }
    if (Ref bfa = first_param(params.get(), {"boost_from_average"})) k.boost_from_average = bfa.truthy();
    return k;
}

/// `o[key]`, or an empty Ref when `o` has no such entry (KeyError, IndexError or
/// TypeError): new reference.
Ref entry_optional(PyObject* o, PyObject* key) {
    PyObject* v = PyObject_GetItem(o, key);
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_IndexError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
        throw PyErrorSet{};
    PyErr_Clear();
    return Ref();
}

}  // namespace

using rules::ModelKind;

/// The kind of `booster`: from the text of its last iteration when it has
/// `model_to_string` (what `predict` itself obeys), else from its params.
ModelKind model_kind(PyObject* booster, PyObject* num_trees) {
    Ref to_string = getattr_optional(booster, "model_to_string"_s);
    if (!to_string) return kind_from_params(booster);
    Ref one = py_int(1);
    Ref last = sub(num_trees, one.get());
    Ref text = call(to_string, {}, {Kw("num_iteration"_s, one), Kw("start_iteration"_s, last)});
    if (!PyUnicode_Check(text.get())) return kind_from_params(booster);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!s) throw PyErrorSet{};
    return rules::kind_from_model_text(std::string_view(s, static_cast<std::size_t>(n)));
}

/// The initial score that LightGBM folded into the booster's first tree, as a
/// Python float, or an empty Ref when there is none to keep (new reference).
///
/// With boost_from_average LightGBM adds its initial score to every leaf and
/// internal value of tree 0 and sets that tree's shrinkage to 1; a tree that
/// found no split holds the score as its one leaf. The root's internal value is
/// then the score itself (LightGBM 3.3), or the score plus the shrunk root step
/// (4.x, which gives the root an output of its own; that step is close to zero
/// at the average the score was boosted from). The dump prints it at full
/// precision; a booster loaded from model text has it to six digits only.
Ref initial_score(PyObject* tree_info, const ModelKind& kind, Py_ssize_t index) {
    Ref tree = entry_optional(tree_info, py_int(index).get());
    if (!tree) return Ref();
    Ref structure = entry_optional(tree.get(), "tree_structure"_s);
    Ref leaves = entry_optional(tree.get(), "num_leaves"_s);
    if (!structure || !leaves) return Ref();
    Ref value;
    if (compare_true(leaves.get(), py_int(1).get(), Py_EQ)) {
        value = entry_optional(structure.get(), "leaf_value"_s);
    } else {
        Ref shrinkage = entry_optional(tree.get(), "shrinkage"_s);
        if (!shrinkage || !kind.boost_from_average || !compare_true(shrinkage.get(), py_int(1).get(), Py_EQ))
            return Ref();
        value = entry_optional(structure.get(), "internal_value"_s);
    }
    if (!value || !(PyFloat_CheckExact(value.get()) || PyLong_CheckExact(value.get()))) return Ref();
    Ref score = Ref::steal(PyNumber_Float(value.get()));
    const double d = PyFloat_AsDouble(score.get());
    if (d == 0.0 || !std::isfinite(d)) return Ref();
    return score;
}

/// The hyperparameter `key` (learning_rate, reg_alpha, reg_lambda, alpha):
/// booster.params[key] as stored; where params has no such key, the first of
/// LightGBM's own name and aliases for it that params holds, as stored; else
/// the value the parameters section of the model text gives (LightGBM writes
/// every hyperparameter there, also the defaults a bare lgb.train call uses),
/// as a Python float. Only where none exists, the KeyError of params[key],
/// with a note.
Ref hyperparameter(const Ref& b, const char* key, const ModelKind& kind) {
    Ref name = py_str(key);
    Ref params = b.attr("params"_s);
    PyObject* v = PyObject_GetItem(params.get(), name.get());
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrorSet{};
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    auto drop = [&] {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    };
    try {
        for (std::string_view alias : rules::param_aliases(key)) {
            if (alias == key) continue;
            Ref other = Ref::steal(PyUnicode_FromStringAndSize(alias.data(), static_cast<Py_ssize_t>(alias.size())));
            PyObject* found = PyObject_GetItem(params.get(), other.get());
            if (found) {
                drop();
                return Ref::steal(found);
            }
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrorSet{};
            PyErr_Clear();
        }
        if (std::optional<std::string> text = rules::model_text_param(kind, key)) {
            Ref s = Ref::steal(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
            Ref f = Ref::steal(PyFloat_FromString(s.get()));
            drop();
            return f;
        }
    } catch (const PyErrorSet&) {
        drop();
        throw;
    }
    PyErr_Restore(type, value, tb);
    add_note_if(rules::missing_hyperparameter_note,
                [](PyObject* e) { return PyErr_GivenExceptionMatches(e, PyExc_KeyError) != 0; });
    throw PyErrorSet{};
}

/// The thread count `booster` was trained with, as its params set it, when it
/// is a genuine lgb.Booster and the count is a positive int; else an empty Ref.
/// LightGBM's predict does not take it from the booster and runs on every core,
/// which on a shared machine costs far more than the prediction itself; the
/// result does not depend on it, as each row's sum runs on one thread.
Ref trained_threads(PyObject* booster) {
    Ref booster_type = getattr_optional(global("lgb"_s).get(), "Booster"_s);
    if (!booster_type || reinterpret_cast<PyObject*>(Py_TYPE(booster)) != booster_type.get()) return Ref();
    Ref params = getattr_optional(booster, "params"_s);
    if (!params || !PyDict_Check(params.get())) return Ref();
    Ref n = first_param(params.get(), {"num_threads", "num_thread", "nthread", "nthreads", "n_jobs"});
    if (!n || !PyLong_CheckExact(n.get())) return Ref();
    const long long v = PyLong_AsLongLong(n.get());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // a count beyond long long is no count to pass on
        return Ref();
    }
    return v > 0 ? n : Ref();
}

}  // namespace qv::lgb
