// The _exact module's rules functions: argument parsing and the exception,
// around the decisions and messages of src/rules/.
#include "exact/rules.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exact/boundary.h"
#include "rules/callbacks.h"
#include "rules/dask.h"
#include "rules/lgb_params.h"
#include "rules/lgb_served.h"
#include "rules/sklearn_served.h"
#include "rules/sklearn_tree.h"
#include "rules/xgb_checks.h"
#include "rules/xgb_kind.h"
#include "rules/xgb_objectives.h"

namespace qv {
namespace {

/// The UTF-8 text of a str: a view valid while the str lives.
std::string_view utf8(PyObject* s) {
    // The length is taken along with the pointer, so that a null character inside the text does
    // not cut it short.
    Py_ssize_t n = 0;
    const char* t = PyUnicode_AsUTF8AndSize(s, &n);
    // Encoding fails for a str with a lone surrogate, for example; Python's own error is then
    // already set and is passed on.
    if (!t) throw PyErrorSet{};
    return {t, static_cast<std::size_t>(n)};
}

/// str(o) and repr(o), as text.
std::string str_text(PyObject* o) {
    // The result is a copy because `s` goes away on return, and a view into it would be left
    // dangling.
    Ref s = Ref::steal(PyObject_Str(o));
    return std::string(utf8(s.get()));
}
// Used where a message shows a value as Python would write it: a str comes with its quotes, unlike
// in str_text.
std::string repr_text(PyObject* o) {
    Ref s = Ref::steal(PyObject_Repr(o));
    return std::string(utf8(s.get()));
}

// The text must be valid UTF-8, as it is decoded into a new str.
Ref text_of(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

/// The message as a str, or None for no refusal.
Ref text_or_none(const std::optional<std::string>& s) { return s ? text_of(*s) : none(); }

/// Raises `type` with the message `text`.
[[noreturn]] void raise_text(PyObject* type, const std::string& text) {
    // The message is made into a str object first, so its full length is kept and not just the
    // part up to a null character.
    Ref msg = text_of(text);
    PyErr_SetObject(type, msg.get());
    throw PyErrorSet{};
}

/// Raises ValueError(message) for a refusal; returns for none.
void refuse(const std::optional<std::string>& why) {
    // Lets a body call the checks one after another: the first that returns a message ends the
    // call, and an empty optional falls through to the next.
    if (why) raise_text(PyExc_ValueError, *why);
}

// The pointers must match the format letters in number and type, which the compiler cannot check
// here: PyObject* for "O" and "U", int for "p", long long for "L", double for "d". Objects come
// back as borrowed references, valid while `args` lives. The name after the colon appears in
// Python's TypeError for bad arguments.
template <class... T>
void parse(PyObject* args, const char* format, T*... out) {
    if (!PyArg_ParseTuple(args, format, out...)) throw PyErrorSet{};
}

// XGBoost

Ref xgb_check_kind_body(PyObject* args) {
    PyObject *booster, *objective;
    // The argument after "|" may be omitted, in which case the variable keeps this 0 and the
    // Newton-step objectives are refused.
    int newton = 0;
    parse(args, "OO|p:xgb_check_kind", &booster, &objective, &newton);
    // A name that is no str is left to the steps that read it, as the
    // refinement module leaves it.
    if (PyUnicode_Check(booster))
        refuse(rules::xgb_booster_refusal(rules::XgbEntry::last_tree, utf8(booster), repr_text(booster)));
    // Every tree in order serves the Newton-step objectives too.
    if (PyUnicode_Check(objective) &&
        !(newton && rules::xgb_newton_objective(utf8(objective)) != rules::XgbNewton::none))
        refuse(rules::xgb_objective_refusal(rules::XgbEntry::last_tree, utf8(objective), repr_text(objective)));
    return none();
}

Ref xgb_newton_objective_body(PyObject* args) {
    PyObject* objective;
    // "U" accepts a str and nothing else, so utf8 is not handed another type. The functions that
    // take "O" test the type themselves before calling it.
    parse(args, "U:xgb_newton_objective", &objective);
    // Py_True and Py_False are shared objects. borrow() takes a reference to one, which boundary()
    // then passes to the caller.
    return Ref::borrow(rules::xgb_newton_objective(utf8(objective)) != rules::XgbNewton::none ? Py_True : Py_False);
}

Ref xgb_leaf_rule_body(PyObject* args) {
    PyObject* objective;
    parse(args, "U:xgb_leaf_rule", &objective);
    // An objective without a quantile rule reports "mean"; a name that is not known is not refused
    // here, which is the task of xgb_check_kind.
    return text_of(rules::xgb_leaf_rule(utf8(objective)) == rules::XgbLeafRule::quantile ? "quantile" : "mean");
}

Ref xgb_check_version_body(PyObject* args) {
    PyObject* version;
    parse(args, "U:xgb_check_version", &version);
    // The version goes to the rule as text, with no parsing at this level.
    refuse(rules::xgb_version_refusal(utf8(version)));
    return none();
}

Ref xgb_hyperparameter_source_body(PyObject* args) {
    PyObject *version, *updaters;
    parse(args, "UO:xgb_hyperparameter_source", &version, &updaters);
    // When the version settles the answer, `updaters` is not looked at, so the caller may pass
    // anything for it.
    if (rules::xgb_hyperparameters_in_tree_train_param(utf8(version))) return text_of("tree_train_param");
    Ref seq = Ref::steal(PySequence_Fast(updaters, "updaters must be the updater names, in order"));
    std::vector<std::optional<std::string_view>> names;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
        // An item that is no str keeps its place as an empty entry, because the index found below
        // is used on `seq`. For ["a", 5, "b"] a match on "b" is index 2; leaving out the 5 would
        // make it 1 and return the wrong item. The views stay valid because `seq` holds the strs.
        names.push_back(PyUnicode_Check(name) ? std::optional(utf8(name)) : std::nullopt);
    }
    const std::optional<std::size_t> at = rules::xgb_hyperparameter_updater(names);
    // Raised when no name in the list qualifies, which includes an empty list.
    if (!at) raise_text(PyExc_ValueError, rules::xgb_no_hyperparameters_message);
    // Returns the caller's own object and not a new str. The reference is taken before `seq` lets
    // go of the item.
    return Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(*at)));
}

