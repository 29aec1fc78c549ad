// LightGBM refinement of the last tree of a booster.
//
// For the objectives whose `predict` is the plain sum of one tree per
// iteration the leaf formula is a squared-error step in the units of
// `predict` (or LightGBM's percentile); classifiers and count models (binary,
// cross_entropy, poisson, gamma, tweedie, multiclass*) get the Newton step of
// LightGBM's own gradients at the raw margin instead, on every tree of the
// last iteration (newton.h). Any other booster is refused, from its model text
// (kind.h), before anything is read from the rows or written. The refinement reads
// everything it needs from the booster first (tree count, leaf count,
// hyperparameters, leaf indices, residual targets) and then writes leaf by
// leaf. The targets of the booster's first tree are the labels less the
// initial score LightGBM folded into that tree, and the refined leaves keep
// that score.
//
// The body follows the numbered steps of `lgb_last_tree` in
// tests/formulations.py. Per-row work runs natively (leaf_sums.h, and
// leaf_percentiles.h for the percentile rule); per-leaf arithmetic goes
// through numpy scalars. Inputs the native path cannot read exactly, and any
// step that raises a floating-point exception, are left to the numpy
// statements themselves, so that results, warnings and errors are numpy's.
#include "lgb/last_tree.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/api.h"
#include "lgb/kind.h"
#include "lgb/leaf_percentiles.h"
#include "lgb/leaf_sums.h"
#include "lgb/newton.h"
#include "py/array.h"
#include "rows/rows.h"
#include "rules/lgb_checks.h"
#include "rules/lgb_objectives.h"
#include "rules/lgb_params.h"
#include "rules/lgb_served.h"

