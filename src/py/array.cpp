#include "array.h"

#include <cstring>

#include "numpy.h"

namespace qv {

namespace {

/// An attribute of the numpy module, fetched once (borrowed, process lifetime).
PyObject* numpy_attr(PyObject*& slot, const char* name) {
    if (!slot) slot = Ref::steal(PyObject_GetAttrString(numpy_module(), name)).release();
    return slot;
}

/// The Dtype of a buffer's struct format and item size.
Dtype dtype_of(const char* fmt, Py_ssize_t itemsize) {
    return itemsize < 0 ? Dtype::other : kern::elem_of_format(fmt, static_cast<std::size_t>(itemsize));
}

}  // namespace

void ArrayView::close() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
    view_ = Py_buffer{};
    dtype_ = Dtype::other;
}

ArrayView::~ArrayView() { close(); }

bool ArrayView::open(PyObject* o, Shape shape) {
    close();
    if (!is_ndarray(o)) return false;
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) {
        // Not exportable (object, datetime, ... dtypes): the numpy path handles it.
        PyErr_Clear();
        view_ = Py_buffer{};
        return false;
    }
    held_ = true;
    const bool column = shape == Shape::vector_or_column && view_.ndim == 2 && view_.shape[1] == 1;
    Dtype d = view_.ndim == 1 || column ? dtype_of(view_.format, view_.itemsize) : Dtype::other;
    if (d == Dtype::other) {
        close();
        return false;
    }
    dtype_ = d;
    return true;
}

Ref new_array(const char* dtype, Py_ssize_t n, void** data) {
    static PyObject* empty = nullptr;
    Ref len = Ref::steal(PyLong_FromSsize_t(n));
    Ref dt = py_str(dtype);
    Ref arr = call(numpy_attr(empty, "empty"), {len.get()}, {Kw("dtype"_s, dt)});
    Py_buffer v;
    check(PyObject_GetBuffer(arr.get(), &v, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    *data = v.buf;
    // numpy owns the memory; it stays put while the array lives and is not resized.
    PyBuffer_Release(&v);
    return arr;
}

namespace {

/// Sets the n-dimensional strided block at p to v.
void fill_strided(char* p, int ndim, const Py_ssize_t* shape, const Py_ssize_t* strides, double v) {
    if (ndim == 1) {
        for (Py_ssize_t i = 0; i < shape[0]; ++i) std::memcpy(p + i * strides[0], &v, sizeof v);
        return;
    }
    for (Py_ssize_t i = 0; i < shape[0]; ++i) fill_strided(p + i * strides[0], ndim - 1, shape + 1, strides + 1, v);
}

}  // namespace

bool fill_block(PyObject* arr, Py_ssize_t index, double v) {
    if (!is_ndarray(arr)) return false;
    Py_buffer b;
    if (PyObject_GetBuffer(arr, &b, PyBUF_RECORDS) < 0) {
        // read-only or not exportable: numpy's assignment says what is wrong
        PyErr_Clear();
        return false;
    }
    bool ok = b.ndim >= 2 && dtype_of(b.format, b.itemsize) == Dtype::f64 && index >= 0 && index < b.shape[0];
    if (ok) {
        char* block = static_cast<char*>(b.buf) + index * b.strides[0];
        fill_strided(block, b.ndim - 1, b.shape + 1, b.strides + 1, v);
    }
    PyBuffer_Release(&b);
    return ok;
}

Ref np_float_scalar(Dtype d, double v) {
    static PyObject* f32 = nullptr;
    static PyObject* f64 = nullptr;
    PyObject* type = d == Dtype::f32 ? numpy_attr(f32, "float32") : numpy_attr(f64, "float64");
    Ref x = py_float(v);
    return Ref::steal(PyObject_CallOneArg(type, x.get()));
}

}  // namespace qv
