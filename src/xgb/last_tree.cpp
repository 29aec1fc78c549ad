// Refinement of the tree of one boosting iteration of an XGBoost booster, and
// the training callback that refines while XGBoost trains.
//
// The body follows the numbered steps of the algorithm. Per-row work (grouping
// rows by leaf, dropping non-finite residuals, the weighted products and their
// sums) runs natively in one pass when the inputs are plain numpy arrays and
// the module's `np` and `len` are the real ones; the results are numpy's own,
// bit for bit. Anything else goes through numpy itself, call for call.
//
// The formula is a squared-error step in the units of `predict`, right only
// for boosters whose prediction is the plain sum of their trees on a
// regression scale. Others (transformed objectives, dart, gblinear, vector
// leaves) are refused before anything is written, as is data wider than the
// booster; the guards live here and serve the last-round refinement too.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/api.h"
#include "frame/function.h"
#include "kernels/fp_watch.h"
#include "kernels/kernels.h"
#include "kernels/leaf_rows.h"
#include "py/array.h"
#include "rows/rows.h"
#include "rules/xgb_checks.h"
#include "rules/xgb_quantile.h"
#include "xgb/common.h"
#include "xgb/guards.h"
#include "xgb/margin.h"
#include "xgb/roads.h"

namespace qv {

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

/// The rows of each leaf: native groups when the leaf ids are a plain numpy
/// array, else the arrays numpy's where gives.
struct LeafRows {
    bool native = false;
    kern::Groups groups;
    std::vector<Ref> idxs;  // straightforward path: one array per leaf, in leaf order
};

/// Step 11: rows of each leaf of `leaves` (ascending, all below `nnodes`).
LeafRows rows_of_leaves(const Ref& leaf_ids, const std::vector<long long>& leaves, std::size_t nnodes) {
    LeafRows r;
    ArrayView v;
    if (np_is_original() && len_is_builtin() && v.open(leaf_ids.get())) {
        // Float ids too large to tell every node apart are left to numpy.
        if (rows::group(v, nnodes, r.groups)) {
            r.native = true;
            return r;
        }
    }
    for (long long t : leaves) {
        Ref mask = compare(leaf_ids.get(), py_int(t).get(), Py_EQ);
        Ref where = global("np"_s).attr("where"_s)(mask);
        r.idxs.push_back(where.item(Py_ssize_t{0}));
    }
    return r;
}

/// The rows of leaf `t` (the k-th leaf) as a new int64 array (what where gives).
Ref idxs_array(const LeafRows& r, std::size_t k, long long t) {
    if (!r.native) return r.idxs[k];
    return rows::as_array(r.groups, static_cast<std::size_t>(t));
}

/// Result of the per-row part of one leaf: `v` = np.sum(targets_ * w_) and the
/// number of rows kept.
struct LeafSum {
    Ref v;
    Ref n;
};

/// Step 13.2-13.3 through numpy itself: the residuals and weights of the
/// rows `idxs` whose residual is finite.
std::pair<Ref, Ref> finite_rows_numpy(const Ref& targets, const Ref& weights, const Ref& idxs) {
    Ref targets_ = targets.item(idxs.get());
    Ref w_ = weights.item(idxs.get());
    Ref nan = global("np"_s).attr("isnan"_s)(targets_);
    Ref inf = global("np"_s).attr("isinf"_s)(targets_);
    Ref bad = Ref::steal(PyNumber_Or(nan.get(), inf.get()));
    Ref keep = Ref::steal(PyNumber_Invert(bad.get()));
    return {targets_.item(keep.get()), w_.item(keep.get())};
}

/// Step 13.2-13.4 through numpy itself.
LeafSum leaf_sum_numpy(const Ref& targets, const Ref& weights, const Ref& idxs) {
    auto [targets_, w_] = finite_rows_numpy(targets, weights, idxs);
    Ref prod = mul(targets_.get(), w_.get());
    LeafSum s;
    s.v = global("np"_s).attr("sum"_s)(prod);
    s.n = py_len(targets_.get());
    return s;
}

/// Products of the finite residuals of `rows` with their weights, in numpy's
/// result type R of the two element types; their numpy sum.
template <class R, class T, class W>
R product_sum(const ArrayView& t, const ArrayView& w, const std::int64_t* rows, std::int64_t n, std::size_t piece,
              std::vector<R>& buf, std::size_t& kept) {
    const kern::FiniteSum<R> s = kern::finite_sum<T, W, R>({t.data(), t.stride()}, {w.data(), w.stride()}, rows,
                                                           static_cast<std::size_t>(n), piece, buf);
    kept = s.kept;
    return s.sum;
}

/// The native per-row part for plain float arrays of matching length.
class NativeSums {
public:
    /// False when the arrays are not plain float32/float64 vectors of n rows,
    /// or numpy sums in a way the kernels do not follow.
    bool open(const Ref& targets, const Ref& weights, Py_ssize_t n) {
        if (!t_.open(targets.get()) || !w_.open(weights.get())) return false;
        if (t_.size() != n || w_.size() != n) return false;
        if (!rows::floating(t_.dtype()) || !rows::floating(w_.dtype())) return false;
        kern::Pieces pieces;
        if (!rows::numpy_pieces(pieces)) return false;
        piece_ = pieces.same;  // np.sum of the products, already of their type
        return true;
    }

