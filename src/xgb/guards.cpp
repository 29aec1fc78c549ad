#include "xgb/guards.h"

#include <cstring>

#include "rules/xgb_checks.h"
#include "xgb/common.h"

namespace qv {

namespace {

/// True when `name` (a str) equals one of `names`.
bool name_in(PyObject* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (PyUnicode_CompareWithASCIIString(name, n) == 0) return true;
    return false;
}

/// Objectives whose prediction is the margin itself and whose loss is a
/// regression on that scale: there the step towards the residual of
/// `predict` is in the units of the leaf values. A custom objective given to
/// xgb.train(obj=...) leaves the configured name at its default,
/// reg:squarederror, and predicts the plain margin, so it passes as well.
bool is_margin_regression(PyObject* objective) {
    return name_in(objective, {"reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror", "reg:absoluteerror",
                               "reg:quantileerror"});
}

const char* function_name(Serves what) {
    return what == Serves::last_tree ? "refine_last_tree_xgb" : "refine_last_round_xgb_c";
}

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

void check_model_kind(const Ref& config, Serves what) {
    const char* fname = function_name(what);
    Ref booster = dict_path(config, {"learner"_s, "gradient_booster"_s, "name"_s});
    if (booster && PyUnicode_Check(booster.get()) && !name_in(booster.get(), {"gbtree"}))
        raise_value_error(Ref::steal(PyUnicode_FromFormat(
            "%s refines tree boosters whose prediction is the plain sum of their trees (booster 'gbtree'); "
            "booster %R is not one of them",
            fname, booster.get())));

    Ref objective = dict_path(config, {"learner"_s, "objective"_s, "name"_s});
    if (!objective || !PyUnicode_Check(objective.get())) return;
    PyObject* obj = objective.get();
    if (what == Serves::last_tree) {
        if (is_margin_regression(obj)) return;
        bool classifier = PyUnicode_Tailmatch(obj, "binary:"_s, 0, PY_SSIZE_T_MAX, -1) == 1 ||
                          PyUnicode_Tailmatch(obj, "multi:"_s, 0, PY_SSIZE_T_MAX, -1) == 1;
        if (PyErr_Occurred()) throw PyErrorSet{};
        raise_value_error(Ref::steal(PyUnicode_FromFormat(
            "refine_last_tree_xgb refines single-output regression boosters whose prediction is the sum of their "
            "trees' leaf values (objective reg:squarederror, reg:squaredlogerror, reg:pseudohubererror, "
            "reg:absoluteerror or reg:quantileerror, or a custom objective); objective %R is not one of them%s",
            obj,
            classifier ? "; refine_last_round_xgb_c refines binary:logistic and multi:softprob classifiers" : "")));
    }
    if (name_in(obj, {"binary:logistic", "multi:softprob"})) return;
    const char* hint = "";
    if (name_in(obj, {"multi:softmax"}))
        hint =
            " (it predicts class labels, not the probabilities the step starts from; multi:softprob grows the "
            "same trees and predicts probabilities)";
    else if (is_margin_regression(obj))
        hint = "; refine_last_tree_xgb refines single-output regression boosters";
    raise_value_error(Ref::steal(PyUnicode_FromFormat(
        "refine_last_round_xgb_c refines classifiers of objective binary:logistic or multi:softprob; objective %R "
        "is not one of them%s",
        obj, hint)));
}

void check_columns(PyObject* booster, PyObject* dmatrix, Serves what) {
    Ref columns = Ref::borrow(dmatrix).attr("num_col"_s)();
    Ref features = Ref::borrow(booster).attr("num_features"_s)();
    if (compare_true(columns.get(), features.get(), Py_GT))
        raise_value_error(Ref::steal(PyUnicode_FromFormat(
            "%s: the DMatrix has %S columns but the booster has %S features; pass rows of the booster's features",
            function_name(what), columns.get(), features.get())));
}

void check_scalar_leaves(const Ref& tree, PyObject* iteration, Serves what) {
    Ref size = dict_path(tree, {"tree_param"_s, "size_leaf_vector"_s});
    // 1.x writes 0 for a scalar leaf, 2.0 and later 1.
    if (!size || !PyUnicode_Check(size.get()) || name_in(size.get(), {"0", "1"})) return;
    if (what == Serves::last_tree)
        raise_value_error(Ref::steal(PyUnicode_FromFormat(
            "refine_last_tree_xgb refines boosters with one tree per iteration and output; iteration %S has one "
            "tree for %S outputs (vector leaves, multi_strategy=\"multi_output_tree\")",
            iteration, size.get())));
    raise_value_error(Ref::steal(PyUnicode_FromFormat(
        "refine_last_round_xgb_c refines classifiers with one tree per class and round; round %S has one tree for "
        "%S classes (vector leaves, multi_strategy=\"multi_output_tree\")",
        iteration, size.get())));
}

void check_load_config(PyObject* booster) { Ref::borrow(booster).attr("load_config"_s); }

void note_argument_mistakes(PyObject* booster, PyObject* dmatrix) {
    note_pending_exception([&](PyObject* value) {
        if (!PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return;
        if (booster && find_class(booster, "xgboost", "XGBModel"))
            add_note_once(value, Ref::steal(PyUnicode_FromFormat(
                                                "booster is the scikit-learn wrapper %s, not an xgboost.Booster: pass "
                                                "model.get_booster()",
                                                Py_TYPE(booster)->tp_name))
                                     .get());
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
    Ref msg = Ref::steal(PyUnicode_FromFormat(
        "refine_last_tree_xgb refines boosters with one tree per iteration; iteration %S has %S trees",
        current_iteration, ntrees));
    Ref exc = Ref::borrow(builtin_value_error())(msg);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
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
