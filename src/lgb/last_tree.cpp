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
#include <algorithm>
#include <climits>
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
#include "rules/lgb_checks.h"
#include "rules/lgb_objectives.h"
#include "rules/lgb_params.h"

namespace qv {
namespace {

using rules::canonical_objective;
using rules::flag_text;
using rules::ModelKind;
using rules::trim;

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

// ---- the percentile rule ----

/// Element `i` of a float32/float64 view, widened to double.
inline double read_f(const ArrayView& v, std::int64_t i) {
    return v.dtype() == Dtype::f32 ? static_cast<double>(rows::at<float>(v, i)) : rows::at<double>(v, i);
}

/// The finite targets of every leaf, and the weights the percentile gives
/// them, laid out leaf by leaf in row order as doubles, in one pass over the
/// rows after one counting pass over the leaf ids. A target is y (or the
/// targets given), or y - pred formed in numpy's promoted type; a weight is
/// the row's weight, or for mape 1 / max(1, |label|) in the label's type,
/// times the row's weight in numpy's promoted type.
struct QuantileRows {
    ArrayView keys, targets, pred, weights, labels;
    bool subtract = false;
    bool weighted = false;       // the user's weights enter
    bool label_weights = false;  // mape
    std::size_t nkeys = 0;
    std::vector<std::int64_t> offsets, kept;
    std::vector<double> vals, wts;

    /// True when everything could be read exactly and the pass raised no
    /// floating-point condition; false leaves the leaves to numpy.
    bool open(PyObject* predicted_leaves, PyObject* targets_obj, PyObject* pred_obj, PyObject* weights_obj,
              PyObject* labels_obj, bool by_label, PyObject* num_leaves) {
        if (!PyLong_CheckExact(num_leaves)) return false;
        int overflow = 0;
        const long long nl = PyLong_AsLongLongAndOverflow(num_leaves, &overflow);
        if (nl == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow || nl > (1LL << 24)) return false;
        nkeys = nl < 0 ? 0 : static_cast<std::size_t>(nl);
        if (!keys.open(predicted_leaves, Shape::vector_or_column)) return false;
        const Py_ssize_t n = keys.size();
        auto open_float = [n](ArrayView& v, PyObject* o) {
            return v.open(o) && rows::floating(v.dtype()) && v.size() == n;
        };
        if (!open_float(targets, targets_obj)) return false;
        subtract = pred_obj != nullptr;
        if (subtract && !open_float(pred, pred_obj)) return false;
        weighted = weights_obj != Py_None;
        if (weighted && !open_float(weights, weights_obj)) return false;
        label_weights = by_label;
        if (label_weights && !open_float(labels, labels_obj)) return false;
        switch (keys.dtype()) {
            case Dtype::i32: return lay_out<std::int32_t>();
            case Dtype::i64: return lay_out<std::int64_t>();
            case Dtype::f32: return lay_out<float>();
            case Dtype::f64: return lay_out<double>();
            default: return false;
        }
    }