Ref xgb_check_trees_body(PyObject* args) {
    PyObject *iteration, *ntrees;
    parse(args, "OO:xgb_check_trees", &iteration, &ntrees);
    // Both values are accepted as any object and turned into text by str(), so an int and its
    // decimal text are treated alike.
    refuse(rules::xgb_trees_refusal(str_text(iteration), str_text(ntrees)));
    return none();
}

Ref xgb_check_leaf_vector_body(PyObject* args) {
    PyObject *iteration, *size;
    parse(args, "OO:xgb_check_leaf_vector", &iteration, &size);
    // The size is judged when it is a str; any other type passes without a check, so None, for
    // instance, is accepted.
    if (PyUnicode_Check(size))
        refuse(rules::xgb_leaf_vector_refusal(rules::XgbEntry::last_tree, str_text(iteration), utf8(size)));
    return none();
}

// Three outcomes: None where the values are not decided here, None where the iteration is in
// range, and ValueError otherwise. The order matters, since a booster without rounds has its own
// message.
Ref xgb_check_iteration_body(PyObject* args) {
    PyObject *iteration, *rounds_obj;
    parse(args, "OO:xgb_check_iteration", &iteration, &rounds_obj);
    // Decided, as the refinement module decides it, only for ints: anything
    // else is left to the booster's own slicing.
    if (!PyLong_CheckExact(rounds_obj) || !PyLong_CheckExact(iteration)) return none();
    int overflow = 0;
    // A result of -1 can be a real value, an error or an overflow. The error indicator and the
    // overflow flag tell them apart, and a count too large for long long is left undecided.
    const long long rounds = PyLong_AsLongLongAndOverflow(rounds_obj, &overflow);
    if (rounds == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow) return none();
    // Comes before the range test: with 0 rounds no iteration could be in range, and the caller
    // would be told of a bad iteration instead of an empty booster.
    if (rounds <= 0) raise_text(PyExc_ValueError, rules::xgb_no_trees_message());
    Ref zero = Ref::steal(PyLong_FromLong(0));
    // The iteration stays a Python int and is compared as one, so a value beyond long long, such
    // as 10**30, is still found out of range instead of overflowing. With 5 rounds, 0 to 4 pass,
    // and -1 and 5 do not.
    if (check(PyObject_RichCompareBool(iteration, zero.get(), Py_GE)) &&
        check(PyObject_RichCompareBool(iteration, rounds_obj, Py_LT)))
        return none();
    raise_text(PyExc_ValueError, rules::xgb_iteration_range_message(repr_text(iteration), rounds));
}

Ref xgb_base_score_text_body(PyObject* args) {
    PyObject* text;
    parse(args, "O:xgb_base_score_text", &text);
    // Only a str is read as a list; anything else goes to numpy as it is.
    if (!PyUnicode_CheckExact(text)) return Ref::borrow(text);
    return text_of(rules::xgb_base_score_text(utf8(text)));
}

