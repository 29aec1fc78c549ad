#include "sklearn/mean.h"

#include <vector>

#include "kernels/fp_watch.h"
#include "rows/rows.h"
#include "sklearn/inputs.h"

namespace qv::sk {

namespace {

template <class T>
void divide_as(T psum, T wsum, Average& out) {
    const Dtype d = sizeof(T) == 4 ? Dtype::f32 : Dtype::f64;
    // IEEE division is correctly rounded, so the native quotient is numpy's
    // whenever numpy would have nothing to report about it.
    T q;
    bool raised;
    {
        kern::FpWatch fp;
        volatile T quotient = psum / wsum;  // volatile: divided before the flags are read
        q = quotient;
        raised = fp.raised();
    }
    if (!raised) {
        out.dtype = d;
        out.value = static_cast<double>(q);
        return;
    }
    // Overflow, underflow, inf / inf: numpy scalars divide, so that the
    // warning (or error, by np.seterr) is numpy's own.
    Ref num = np_float_scalar(d, static_cast<double>(psum));
    Ref den = np_float_scalar(d, static_cast<double>(wsum));
    out.obj = div(num.get(), den.get());
}

/// np.average's ending from its two sums (ZeroDivisionError for a zero weight
/// sum, as numpy raises it). False, with nothing raised, when a sum is NaN:
/// which NaN (its sign) comes out of adding NaNs depends on the operand order
/// the compiled loop happens to use, so only numpy's own loop gives numpy's bits.
template <class T>
bool average_of(T psum, T wsum, Average& out) {
    if (psum != psum || wsum != wsum) return false;
    if (wsum == T(0)) raise_weights_sum_to_zero();
    divide(psum, wsum, out);
    return true;
}

template <class T>
bool native_average_as(const Columns& c, const std::int64_t* rows, std::size_t n, Average& out) {
    kern::WeightedSums<T> s;
    {
        kern::FpWatch fp;
        s = kern::weighted_sums<T>(c.y, c.w, rows, n, c.pieces);
        if (fp.raised()) return false;
    }
    return average_of(s.psum, s.wsum, out);
}

template <class T>
bool keyed_sums(const Keys& lv, std::size_t nkeys, const Columns& c, kern::KeyedSums<T>& s) {
    const std::size_t n = static_cast<std::size_t>(lv.n);
    std::vector<T> ys, ws;
    kern::FpWatch fp;
    const T* y = kern::contiguous<T>(c.y, n, ys);
    const T* w = kern::contiguous<T>(c.w, n, ws);
    // The products are formed in T; the weights are summed as they are
    // when already of type T, else numpy casts them into its buffer.
    const std::size_t piece_p = c.pieces.same;
    const std::size_t piece_w =
        c.w.elem == (sizeof(T) == 4 ? kern::Elem::f32 : kern::Elem::f64) ? c.pieces.same : c.pieces.cast;
    if (lv.dtype == Dtype::i64)
        kern::keyed_weighted_sums<std::int64_t, T>(lv.data, lv.n, lv.stride, nkeys, y, w, piece_p, piece_w, s);
    else
        kern::keyed_weighted_sums<std::int32_t, T>(lv.data, lv.n, lv.stride, nkeys, y, w, piece_p, piece_w, s);
    return !fp.raised();
}

}  // namespace

bool np_average_is_numpys(const Ref& np) {
    if (!np.is(numpy_module())) return false;
    PyObject* average = original(Original::numpy_average);
    return average && np.attr("average"_s).is(average);
}

Columns::Columns(PyObject* y_obj, PyObject* w_obj) {
    ok = yv.open(y_obj) && wv.open(w_obj) && rows::column(yv, y) && rows::column(wv, w) && rows::numpy_pieces(pieces);
}

void divide(float psum, float wsum, Average& out) { divide_as(psum, wsum, out); }
void divide(double psum, double wsum, Average& out) { divide_as(psum, wsum, out); }

bool native_average(const Columns& c, const std::int64_t* rows, std::size_t n, Average& out) {
    return c.f32() ? native_average_as<float>(c, rows, n, out) : native_average_as<double>(c, rows, n, out);
}

bool LeafSums::compute(const Keys& ids, std::size_t nkeys, const Columns& c) {
    f32_ = c.f32();
    return f32_ ? keyed_sums(ids, nkeys, c, f_) : keyed_sums(ids, nkeys, c, d_);
}

std::size_t LeafSums::count(std::size_t key) const {
    return static_cast<std::size_t>(f32_ ? f_.count[key] : d_.count[key]);
}

bool LeafSums::average(std::size_t key, Average& out) const {
    return f32_ ? average_of(f_.psum[key], f_.wsum[key], out) : average_of(d_.psum[key], d_.wsum[key], out);
}

Ref numpy_average_call(PyObject* targets, PyObject* w) {
    Ref np = global("np"_s);
    Ref average = np.attr("average"_s);
    return call(average, {targets}, {Kw("weights"_s, w)});
}

}  // namespace qv::sk
