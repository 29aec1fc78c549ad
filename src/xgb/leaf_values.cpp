/*
 * Turns the rows that reach each leaf into the numbers a new leaf value is made from: a sum of
 * weighted finite residuals, a quantile of them, or gradient pairs to be summed later. Rows are
 * first grouped by leaf, natively where the arrays allow it and otherwise as numpy index arrays.
 * The sum and quantile helpers then take one leaf's rows at a time, after an open call has checked
 * the arrays' type and length. An empty result is a signal rather than an error: the caller either
 * repeats the leaf through numpy or leaves its value alone.
 */
#include "xgb/leaf_values.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "kernels/fp_watch.h"
#include "rows/rows.h"
#include "rules/xgb_quantile.h"
#include "xgb/common.h"

namespace qv {

// The two results are indexed differently: native groups by node id, the numpy index arrays by
// position in `leaves`. With leaves {1, 3, 4}, the rows of node 3 are group 3 natively but idxs[1]
// otherwise.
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
    // Each leaf scans all of `leaf_ids`, so the cost is rows times leaves; pushing one array per
    // leaf, even an empty one, keeps position k aligned with leaves[k].
    for (long long t : leaves) {
        Ref mask = compare(leaf_ids.get(), py_int(t).get(), Py_EQ);
        Ref where = global("np"_s).attr("where"_s)(mask);
        r.idxs.push_back(where.item(Py_ssize_t{0}));
    }
    return r;
}

// `k` and `t` must name the same leaf, as its position and its node id, since only one of them is
// used.
Ref idxs_array(const LeafRows& r, std::size_t k, long long t) {
    if (!r.native) return r.idxs[k];
    return rows::as_array(r.groups, static_cast<std::size_t>(t));
}

// Only the residual decides whether a row stays; a NaN weight beside a finite residual is kept and
// reaches the sum.
std::pair<Ref, Ref> finite_rows_numpy(const Ref& targets, const Ref& weights, const Ref& idxs) {
    Ref targets_ = targets.item(idxs.get());
    Ref w_ = weights.item(idxs.get());
    Ref nan = global("np"_s).attr("isnan"_s)(targets_);
    Ref inf = global("np"_s).attr("isinf"_s)(targets_);
    Ref bad = Ref::steal(PyNumber_Or(nan.get(), inf.get()));
    Ref keep = Ref::steal(PyNumber_Invert(bad.get()));
    return {targets_.item(keep.get()), w_.item(keep.get())};
}

// The count is of finite residuals, not of their weights: residuals {1, NaN, 3} with weights {2,
// 5, 1} give v = 5 and n = 2.
LeafSum leaf_sum_numpy(const Ref& targets, const Ref& weights, const Ref& idxs) {
    auto [targets_, w_] = finite_rows_numpy(targets, weights, idxs);
    Ref prod = mul(targets_.get(), w_.get());
    LeafSum s;
    s.v = global("np"_s).attr("sum"_s)(prod);
    s.n = py_len(targets_.get());
    return s;
}