// Answers from the version text alone; scikit-learn itself is not imported.
Ref sklearn_stores_fractions_body(PyObject* args) {
    PyObject* version;
    parse(args, "U:sklearn_stores_fractions", &version);
    return Ref::borrow(rules::sklearn_stores_fractions(utf8(version)) ? Py_True : Py_False);
}

Ref xgb_wrapper_note_body(PyObject* args) {
    PyObject* name;
    parse(args, "U:xgb_wrapper_note", &name);
    return text_of(rules::xgb_wrapper_note(utf8(name)));
}

// Takes no arguments: with METH_NOARGS CPython passes null here, which is why the parameter is
// left unnamed and must not be parsed.
Ref lgb_wrapper_note_body(PyObject*) { return text_of(rules::lgb_wrapper_note); }

// Returns the message without raising it, so the caller picks the exception type. The other
// functions named for a message or a note work the same way, while those named for a check raise
// by themselves.
Ref sklearn_not_served_message_body(PyObject* args) {
    PyObject* name;
    parse(args, "U:sklearn_not_served_message", &name);
    return text_of(rules::sklearn_not_served(utf8(name)));
}

Ref xgb_check_columns_body(PyObject* args) {
    // "L" accepts integers within long long; a larger one fails in the parsing with OverflowError
    // before the rule is asked.
    long long columns = 0, features = 0;
    parse(args, "LL:xgb_check_columns", &columns, &features);
    refuse(rules::xgb_columns_refusal(rules::XgbEntry::last_tree, columns, features));
    return none();
}

// LightGBM

Ref lgb_check_model_text_body(PyObject* args) {
    PyObject* text;
    int newton = 0;
    parse(args, "U|p:lgb_check_model_text", &text, &newton);
    // `text` is held by `args` for the whole call, so the view that is parsed here stays valid
    // until the result is built.
    const rules::ModelKind kind = rules::kind_from_model_text(utf8(text));
    // Every tree in order serves the single-output Newton objectives (the
    // classes of a multiclass booster, one tree each, it refuses as before).
    const std::optional<rules::NewtonObjective> o = newton ? rules::newton_kind(kind) : std::nullopt;
    // True when the caller asked for Newton steps and the model has a single-output Newton
    // objective. It selects both the refusal rule and the rule name returned, so the two cannot
    // disagree.
    const bool step = o && *o != rules::NewtonObjective::multiclass && *o != rules::NewtonObjective::multiclassova;
    // The refusal comes before the result is built, so a returned tuple describes a model that was
    // accepted.
    refuse(step ? rules::module_refusal(kind) : rules::refusal(kind));
    Ref objective = text_of(kind.objective);
    // The Newton step is tested first, so with `newton` set such a model answers "newton" whatever
    // its leaf rule would be; without it the answer is "quantile" or "mean".
    Ref rule = text_of(step ? "newton" : rules::leaf_rule(kind) == rules::LeafRule::quantile ? "quantile" : "mean");
    return Ref::steal(PyTuple_Pack(3, objective.get(), rule.get(), kind.boost_from_average ? Py_True : Py_False));
}

Ref lgb_param_names_body(PyObject* args) {
    PyObject* key;
    parse(args, "U:lgb_param_names", &key);
    const std::string_view k = utf8(key);
    // Collected in a list because the number of names left after skipping the key is not known
    // beforehand, then returned as a tuple.
    Ref out = Ref::steal(PyList_New(0));
    for (std::string_view name : rules::param_aliases(k))
        if (name != k) check(PyList_Append(out.get(), text_of(name).get()));
    return Ref::steal(PyList_AsTuple(out.get()));
}

Ref lgb_model_text_param_body(PyObject* args) {
    PyObject *text, *key;
    parse(args, "UU:lgb_model_text_param", &text, &key);
    // None means that the parameter was not found. A parameter present with an empty value still
    // gives an empty str, because text_or_none tests the optional and not the text.
    return text_or_none(rules::model_text_param(rules::kind_from_model_text(utf8(text)), utf8(key)));
}

Ref lgb_missing_hyperparameter_notes_body(PyObject* args) {
    PyObject* key;
    parse(args, "U:lgb_missing_hyperparameter_notes", &key);
    // The pair has a fixed order, first the general note and then the one that names the key,
    // which a caller unpacking it depends on.
    Ref module_note = text_of(rules::missing_hyperparameter_note);
    Ref key_note = text_of(rules::lgb_missing_key_note(utf8(key)));
    return Ref::steal(PyTuple_Pack(2, module_note.get(), key_note.get()));
}

