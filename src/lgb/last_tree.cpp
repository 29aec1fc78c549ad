// LightGBM refinement of the last tree of a booster.
//
// The leaf formula is a squared-error step in the units of `predict`, so it is
// only offered to boosters whose `predict` is the plain sum of one tree per
// iteration; any other booster is refused, from its model text, before
// anything is read from the rows or written. The refinement reads everything
// it needs from the booster first (tree count, leaf count, hyperparameters,
// leaf indices, residual targets) and then writes leaf by leaf. The targets of
// the booster's first tree are the labels less the initial score LightGBM
// folded into that tree, and the refined leaves keep that score.
//
// Per-row work runs natively: one pass counts the rows of each leaf, a second
// forms each row's target (the residual itself when the labels and the
// prediction are plain float arrays), drops the non-finite ones and lays each
// leaf's (weighted) targets out contiguously; each leaf is then one
// numpy-exact sum. Per-leaf arithmetic goes through numpy scalars. Inputs the
// native path cannot read exactly, and any step that raises a floating-point
// exception, are left to the numpy statements themselves, so that results,
// warnings and errors are numpy's.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/api.h"
#include "kernels/fp_watch.h"
#include "kernels/kernels.h"
#include "kernels/leaf_rows.h"
#include "lgb/lgb.h"
#include "py/array.h"
#include "rows/rows.h"

namespace qv {
namespace {

// ---- native per-leaf sums ----

/// The sum of one leaf, in the dtype numpy's np.sum would give it.
struct NativeSum {
    bool is_f32;
    double value;  // exact image of the float32 sum when is_f32
    std::int64_t kept;
    bool fp_raised;  // a floating-point exception was flagged: let numpy redo it
};

/// The kernels' view of a column (of nothing when `v` is not open).
kern::Strided strided(const ArrayView& v) { return {v.data(), v.stride()}; }

/// Sum of the finite targets of `rows` (times their weights unless W is
/// Absent), each product in numpy's promoted type, summed the way np.sum sums it.
template <class T, class W, class R = kern::Promoted<T, W>>
[[gnu::noinline]] NativeSum leaf_sum(const ArrayView& t, const ArrayView* w, const std::int64_t* rows, std::int64_t m,
                                     std::size_t piece, std::vector<R>& buf) {
    kern::FpWatch fp;
    const kern::FiniteSum<R> s = kern::finite_sum<T, W>(strided(t), w ? strided(*w) : kern::Strided{}, rows,
                                                        static_cast<std::size_t>(m), piece, buf);
    return NativeSum{std::is_same_v<R, float>, static_cast<double>(s.sum), static_cast<std::int64_t>(s.kept),
                     fp.raised()};
}

/// As rows::with_float, and Absent for a column that is not there.
template <class F>
void with_column(const ArrayView* v, F&& f) {
    if (!v)
        f(kern::Absent{});
    else
        rows::with_float(v->dtype(), f);
}

template <class R>
[[gnu::noinline]] NativeSum segment_sum(const R* x, std::int64_t m, std::size_t piece) {
    kern::FpWatch fp;
    const R s = kern::np_sum(x, static_cast<std::size_t>(m), piece);
    return NativeSum{std::is_same_v<R, float>, static_cast<double>(s), m, fp.raised()};
}

/// Everything the native path needs, opened once before the leaf loop.
///
/// Normally one counting pass over the leaf ids and one pass that forms the
/// targets, drops the non-finite ones and lays each leaf's (weighted) targets
/// out contiguously; each leaf then is one numpy-exact sum. When that pass
/// raises a floating-point exception (a product overflowing, say), numpy must
/// be the one to report it: with residuals still to form, open() declines and
/// the caller forms them with numpy; with the targets given, the leaves are
/// summed one by one from grouped rows, and a leaf that raises goes to numpy.
struct FastPath {
    ArrayView keys;     // the leaf indices, of shape (n,) or (n, 1) (one tree per iteration)
    ArrayView targets;  // y, or the targets as numpy formed them
    ArrayView pred;     // open when the residuals are formed here
    ArrayView weights;
    bool subtract = false;
    bool weighted = false;
    std::size_t nkeys = 0;
    std::vector<std::int64_t> offsets;
    std::size_t piece = kern::np_bufsize;  // np.sum's, of an array already of its type
    // laid out per leaf
    bool laid_out = false;
    bool r32 = false;
    std::vector<std::int64_t> kept;
    // Left uninitialised: the pass writes every value that is read.
    std::unique_ptr<float[]> v32;
    std::unique_ptr<double[]> v64;
    // grouped rows, made only when needed
    bool grouped = false;
    kern::Groups groups;
    std::vector<float> buf32;
    std::vector<double> buf64;