namespace {

/// np.ascontiguousarray(x, dtype=np.float32) copied into `out`; false when
/// numpy gives no 1-D (or one-column) float32 array.
bool float32_rows(const Ref& x, std::vector<float>& out) {
    Ref np = global("np"_s);
    Ref a = call(np.attr("ascontiguousarray"_s), {x.get()}, {Kw("dtype"_s, np.attr("float32"_s))});
    ArrayView v;
    if (!v.open(a.get(), Shape::vector_or_column) || v.dtype() != Dtype::f32) return false;
    out.resize(static_cast<std::size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        std::memcpy(&out[static_cast<std::size_t>(i)], v.data() + i * v.stride(), 4);
    return true;
}

}  // namespace

GradientPairs newton_pairs(const rules::XgbObjectiveParams& p, const Ref& margin, const Ref& labels, const Ref& weights,
                           bool weighted) {
    std::vector<float> m, y, w;
    const bool read = float32_rows(margin, m) && float32_rows(labels, y) && (!weighted || float32_rows(weights, w));
    // The lengths must agree before the raw pointers are handed on, because the pair computation
    // gets a single row count for all of them.
    if (!read || m.size() != y.size() || (weighted && w.size() != y.size()))
        raise_value_text(rules::xgb_pairs_rows_message);
    const auto n = static_cast<Py_ssize_t>(y.size());
    void* g = nullptr;
    void* h = nullptr;
    GradientPairs r;
    r.grad = new_array("float32", n, &g);
    r.hess = new_array("float32", n, &h);
    rules::xgb_gradient_pairs(p, m.data(), y.data(), weighted ? w.data() : nullptr, y.size(), static_cast<float*>(g),
                              static_cast<float*>(h));
    return r;
}

namespace {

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

}  // namespace

// The length check matters because `sum` later indexes both arrays with row numbers below `n`. A
// false return sends the caller to leaf_sum_numpy.
bool NativeSums::open(const Ref& targets, const Ref& weights, Py_ssize_t n) {
    if (!t_.open(targets.get()) || !w_.open(weights.get())) return false;
    if (t_.size() != n || w_.size() != n) return false;
    if (!rows::floating(t_.dtype()) || !rows::floating(w_.dtype())) return false;
    kern::Pieces pieces;
    if (!rows::numpy_pieces(pieces)) return false;
    piece_ = pieces.same;  // np.sum of the products, already of their type
    return true;
}

LeafSum NativeSums::sum(const std::int64_t* rows, std::int64_t n) {
    std::size_t kept = 0;
    double s = 0;
    bool f32 = false;
    // Must be in place before the products are formed, so that it covers their floating-point
    // errors.
    kern::FpWatch fp;
    // The sum is float32 only if both arrays are; float32 residuals with float64 weights are
    // multiplied and added in float64, as numpy promotes them.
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
    // The empty `v` makes the callers redo this leaf in numpy, which then reports the
    // floating-point condition under its own error settings.
    if (fp.raised()) return r;
    r.v = np_float_scalar(f32 ? Dtype::f32 : Dtype::f64, s);
    r.n = py_int(static_cast<long long>(kept));
    return r;
}

bool LeafQuantiles::open(const Ref& targets, const Ref& weights, Py_ssize_t n) {
    if (!t_.open(targets.get()) || !w_.open(weights.get())) return false;
    if (t_.size() != n || w_.size() != n) return false;
    return rows::floating(t_.dtype()) && rows::floating(w_.dtype());
}

Ref LeafQuantiles::of_rows(const std::int64_t* rows, std::int64_t n) { return of(t_, w_, rows, n); }

// Takes rows already picked and filtered by finite_rows_numpy, so no row list is passed and each
// element is read in order.
Ref LeafQuantiles::of_arrays(const Ref& targets_, const Ref& weights_) {
    ArrayView t, w;
    if (!t.open(targets_.get()) || !w.open(weights_.get()) || !rows::floating(t.dtype()) ||
        !rows::floating(w.dtype()) || t.size() != w.size()) {
        PyErr_SetString(PyExc_TypeError,
                        "refine_last_tree_xgb: the quantile leaf rule needs float residuals and weights, one per row");
        throw PyErrorSet{};
    }
    return of(t, w, nullptr, t.size());
}

Ref LeafQuantiles::of(const ArrayView& t, const ArrayView& w, const std::int64_t* rows, std::int64_t n) {
    return rows::with_float(t.dtype(), [&](auto tz) {
        return rows::with_float(w.dtype(), [&](auto wz) { return typed<decltype(tz), decltype(wz)>(t, w, rows, n); });
    });
}

template <class T, class W>
Ref LeafQuantiles::typed(const ArrayView& t, const ArrayView& w, const std::int64_t* rows, std::int64_t n) {
    // The buffers are members, chosen by element type and reused from leaf to leaf to save
    // allocations; calls on one object must therefore not overlap.
    std::vector<T>& vals = [&]() -> std::vector<T>& {
        if constexpr (std::is_same_v<T, float>)
            return vf_;
        else
            return vd_;
    }();
    std::vector<W>& wts = [&]() -> std::vector<W>& {
        if constexpr (std::is_same_v<W, float>)
            return wf_;
        else
            return wd_;
    }();
    std::vector<W>& cdf = [&]() -> std::vector<W>& {
        if constexpr (std::is_same_v<W, float>)
            return cf_;
        else
            return cd_;
    }();
    vals.clear();
    wts.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t row = rows ? rows[i] : i;
        const T v = rows::at<T>(t, row);
        // Skipping before either push keeps vals[i] and wts[i] a pair: residuals {0.5, NaN, 2}
        // with weights {1, 4, 3} leave {0.5, 2} and {1, 3}.
        if (!std::isfinite(v)) continue;
        vals.push_back(v);
        wts.push_back(rows::at<W>(w, row));
    }
    // Without a finite residual there is no quantile; the caller sees the empty Ref and keeps the
    // leaf's value.
    if (vals.empty()) return Ref();
    T q;
    if (weighted_)
        q = rules::leaf_weighted_quantile<T, W>(vals.data(), wts.data(), vals.size(), alpha_, order_, cdf);
    else
        q = rules::leaf_quantile<T>(vals.data(), vals.size(), alpha_, order_);
    // The scalar takes the residuals' type whatever the weights' type is.
    return np_float_scalar(std::is_same_v<T, float> ? Dtype::f32 : Dtype::f64, static_cast<double>(q));
}

}  // namespace qv