Ref lgb_initial_score_field_body(PyObject* args) {
    int one_leaf = 0, shrinkage_is_one = 0, boost_from_average = 0;
    // "p" takes the truth value of any object, so the three flags arrive as 0 or 1.
    parse(args, "ppp:lgb_initial_score_field", &one_leaf, &shrinkage_is_one, &boost_from_average);
    // The caller gets the name of the field to read, not the score itself; a case without such a
    // field leaves the switch and becomes None.
    switch (rules::lgb_initial_score_field(one_leaf, shrinkage_is_one, boost_from_average)) {
        case rules::LgbInitialScore::leaf_value: return text_of("leaf_value");
        case rules::LgbInitialScore::internal_value: return text_of("internal_value");
        case rules::LgbInitialScore::none: break;
    }
    return none();
}

Ref lgb_keeps_initial_score_body(PyObject* args) {
    double score = 0;
    // "d" converts the argument to a double, so an int is accepted as well as a float.
    parse(args, "d:lgb_keeps_initial_score", &score);
    return Ref::borrow(rules::lgb_keeps_initial_score(score) ? Py_True : Py_False);
}

// scikit-learn

/// The text of a shape as str(tuple) gives it, with every NaN (a dask
/// array's unknown rows, a float or numpy float) written nan.
std::string shape_text(PyObject* shape) {
    // Makes a tuple of any sequence, so a shape given as a list is also printed in parentheses.
    Ref seq = Ref::steal(PySequence_Tuple(shape));
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    Ref plain = Ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* d = PyTuple_GET_ITEM(seq.get(), i);
        // str() of a tuple prints its items by repr, and the repr of a numpy float may carry its
        // type name. A plain NaN in its place makes an unknown row count with 3 columns read
        // "(nan, 3)". numpy's float64 derives from Python's float, so PyFloat_Check covers it.
        Ref v = PyFloat_Check(d) && std::isnan(PyFloat_AS_DOUBLE(d)) ? Ref::steal(PyFloat_FromDouble(Py_NAN))
                                                                     : Ref::borrow(d);
        // The new tuple takes over the reference, so release() gives it up without dropping it.
        PyTuple_SET_ITEM(plain.get(), i, v.release());
    }
    return str_text(plain.get());
}

Ref sklearn_y_layout_body(PyObject* args) {
    int classifier = 0;
    long long n_outputs = 0;
    PyObject* shape;
    parse(args, "pLO:sklearn_y_layout", &classifier, &n_outputs, &shape);
    // Gives -1 with the error set for an object that has no length, and that error is passed on
    // unchanged.
    const Py_ssize_t ndim = PyObject_Length(shape);
    if (ndim < 0) throw PyErrorSet{};
    // -1 stands for a width that is not known: y is not two-dimensional, its second length is no
    // int (a NaN, say), or the length does not fit long long. The layout rule is still asked and
    // decides what to do with it.
    long long width = -1;
    if (ndim == 2) {
        Ref second = Ref::steal(PySequence_GetItem(shape, 1));
        if (PyLong_Check(second.get())) {
            int overflow = 0;
            width = PyLong_AsLongLongAndOverflow(second.get(), &overflow);
            if (width == -1 && PyErr_Occurred()) throw PyErrorSet{};
            if (overflow) width = -1;
        }
    }
    // The accepted layouts return at once; a refusal leaves the switch, and the message with the
    // full shape is built just for that case.
    switch (rules::sklearn_y_layout(classifier, n_outputs, ndim, width)) {
        case rules::SklearnLayout::mean: return text_of("mean");
        case rules::SklearnLayout::outputs: return text_of("outputs");
        case rules::SklearnLayout::classes: return text_of("classes");
        case rules::SklearnLayout::refused: break;
    }
    // Room enough for any 64-bit value: the longest, -9223372036854775808, takes 20 characters and
    // the closing null.
    char outputs[24];
    std::snprintf(outputs, sizeof outputs, "%lld", n_outputs);
    raise_text(PyExc_ValueError, rules::sklearn_y_shape_message(outputs, shape_text(shape)));
}

Ref sklearn_check_weights_shape_body(PyObject* args) {
    PyObject* shape;
    parse(args, "O:sklearn_check_weights_shape", &shape);
    // Only the number of dimensions counts here. The lengths may be unknown (NaN) and are not read
    // except to print the shape in the message.
    const Py_ssize_t ndim = PyObject_Length(shape);
    if (ndim < 0) throw PyErrorSet{};
    if (ndim != 1) raise_text(PyExc_ValueError, rules::sklearn_weights_ndim_message(shape_text(shape)));
    return none();
}