    /// np.sum(targets_ * w_) of one leaf's rows, or an empty v when the
    /// arithmetic raised a floating-point condition numpy would report (then
    /// numpy itself must do it, so its warnings and error settings apply).
    LeafSum sum(const std::int64_t* rows, std::int64_t n) {
        std::size_t kept = 0;
        double s = 0;
        bool f32 = false;
        kern::FpWatch fp;
        if (t_.dtype() == Dtype::f32 && w_.dtype() == Dtype::f32) {
            s = product_sum<float, float, float>(t_, w_, rows, n, piece_, bf_, kept);
            f32 = true;
        } else if (t_.dtype() == Dtype::f32) {
            s = product_sum<double, float, double>(t_, w_, rows, n, piece_, bd_, kept);
        } else if (w_.dtype() == Dtype::f32) {
            s = product_sum<double, double, float>(t_, w_, rows, n, piece_, bd_, kept);
        } else {
            s = product_sum<double, double, double>(t_, w_, rows, n, piece_, bd_, kept);
        }
        LeafSum r;
        if (fp.raised()) return r;
        r.v = np_float_scalar(f32 ? Dtype::f32 : Dtype::f64, s);
        r.n = py_int(static_cast<long long>(kept));
        return r;
    }

private:
    ArrayView t_, w_;
    std::size_t piece_ = kern::np_bufsize;
    std::vector<float> bf_;
    std::vector<double> bd_;
};

/// The quantile leaf rule of one refinement: XGBoost's alpha-quantile of a
/// leaf's finite residuals (weighted when the matrix has weights), per-row
/// work in the kernels of rules/xgb_quantile.
class LeafQuantiles {
public:
    LeafQuantiles(double alpha, bool weighted) : alpha_(alpha), weighted_(weighted) {}

    /// Opens the residuals and weights of all rows for the native path:
    /// false when they are not plain float vectors of n rows.
    bool open(const Ref& targets, const Ref& weights, Py_ssize_t n) {
        if (!t_.open(targets.get()) || !w_.open(weights.get())) return false;
        if (t_.size() != n || w_.size() != n) return false;
        return rows::floating(t_.dtype()) && rows::floating(w_.dtype());
    }

    /// The quantile of the finite residuals among rows[0, n) of the opened
    /// arrays, as a numpy scalar of the residuals' type; empty when no row's
    /// residual is finite (the leaf keeps its value).
    Ref of_rows(const std::int64_t* rows, std::int64_t n) { return of(t_, w_, rows, n); }

