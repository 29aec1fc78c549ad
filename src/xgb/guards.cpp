#include "xgb/guards.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "rules/xgb_checks.h"
#include "rules/xgb_kind.h"
#include "xgb/common.h"

namespace qv {

namespace {

/// The class of `t` by name, and the top-level package it lives in, without
/// running any code of the class: a heap type keeps `__module__` in its dict,
/// a static one spells it in tp_name.
bool type_is(PyTypeObject* t, const char* package, const char* name) {
    const char* full = t->tp_name;
    const char* dot = std::strrchr(full, '.');
    const char* base = dot ? dot + 1 : full;
    if (std::strcmp(base, name) != 0) return false;
    std::size_t plen = std::strlen(package);
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return dot && std::strncmp(full, package, plen) == 0 && (full[plen] == '.' || full + plen == dot);
    // Only ever asked while an exception waits to be noted: a failure here
    // means "not that class", never a second error.
    PyObject* module = t->tp_dict ? PyDict_GetItemWithError(t->tp_dict, "__module__"_s) : nullptr;
    const char* m = module && PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    if (!m) {
        PyErr_Clear();
        return false;
    }
    return std::strncmp(m, package, plen) == 0 && (m[plen] == '.' || m[plen] == '\0');
}

/// The first class of `o`'s method resolution order that is `package`'s
/// class `name`, or null.
PyTypeObject* find_class(PyObject* o, const char* package, const char* name) {
    PyObject* mro = Py_TYPE(o)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* t = PyTuple_GET_ITEM(mro, i);
        if (PyType_Check(t) && type_is(reinterpret_cast<PyTypeObject*>(t), package, name))
            return reinterpret_cast<PyTypeObject*>(t);
    }
    return nullptr;
}

}  // namespace

namespace {

rules::XgbEntry entry_of(Serves what) {
    return what == Serves::last_tree ? rules::XgbEntry::last_tree : rules::XgbEntry::last_round;
}

/// repr(o) or str(o) as UTF-8 text, kept alive by `holder`.
std::string_view text_of(PyObject* o, bool repr, Ref& holder) {
    holder = Ref::steal(repr ? PyObject_Repr(o) : PyObject_Str(o));
    return utf8_of(holder.get());
}

/// ValueError with the rules unit's message, when it has one.
void raise_if(const std::optional<std::string>& refusal) {
    if (refusal) raise_value_text(*refusal);
}

}  // namespace

void check_model_kind(const Ref& config, Serves what) {
    Ref booster = dict_path(config, {"learner"_s, "gradient_booster"_s, "name"_s});
    if (booster && PyUnicode_Check(booster.get())) {
        Ref repr;
        raise_if(
            rules::xgb_booster_refusal(entry_of(what), utf8_of(booster.get()), text_of(booster.get(), true, repr)));
    }
    Ref objective = dict_path(config, {"learner"_s, "objective"_s, "name"_s});
    if (!objective || !PyUnicode_Check(objective.get())) return;
    Ref repr;
    const std::string_view name = utf8_of(objective.get());
    const std::string_view quoted = text_of(objective.get(), true, repr);
    raise_if(what == Serves::last_tree ? rules::xgb_tree_objective_refusal(name, quoted)
                                       : rules::xgb_objective_refusal(entry_of(what), name, quoted));
}

void check_columns(PyObject* booster, PyObject* dmatrix, Serves what) {
    Ref columns = Ref::borrow(dmatrix).attr("num_col"_s)();
    Ref features = Ref::borrow(booster).attr("num_features"_s)();
    if (!compare_true(columns.get(), features.get(), Py_GT)) return;
    Ref c, f;
    raise_value_text(rules::xgb_columns_message(entry_of(what), text_of(columns.get(), false, c),
                                                text_of(features.get(), false, f)));
}

void check_scalar_leaves(const Ref& tree, PyObject* iteration, Serves what) {
    Ref size = dict_path(tree, {"tree_param"_s, "size_leaf_vector"_s});
    if (!size || !PyUnicode_Check(size.get())) return;
    Ref it;
    raise_if(rules::xgb_leaf_vector_refusal(entry_of(what), text_of(iteration, false, it), utf8_of(size.get())));
}