/// A label as the refinement module shows it: str of a numpy float, repr of
/// the item() of any other numpy scalar, repr of anything else.
std::string label_text(PyObject* label) {
    // numpy is reached through a normal import, as this module is built without its headers. After
    // the first time the import is a lookup of the loaded module.
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    Ref floating = np.attr("floating"_s);
    // Floats are tested before `generic`, which is their base class and would match them too. For
    // float32 0.1, str() gives 0.1, while item() would widen it to 0.10000000149011612.
    if (check(PyObject_IsInstance(label, floating.get()))) return str_text(label);
    Ref generic = np.attr("generic"_s);
    if (check(PyObject_IsInstance(label, generic.get()))) {
        // item() turns the scalar into the matching Python object, so an int64 label 3 prints as 3
        // and a numpy str as quoted text, without the numpy type name.
        Ref item = Ref::borrow(label).attr("item"_s)();
        return repr_text(item.get());
    }
    return repr_text(label);
}

Ref sklearn_unknown_label_message_body(PyObject* args) {
    PyObject *label, *row, *output;
    int several = 0;
    parse(args, "OOOp:sklearn_unknown_label_message", &label, &row, &output, &several);
    // The rule takes its arguments in another order than Python passes them: `output` comes before
    // the label and `row` last. Swapping two of these strings would compile and give a wrong
    // message.
    return text_of(rules::sklearn_unknown_label_message(several, str_text(output), label_text(label), str_text(row)));
}

Ref sklearn_median_criterion_body(PyObject* args) {
    PyObject* criterion;
    parse(args, "O:sklearn_median_criterion", &criterion);
    // The type is tested first, so a criterion given as an object instead of a name answers False
    // and does not reach utf8, which would fail on it.
    return Ref::borrow(PyUnicode_Check(criterion) && rules::sklearn_median_criterion(utf8(criterion)) ? Py_True
                                                                                                      : Py_False);
}

Ref sklearn_zero_weights_message_body(PyObject*) { return text_of(rules::sklearn_zero_weights_message); }

Ref sklearn_ensemble_message_body(PyObject* args) {
    PyObject* name;
    parse(args, "U:sklearn_ensemble_message", &name);
    return text_of(rules::sklearn_ensemble_message(utf8(name)));
}

// the training callbacks' n_refinement_steps

/// Whether `steps` is a number, as the callbacks take one: an int, a float,
/// anything with __index__, a numpy integer or float; never a bool.
bool steps_number(PyObject* steps) {
    // bool derives from int in Python, so it has to be turned away before PyLong_Check, which
    // would accept True.
    if (PyBool_Check(steps)) return false;
    // These tests need no import and settle the usual cases, numpy integers among them, as they
    // have __index__. A numpy float32 is neither a Python float nor an index and goes on to the
    // numpy classes below.
    if (PyLong_Check(steps) || PyFloat_Check(steps) || PyIndex_Check(steps)) return true;
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    for (const char* kind : {"integer", "floating"}) {
        Ref cls = Ref::steal(PyObject_GetAttrString(np.get(), kind));
        // check() also passes on an error raised by the isinstance test itself, so a failure there
        // is not mistaken for a "no".
        if (check(PyObject_IsInstance(steps, cls.get()))) return true;
    }
    return false;
}

Ref check_refinement_steps_body(PyObject* args) {
    PyObject* steps;
    parse(args, "O:check_refinement_steps", &steps);
    // Text is dealt with first because it has its own error: a word other than "all" is a wrong
    // value (ValueError), while an object that is no number is a wrong type (TypeError).
    if (PyUnicode_Check(steps)) {
        // The comparison is exact, so "All" or "all " is refused.
        if (utf8(steps) == "all") return none();
        raise_text(PyExc_ValueError, rules::steps_text_message(utf8(steps)));
    }
    // The message names the type of the object and not its value.
    if (!steps_number(steps)) raise_text(PyExc_TypeError, rules::steps_type_message(Py_TYPE(steps)->tp_name));
    return none();
}

Ref refined_count_body(PyObject* args) {
    PyObject* steps;
    long long rounds = 0;
    parse(args, "OL:refined_count", &steps, &rounds);
    // "all" returns the round count as it was given, without going through the loop.
    if (PyUnicode_Check(steps) && utf8(steps) == "all") return Ref::steal(PyLong_FromLongLong(rounds));
    // Iteration k is refined when k < steps, compared as the callbacks compare
    // their epoch; a value that is only integer-like by its index.
    Ref bound = Ref::borrow(steps);
    // Such an object need not support comparison with an int, so its index value takes its place.
    // Ints, floats and bools are compared as they are.
    if (!PyLong_Check(steps) && !PyFloat_Check(steps) && !PyBool_Check(steps) && PyIndex_Check(steps))
        bound = Ref::steal(PyNumber_Index(steps));
    long long k = 0;
    // Counts up instead of rounding `steps`, so that Python's own comparison decides. With steps
    // 2.5 and 10 rounds, 0, 1 and 2 pass, 3 does not, and the result is 3. Steps of 100 stop at
    // 10, while zero, negative or NaN steps give 0. The loop makes one comparison per counted
    // round.
    for (; k < rounds; ++k) {
        Ref epoch = Ref::steal(PyLong_FromLongLong(k));
        if (!check(PyObject_RichCompareBool(epoch.get(), bound.get(), Py_LT))) break;
    }
    return Ref::steal(PyLong_FromLongLong(k));
}