    /// The same for residuals and weights already selected and filtered by
    /// numpy (every row taken). TypeError for arrays the kernels cannot read.
    Ref of_arrays(const Ref& targets_, const Ref& w_) {
        ArrayView t, w;
        if (!t.open(targets_.get()) || !w.open(w_.get()) || !rows::floating(t.dtype()) || !rows::floating(w.dtype()) ||
            t.size() != w.size()) {
            PyErr_SetString(PyExc_TypeError,
                            "refine_last_tree_xgb: the quantile leaf rule needs float residuals and weights, one "
                            "per row");
            throw PyErrorSet{};
        }
        return of(t, w, nullptr, t.size());
    }

private:
    Ref of(const ArrayView& t, const ArrayView& w, const std::int64_t* rows, std::int64_t n) {
        return rows::with_float(t.dtype(), [&](auto tz) {
            return rows::with_float(w.dtype(), [&](auto wz) { return typed(t, w, rows, n, tz, wz); });
        });
    }

    template <class T, class W>
    Ref typed(const ArrayView& t, const ArrayView& w, const std::int64_t* rows, std::int64_t n, T, W) {
        std::vector<T>& vals = buffer<T>();
        std::vector<W>& wts = weight_buffer<W>();
        vals.clear();
        wts.clear();
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t row = rows ? rows[i] : i;
            const T v = rows::at<T>(t, row);
            if (!std::isfinite(v)) continue;
            vals.push_back(v);
            wts.push_back(rows::at<W>(w, row));
        }
        if (vals.empty()) return Ref();
        T q;
        if (weighted_)
            q = rules::leaf_weighted_quantile<T, W>(vals.data(), wts.data(), vals.size(), alpha_, order_,
                                                    weight_buffer<W>(true));
        else
            q = rules::leaf_quantile<T>(vals.data(), vals.size(), alpha_, order_);
        return np_float_scalar(std::is_same_v<T, float> ? Dtype::f32 : Dtype::f64, static_cast<double>(q));
    }

    template <class T>
    std::vector<T>& buffer() {
        if constexpr (std::is_same_v<T, float>)
            return vf_;
        else
            return vd_;
    }
    template <class W>
    std::vector<W>& weight_buffer(bool cdf = false) {
        if constexpr (std::is_same_v<W, float>)
            return cdf ? cf_ : wf_;
        else
            return cdf ? cd_ : wd_;
    }

    double alpha_;
    bool weighted_;
    ArrayView t_, w_;
    std::vector<float> vf_, wf_, cf_;
    std::vector<double> vd_, wd_, cd_;
    std::vector<std::size_t> order_;
};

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

