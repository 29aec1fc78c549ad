// quorvanite.core.training._exact: the per-key exact sums behind the Dask
// refinement, over the buffers of numpy arrays (no numpy headers), and the
// refinement module's rules of what is served or refused, for dask.py.
//
//   leaf_sums(keys, nkeys, columns, weights, drop_nonfinite) -> bytes
//   merge(partials) -> bytes
//   finish(partial) -> (nkeys, ncols, keys, rows, kept, sums, weight_sums)
//   xgb_stored_values(raw) -> (bytes, ...) or None
//
// A partial is a canonical byte string (kernels/exact_sum.h): the same sums
// give the same bytes, so merging partials in any order or grouping gives the
// same result, byte for byte.
//
// The exec slot adds the functions of exact/rules.h: the refinement module's
// rules of what is served or refused, for dask.py.
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "exact/boundary.h"
#include "exact/rules.h"
#include "kernels/elem.h"
#include "kernels/exact_sum.h"
#include "kernels/ubj_scan.h"
#include "py/ref.h"

namespace qv {
namespace {

namespace ex = kern::exact;

/// A held buffer, released when it goes.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    /// Opens `o` read-only with strides and format.
    void open(PyObject* o) {
        check(PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO));
        held_ = true;
    }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

[[noreturn]] void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw PyErrorSet{};
}

/// The element type of a buffer (a buffer without a format holds bytes).
kern::Elem elem_of(const Py_buffer& v) {
    return v.itemsize < 0 ? kern::Elem::other
                          : kern::elem_of_format(v.format ? v.format : "B", static_cast<std::size_t>(v.itemsize));
}

/// The rows of a 1-D buffer, after checking it is one.
Py_ssize_t rows_of(const Py_buffer& v, const char* what) {
    if (v.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not of %d dimensions", what, v.ndim);
        throw PyErrorSet{};
    }
    return v.shape[0];
}

/// A float32/float64 column of exactly `n` rows.
ex::Column column_of(const Buffer& b, Py_ssize_t n, const char* what) {
    const Py_buffer& v = b.view();
    if (rows_of(v, what) != n) {
        PyErr_Format(PyExc_ValueError, "%s has %zd rows, the keys %zd", what, v.shape[0], n);
        throw PyErrorSet{};
    }
    const kern::Elem e = elem_of(v);
    ex::Real t;
    if (e == kern::Elem::f64)
        t = ex::Real::f64;
    else if (e == kern::Elem::f32)
        t = ex::Real::f32;
    else {
        PyErr_Format(PyExc_TypeError, "%s must hold native float32 or float64 values", what);
        throw PyErrorSet{};
    }
    return {static_cast<const char*>(v.buf), v.strides ? v.strides[0] : v.itemsize, t};
}

Ref bytes_of(const std::string& s) {
    return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

/// The partial held by a bytes-like object.
ex::Partial partial_of(PyObject* o) {
    Buffer b;
    b.open(o);
    const Py_buffer& v = b.view();
    if (!PyBuffer_IsContiguous(&v, 'C')) raise(PyExc_ValueError, "a partial must be a contiguous byte string");
    ex::Partial p(0, 0, false);
    if (!ex::Partial::decode(std::string_view(static_cast<const char*>(v.buf), static_cast<std::size_t>(v.len)), p))
        raise(PyExc_ValueError, "not a partial of exact sums (malformed or truncated bytes)");
    return p;
}

Ref leaf_sums_body(PyObject* args) {
    PyObject *keys_obj, *columns_obj, *weights_obj;
    long long nkeys = 0;
    int drop = 0;
    if (!PyArg_ParseTuple(args, "OLOOp:leaf_sums", &keys_obj, &nkeys, &columns_obj, &weights_obj, &drop))
        throw PyErrorSet{};
    if (nkeys < 0 || nkeys > ex::max_keys) raise(PyExc_ValueError, "nkeys must be in [0, 2**28]");

    Buffer keys_buf;
    keys_buf.open(keys_obj);
    const Py_buffer& kv = keys_buf.view();
    if (kv.ndim != 1 && kv.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "keys must have one or two dimensions, not %d", kv.ndim);
        throw PyErrorSet{};
    }
    const Py_ssize_t n = kv.shape[0];
    const Py_ssize_t per_row = kv.ndim == 2 ? kv.shape[1] : 1;
    if (elem_of(kv) != kern::Elem::i64 || !PyBuffer_IsContiguous(&kv, 'C'))
        raise(PyExc_TypeError, "keys must be a C-contiguous array of native int64");
    const auto* keys = static_cast<const std::int64_t*>(kv.buf);
    for (Py_ssize_t i = 0; i < n * per_row; ++i)
        if (keys[i] < 0 || keys[i] >= nkeys) {
            PyErr_Format(PyExc_ValueError, "key %lld of row %zd is outside [0, %lld)", static_cast<long long>(keys[i]),
                         i / per_row, nkeys);
            throw PyErrorSet{};
        }

    Ref seq = Ref::steal(PySequence_Fast(columns_obj, "columns must be a sequence of arrays"));
    const Py_ssize_t ncols = PySequence_Fast_GET_SIZE(seq.get());
    if (ncols > ex::max_columns) raise(PyExc_ValueError, "too many columns");
    std::vector<Buffer> bufs(static_cast<std::size_t>(ncols));
    std::vector<ex::Column> cols;
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        bufs[static_cast<std::size_t>(j)].open(PySequence_Fast_GET_ITEM(seq.get(), j));
        cols.push_back(column_of(bufs[static_cast<std::size_t>(j)], n, "a column"));
    }
    Buffer wbuf;
    ex::Column w{};
    const bool weighted = weights_obj != Py_None;
    if (weighted) {
        wbuf.open(weights_obj);
        w = column_of(wbuf, n, "weights");
    }

    ex::Partial p(nkeys, static_cast<std::size_t>(ncols), weighted);
    p.add_rows(keys, static_cast<std::size_t>(n), static_cast<std::size_t>(per_row), cols, weighted ? &w : nullptr,
               drop != 0);
    return bytes_of(p.encode());
}

