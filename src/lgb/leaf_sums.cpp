// The native per-leaf sums of the LightGBM refinement, and the numpy
// statements of one leaf (leaf_sums.h).
#include "lgb/leaf_sums.h"

#include <type_traits>
#include <utility>

#include "frame/api.h"
#include "kernels/fp_watch.h"
#include "kernels/leaf_rows.h"
#include "rows/rows.h"

namespace qv::lgb {
namespace {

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

}  // namespace

bool FastPath::open(PyObject* predicted_leaves, PyObject* y, PyObject* pred_obj, PyObject* weights_obj,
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

NativeSum FastPath::sum(std::size_t leaf) {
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

Ref FastPath::idxs(std::size_t leaf) {
    group();
    return rows::as_array(groups, leaf);
}

bool FastPath::open_float(ArrayView& v, PyObject* o) const {
    if (!v.open(o)) return false;
    return rows::floating(v.dtype()) && v.size() >= keys.size();
}

template <class K>
void FastPath::lay_out() {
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

void FastPath::group() {
    if (grouped) return;
    // The leaf count is below 2**24, so float ids always group.
    rows::group(keys, nkeys, groups);
    grouped = true;
}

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

}  // namespace qv::lgb
