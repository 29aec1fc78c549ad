// A leaf's weighted mean, np.average(targets_, weights=w_), computed natively:
// the two reductions numpy makes (kern::weighted_sums, or every leaf's at once
// in one keyed pass) followed by the division of two numpy scalars. Where the
// native route cannot be proven to give numpy's answer (unusual dtypes, a
// replaced np.average, a floating-point exception numpy would report, a NaN
// sum) the caller computes the leaf through numpy_average_call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "py/array.h"
#include "sklearn/leaves.h"

namespace qv::sk {

/// True when the caller's `np` is numpy itself and its `average` has not been
/// replaced, so that np.average may be computed natively.
bool np_average_is_numpys(const Ref& np);

/// labels and weights as the native average reads them (np.average's
/// arithmetic is covered natively for float32/float64/int32/int64).
struct Columns {
    ArrayView yv, wv;
    kern::Column y{}, w{};
    bool ok = false;
    kern::Pieces pieces;  // how numpy cuts the two sums
    Columns(PyObject* y_obj, PyObject* w_obj);
    /// True when np.average computes in float32 (labels and weights both
    /// float32), else it computes in float64.
    bool f32() const { return y.elem == kern::Elem::f32 && w.elem == kern::Elem::f32; }
};

/// A leaf's value: the numpy scalar numpy's arithmetic returns (`obj`), or,
/// when that need not be made, its type and value.
struct Average {
    Ref obj;
    Dtype dtype = Dtype::other;
    double value = 0;
    bool known() const { return dtype != Dtype::other; }
    /// The numpy scalar (made from the value when not made yet): borrowed.
    PyObject* object() {
        if (!obj) obj = np_float_scalar(dtype, value);
        return obj.get();
    }
};

/// psum / wsum as numpy's float32/float64 scalar division gives it.
void divide(float psum, float wsum, Average& out);
void divide(double psum, double wsum, Average& out);

/// np.average(y[rows], weights=w[rows]) for one leaf of `c` (c.ok) computed
/// natively into `out`. False, with nothing raised, when numpy must compute
/// the leaf instead: a floating-point exception occurred, which numpy would
/// report (warning or error as np.seterr says), or a sum is NaN.
/// ZeroDivisionError for a zero weight sum, as numpy raises it.
bool native_average(const Columns& c, const std::int64_t* rows, std::size_t n, Average& out);

/// Both sums of every leaf's average at once (kern::keyed_weighted_sums), in
/// the type np.average computes in.
class LeafSums {
public:
    /// False when a floating-point exception occurred somewhere: numpy reports
    /// those per leaf, so the leaves are then computed one by one. `ids` are
    /// int32 or int64 (keyable_ids), `c` plain columns (c.ok).
    bool compute(const Keys& ids, std::size_t nkeys, const Columns& c);
    /// The number of rows of leaf `key`.
    std::size_t count(std::size_t key) const;
    /// The average of leaf `key` from its sums, as native_average gives it.
    bool average(std::size_t key, Average& out) const;

private:
    bool f32_ = false;
    kern::KeyedSums<float> f_;
    kern::KeyedSums<double> d_;
};

/// average = np.average(targets_, weights=w_), through the caller's `np`: new reference.
Ref numpy_average_call(PyObject* targets, PyObject* w);

}  // namespace qv::sk