Ref merge_body(PyObject* partials) {
    Ref it = Ref::steal(PyObject_GetIter(partials));
    std::optional<ex::Partial> total;
    while (PyObject* raw_item = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw_item);
        ex::Partial p = partial_of(item.get());
        if (!total)
            total = std::move(p);
        else if (!total->merge(p))
            raise(PyExc_ValueError,
                  "partials of different key spaces, columns or weighting, or of more rows than a count holds, "
                  "cannot be merged");
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    if (!total) raise(PyExc_ValueError, "merge needs at least one partial");
    return bytes_of(total->encode());
}

template <class T>
Ref raw_bytes(const std::vector<T>& v) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                static_cast<Py_ssize_t>(v.size() * sizeof(T))));
}

Ref finish_body(PyObject* partial) {
    const ex::Partial p = partial_of(partial);
    const std::vector<const ex::KeySums*> keys = p.sorted();
    std::vector<std::int64_t> key_ids, rows, kept;
    std::vector<double> sums, weights;
    for (const ex::KeySums* s : keys) {
        key_ids.push_back(s->key);
        rows.push_back(s->rows);
        for (std::size_t j = 0; j < p.ncols(); ++j) {
            kept.push_back(s->kept[j]);
            sums.push_back(s->sums[j].value());
        }
        if (p.weighted()) weights.push_back(s->weight.value());
    }
    Ref w = p.weighted() ? raw_bytes(weights) : none();
    Ref nk = py_int(p.nkeys());
    Ref nc = py_int(static_cast<long long>(p.ncols()));
    Ref a = raw_bytes(key_ids), b = raw_bytes(rows), c = raw_bytes(kept), d = raw_bytes(sums);
    return Ref::steal(PyTuple_Pack(7, nk.get(), nc.get(), a.get(), b.get(), c.get(), d.get(), w.get()));
}

/// The float32 values every tree of a binary model holds in split_conditions,
/// as XGBoost stores them: what its prediction adds for a row in a leaf.
Ref xgb_stored_values_body(PyObject* raw) {
    Buffer b;
    b.open(raw);
    const Py_buffer& v = b.view();
    if (!PyBuffer_IsContiguous(&v, 'C')) raise(PyExc_ValueError, "a model must be a contiguous byte string");
    const auto* doc = static_cast<const unsigned char*>(v.buf);
    std::vector<kern::UbjConditions> trees;
    if (!kern::scan_ubj_split_conditions(doc, static_cast<std::size_t>(v.len), trees)) return none();
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(trees.size())));
    for (std::size_t t = 0; t < trees.size(); ++t) {
        std::vector<float> values(trees[t].count);
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = kern::load_be_f32(doc + trees[t].data + 4 * k);
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(t), raw_bytes(values).release());
    }
    return out;
}

PyObject* leaf_sums(PyObject*, PyObject* args) noexcept {
    return boundary([&] { return leaf_sums_body(args); });
}
PyObject* merge(PyObject*, PyObject* partials) noexcept {
    return boundary([&] { return merge_body(partials); });
}
PyObject* finish(PyObject*, PyObject* partial) noexcept {
    return boundary([&] { return finish_body(partial); });
}
PyObject* xgb_stored_values(PyObject*, PyObject* raw) noexcept {
    return boundary([&] { return xgb_stored_values_body(raw); });
}

PyMethodDef methods[] = {
    {"leaf_sums", leaf_sums, METH_VARARGS,
     "leaf_sums(keys, nkeys, columns, weights, drop_nonfinite)\n--\n\n"
     "Exact per-key sums over one set of rows, as a partial (bytes): per key the rows that reach it, per column\n"
     "the rows kept and the exact sum of column * weight (column alone when weights is None) over them, and\n"
     "the exact sum of the weights. keys: C-contiguous int64 in [0, nkeys), one per row or (rows, m) for m\n"
     "keys per row; columns: float32/float64 vectors; drop_nonfinite: leave a row out of a column where\n"
     "that column is NaN or infinite."},
    {"merge", merge, METH_O,
     "merge(partials)\n--\n\nThe exact sum of partials of one layout, as a partial: the same bytes for any order."},
    {"finish", finish, METH_O,
     "finish(partial)\n--\n\n(nkeys, ncols, keys, rows, kept, sums, weight_sums): raw native int64/float64 bytes\n"
     "of the reached keys in ascending order, each sum correctly rounded once (weight_sums None unweighted)."},
    {"xgb_stored_values", xgb_stored_values, METH_O,
     "xgb_stored_values(raw)\n--\n\nPer tree of an XGBoost binary (UBJSON) model, its split_conditions as XGBoost "
     "stores them:\nraw native float32 bytes; None for a document the scan does not understand."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) noexcept { return add_rules(module); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvanite.core.training._exact",
    "Exact, mergeable per-key sums for the Dask refinement (private).",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qv

PyMODINIT_FUNC PyInit__exact() { return PyModuleDef_Init(&qv::module_def); }