namespace qv {
namespace lgb {
namespace {

using rules::ModelKind;

/// Writes `value` into leaf `leaf_id` of the last tree, through the booster's own
/// method from LightGBM 4.0.0 on (by version text) and through the module's setter before;
/// or, when `seen` gives it, through LightGBM's own C function, which both of
/// them call with the value as a C double (a refusal is left to them to report).
void write_leaf(PyObject* booster, PyObject* tree_id, PyObject* leaf_id, PyObject* value, const LastTree* seen) {
    if (seen && seen->set_leaf) {
        const long long tree = PyLong_AsLongLong(tree_id);
        if (tree == -2 && PyErr_Occurred()) throw PyErrorSet{};
        const long leaf = PyLong_AsLong(leaf_id);
        if (leaf == -1 && PyErr_Occurred()) throw PyErrorSet{};
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        if (tree >= 0 && tree <= INT_MAX && leaf >= 0 && leaf <= INT_MAX &&
            seen->set_leaf(seen->address, static_cast<int>(tree), static_cast<int>(leaf), v) == 0)
            return;
    }
    Ref version = global("lgb"_s).attr("__version__"_s);
    if (compare(version.get(), "4.0.0"_s, Py_LT).truthy()) {
        Ref setter = global("lgb_set_leaf_output"_s);
        call(setter, {booster}, {Kw("tree_id"_s, tree_id), Kw("leaf_id"_s, leaf_id), Kw("value"_s, value)});
    } else {
        Ref setter = Ref::borrow(booster).attr("set_leaf_output"_s);
        call(setter, {}, {Kw("tree_id"_s, tree_id), Kw("leaf_id"_s, leaf_id), Kw("value"_s, value)});
    }
}

/// `v` itself when it is a numpy array, else np.asarray(v): y and weights are
/// taken by position, so a pandas Series is read in its row order, not by label.
Ref positional(PyObject* v) {
    if (v == Py_None) return none();
    Ref np = global("np"_s);
    Ref ndarray = np.attr("ndarray"_s);
    if (check(PyObject_IsInstance(v, ndarray.get()))) return Ref::borrow(v);
    return np.attr("asarray"_s)(v);
}

/// booster.predict(X, **kw) with `num_threads=threads` after `kw` (two or three
/// keywords) when a count is known: new reference.
Ref predict(const Ref& b, PyObject* X, const Ref& threads, std::initializer_list<Kw> kw) {
    Ref f = b.attr("predict"_s);
    if (!threads) return call(f, {X}, kw);
    const Kw* k = kw.begin();
    const Kw n("num_threads"_s, threads);
    if (kw.size() == 2) return call(f, {X}, {k[0], k[1], n});
    return call(f, {X}, {k[0], k[1], k[2], n});
}

/// One more than the highest leaf index in the leaf prediction `leaves` (an
/// int32 array, as LightGBM gives it), as a Python int: the leaves above it
/// have no rows. An empty Ref when the prediction is not such an array.
Ref reached_leaves(PyObject* leaves) {
    ArrayView v;
    if (!v.open(leaves, Shape::vector_or_column) || v.dtype() != Dtype::i32) return Ref();
    long long top = -1;
    for (Py_ssize_t i = 0; i < v.size(); ++i) top = std::max<long long>(top, rows::at<std::int32_t>(v, i));
    return py_int(top + 1);
}

/// Raises ValueError when X plainly has no rows: a first dimension of 0 in
/// its `shape` (arrays, DataFrames, sparse matrices), or a length of 0 (a
/// list). LightGBM's leaf prediction would fail on it with an error that
/// names nothing. X of any other kind is left to LightGBM.
void check_has_rows(PyObject* X) {
    Ref shape = getattr_optional(X, "shape"_s);
    Py_ssize_t rows = -1;
    if (shape && PyTuple_Check(shape.get()) && PyTuple_GET_SIZE(shape.get()) > 0) {
        PyObject* first = PyTuple_GET_ITEM(shape.get(), 0);
        if (PyLong_Check(first)) {
            rows = PyLong_AsSsize_t(first);
            if (rows == -1 && PyErr_Occurred()) PyErr_Clear();
        }
    } else if (!shape && PyList_Check(X)) {
        rows = PyList_GET_SIZE(X);
    }
    if (rows == 0) {
        PyErr_SetString(PyExc_ValueError, rules::empty_rows_message);
        throw PyErrorSet{};
    }
}

/// Raises ValueError when y, or the weights, do not hold one entry per row of
/// the leaf prediction.
void check_rows(PyObject* predicted_leaves, PyObject* y, PyObject* weights) {
    const Py_ssize_t rows = PyObject_Length(predicted_leaves);
    if (rows < 0) throw PyErrorSet{};
    auto check_one = [rows](PyObject* v, const char* what) {
        const Py_ssize_t n = PyObject_Length(v);
        if (n < 0) throw PyErrorSet{};
        if (std::optional<std::string> msg = rules::rows_mismatch(what, n, rows)) {
            PyErr_SetString(PyExc_ValueError, msg->c_str());
            throw PyErrorSet{};
        }
    };
    check_one(y, "y");
    if (weights != Py_None) check_one(weights, "weights");
}

Ref refine_last_tree_lgb_body(PyObject* booster, PyObject* X, PyObject* y_arg, PyObject* w_arg, LastTree* seen) {
    const Ref b = Ref::borrow(booster);
    const Ref zero = py_int(0);
    const Ref one = py_int(1);

    // The tree refined is always the last one, and its targets depend on the
    // trees before it, not on an iteration number: so `current_iteration`
    // decides nothing. It stays a parameter for the callers that pass it.

    // 1. The last tree; whether the leaf formula fits this booster at all, before
    // anything else is asked of it.
    Ref num_trees = call(b.attr("num_trees"_s), {});
    const ModelKind kind = seen && seen->kind ? *seen->kind : model_kind(booster, num_trees.get());
    if (std::optional<std::string> why = rules::module_refusal(kind)) {
        PyErr_SetString(PyExc_ValueError, why->c_str());
        throw PyErrorSet{};
    }
    const rules::LeafRule rule = rules::leaf_rule(kind);
    // A multiclass booster's iteration holds one tree per class; every other
    // served booster's one tree.
    const std::optional<rules::NewtonObjective> newton = rules::newton_kind(kind);
    const long long classes = newton ? kind.trees_per_iteration : 1;
    const Ref per_iteration = py_int(classes);
    const Ref iterations = Ref::steal(PyNumber_FloorDivide(num_trees.get(), per_iteration.get()));
    const Ref last_iteration = sub(iterations.get(), one.get());
    const Ref last_tree = sub(num_trees.get(), one.get());
    const bool first_tree = compare_true(iterations.get(), one.get(), Py_EQ);

    // 2. Its leaf count from a one-iteration dump. The callback's cached
    // refinement takes it from the last tree's model text read in step 1
    // instead (the same count; the dump costs more than the rest of a cached
    // iteration's own work), or, when it gives the kind and no text is read,
    // from the leaf prediction of step 4 (one more than the highest leaf a
    // row reaches; the leaves above it would be skipped as unreached); except
    // for tree 0, whose initial score only the dump gives at full precision.
    Ref num_leaves;
    Ref init;                                   // the initial score folded into tree 0, when that is the tree refined
    std::vector<Ref> class_leaves, class_init;  // per tree of a multiclass iteration
    auto from_dump = [&] {
        Ref dump_model = b.attr("dump_model"_s);
        Ref dump = call(dump_model, {}, {Kw("start_iteration"_s, last_iteration), Kw("num_iteration"_s, one)});
        Ref tree_info = dump.item("tree_info"_s);
        num_leaves = tree_info.item(Py_ssize_t{0}).item("num_leaves"_s);
        if (first_tree) init = initial_score(tree_info.get(), kind);
        for (long long k = 0; classes > 1 && k < classes; ++k) {
            class_leaves.push_back(tree_info.item(static_cast<Py_ssize_t>(k)).item("num_leaves"_s));
            class_init.push_back(first_tree ? initial_score(tree_info.get(), kind, static_cast<Py_ssize_t>(k)) : Ref());
        }
    };
    const bool count_reached = seen && !first_tree && seen->kind && classes == 1;  // counted in step 4
    if (!count_reached && seen && !first_tree && kind.first_tree_leaves > 0 && classes == 1)
        num_leaves = py_int(kind.first_tree_leaves);
    else if (!count_reached)
        from_dump();

    // 3. Hyperparameters, as stored. The percentile rule takes no L1 or L2
    // term (LightGBM's renewed leaves do not), only the quantile's alpha.
    Ref lr = hyperparameter(b, "learning_rate", kind);
    Ref reg_lambda, reg_alpha;
    rules::PercentileAlpha alpha{0.5, false};
    if (rule == rules::LeafRule::mean) {
        reg_lambda = hyperparameter(b, "reg_lambda", kind);
        reg_alpha = hyperparameter(b, "reg_alpha", kind);
    } else if (kind.objective == "quantile") {
        // LightGBM holds the quantile's alpha as a float32.
        Ref a = hyperparameter(b, "alpha", kind);
        const double d = PyFloat_AsDouble(a.get());
        if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        alpha = {static_cast<double>(static_cast<float>(d)), true};
    }

    // Labels and weights by row position.
    Ref y_pos = positional(y_arg);
    Ref w_pos = positional(w_arg);
    PyObject* y = y_pos.get();
    PyObject* weights = w_pos.get();

    // 4. The leaf each row reaches in the last tree, for a matrix that has rows;
    // then one label (and weight) per row of it.
    check_has_rows(X);
    const Ref threads = trained_threads(booster);
    Ref predicted_leaves;
    predicted_leaves =
        predict(b, X, threads,
                {Kw("start_iteration"_s, last_iteration), Kw("num_iteration"_s, one), Kw("pred_leaf"_s, Py_True)});
    check_rows(predicted_leaves.get(), y, weights);
    if (count_reached) {
        num_leaves = reached_leaves(predicted_leaves.get());
        if (!num_leaves) from_dump();
    }

    // 5'. The Newton step (binary, cross_entropy, poisson, gamma, tweedie,
    // multiclass, multiclassova): the raw margin of the earlier iterations
    // (the initial scores for the first), then newton.h.
    if (newton) {
        NewtonInputs in;
        in.objective = *newton;
        in.classes = classes;
        in.num_trees = num_trees;
        in.leaves = predicted_leaves;
        if (classes > 1) {
            in.num_leaves = class_leaves;
            in.init = class_init;
        } else {
            in.num_leaves.push_back(num_leaves);
            in.init.push_back(init);
        }
        if (!first_tree) {
            if (seen && seen->earlier)
                in.pred = seen->earlier;  // the caller's exact image of that raw prediction
            else
                in.pred = predict(
                    b, X, threads,
                    {Kw("start_iteration"_s, zero), Kw("num_iteration"_s, last_iteration), Kw("raw_score"_s, Py_True)});
        }
        in.lr = lr;
        in.reg_lambda = reg_lambda;
        in.reg_alpha = reg_alpha;
        if (threads) {
            const long long t = PyLong_AsLongLong(threads.get());
            if (t == -1 && PyErr_Occurred()) throw PyErrorSet{};
            in.threads = static_cast<int>(std::min<long long>(t, 256));
        }
        if (seen) {
            seen->num_trees = num_trees;
            seen->num_leaves = num_leaves;
            seen->leaves = predicted_leaves;
            seen->pred = in.pred;
            seen->first_tree = first_tree;
            seen->kind_used = kind;
            seen->per_iteration = classes;
            if (classes > 1)
                for (const Ref& c : class_leaves) {
                    const long long v = PyLong_AsLongLong(c.get());
                    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
                    seen->tree_leaves.push_back(v);
                }
        }
        refine_newton(b, kind, in, y, weights, [&](PyObject* tree_id, PyObject* leaf_id, PyObject* value) {
            write_leaf(booster, tree_id, leaf_id, value, seen);
        });
        return none();
    }

    // 5. Targets: for the booster's first tree the labels (less the initial
    // score it holds), else the residuals of the earlier trees. The residuals of
    // plain float arrays are formed in the native pass of step 6 instead (the
    // same subtraction, element by element), and by numpy only where anything
    // else needs them.
    Ref targets;
    Ref pred;
    if (first_tree) {
        targets = init ? sub(y, init.get()) : Ref::borrow(y);
    } else {
        Ref trees = call(b.attr("num_trees"_s), {});
        Ref earlier = sub(trees.get(), one.get());
        if (seen && seen->earlier)
            pred = seen->earlier;  // the caller's exact image of that prediction
        else
            pred = predict(b, X, threads, {Kw("start_iteration"_s, zero), Kw("num_iteration"_s, earlier)});
    }
    if (seen) {
        seen->num_trees = num_trees;
        seen->num_leaves = num_leaves;
        seen->leaves = predicted_leaves;
        seen->pred = pred;
        seen->first_tree = first_tree;
        seen->kind_used = kind;
    }
    auto formed_targets = [&]() -> PyObject* {
        if (!targets) targets = sub(y, pred.get());
        return targets.get();
    };

    // 6'. The percentile rule (regression_l1, quantile, mape): each reached
    // leaf with a finite target gets LightGBM's percentile of its residuals
    // times the learning rate, tree 0 the initial score on top, as LightGBM
    // renews such leaves after growing them.
    if (rule == rules::LeafRule::quantile) {
        const bool by_label = rules::label_weighted(kind);
        Ref version = global("lgb"_s).attr("__version__"_s);
        // Version texts ordered as text, as the module's other gates are.
        const Forms form{compare(version.get(), "4.1.0"_s, Py_LT).truthy() ? rules::PercentileForm::before_4_1
                                                                           : rules::PercentileForm::since_4_1,
                         compare(version.get(), "4.7.0"_s, Py_LT).truthy() ? rules::WeightedForm::before_4_7
                                                                           : rules::WeightedForm::since_4_7};
        std::optional<QuantileRows> q;
        bool native = false;
        if (!targets) {
            q.emplace();
            native = q->open(predicted_leaves.get(), y, pred.get(), weights, y, by_label, num_leaves.get());
        }
        if (!native) {
            q.emplace();
            native = q->open(predicted_leaves.get(), formed_targets(), nullptr, weights, y, by_label, num_leaves.get());
        }
        Ref leaf_ids = Ref::steal(PyObject_GetIter(Ref::borrow(builtin_range())(num_leaves).get()));
        for (std::size_t leaf = 0;; ++leaf) {
            PyObject* next = PyIter_Next(leaf_ids.get());
            if (!next) {
                if (PyErr_Occurred()) throw PyErrorSet{};
                break;
            }
            Ref leaf_id = Ref::steal(next);
            Ref v;
            if (native && np_is_original()) {
                if (q->count(leaf) == 0 || q->kept[leaf] == 0) continue;
                const auto start = static_cast<std::size_t>(q->offsets[leaf]);
                const double* w = q->has_weights() ? q->wts.data() + start : nullptr;
                const double value =
                    leaf_percentile(q->vals.data() + start, w, static_cast<std::size_t>(q->kept[leaf]), alpha, form);
                v = np_float_scalar(Dtype::f64, value);
            } else {
                Ref where = global("np"_s).attr("where"_s);
                Ref mask = compare(predicted_leaves.get(), leaf_id.get(), Py_EQ);
                Ref idxs = where(mask).item(Py_ssize_t{0});
                if (idxs.len() == 0) continue;
                v = leaf_percentile_numpy(formed_targets(), weights, y, by_label, idxs.get(), alpha, form);
                if (!v) continue;  // no finite target: the leaf keeps its value
            }
            v = mul(v.get(), lr.get());
            if (init) v = add(init.get(), v.get());
            write_leaf(booster, last_tree.get(), leaf_id.get(), v.get(), seen);
        }
        return none();
    }

    // 6. Leaf by leaf, in ascending order. The native path needs the real numpy
    // behind the global `np`; that is checked per leaf because `np` is looked
    // up at the moment of use.
    std::optional<FastPath> fast;
    bool native = false;
    if (!targets) {
        fast.emplace();
        native = fast->open(predicted_leaves.get(), y, pred.get(), weights, num_leaves.get());
    }
    if (!native) {
        fast.emplace();
        native = fast->open(predicted_leaves.get(), formed_targets(), nullptr, weights, num_leaves.get());
    }
    Ref leaf_ids = Ref::steal(PyObject_GetIter(Ref::borrow(builtin_range())(num_leaves).get()));
    std::size_t leaf = 0;
    for (;; ++leaf) {
        PyObject* next = PyIter_Next(leaf_ids.get());
        if (!next) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            break;
        }
        Ref leaf_id = Ref::steal(next);

        Ref v;
        Py_ssize_t kept = 0;  // len(targets_)
        if (native && np_is_original()) {
            if (fast->count(leaf) == 0) continue;
            NativeSum s = fast->sum(leaf);
            if (!s.fp_raised) {
                v = numpy_scalar(s);
                kept = static_cast<Py_ssize_t>(s.kept);
            } else {
                // Overflow or an invalid operation: numpy must see it happen, so
                // that its warnings (or errors, under np.errstate) are its own.
                Ref idxs = fast->idxs(leaf);
                LeafRows r = leaf_rows_numpy(formed_targets(), weights, idxs.get());
                v = leaf_sum_numpy(r);
                kept = r.targets_.len();
            }
        } else {
            Ref where = global("np"_s).attr("where"_s);
            Ref mask = compare(predicted_leaves.get(), leaf_id.get(), Py_EQ);
            Ref idxs = where(mask).item(Py_ssize_t{0});
            if (idxs.len() == 0) continue;
            LeafRows r = leaf_rows_numpy(formed_targets(), weights, idxs.get());
            v = leaf_sum_numpy(r);
            kept = r.targets_.len();
        }

        // A leaf whose rows all have non-finite targets has nothing to learn
        // from, like a leaf no row reaches: it keeps its value.
        if (kept == 0) continue;
        // L1 step (LightGBM's soft threshold), then the scale by rows (not
        // weights) and the learning rate.
        v = rows::soft_threshold(v.get(), reg_alpha.get());
        Ref denominator = add(py_int(kept).get(), reg_lambda.get());
        v = mul(div(v.get(), denominator.get()).get(), lr.get());
        if (init) v = add(init.get(), v.get());

        write_leaf(booster, last_tree.get(), leaf_id.get(), v.get(), seen);
    }
    return none();
}

}  // namespace

Ref refine_last_tree(PyObject* booster, PyObject* X, PyObject* y, PyObject* weights, LastTree* seen) {
    try {
        return refine_last_tree_lgb_body(booster, X, y, weights, seen);
    } catch (const PyErrorSet&) {
        // The scikit-learn wrappers look like boosters until the first booster
        // method is asked of them.
        add_note_if(rules::lgb_wrapper_note, [booster](PyObject* e) {
            if (!PyErr_GivenExceptionMatches(e, PyExc_AttributeError)) return false;
            Ref wrapper = getattr_optional(global("lgb"_s).get(), "LGBMModel"_s);
            return wrapper && PyType_Check(wrapper.get()) && check(PyObject_IsInstance(booster, wrapper.get())) != 0;
        });
        throw;
    }
}

}  // namespace lgb

Ref refine_last_tree_lgb(const CallArgs& a) { return lgb::refine_last_tree(a[0], a[1], a[2], a[3], nullptr); }

}  // namespace qv
