/*
 * Computes the value of one regression leaf, natively or through the caller's np. The native route
 * reads columns by row number, expects finite labels only, and returns false when numpy has to do
 * the work. The numpy route takes the leaf's labels and weights as Python objects and drops the
 * non-finite rows itself. Either way the result lands in an Average, as a dtype with a double or
 * as a finished Python object in obj.
 */
#include "sklearn/leaf_value.h"

#include "kernels/fp_watch.h"
#include "rows/rows.h"
#include "rules/sklearn_tree.h"
#include "sklearn/finite.h"
#include "sklearn/inputs.h"

namespace qv::sk {

namespace {

/// The weighted median of a leaf statement for statement through the
/// caller's np (see weighted_median.h): new reference.
Ref weighted_median_py(PyObject* targets, PyObject* w_) {
    Ref np = global("np"_s);
    Ref asarray = np.attr("asarray"_s);
    Ref f64 = py_str("float64");  // dtype=np.float64, named as numpy reads it
    Ref v = call(asarray, {targets}, {Kw("dtype"_s, f64.get())});
    Ref w = call(asarray, {w_}, {Kw("dtype"_s, f64.get())});
    Ref stable = py_str("stable");
    Ref order = call(np.attr("argsort"_s), {v.get()}, {Kw("kind"_s, stable.get())});
    // Labels and weights are permuted by the same order, so each weight stays with its label.
    v = v.item(order.get());
    Ref cw = np.attr("cumsum"_s)(w.item(order.get()));
    // The last running sum is the total weight. It exists because leaf_value_py returns before
    // this call when no row is left.
    Ref total = cw.item(Py_ssize_t{-1});
    Ref zero = py_int(0);
    if (compare(total.get(), zero.get(), Py_EQ).truthy()) raise_weights_sum_to_zero();
    // Finite weights can still overflow when summed: 1e308 twice gives infinity, and half of that
    // would locate nothing.
    if (!np.attr("isfinite"_s)(total).truthy()) raise_value_text(rules::sklearn_median_weight_overflow);
    Ref half = mul(py_float(0.5).get(), total.get());
    Ref left = py_str("left"), right = py_str("right");
    Ref searchsorted = np.attr("searchsorted"_s);
    // The left search finds the first running sum that reaches half, the right search the first
    // that exceeds it. They differ only when a running sum equals half exactly. Labels 1, 2, 3, 4
    // with unit weights have sums 1, 2, 3, 4 and half 2, so i = 1, j = 2 and the median is 2.5.
    // With three unit weights half is 1.5, and both searches give 1.
    Ref i = call(searchsorted, {cw.get(), half.get()}, {Kw("side"_s, left.get())});
    Ref j = call(searchsorted, {cw.get(), half.get()}, {Kw("side"_s, right.get())});
    if (compare(i.get(), j.get(), Py_EQ).truthy()) return v.item(i.get());
    Ref sum = add(v.item(i.get()).get(), v.item(j.get()).get());
    Ref two = py_int(2);
    return div(sum.get(), two.get());
}

/// A leaf's weighted median natively from the label and weight columns, into
/// `out`. False, with nothing raised, when numpy must compute the leaf: its
/// arithmetic raised a condition numpy reports.
bool native_median(const ArrayView& yv, const ArrayView& wv, const std::int64_t* rows, std::size_t n, LeafScratch& s,
                   Average& out) {
    s.v.resize(n);
    s.w.resize(n);
    rows::with_elem(yv.dtype(), [&](auto e) {
        for (std::size_t i = 0; i < n; ++i) s.v[i] = static_cast<double>(rows::at<decltype(e)>(yv, rows[i]));
    });
    rows::with_elem(wv.dtype(), [&](auto e) {
        for (std::size_t i = 0; i < n; ++i) s.w[i] = static_cast<double>(rows::at<decltype(e)>(wv, rows[i]));
    });
    const WeightedMedian m = weighted_median(s.v.data(), s.w.data(), n, s.median);
    using S = WeightedMedian::Status;
    switch (m.status) {
        case S::zero_total: raise_weights_sum_to_zero();
        case S::bad_total: raise_value_text(rules::sklearn_median_weight_overflow);
        case S::fp_raised: return false;
        case S::ok: break;
        case S::split: {
            // (v[i] + v[j]) / 2 of two numpy float64 scalars: natively unless
            // numpy would report something about it.
            kern::FpWatch fp;
            // volatile makes the sum and division happen before the flags are read.
            volatile double mid = (m.lo + m.hi) / 2;
            if (fp.raised()) {
                // Repeating the step on numpy scalars leaves any warning or error to numpy. The
                // leaf is then finished, so the result is true.
                Ref sum = add(np_float_scalar(Dtype::f64, m.lo).get(), np_float_scalar(Dtype::f64, m.hi).get());
                Ref two = py_int(2);
                out.obj = div(sum.get(), two.get());
                return true;
            }
            out.dtype = Dtype::f64;
            out.value = mid;
            return true;
        }
    }
    out.dtype = Dtype::f64;
    out.value = m.value;
    return true;
}

}  // namespace

bool native_leaf_value(const Columns& c, bool median, const std::int64_t* rows, std::size_t n, LeafScratch& s,
                       Average& out) {
    if (median) return native_median(c.yv, c.wv, rows, n, s, out);
    // The mean is native only while np.average is numpy's own; a replaced one must really be
    // called.
    if (np_average_is_numpys(global("np"_s))) return native_average(c, rows, n, out);
    return false;
}

bool leaf_value_py(Ref targets, Ref w, bool median, Average& out) {
    // Both references are held by value, so filtering rebinds them here and not in the caller.
    if (!finite_rows_py(targets, w)) return false;
    out.obj = median ? weighted_median_py(targets.get(), w.get()) : numpy_average_call(targets.get(), w.get());
    return true;
}

}  // namespace qv::sk