/// Raises ValueError(msg) with the builtin captured at initialization.
[[noreturn]] void raise_value_error(const Ref& msg) {
    Ref exc = Ref::borrow(builtin_value_error())(msg);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyErrorSet{};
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

// ---- guards shared with the last-round refinement ----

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

// ---- helpers shared with the other XGBoost units ----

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

// ---- refine_last_tree_xgb ----

namespace {

/// ValueError(text) for a message of the rules unit.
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

/// The quantile the leaves of a quantile-type objective are set to, as a
/// numpy float32 (0.5 for reg:absoluteerror, the configured quantile_alpha
/// for reg:quantileerror); empty for the mean rule. ValueError for a model
/// of several quantiles.
Ref leaf_quantile_alpha(const Ref& config) {
    Ref objective = dict_path(config, {"learner"_s, "objective"_s, "name"_s});
    if (!objective || !PyUnicode_Check(objective.get())) return Ref();
    const std::string_view name = utf8_of(objective.get());
    if (rules::xgb_leaf_rule(name) != rules::XgbLeafRule::quantile) return Ref();
    Ref f32 = global("np"_s).attr("float32"_s);
    if (rules::xgb_is_median_objective(name)) return f32(py_float(0.5));
    Ref text = config.item("learner"_s).item("objective"_s).item("quantile_loss_param"_s).item("quantile_alpha"_s);
    std::vector<std::string_view> pieces;
    if (!PyUnicode_Check(text.get()) || !rules::xgb_alpha_elements(utf8_of(text.get()), pieces))
        return f32(text);  // numpy's own error for a text it cannot read
    if (pieces.size() != 1) raise_value_text(rules::xgb_several_alphas_message(utf8_of(text.get())));
    Ref piece = Ref::steal(PyUnicode_FromStringAndSize(pieces[0].data(), static_cast<Py_ssize_t>(pieces[0].size())));
    return f32(piece);
}

/// The body; `feed`, when the training callback offers its margin cache,
/// gives the prediction of the earlier trees and learns what was written.
Ref last_tree_body(const CallArgs& a, MarginFeed* feed) {
    Ref booster = Ref::borrow(a[0]);
    Ref dmatrix = Ref::borrow(a[1]);
    Ref current_iteration = Ref::borrow(a[2]);

    // 1. Iteration: the newest by default; one the booster has.
    current_iteration = iteration_or_last(booster, current_iteration);
    check_iteration(booster, current_iteration);

    // 2. Weights and labels, one per row; no weights means weight 1 for every
    // row (the quantile rule then takes XGBoost's unweighted quantile).
    Ref weights = dmatrix.attr("get_weight"_s)();
    Ref y = dmatrix.attr("get_label"_s)();
    check_labels(dmatrix, y);
    const bool weighted = !compare(py_len(weights.get()).get(), py_int(0).get(), Py_EQ).truthy();
    if (!weighted) {
        Ref ones = global("np"_s).attr("ones"_s);
        weights = ones(py_len(y.get()));
    }

    // 3. Configuration, kept as text too: loading the refined model resets it,
    // and load_config puts it back, so a booster without one fails here rather
    // than with its model already replaced. The formula is refused for models
    // it is wrong for before anything else is read from them.
    Ref config_text = booster.attr("save_config"_s)();
    check_load_config(booster.get());
    Ref config = json_loads(config_text.get());
    check_model_kind(config, Serves::last_tree);
    // Quantile-type objectives set their leaves by their own rule.
    Ref quantile_alpha = leaf_quantile_alpha(config);
    if (feed) {
        // The cache stands for predict only where predict is the margin.
        Ref objective = dict_path(config, {"learner"_s, "objective"_s, "name"_s});
        feed->set_margin_objective(objective && PyUnicode_Check(objective.get()) &&
                                   is_margin_regression(objective.get()));
    }

    // 4. Hyperparameters.
    Hyper h = read_hyperparameters(config);

    // 5. One-round booster.
    Ref subbooster = booster.item(current_iteration.get());

    // 6. Version floor.
    Ref version = global("xgb"_s).attr("__version__"_s);
    if (compare(version.get(), "1.6.0"_s, Py_LT).truthy()) raise_fixed(FixedError::old_version);

    // 7. The iteration's tree.
    Ref b_raw = save_raw_json(subbooster.get());
    Ref b_json = json_loads(b_raw.get());
    Ref trees = model_trees(b_json);
    Ref ntrees = py_len(trees.get());
    if (compare(ntrees.get(), py_int(1).get(), Py_NE).truthy())
        raise_several_trees(current_iteration.get(), ntrees.get());
    Ref last_tree = trees.item(Py_ssize_t{-1});
    check_scalar_leaves(last_tree, current_iteration.get(), Serves::last_tree);

    // 8. Leaves.
    Ref parents = last_tree.item("parents"_s);
    std::vector<long long> leaves = leaves_of(parents);

    // 9. Base score.
    Ref f32 = global("np"_s).attr("float32"_s);
    Ref score = b_json.item("learner"_s).item("learner_model_param"_s).item("base_score"_s);
    Ref base_score = f32(base_score_text(score.get()));

    // 10. Leaf of each row, from data the booster's features cover.
    check_columns(booster.get(), dmatrix.get(), Serves::last_tree);
    Ref predict = subbooster.attr("predict"_s);
    Ref leaf_ids = call(predict, {dmatrix.get()}, {Kw("pred_leaf"_s, Py_True)});

    // 11. Rows of each leaf. Ids above the largest leaf name no leaf, so they
    // need no group.
    std::size_t nkeys = leaves.empty() ? 0 : static_cast<std::size_t>(leaves.back()) + 1;
    LeafRows rows = rows_of_leaves(leaf_ids, leaves, nkeys);

    // 12. Residuals against the model before this iteration. Before the
    // first tree XGBoost predicts the matrix's base margin where it has one
    // (in place of the base score); later predictions include it.
    Ref targets;
    if (compare(current_iteration.get(), py_int(0).get(), Py_EQ).truthy()) {
        Ref base_margin = dmatrix.attr("get_base_margin"_s)();
        const bool has_margin = !compare(py_len(base_margin.get()).get(), py_int(0).get(), Py_EQ).truthy();
        targets = sub(y.get(), has_margin ? base_margin.get() : base_score.get());
    } else {
        Ref pred;
        if (feed) pred = feed->prediction();
        if (!pred) {
            Ref range = Ref::steal(PyTuple_Pack(2, py_int(0).get(), current_iteration.get()));
            pred = call(booster.attr("predict"_s), {dmatrix.get()}, {Kw("iteration_range"_s, range)});
            if (feed) feed->seed(pred);
        }
        targets = sub(y.get(), pred.get());
    }

    // 13. New leaf values.
    NativeSums native;
    bool native_sums = false;
    std::optional<LeafQuantiles> quantiles;
    // XGBoost before 2.0 set these leaves to the quantile itself, without the
    // learning rate; refined leaves follow the rule the trees were grown by.
    bool unscaled_quantiles = false;
    if (quantile_alpha) {
        Ref version = global("xgb"_s).attr("__version__"_s);
        unscaled_quantiles = compare(version.get(), "2.0.0"_s, Py_LT).truthy();
        const double a = PyFloat_AsDouble(quantile_alpha.get());
        if (a == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        quantiles.emplace(a, weighted);
    }
    if (rows.native && np_is_original() && len_is_builtin()) {
        ArrayView ids;
        native_sums = ids.open(leaf_ids.get()) && (quantiles ? quantiles->open(targets, weights, ids.size())
                                                             : native.open(targets, weights, ids.size()));
    }
    Ref zero = py_int(0);
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        long long node = leaves[k];
        if (quantiles) {
            // XGBoost's leaf for these objectives: the quantile of the leaf's
            // residuals times the learning rate; reg_alpha and reg_lambda do
            // not enter. A leaf without a finite residual keeps its value.
            Ref q;
            if (rows.native) {
                std::int64_t count = rows.groups.count(static_cast<std::size_t>(node));
                if (count == 0) continue;
                if (native_sums) {
                    q = quantiles->of_rows(rows.groups.begin(static_cast<std::size_t>(node)), count);
                } else {
                    auto [t_, w_] = finite_rows_numpy(targets, weights, idxs_array(rows, k, node));
                    q = quantiles->of_arrays(t_, w_);
                }
            } else {
                const Ref& idxs = rows.idxs[k];
                if (compare(py_len(idxs.get()).get(), zero.get(), Py_EQ).truthy()) continue;
                auto [t_, w_] = finite_rows_numpy(targets, weights, idxs);
                if (compare(py_len(t_.get()).get(), zero.get(), Py_EQ).truthy()) continue;
                q = quantiles->of_arrays(t_, w_);
            }
            if (!q) continue;
            Ref v = unscaled_quantiles ? q : mul(q.get(), h.lr.get());
            last_tree.item("split_conditions"_s).set_item(py_int(node).get(), v.get());
            continue;
        }
        LeafSum s;
        if (rows.native) {
            std::int64_t count = rows.groups.count(static_cast<std::size_t>(node));
            if (count == 0) continue;
            if (native_sums) s = native.sum(rows.groups.begin(static_cast<std::size_t>(node)), count);
            if (!s.v) s = leaf_sum_numpy(targets, weights, idxs_array(rows, k, node));
        } else {
            const Ref& idxs = rows.idxs[k];
            if (compare(py_len(idxs.get()).get(), zero.get(), Py_EQ).truthy()) continue;
            s = leaf_sum_numpy(targets, weights, idxs);
        }
        // A leaf none of whose rows has a finite residual keeps its value,
        // like a leaf no row reaches, whatever reg_lambda is.
        if (compare(s.n.get(), zero.get(), Py_EQ).truthy()) continue;
        Ref v = std::move(s.v);
        // L1 step: the sum shrinks towards zero by reg_alpha, and a sum
        // within reg_alpha of zero becomes zero, as XGBoost grows leaves.
        v = rows::soft_threshold(v.get(), h.reg_alpha.get());
        Ref divisor = add(s.n.get(), h.reg_lambda.get());
        // A zero divisor would give an infinite or NaN value, which breaks the
        // whole model; the leaf keeps its value.
        if (compare(divisor.get(), zero.get(), Py_EQ).truthy()) continue;
        v = mul(div(v.get(), divisor.get()).get(), h.lr.get());
        last_tree.item("split_conditions"_s).set_item(py_int(node).get(), v.get());
    }

    // 14. Write-back, then the training configuration that the load reset.
    Ref new_sc = last_tree.item("split_conditions"_s);
    Ref setter = global("set_split_conditions"_s);
    // Only the module's own function runs no code of a caller between the
    // save the feed may have made and the write.
    if (feed && Py_IS_TYPE(setter.get(), function_type())) feed->arm_write();
    call(setter, {},
         {Kw("split_conditions"_s, new_sc), Kw("booster"_s, booster), Kw("tree_idx"_s, current_iteration),
          Kw("copy"_s, Py_False)});
    if (feed) feed->written(leaf_ids);
    restore_config(booster.get(), config_text.get());

    // 15. The residuals.
    return targets;
}

}  // namespace

Ref refine_last_tree_xgb(const CallArgs& a) {
    try {
        return last_tree_body(a, take_offered_feed(a[0], a[1], a[2]));
    } catch (const PyErrorSet&) {
        note_argument_mistakes(a[0], a[1]);
        throw;
    }
}

// ---- RefinementCallbackXGB ----

Ref callback_xgb_init(const CallArgs& a) {
    rows::check_refinement_steps(a[3]);
    Ref self = Ref::borrow(a[0]);
    self.set_attr("dmatrix"_s, a[1]);
    self.set_attr("model_params"_s, a[2]);
    self.set_attr("n_refinement_steps"_s, a[3]);

    // super().__init__()
    PyObject* cls = defining_class(a.func);
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        throw PyErrorSet{};
    }
    Ref base = Ref::borrow(builtin_super())(Ref::borrow(cls), self);
    base.attr("__init__"_s)();
    return none();
}