void check_load_config(PyObject* booster) { Ref::borrow(booster).attr("load_config"_s); }

void note_argument_mistakes(PyObject* booster, PyObject* dmatrix) {
    note_pending_exception([&](PyObject* value) {
        if (!PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return;
        if (booster && find_class(booster, "xgboost", "XGBModel")) {
            const std::string note = rules::xgb_wrapper_note(Py_TYPE(booster)->tp_name);
            add_note_once(
                value,
                Ref::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()))).get());
        }
        const char* data = nullptr;
        if (dmatrix && find_class(dmatrix, "numpy", "ndarray"))
            data = "a numpy.ndarray";
        else if (dmatrix && find_class(dmatrix, "pandas", "DataFrame"))
            data = "a pandas.DataFrame";
        else if (dmatrix && find_class(dmatrix, "pandas", "Series"))
            data = "a pandas.Series";
        if (data)
            add_note_once(value,
                          Ref::steal(PyUnicode_FromFormat("dmatrix is %s, not an xgboost.DMatrix: wrap the data in "
                                                          "xgb.DMatrix(X, label=y, weight=w)",
                                                          data))
                              .get());
    });
}

/// ValueError for a booster that grows several trees per iteration (several
/// classes or parallel trees): tree `current_iteration` of the whole booster is
/// then not the tree refined, and writing it there would corrupt another tree.
[[noreturn]] void raise_several_trees(PyObject* current_iteration, PyObject* ntrees) {
    Ref it, n;
    const std::optional<std::string> refusal =
        rules::xgb_trees_refusal(text_of(current_iteration, false, it), text_of(ntrees, false, n));
    if (refusal) raise_value_text(*refusal);
    // The rules unit accepts one tree; the caller asks only for other counts.
    PyErr_SetString(PyExc_SystemError, "raise_several_trees called for one tree");
    throw PyErrorSet{};
}

/// ValueError unless 0 <= current_iteration < num_boosted_rounds(), for a
/// booster whose round count is an int: XGBoost's slicing would otherwise
/// answer with a check of its C++ code (or an IndexError).
void check_iteration(const Ref& booster, const Ref& current_iteration) {
    Ref rounds_obj = getattr_optional(booster.get(), "num_boosted_rounds"_s);
    if (!rounds_obj) return;  // not a booster: the steps name what it lacks
    rounds_obj = rounds_obj();
    if (!PyLong_CheckExact(rounds_obj.get()) || !PyLong_CheckExact(current_iteration.get())) return;
    int overflow = 0;
    const long long rounds = PyLong_AsLongLongAndOverflow(rounds_obj.get(), &overflow);
    if (rounds == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow) return;
    if (rounds <= 0) raise_value_text(rules::xgb_no_trees_message());
    if (compare_true(current_iteration.get(), py_int(0).get(), Py_GE) &&
        compare_true(current_iteration.get(), rounds_obj.get(), Py_LT))
        return;
    Ref text = Ref::steal(PyObject_Repr(current_iteration.get()));
    raise_value_text(rules::xgb_iteration_range_message(utf8_of(text.get()), rounds));
}

/// ValueError when the matrix has no labels, or not one (per target) per row
/// (a matrix whose num_row() is an int; anything else is left to the steps).
void check_labels(const Ref& dmatrix, const Ref& y) {
    Ref labels_obj = py_len(y.get());
    Ref rows_obj = getattr_optional(dmatrix.get(), "num_row"_s);
    if (!rows_obj) return;
    rows_obj = rows_obj();
    if (!PyLong_CheckExact(labels_obj.get()) || !PyLong_CheckExact(rows_obj.get())) return;
    const long long labels = PyLong_AsLongLong(labels_obj.get());
    if (labels == -1 && PyErr_Occurred()) throw PyErrorSet{};
    const long long rows = PyLong_AsLongLong(rows_obj.get());
    if (rows == -1 && PyErr_Occurred()) throw PyErrorSet{};
    // XGBoost before 3.0 gives the labels of several targets as one flat
    // array, so a whole multiple of the rows is several targets' labels
    // (refused later, by the trees of the iteration).
    if (labels == 0 ? rows != 0 : rows == 0 || labels % rows != 0)
        raise_value_text(rules::xgb_labels_message(labels, rows));
}

}  // namespace qv
