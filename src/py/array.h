// Read-only views of numpy arrays through the buffer protocol, and new arrays.
// No numpy headers: arrays are made through numpy's Python API.
#pragma once

#include "kernels/elem.h"
#include "ref.h"

namespace qv {

/// Element type of a viewed array: the kernels' own.
using Dtype = kern::Elem;

/// The shapes a view accepts: (n,) only, or (n, 1) as well, read as its one
/// column (what a prediction of one output per row may come as).
enum class Shape : unsigned char { vector, vector_or_column };

/// A 1-D view of a numpy array that the native kernels can read exactly.
/// Holds the buffer for as long as it lives.
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView();
    /// True and filled when `o` is exactly a numpy.ndarray of a shape `shape`
    /// accepts, native byte order, of a Dtype other than `other`. False (no
    /// error set) otherwise. Opening again first releases the buffer held.
    bool open(PyObject* o, Shape shape = Shape::vector);
    const char* data() const { return static_cast<const char*>(view_.buf); }
    Py_ssize_t size() const { return view_.shape ? view_.shape[0] : 0; }
    Py_ssize_t stride() const { return view_.strides ? view_.strides[0] : view_.itemsize; }
    Dtype dtype() const { return dtype_; }
    bool is_open() const { return held_; }

private:
    void close();
    Py_buffer view_{};
    bool held_ = false;
    Dtype dtype_ = Dtype::other;
};

/// A new 1-D numpy array of n elements of dtype "int64" / "float64" / "float32",
/// made by numpy.empty, and a pointer to its (writable, contiguous) data.
/// The pointer stays valid while the returned array lives.
Ref new_array(const char* dtype, Py_ssize_t n, void** data);

/// `arr[index] = [v]` done in place, for the case where that means setting
/// every element of the block arr[index] to v: `arr` exactly a writable
/// float64 numpy.ndarray of two or more dimensions, native byte order, and
/// 0 <= index < len(arr). True when done; false (nothing changed, no error
/// set) when `arr` is anything else, so the caller assigns through Python.
bool fill_block(PyObject* arr, Py_ssize_t index, double v);

/// A new numpy scalar of type numpy.float32 / numpy.float64 holding v exactly
/// (for f32, v must be a float32 value widened to double).
Ref np_float_scalar(Dtype d, double v);

}  // namespace qv