    bool has_weights() const { return weighted || label_weights; }
    std::int64_t count(std::size_t leaf) const { return offsets[leaf + 1] - offsets[leaf]; }

private:
    template <class K>
    bool lay_out() {
        const kern::Strided k{keys.data(), keys.stride()};
        const Py_ssize_t n = keys.size();
        kern::count_rows<K>(k, n, nkeys, offsets);
        const auto total = static_cast<std::size_t>(offsets[nkeys]);
        vals.resize(total);
        if (has_weights()) wts.resize(total);
        std::vector<std::int64_t> pos(offsets.begin(), offsets.end() - 1);
        const bool t32 = targets.dtype() == Dtype::f32;
        const bool p32 = subtract && pred.dtype() == Dtype::f32;
        const bool w32 = weighted && weights.dtype() == Dtype::f32;
        const bool l32 = label_weights && labels.dtype() == Dtype::f32;
        kern::FpWatch fp;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const std::size_t leaf = kern::key_index(k.at<K>(i), nkeys);
            if (leaf >= nkeys) continue;
            double t;
            if (!subtract)
                t = read_f(targets, i);
            else if (t32 && p32)
                t = static_cast<double>(rows::at<float>(targets, i) - rows::at<float>(pred, i));
            else
                t = read_f(targets, i) - read_f(pred, i);
            if (!std::isfinite(t)) continue;
            const std::int64_t at = pos[leaf]++;
            vals[static_cast<std::size_t>(at)] = t;
            if (!has_weights()) continue;
            double w;
            if (label_weights && l32) {
                const float lw = 1.0f / std::max(1.0f, std::fabs(rows::at<float>(labels, i)));
                if (!weighted)
                    w = lw;
                else if (w32)
                    w = static_cast<double>(lw * rows::at<float>(weights, i));
                else
                    w = static_cast<double>(lw) * rows::at<double>(weights, i);
            } else if (label_weights) {
                const double lw = 1.0 / std::max(1.0, std::fabs(rows::at<double>(labels, i)));
                w = weighted ? lw * read_f(weights, i) : lw;
            } else {
                w = read_f(weights, i);
            }
            wts[static_cast<std::size_t>(at)] = w;
        }
        kept.resize(nkeys);
        for (std::size_t j = 0; j < nkeys; ++j) kept[j] = pos[j] - offsets[j];
        return !fp.raised();
    }
};

/// The percentile of one leaf's values (and weights, unless null).
struct Forms {
    rules::PercentileForm plain;
    rules::WeightedForm weighted;
};

double leaf_percentile(const double* v, const double* w, std::size_t n, rules::PercentileAlpha alpha, Forms form) {
    thread_local std::vector<double> scratch;
    thread_local std::vector<std::size_t> order;
    if (!w) return rules::lgb_percentile(v, n, alpha, form.plain, scratch);
    return rules::lgb_weighted_percentile(v, w, n, alpha.value, form.weighted, order, scratch);
}

/// A float64 numpy array's elements copied out (it was made by
/// np.ascontiguousarray, so it opens).
std::vector<double> doubles(PyObject* arr) {
    ArrayView v;
    if (!v.open(arr) || v.dtype() != Dtype::f64) {
        PyErr_SetString(PyExc_SystemError, "refine_last_tree_lgb: a float64 array did not open");
        throw PyErrorSet{};
    }
    std::vector<double> out(static_cast<std::size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i) out[static_cast<std::size_t>(i)] = rows::at<double>(v, i);
    return out;
}

/// The percentile of the leaf at `idxs` by numpy statements: its finite
/// targets and their weights (for mape 1.0 / np.maximum(1.0, np.abs(label)),
/// times the weight), as float64. Empty Ref when no target is finite.
Ref leaf_percentile_numpy(PyObject* targets, PyObject* weights, PyObject* labels, bool by_label, PyObject* idxs,
                          rules::PercentileAlpha alpha, Forms form) {
    Ref np = global("np"_s);
    Ref t_ = Ref::borrow(targets).item(idxs);
    Ref isnan = np.attr("isnan"_s)(t_);
    Ref isinf = np.attr("isinf"_s)(t_);
    Ref either = Ref::steal(PyNumber_Or(isnan.get(), isinf.get()));
    Ref mask = Ref::steal(PyNumber_Invert(either.get()));
    t_ = t_.item(mask.get());
    if (t_.len() == 0) return Ref();
    Ref w_ = weights != Py_None ? Ref::borrow(weights).item(idxs).item(mask.get()) : none();
    if (by_label) {
        Ref l_ = Ref::borrow(labels).item(idxs).item(mask.get());
        Ref one = Ref::steal(PyFloat_FromDouble(1.0));
        Ref biggest = np.attr("maximum"_s)(one, np.attr("abs"_s)(l_));
        Ref lw = div(one.get(), biggest.get());
        w_ = w_.is_none() ? lw : mul(lw.get(), w_.get());
    }
    Ref f64 = np.attr("float64"_s);
    Ref contiguous = np.attr("ascontiguousarray"_s);
    std::vector<double> v = doubles(call(contiguous, {t_.get()}, {Kw("dtype"_s, f64)}).get());
    std::vector<double> w;
    if (!w_.is_none()) w = doubles(call(contiguous, {w_.get()}, {Kw("dtype"_s, f64)}).get());
    const double q = leaf_percentile(v.data(), w_.is_none() ? nullptr : w.data(), v.size(), alpha, form);
    return np_float_scalar(Dtype::f64, q);
}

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
/// method from LightGBM 4.0.0 on (by version text) and through the module's setter before;
/// or, when `seen` gives it, through LightGBM's own C function, which both of
/// them call with the value as a C double (a refusal is left to them to report).
void write_leaf(PyObject* booster, PyObject* num_trees, PyObject* leaf_id, PyObject* value, const lgb::LastTree* seen) {
    if (seen && seen->set_leaf) {
        const long long tree = PyLong_AsLongLong(num_trees) - 1;
        if (tree == -2 && PyErr_Occurred()) throw PyErrorSet{};
        const long leaf = PyLong_AsLong(leaf_id);
        if (leaf == -1 && PyErr_Occurred()) throw PyErrorSet{};
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        if (tree >= 0 && tree <= INT_MAX && leaf >= 0 && leaf <= INT_MAX &&
            seen->set_leaf(seen->address, static_cast<int>(tree), static_cast<int>(leaf), v) == 0)
            return;
    }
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
}  // namespace

Ref lgb::trained_threads(PyObject* booster) {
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

namespace {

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
    const ModelKind kind = seen && seen->kind ? *seen->kind : model_kind(booster, num_trees.get());
    if (std::optional<std::string> why = rules::refusal(kind)) {
        PyErr_SetString(PyExc_ValueError, why->c_str());
        throw PyErrorSet{};
    }
    const rules::LeafRule rule = rules::leaf_rule(kind);
    const bool first_tree = compare_true(num_trees.get(), one.get(), Py_EQ);

    // 2. Its leaf count from a one-iteration dump. The callback's cached
    // refinement takes it from the last tree's model text read in step 1
    // instead (the same count; the dump costs more than the rest of a cached
    // iteration's own work), except for tree 0, whose initial score only the
    // dump gives at full precision.
    Ref num_leaves;
    Ref init;  // the initial score folded into tree 0, when that is the tree refined
    auto from_dump = [&] {
        Ref dump_model = b.attr("dump_model"_s);
        Ref start = sub(num_trees.get(), one.get());
        Ref dump = call(dump_model, {}, {Kw("start_iteration"_s, start), Kw("num_iteration"_s, one)});
        Ref tree_info = dump.item("tree_info"_s);
        num_leaves = tree_info.item(Py_ssize_t{0}).item("num_leaves"_s);
        if (first_tree) init = initial_score(tree_info.get(), kind);
    };
    const bool count_reached = seen && !first_tree && seen->kind;  // counted in step 4
    if (count_reached) {
    } else if (seen && !first_tree && kind.first_tree_leaves > 0) {
        num_leaves = py_int(kind.first_tree_leaves);
    } else {
        from_dump();
    }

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
    const Ref threads = lgb::trained_threads(booster);
    Ref predicted_leaves;
    {
        Ref start = sub(num_trees.get(), one.get());
        predicted_leaves = predict(
            b, X, threads, {Kw("start_iteration"_s, start), Kw("num_iteration"_s, one), Kw("pred_leaf"_s, Py_True)});
    }
    check_rows(predicted_leaves.get(), y, weights);
    if (count_reached) {
        num_leaves = reached_leaves(predicted_leaves.get());
        if (!num_leaves) from_dump();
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
            write_leaf(booster, num_trees.get(), leaf_id.get(), v.get(), seen);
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

        write_leaf(booster, num_trees.get(), leaf_id.get(), v.get(), seen);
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
