// The glue between viewed numpy arrays and the row kernels, shared by every
// family: typed reads of a view's rows, the element-type dispatch to the
// grouping kernel, and the rows of a leaf handed back to numpy as the int64
// array np.where(...)[0] would give.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/elem.h"
#include "kernels/kernels.h"
#include "py/array.h"

namespace qv::rows {

/// Element `row` of a view, read as T (the view's own element type).
template <class T>
T at(const ArrayView& v, std::int64_t row) {
    return kern::load<T>(v.data(), static_cast<std::ptrdiff_t>(row) * v.stride());
}

/// Calls f with a typed zero of the C++ type of `e` (int32, int64, float;
/// double for anything else).
template <class F>
decltype(auto) with_elem(Dtype e, F&& f) {
    switch (e) {
        case Dtype::i32: return f(std::int32_t{});
        case Dtype::i64: return f(std::int64_t{});
        case Dtype::f32: return f(float{});
        default: return f(double{});
    }
}

/// Calls f with a typed zero of the C++ type of a float element type (float;
/// double for anything else).
template <class F>
decltype(auto) with_float(Dtype e, F&& f) {
    if (e == Dtype::f32) return f(float{});
    return f(double{});
}

/// True for the element types the numeric kernels read (int32, int64, float32, float64).
inline bool numeric(Dtype e) { return e == Dtype::i32 || e == Dtype::i64 || e == Dtype::f32 || e == Dtype::f64; }

/// True for the float element types.
inline bool floating(Dtype e) { return e == Dtype::f32 || e == Dtype::f64; }

/// The kernel column of a view: false when its element type is not numeric.
bool column(const ArrayView& v, kern::Column& c);

/// Groups the rows of a view of leaf ids by key (kern::group_rows). False,
/// with nothing grouped, when its element type is not numeric, or when float
/// ids could not tell `nkeys` keys apart exactly as numpy's == does (float32
/// holds every integer only up to 2**24, float64 up to 2**53).
bool group(const ArrayView& ids, std::size_t nkeys, kern::Groups& g);

/// The positions rows[0..n) as a new int64 array, what np.where(...)[0] gives.
Ref as_array(const std::int64_t* rows, std::size_t n);

/// The rows of key k of `g` as a new int64 array.
Ref as_array(const kern::Groups& g, std::size_t k);

/// How the installed numpy cuts its sums into pieces at this moment: its
/// buffer size now (np.getbufsize(), which np.setbufsize changes), and
/// whether it cuts an input already of the sum's type at all (asked of numpy
/// itself on first use, see rows.cpp). False when numpy sums some other way:
/// a native sum would then not be numpy's, and the caller leaves the sums to
/// numpy.
bool numpy_pieces(kern::Pieces& out);

/// The L1 term as the boosting libraries apply it to a sum (their
/// ThresholdL1): s - alpha above alpha, s + alpha below -alpha, and zero in
/// between, a zero of the type s + alpha has. Numpy scalars in, numpy's
/// promotion throughout; with alpha 0 every sum comes back as s + alpha.
/// New reference.
Ref soft_threshold(PyObject* s, PyObject* alpha);

/// Raises, when a training callback is made, for an n_refinement_steps it
/// could only fail on mid-training: ValueError for a text other than "all",
/// TypeError for anything that is not a number (a bool, None, a list).
/// Numbers of any kind (int, float, numpy numbers, anything with __index__)
/// are compared with the iteration, so 0 or a negative one refines none.
void check_refinement_steps(PyObject* steps);

}  // namespace qv::rows