    /// True when the leaf indices, targets (y, minus `pred_obj` unless that
    /// is null) and weights can be read exactly and `num_leaves` is a plain
    /// int; then the rows are counted and laid out.
    bool open(PyObject* predicted_leaves, PyObject* y, PyObject* pred_obj, PyObject* weights_obj,
              PyObject* num_leaves) {
        if (!PyLong_CheckExact(num_leaves)) return false;
        int overflow = 0;
        long long nl = PyLong_AsLongLongAndOverflow(num_leaves, &overflow);
        if (nl == -1 && PyErr_Occurred()) throw PyErrorSet{};
        // A leaf count far beyond any real tree would only make the offsets table huge.
        if (overflow || nl > (1LL << 24)) return false;
        nkeys = nl < 0 ? 0 : static_cast<std::size_t>(nl);
        if (!keys.open(predicted_leaves, Shape::vector_or_column)) return false;
        if (!open_float(targets, y)) return false;
        subtract = pred_obj != nullptr;
        // y - pred broadcasts nothing only when the lengths agree.
        if (subtract && (!open_float(pred, pred_obj) || pred.size() != targets.size())) return false;
        weighted = weights_obj != Py_None;
        if (weighted && !open_float(weights, weights_obj)) return false;
        kern::Pieces pieces;
        if (!rows::numpy_pieces(pieces)) return false;
        piece = pieces.same;
        switch (keys.dtype()) {
            case Dtype::i32: lay_out<std::int32_t>(); break;
            case Dtype::i64: lay_out<std::int64_t>(); break;
            case Dtype::f32: lay_out<float>(); break;
            case Dtype::f64: lay_out<double>(); break;
            default: return false;
        }
        // Residuals that raised must be formed by numpy, which reports them.
        return laid_out || !subtract;
    }

    /// Rows that reach leaf `leaf`.
    std::int64_t count(std::size_t leaf) const { return offsets[leaf + 1] - offsets[leaf]; }

    NativeSum sum(std::size_t leaf) {
        if (laid_out) {
            const std::int64_t start = offsets[leaf];
            return r32 ? segment_sum(v32.get() + start, kept[leaf], piece)
                       : segment_sum(v64.get() + start, kept[leaf], piece);
        }
        group();
        const std::int64_t* rows = groups.begin(leaf);
        const std::int64_t m = groups.count(leaf);
        const bool t32 = targets.dtype() == Dtype::f32;
        if (!weighted)
            return t32 ? leaf_sum<float, kern::Absent>(targets, nullptr, rows, m, piece, buf32)
                       : leaf_sum<double, kern::Absent>(targets, nullptr, rows, m, piece, buf64);
        const bool w32 = weights.dtype() == Dtype::f32;
        if (t32 && w32) return leaf_sum<float, float>(targets, &weights, rows, m, piece, buf32);
        if (t32) return leaf_sum<float, double>(targets, &weights, rows, m, piece, buf64);
        if (w32) return leaf_sum<double, float>(targets, &weights, rows, m, piece, buf64);
        return leaf_sum<double, double>(targets, &weights, rows, m, piece, buf64);
    }

    /// The row positions of leaf `leaf` as the int64 array np.where would give: new reference.
    Ref idxs(std::size_t leaf) {
        group();
        return rows::as_array(groups, leaf);
    }

private:
    /// Opens a float32/float64 column that covers every row.
    bool open_float(ArrayView& v, PyObject* o) const {
        if (!v.open(o)) return false;
        return rows::floating(v.dtype()) && v.size() >= keys.size();
    }