Ref callback_xgb_after_iteration(const CallArgs& a) {
    Ref self = Ref::borrow(a[0]);
    Ref model = Ref::borrow(a[1]);
    PyObject* epoch = a[2];

    bool refine = compare(self.attr("n_refinement_steps"_s).get(), "all"_s, Py_EQ).truthy();
    if (!refine) {
        // A number of any kind (checked at construction); one that is only
        // integer-like is compared by its value.
        Ref steps = self.attr("n_refinement_steps"_s);
        if (!PyLong_Check(steps.get()) && !PyFloat_Check(steps.get()) && !PyBool_Check(steps.get()) &&
            PyIndex_Check(steps.get()))
            steps = Ref::steal(PyNumber_Index(steps.get()));
        refine = compare(epoch, steps.get(), Py_LT).truthy();
    }
    if (refine) {
        Ref f = global("refine_last_tree_xgb"_s);
        Ref dmatrix = self.attr("dmatrix"_s);
        // The margin cache serves the module's own refinement only; a function
        // bound in its place is called as it is, and the cache is forgotten.
        std::optional<MarginFeed> feed;
        if (Py_IS_TYPE(f.get(), function_type()) && margin_cache_enabled())
            feed.emplace(self.get(), model.get(), dmatrix.get(), epoch);
        else
            forget_margin_cache(self.get());
        FeedOffer offer(feed ? &*feed : nullptr);
        try {
            call(f, {model.get(), dmatrix.get()}, {Kw("current_iteration"_s, epoch)});
        } catch (const PyErrorSet&) {
            // The data given to the constructor is what is wrong, not the model
            // XGBoost passes, so only the data is looked at.
            note_argument_mistakes(nullptr, dmatrix.get());
            throw;
        }
    }
    Ref set_param = model.attr("set_param"_s);
    set_param(self.attr("model_params"_s));
    return none();
}

}  // namespace qv