// the Dask refinement's own

Ref dask_rows_in_one_place_body(PyObject* args) {
    // `in_memory` is optional and stays null when omitted, which the call below replaces with the
    // function's own name.
    PyObject *function, *what, *rule, *in_memory = nullptr;
    parse(args, "UUU|U:dask_rows_in_one_place", &function, &what, &rule, &in_memory);
    const std::string_view r = utf8(rule);
    // An unknown rule leaves `text` null and is reported as a wrong argument, so the message is
    // not built from a null pointer.
    const char* text = r == "quantile" ? rules::dask_quantile_rule : r == "median" ? rules::dask_median_rule : nullptr;
    if (!text) raise_text(PyExc_ValueError, "rule must be 'quantile' or 'median'");
    return text_of(rules::dask_rows_in_one_place_message(utf8(function), utf8(what), text,
                                                         utf8(in_memory ? in_memory : function)));
}

Ref dask_not_a_collection_body(PyObject* args) {
    PyObject *what, *type_name;
    int in_memory = 0;
    // `in_memory` is a flag in this function, whereas dask_rows_in_one_place takes a name under
    // the same word.
    parse(args, "UUp:dask_not_a_collection", &what, &type_name, &in_memory);
    return text_of(rules::dask_not_a_collection_message(utf8(what), utf8(type_name), in_memory));
}

Ref dask_missing_body(PyObject* args) {
    PyObject* what;
    parse(args, "U:dask_missing", &what);
    return text_of(rules::dask_missing_message(utf8(what)));
}

Ref dask_ndim_body(PyObject* args) {
    PyObject *what, *allowed;
    long long ndim = 0;
    // `allowed` is ready-made text for the message; no comparison with `ndim` takes place here, so
    // the caller must have found the mismatch already.
    parse(args, "UUL:dask_ndim", &what, &allowed, &ndim);
    return text_of(rules::dask_ndim_message(utf8(what), utf8(allowed), ndim));
}

Ref dask_check_partition_count_body(PyObject* args) {
    PyObject *name, *first;
    long long count = 0, first_count = 0;
    // Each count follows its name in the Python call, and the rule receives them in the same
    // order. None is returned when it has no objection.
    parse(args, "ULUL:dask_check_partition_count", &name, &count, &first, &first_count);
    refuse(rules::dask_partition_count_refusal(utf8(name), count, utf8(first), first_count));
    return none();
}

Ref dask_partitioning_body(PyObject* args) {
    PyObject *name, *first, *rows, *first_rows;
    parse(args, "UUOO:dask_partitioning", &name, &first, &rows, &first_rows);
    // The row counts may be any objects and are shown by str(), so lists, tuples or unknown counts
    // can be passed as they are.
    return text_of(rules::dask_partitioning_message(utf8(name), utf8(first), str_text(rows), str_text(first_rows)));
}

Ref dask_check_partition_rows_body(PyObject* args) {
    long long index = 0, got = 0, rows = 0;
    PyObject* name;
    parse(args, "LULL:dask_check_partition_rows", &index, &name, &got, &rows);
    // `got` is the row count of the named collection and `rows` that of X in the same partition;
    // the index is there to tell the reader which partition it is.
    refuse(rules::dask_partition_rows_refusal(index, utf8(name), got, rows));
    return none();
}

/// A body as a C function of the method table, behind the boundary.
template <Ref (*Body)(PyObject*)>
PyObject* entry(PyObject*, PyObject* args) noexcept {
    // The body is a template argument, so each one gets a plain function of its own with the
    // signature the method table needs. Refusals thrown as PyErrorSet inside the body end here as
    // a null result with the Python error set.
    return boundary([&] { return Body(args); });
}

