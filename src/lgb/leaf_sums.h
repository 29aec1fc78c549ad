// The native per-leaf sums of the LightGBM refinement, and the numpy
// statements of one leaf that stand in for them wherever they cannot be exact:
// one counting pass over the leaf indices, one pass that forms each row's
// target (the residual itself when the labels and the prediction are plain
// float arrays), drops the non-finite ones and lays each leaf's (weighted)
// targets out contiguously; each leaf is then one numpy-exact sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernels/kernels.h"
#include "py/array.h"
#include "py/ref.h"

namespace qv::lgb {

/// The sum of one leaf, in the dtype numpy's np.sum would give it.
struct NativeSum {
    bool is_f32;
    double value;  // exact image of the float32 sum when is_f32
    std::int64_t kept;
    bool fp_raised;  // a floating-point exception was flagged: let numpy redo it
};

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
    bool open(PyObject* predicted_leaves, PyObject* y, PyObject* pred_obj, PyObject* weights_obj, PyObject* num_leaves);

    /// Rows that reach leaf `leaf`.
    std::int64_t count(std::size_t leaf) const { return offsets[leaf + 1] - offsets[leaf]; }

    NativeSum sum(std::size_t leaf);

    /// The row positions of leaf `leaf` as the int64 array np.where would give: new reference.
    Ref idxs(std::size_t leaf);

private:
    /// Opens a float32/float64 column that covers every row.
    bool open_float(ArrayView& v, PyObject* o) const;

    template <class K>
    void lay_out();

    void group();
};

/// `targets_` and `w_` of one leaf after the non-finite rows are dropped.
struct LeafRows {
    Ref targets_;
    Ref w_;  // None when there are no weights
};

/// targets[idxs] and weights[idxs] with the non-finite targets dropped, by numpy.
LeafRows leaf_rows_numpy(PyObject* targets, PyObject* weights, PyObject* idxs);

/// np.sum(targets_) or np.sum(targets_ * w_): new reference.
Ref leaf_sum_numpy(const LeafRows& r);

/// A numpy scalar holding a native sum (float32 or float64, as np.sum returns it): new reference.
Ref numpy_scalar(const NativeSum& s);

}  // namespace qv::lgb
