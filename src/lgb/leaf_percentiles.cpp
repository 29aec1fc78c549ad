// The percentile rule of the LightGBM refinement (leaf_percentiles.h).
#include "lgb/leaf_percentiles.h"

#include <algorithm>
#include <cmath>

#include "frame/api.h"
#include "kernels/fp_watch.h"
#include "kernels/kernels.h"
#include "kernels/leaf_rows.h"
#include "rows/rows.h"

namespace qv::lgb {
namespace {

/// Element `i` of a float32/float64 view, widened to double.
inline double read_f(const ArrayView& v, std::int64_t i) {
    return v.dtype() == Dtype::f32 ? static_cast<double>(rows::at<float>(v, i)) : rows::at<double>(v, i);
}

/// A float64 numpy array's elements copied out (it was made by
/// np.ascontiguousarray, so it opens).
std::vector<double> doubles(PyObject* arr) {
    ArrayView v;
    // The dtype test matters because the copy loop below reads the elements as double without
    // converting them.
    if (!v.open(arr) || v.dtype() != Dtype::f64) {
        PyErr_SetString(PyExc_SystemError, "refine_last_tree_lgb: a float64 array did not open");
        throw PyErrorSet{};
    }
    std::vector<double> out(static_cast<std::size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i) out[static_cast<std::size_t>(i)] = rows::at<double>(v, i);
    return out;
}

}  // namespace

// Returning false sets no Python error and may leave the members partly filled, so the layout is
// usable only after true. A failed integer conversion throws instead.
bool QuantileRows::open(PyObject* predicted_leaves, PyObject* targets_obj, PyObject* pred_obj, PyObject* weights_obj,
                        PyObject* labels_obj, bool by_label, PyObject* num_leaves) {
    if (!PyLong_CheckExact(num_leaves)) return false;
    int overflow = 0;
    const long long nl = PyLong_AsLongLongAndOverflow(num_leaves, &overflow);
    if (nl == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow || nl > (1LL << 24)) return false;
    // A negative leaf count becomes zero leaves, so the bounds test in lay_out then skips every
    // row.
    nkeys = nl < 0 ? 0 : static_cast<std::size_t>(nl);
    if (!keys.open(predicted_leaves, Shape::vector_or_column)) return false;
    const Py_ssize_t n = keys.size();
    // Each column must have exactly one element per leaf id, because lay_out reads all of them
    // with the same row index. This is why the keys are opened first.
    auto open_float = [n](ArrayView& v, PyObject* o) {
        return v.open(o) && rows::floating(v.dtype()) && v.size() == n;
    };
    if (!open_float(targets, targets_obj)) return false;
    // An absent prediction is a null pointer, while absent weights are Python's None.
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

template <class K>
bool QuantileRows::lay_out() {
    const kern::Strided k{keys.data(), keys.stride()};
    const Py_ssize_t n = keys.size();
    // Turns leaf sizes into start positions: leaf ids 0, 1, 0 with two leaves give offsets 0, 2,
    // 3, whose last entry is the number of slots to allocate.
    kern::count_rows<K>(k, n, nkeys, offsets);
    const auto total = static_cast<std::size_t>(offsets[nkeys]);
    vals.resize(total);
    if (has_weights()) wts.resize(total);
    // One write cursor per leaf, starting at that leaf's offset; the final total is left out as it
    // starts no leaf. Rows are visited in order, so each leaf keeps row order.
    std::vector<std::int64_t> pos(offsets.begin(), offsets.end() - 1);
    const bool t32 = targets.dtype() == Dtype::f32;
    const bool p32 = subtract && pred.dtype() == Dtype::f32;
    const bool w32 = weighted && weights.dtype() == Dtype::f32;
    const bool l32 = label_weights && labels.dtype() == Dtype::f32;
    // Must exist before the loop, so that the conditions its arithmetic raises are seen by the
    // check at the end.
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
        // A dropped target does not advance the cursor, so the finite values stay packed at the
        // front of the leaf's range and unused slots gather at its end.
        if (!std::isfinite(t)) continue;
        const std::int64_t at = pos[leaf]++;
        vals[static_cast<std::size_t>(at)] = t;
        if (!has_weights()) continue;
        double w;
        if (label_weights && l32) {
            // A label of -4 gives weight 0.25, while 0.5 gives 1 because the divisor never falls
            // below 1. The product with a row weight stays in float32 only if both are float32.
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
        // Uses the slot taken by the target, so value and weight share an index.
        wts[static_cast<std::size_t>(at)] = w;
    }
    kept.resize(nkeys);
    // With offsets 0, 2, 3 and one of leaf 0's two targets not finite, the cursors end at 1 and 3,
    // giving kept counts 1 and 1. Read a leaf by its kept count, not its offset range.
    for (std::size_t j = 0; j < nkeys; ++j) kept[j] = pos[j] - offsets[j];
    return !fp.raised();
}

/// The percentile of one leaf's values (and weights, unless null).
double leaf_percentile(const double* v, const double* w, std::size_t n, rules::PercentileAlpha alpha, Forms form) {
    // Working buffers are kept per thread, so successive leaves reuse their storage and threads do
    // not share it.
    thread_local std::vector<double> scratch;
    thread_local std::vector<std::size_t> order;
    if (!w) return rules::lgb_percentile(v, n, alpha, form.plain, scratch);
    return rules::lgb_weighted_percentile(v, w, n, alpha.value, form.weighted, order, scratch);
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
    // The same index and then the same mask are applied as for the targets, which keeps each
    // weight beside its target.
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
    // Conversion to float64 comes after the masking and weight arithmetic, so those steps keep
    // numpy's own result types.
    std::vector<double> v = doubles(call(contiguous, {t_.get()}, {Kw("dtype"_s, f64)}).get());
    std::vector<double> w;
    if (!w_.is_none()) w = doubles(call(contiguous, {w_.get()}, {Kw("dtype"_s, f64)}).get());
    const double q = leaf_percentile(v.data(), w_.is_none() ? nullptr : w.data(), v.size(), alpha, form);
    return np_float_scalar(Dtype::f64, q);
}

}  // namespace qv::lgb