// Every entry goes through entry<>, whatever its flag: the METH_VARARGS bodies parse the tuple,
// and the METH_NOARGS ones ignore the null they are given. A new rule needs its body above and a
// line here, before the null entry that ends the table.
PyMethodDef rules_methods[] = {
    {"xgb_check_kind", entry<xgb_check_kind_body>, METH_VARARGS,
     "xgb_check_kind(booster, objective, newton=False)\n--\n\nValueError, with the refinement module's message, for a "
     "configured booster name other than\n'gbtree' or an objective refine_last_tree_xgb does not serve (newton: the "
     "Newton-step objectives\nare served); a name that is no str is not checked."},
    {"xgb_newton_objective", entry<xgb_newton_objective_body>, METH_VARARGS,
     "xgb_newton_objective(objective)\n--\n\nTrue for an objective the refinement module refines by XGBoost's Newton "
     "step."},
    {"xgb_leaf_rule", entry<xgb_leaf_rule_body>, METH_VARARGS,
     "xgb_leaf_rule(objective)\n--\n\n'quantile' for the objectives whose leaves XGBoost sets to a quantile, else "
     "'mean'."},
    {"xgb_check_version", entry<xgb_check_version_body>, METH_VARARGS,
     "xgb_check_version(version)\n--\n\nValueError for an XGBoost release before 1.6.0 (version compared as a str)."},
    {"xgb_hyperparameter_source", entry<xgb_hyperparameter_source_body>, METH_VARARGS,
     "xgb_hyperparameter_source(version, updaters)\n--\n\n'tree_train_param' from XGBoost 2.0.0 on; before, the "
     "updater (one of `updaters`, the updater\nnames in the configuration's order) whose train_param holds the "
     "hyperparameters; else ValueError."},
    {"xgb_check_trees", entry<xgb_check_trees_body>, METH_VARARGS,
     "xgb_check_trees(iteration, ntrees)\n--\n\nValueError unless the iteration holds one tree."},
    {"xgb_check_leaf_vector", entry<xgb_check_leaf_vector_body>, METH_VARARGS,
     "xgb_check_leaf_vector(iteration, size_leaf_vector)\n--\n\nValueError for a tree of vector leaves (a size that is "
     "a str other than '0' and '1')."},
    {"xgb_check_columns", entry<xgb_check_columns_body>, METH_VARARGS,
     "xgb_check_columns(columns, features)\n--\n\nValueError for data of more columns than the booster has features."},
    {"lgb_check_model_text", entry<lgb_check_model_text_body>, METH_VARARGS,
     "lgb_check_model_text(text, newton=False)\n--\n\nValueError, with the refinement module's message, for a booster "
     "(its model text) the leaf\nformula does not fit; else (objective, leaf rule 'mean', 'quantile' or, with newton, "
     "'newton' for\na single-output Newton objective, boost_from_average)."},
    {"lgb_param_names", entry<lgb_param_names_body>, METH_VARARGS,
     "lgb_param_names(key)\n--\n\nThe names to look for in booster.params after `key`: LightGBM's own name for it, "
     "then its aliases."},
    {"lgb_model_text_param", entry<lgb_model_text_param_body>, METH_VARARGS,
     "lgb_model_text_param(text, key)\n--\n\nThe text of `key`'s value in the model text's parameters section (under "
     "LightGBM's name), or None."},
    {"lgb_missing_hyperparameter_notes", entry<lgb_missing_hyperparameter_notes_body>, METH_VARARGS,
     "lgb_missing_hyperparameter_notes(key)\n--\n\nThe notes for the KeyError of a hyperparameter found under none of "
     "its names."},
    {"lgb_initial_score_field", entry<lgb_initial_score_field_body>, METH_VARARGS,
     "lgb_initial_score_field(one_leaf, shrinkage_is_one, boost_from_average)\n--\n\nThe entry of tree 0's "
     "tree_structure that holds the initial score ('leaf_value', 'internal_value'),\nor None."},
    {"lgb_keeps_initial_score", entry<lgb_keeps_initial_score_body>, METH_VARARGS,
     "lgb_keeps_initial_score(score)\n--\n\nTrue for an initial score that is kept: finite and not zero."},
    {"sklearn_y_layout", entry<sklearn_y_layout_body>, METH_VARARGS,
     "sklearn_y_layout(classifier, n_outputs, shape)\n--\n\n'mean', 'outputs' or 'classes': how y of this shape is "
     "read for the tree; else ValueError."},
    {"sklearn_check_weights_shape", entry<sklearn_check_weights_shape_body>, METH_VARARGS,
     "sklearn_check_weights_shape(shape)\n--\n\nValueError for weights of more than one dimension."},
    {"sklearn_unknown_label_message", entry<sklearn_unknown_label_message_body>, METH_VARARGS,
     "sklearn_unknown_label_message(label, row, output, several)\n--\n\nThe message for a label that is none of the "
     "classes."},
    {"sklearn_median_criterion", entry<sklearn_median_criterion_body>, METH_VARARGS,
     "sklearn_median_criterion(criterion)\n--\n\nTrue for a criterion under which a tree's leaves are weighted "
     "medians."},
    {"sklearn_zero_weights_message", entry<sklearn_zero_weights_message_body>, METH_NOARGS,
     "sklearn_zero_weights_message()\n--\n\nThe message of the ZeroDivisionError for a leaf whose weights sum to "
     "zero."},
    {"sklearn_ensemble_message", entry<sklearn_ensemble_message_body>, METH_VARARGS,
     "sklearn_ensemble_message(type_name)\n--\n\nThe TypeError message for an ensemble, which is no decision tree."},
    {"dask_rows_in_one_place", entry<dask_rows_in_one_place_body>, METH_VARARGS,
     "dask_rows_in_one_place(function, what, rule, in_memory=function)\n--\n\nThe message for a leaf rule "
     "('quantile', 'median') no sum over partitions gives;\nin_memory: what of the refinement module serves it on rows "
     "in memory."},
    {"dask_not_a_collection", entry<dask_not_a_collection_body>, METH_VARARGS,
     "dask_not_a_collection(what, type_name, in_memory)\n--\n\nThe message for an argument that is no dask "
     "collection."},
    {"dask_missing", entry<dask_missing_body>, METH_VARARGS,
     "dask_missing(what)\n--\n\nThe message for X or y not given."},
    {"dask_ndim", entry<dask_ndim_body>, METH_VARARGS,
     "dask_ndim(what, allowed, ndim)\n--\n\nThe message for a dask array of dimensions not allowed."},
    {"dask_check_partition_count", entry<dask_check_partition_count_body>, METH_VARARGS,
     "dask_check_partition_count(name, count, first, first_count)\n--\n\nValueError unless the partition counts "
     "agree."},
    {"dask_partitioning", entry<dask_partitioning_body>, METH_VARARGS,
     "dask_partitioning(name, first, rows, first_rows)\n--\n\nThe message for collections partitioned differently."},
    {"dask_check_partition_rows", entry<dask_check_partition_rows_body>, METH_VARARGS,
     "dask_check_partition_rows(index, name, rows, x_rows)\n--\n\nValueError unless a partition's rows agree with its "
     "X's."},
    {"check_refinement_steps", entry<check_refinement_steps_body>, METH_VARARGS,
     "check_refinement_steps(steps)\n--\n\nValueError for a text other than 'all', TypeError for a value that is no "
     "number, with the\ntraining callbacks' messages."},
    {"refined_count", entry<refined_count_body>, METH_VARARGS,
     "refined_count(steps, rounds)\n--\n\nHow many of the iterations 0, 1, ..., rounds - 1 the callbacks would refine "
     "for steps (checked):\nall for 'all', else those below steps, compared as the callbacks compare them."},
    {"xgb_check_iteration", entry<xgb_check_iteration_body>, METH_VARARGS,
     "xgb_check_iteration(iteration, rounds)\n--\n\nValueError for a booster of no rounds or an int iteration outside "
     "[0, rounds)."},
    {"xgb_wrapper_note", entry<xgb_wrapper_note_body>, METH_VARARGS,
     "xgb_wrapper_note(type_name)\n--\n\nThe note for a booster that is one of XGBoost's scikit-learn wrappers."},
    {"lgb_wrapper_note", entry<lgb_wrapper_note_body>, METH_NOARGS,
     "lgb_wrapper_note()\n--\n\nThe note for a LightGBM scikit-learn wrapper given where a Booster is taken."},
    {"sklearn_not_served_message", entry<sklearn_not_served_message_body>, METH_VARARGS,
     "sklearn_not_served_message(type_name)\n--\n\nThe TypeError message for a model that has no tree_ and is no "
     "decision tree."},
    {"xgb_base_score_text", entry<xgb_base_score_text_body>, METH_VARARGS,
     "xgb_base_score_text(text)\n--\n\nThe configured base_score as the text to read as a number: a one-element list "
     "as its element."},
    {"sklearn_stores_fractions", entry<sklearn_stores_fractions_body>, METH_VARARGS,
     "sklearn_stores_fractions(version)\n--\n\nTrue when scikit-learn of this release keeps class fractions in a "
     "classifier's nodes."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the functions to a module that already exists and returns 0, or -1 with the Python error
// set. The function objects keep pointing at their table entries, so the table has static storage
// and must not be moved into a local variable.
int add_rules(PyObject* module) noexcept { return PyModule_AddFunctions(module, rules_methods); }

}  // namespace qv