    template <class K>
    void lay_out() {
        kern::count_rows<K>(strided(keys), keys.size(), nkeys, offsets);
        const auto total = static_cast<std::size_t>(offsets[nkeys]);
        kern::FpWatch fp;
        rows::with_float(targets.dtype(), [&](auto y_tag) {
            with_column(subtract ? &pred : nullptr, [&](auto p_tag) {
                with_column(weighted ? &weights : nullptr, [&](auto w_tag) {
                    using Y = decltype(y_tag);
                    using P = decltype(p_tag);
                    using W = decltype(w_tag);
                    using R = kern::Promoted<kern::Promoted<Y, P>, W>;
                    r32 = std::is_same_v<R, float>;
                    std::unique_ptr<R[]> out(new R[total]);
                    kern::scatter_values<K, Y, P, W, R>(strided(keys), keys.size(), strided(targets), strided(pred),
                                                        strided(weights), nkeys, offsets, kept, out.get());
                    if constexpr (std::is_same_v<R, float>)
                        v32 = std::move(out);
                    else
                        v64 = std::move(out);
                });
            });
        });
        laid_out = !fp.raised();
        if (!laid_out) {
            v32.reset();
            v64.reset();
        }
    }

    void group() {
        if (grouped) return;
        // The leaf count is below 2**24, so float ids always group.
        rows::group(keys, nkeys, groups);
        grouped = true;
    }
};

// ---- the numpy statements of one leaf ----

/// `targets_` and `w_` of one leaf after the non-finite rows are dropped.
struct LeafRows {
    Ref targets_;
    Ref w_;  // None when there are no weights
};

/// targets[idxs] and weights[idxs] with the non-finite targets dropped, by numpy.
LeafRows leaf_rows_numpy(PyObject* targets, PyObject* weights, PyObject* idxs) {
    LeafRows r;
    r.targets_ = Ref::borrow(targets).item(idxs);
    r.w_ = weights != Py_None ? Ref::borrow(weights).item(idxs) : none();
    Ref isnan = global("np"_s).attr("isnan"_s)(r.targets_);
    Ref isinf = global("np"_s).attr("isinf"_s)(r.targets_);
    Ref either = Ref::steal(PyNumber_Or(isnan.get(), isinf.get()));
    Ref mask = Ref::steal(PyNumber_Invert(either.get()));
    r.targets_ = r.targets_.item(mask.get());
    if (!r.w_.is_none()) r.w_ = r.w_.item(mask.get());
    return r;
}

/// np.sum(targets_) or np.sum(targets_ * w_): new reference.
Ref leaf_sum_numpy(const LeafRows& r) {
    Ref sum = global("np"_s).attr("sum"_s);
    if (r.w_.is_none()) return sum(r.targets_);
    Ref product = mul(r.targets_.get(), r.w_.get());
    return sum(product);
}

/// A numpy scalar holding a native sum (float32 or float64, as np.sum returns it): new reference.
Ref numpy_scalar(const NativeSum& s) { return np_float_scalar(s.is_f32 ? Dtype::f32 : Dtype::f64, s.value); }

/// Writes `value` into leaf `leaf_id` of the last tree, through the booster's own
/// method from LightGBM 4.0.0 on (by version text) and through the module's setter before.
void write_leaf(PyObject* booster, PyObject* num_trees, PyObject* leaf_id, PyObject* value) {
    Ref one = py_int(1);
    Ref version = global("lgb"_s).attr("__version__"_s);
    if (compare(version.get(), "4.0.0"_s, Py_LT).truthy()) {
        Ref setter = global("lgb_set_leaf_output"_s);
        Ref tree_id = sub(num_trees, one.get());
        call(setter, {booster}, {Kw("tree_id"_s, tree_id), Kw("leaf_id"_s, leaf_id), Kw("value"_s, value)});
    } else {
        Ref setter = Ref::borrow(booster).attr("set_leaf_output"_s);
        Ref tree_id = sub(num_trees, one.get());
        call(setter, {}, {Kw("tree_id"_s, tree_id), Kw("leaf_id"_s, leaf_id), Kw("value"_s, value)});
    }
}

// ---- what kind of booster this is ----

/// Adds `note` to the exception being raised when `applies()` says so; the
/// exception keeps its type, message and traceback.
template <class Pred>
void add_note_if(const char* note, Pred applies) {
    note_pending_exception([&](PyObject* e) {
        if (applies(e)) add_note_once(e, py_str(note).get());
    });
}

/// What decides whether the leaf formula fits the booster: its objective (the
/// transform `predict` applies), how its trees combine, and how many it grows
/// per iteration.
struct ModelKind {
    bool objective_known = false;  // false: nothing names it, so nothing to refuse
    std::string objective;         // as LightGBM names it; empty for a custom objective
    long long trees_per_iteration = 1;
    bool average_output = false;  // boosting "rf": the trees are averaged
    std::string boosting;
    bool linear = false;
    bool boost_from_average = true;
    long long first_tree_leaves = -1;  // num_leaves of the text's first tree, when it gives one
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool flag_text(std::string_view v) { return !(v.empty() || v == "0" || v == "false" || v == "False"); }

/// Reads the kind from LightGBM's model text: the header names the objective as
/// the booster applies it (no line for a custom objective), the tree count per
/// iteration and `average_output`; the parameters section, which LightGBM keeps
/// also for a booster loaded from a file or string, names the boosting type and
/// `linear_tree`.
ModelKind kind_from_model_text(std::string_view text) {
    ModelKind k;
    k.objective_known = true;  // an absent objective line means a custom objective
    bool header = true;
    bool params = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (header) {
            if (line.starts_with("Tree=") || line.starts_with("tree_sizes=") || line == "end of trees") {
                header = false;
            } else if (line.starts_with("objective=")) {
                k.objective = std::string(trim(line.substr(10)));
            } else if (line.starts_with("num_tree_per_iteration=")) {
                long long n = 0;
                for (char c : line.substr(23)) {
                    if (c < '0' || c > '9' || n > (1LL << 40)) break;
                    n = n * 10 + (c - '0');
                }
                k.trees_per_iteration = n;
            } else if (line == "average_output") {
                k.average_output = true;
            }
            continue;
        }
        if (k.first_tree_leaves < 0 && !params && line.starts_with("num_leaves=")) {
            long long n = 0;
            const std::string_view digits = line.substr(11);
            for (char c : digits) {
                if (c < '0' || c > '9' || n > (1LL << 30)) {
                    n = -1;
                    break;
                }
                n = n * 10 + (c - '0');
            }
            k.first_tree_leaves = digits.empty() || n < 1 ? 0 : n;
        } else if (line == "parameters:") {
            params = true;
        } else if (line == "end of parameters") {
            params = false;
        } else if (params && line.size() > 2 && line.front() == '[' && line.back() == ']') {
            const std::string_view kv = line.substr(1, line.size() - 2);
            const std::size_t colon = kv.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view key = trim(kv.substr(0, colon));
            const std::string_view value = trim(kv.substr(colon + 1));
            if (key == "boosting")
                k.boosting = std::string(value);
            else if (key == "linear_tree")
                k.linear = flag_text(value);
            else if (key == "boost_from_average")
                k.boost_from_average = flag_text(value);
        }
    }
    return k;
}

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

/// LightGBM's canonical name of an objective given under one of its aliases.
std::string canonical_objective(const std::string& v) {
    static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
        {"regression_l2", "regression"},
        {"mean_squared_error", "regression"},
        {"mse", "regression"},
        {"l2", "regression"},
        {"l2_root", "regression"},
        {"root_mean_squared_error", "regression"},
        {"rmse", "regression"},
        {"mean_absolute_error", "regression_l1"},
        {"l1", "regression_l1"},
        {"mae", "regression_l1"},
        {"softmax", "multiclass"},
        {"multiclass_ova", "multiclassova"},
        {"ova", "multiclassova"},
        {"ovr", "multiclassova"},
        {"xentropy", "cross_entropy"},
        {"xentlambda", "cross_entropy_lambda"},
        {"mean_absolute_percentage_error", "mape"},
        {"xendcg", "rank_xendcg"},
        {"xe_ndcg", "rank_xendcg"},
        {"xe_ndcg_mart", "rank_xendcg"},
        {"xendcg_mart", "rank_xendcg"},
        {"none", ""},
        {"null", ""},
        {"custom", ""},
        {"na", ""},
    };
    for (const auto& [alias, name] : aliases)
        if (v == alias) return std::string(name);
    return v;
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
    return kind_from_model_text(std::string_view(s, static_cast<std::size_t>(n)));
}

[[noreturn]] void refuse(const std::string& why) {
    const std::string msg =
        "refine_last_tree_lgb refines boosters whose predict is the plain sum of one tree per iteration "
        "(objective regression, regression_l1, huber, fair, quantile or mape, or a custom objective; "
        "boosting gbdt or goss; constant leaves): " +
        why;
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw PyErrorSet{};
}

/// Raises ValueError, before anything is read from the rows or written, when the
/// leaf formula (a squared-error step in the units of `predict`) does not fit.
void check_model_kind(const ModelKind& k) {
    if (k.trees_per_iteration != 1) {
        // snprintf, not std::to_string, whose digit table would be a unique
        // symbol exported from the module.
        char count[24];
        std::snprintf(count, sizeof count, "%lld", k.trees_per_iteration);
        std::string why = std::string("this booster grows ") + count + " trees per iteration";
        if (!k.objective.empty()) why += " (objective '" + k.objective + "')";
        refuse(why);
    }
    if (k.average_output || k.boosting == "rf")
        refuse("this booster's boosting 'rf' averages its trees instead of adding them");
    if (k.boosting == "dart") refuse("this booster's boosting 'dart' rescales earlier trees as it trains");
    if (k.linear) refuse("this booster has linear trees (linear_tree), whose leaves are not constants");
    if (!k.objective_known || k.objective.empty()) return;
    static constexpr std::string_view identity[] = {"regression", "regression_l1", "huber", "fair", "quantile", "mape"};
    for (std::string_view name : identity)
        if (k.objective == name) return;
    refuse("this booster's objective '" + k.objective + "' transforms the trees' sum in predict");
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
Ref initial_score(PyObject* tree_info, const ModelKind& kind) {
    Ref tree = entry_optional(tree_info, py_int(0).get());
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

/// `v` itself when it is a numpy array, else np.asarray(v): y and weights are
/// taken by position, so a pandas Series is read in its row order, not by label.
Ref positional(PyObject* v) {
    if (v == Py_None) return none();
    Ref np = global("np"_s);
    Ref ndarray = np.attr("ndarray"_s);
    if (check(PyObject_IsInstance(v, ndarray.get()))) return Ref::borrow(v);
    return np.attr("asarray"_s)(v);
}

constexpr const char* hyperparameter_note =
    "refine_last_tree_lgb reads 'learning_rate', 'reg_alpha' and 'reg_lambda' from booster.params under "
    "exactly these names: pass all three to lgb.train under these names (aliases such as lambda_l2 are not "
    "consulted); a booster loaded from a file or model string needs booster.params set to them.";

/// booster.params[key], with a note on the usual cause when the key is missing.
Ref hyperparameter(const Ref& b, PyObject* key) {
    try {
        return b.attr("params"_s).item(key);
    } catch (const PyErrorSet&) {
        add_note_if(hyperparameter_note,
                    [](PyObject* e) { return PyErr_GivenExceptionMatches(e, PyExc_KeyError) != 0; });
        throw;
    }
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

Ref refine_last_tree_lgb_body(PyObject* booster, PyObject* X, PyObject* y_arg, PyObject* w_arg, lgb::LastTree* seen) {
    const Ref b = Ref::borrow(booster);
    const Ref zero = py_int(0);
    const Ref one = py_int(1);

    // The tree refined is always the last one, and its targets depend on the
    // trees before it, not on an iteration number: so `current_iteration`
    // decides nothing. It stays a parameter for the callers that pass it.

    // 1. The last tree; whether the leaf formula fits this booster at all, before
    // anything else is asked of it.
    Ref num_trees = call(b.attr("num_trees"_s), {});
    const ModelKind kind = model_kind(booster, num_trees.get());
    check_model_kind(kind);
    const bool first_tree = compare_true(num_trees.get(), one.get(), Py_EQ);

    // 2. Its leaf count from a one-iteration dump. The callback's cached
    // refinement takes it from the last tree's model text read in step 1
    // instead (the same count; the dump costs more than the rest of a cached
    // iteration's own work), except for tree 0, whose initial score only the
    // dump gives at full precision.
    Ref num_leaves;
    Ref init;  // the initial score folded into tree 0, when that is the tree refined
    if (seen && !first_tree && kind.first_tree_leaves > 0) {
        num_leaves = py_int(kind.first_tree_leaves);
    } else {
        Ref dump_model = b.attr("dump_model"_s);
        Ref start = sub(num_trees.get(), one.get());
        Ref dump = call(dump_model, {}, {Kw("start_iteration"_s, start), Kw("num_iteration"_s, one)});
        Ref tree_info = dump.item("tree_info"_s);
        num_leaves = tree_info.item(Py_ssize_t{0}).item("num_leaves"_s);
        if (first_tree) init = initial_score(tree_info.get(), kind);
    }

    // 3. Hyperparameters, used exactly as stored.
    Ref lr = hyperparameter(b, "learning_rate"_s);
    Ref reg_lambda = hyperparameter(b, "reg_lambda"_s);
    Ref reg_alpha = hyperparameter(b, "reg_alpha"_s);

    // Labels and weights by row position.
    Ref y_pos = positional(y_arg);
    Ref w_pos = positional(w_arg);
    PyObject* y = y_pos.get();
    PyObject* weights = w_pos.get();

    // 4. The leaf each row reaches in the last tree.
    const Ref threads = trained_threads(booster);
    Ref predicted_leaves;
    {
        Ref start = sub(num_trees.get(), one.get());
        predicted_leaves = predict(
            b, X, threads, {Kw("start_iteration"_s, start), Kw("num_iteration"_s, one), Kw("pred_leaf"_s, Py_True)});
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
    }
    auto formed_targets = [&]() -> PyObject* {
        if (!targets) targets = sub(y, pred.get());
        return targets.get();
    };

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

        // L1 step (LightGBM's soft threshold), then the scale by rows (not
        // weights) and the learning rate.
        v = rows::soft_threshold(v.get(), reg_alpha.get());
        Ref denominator = add(py_int(kept).get(), reg_lambda.get());
        // A leaf whose rows all have non-finite targets has nothing to learn
        // from; with no L2 term its value would be 0/0 or x/0, and writing that
        // would poison every later prediction. Such a leaf keeps its value.
        if (kept == 0 && compare(denominator.get(), zero.get(), Py_EQ).truthy()) continue;
        v = mul(div(v.get(), denominator.get()).get(), lr.get());
        if (init) v = add(init.get(), v.get());

        write_leaf(booster, num_trees.get(), leaf_id.get(), v.get());
    }
    return none();
}

}  // namespace

Ref refine_last_tree_lgb(const CallArgs& a) { return lgb::refine_last_tree(a[0], a[1], a[2], a[3], nullptr); }

namespace lgb {

Ref refine_last_tree(PyObject* booster, PyObject* X, PyObject* y, PyObject* weights, LastTree* seen) {
    try {
        return refine_last_tree_lgb_body(booster, X, y, weights, seen);
    } catch (const PyErrorSet&) {
        // The scikit-learn wrappers look like boosters until the first booster
        // method is asked of them.
        add_note_if(
            "refine_last_tree_lgb takes a LightGBM Booster: for an LGBMRegressor or LGBMClassifier "
            "pass its fitted booster_ (model.booster_).",
            [booster](PyObject* e) {
                if (!PyErr_GivenExceptionMatches(e, PyExc_AttributeError)) return false;
                Ref wrapper = getattr_optional(global("lgb"_s).get(), "LGBMModel"_s);
                return wrapper && PyType_Check(wrapper.get()) &&
                       check(PyObject_IsInstance(booster, wrapper.get())) != 0;
            });
        throw;
    }
}

}  // namespace lgb
}  // namespace qv
