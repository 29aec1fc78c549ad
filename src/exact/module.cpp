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
#include <cmath>
#include <cstring>
#include <limits>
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
#include "rules/lgb_objectives.h"
#include "rules/xgb_objectives.h"

namespace qv {
namespace {

namespace ex = kern::exact;

/// A held buffer, released when it goes.
class Buffer {
public:
    // An unopened Buffer holds nothing, so it can be declared before it is known whether there is
    // an object to open, as for weights that may be None.
    Buffer() = default;
    // Two copies would release one view twice. Deleting the copies leaves no move either, so a
    // vector of Buffers has to be made at its final size and cannot grow.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        // After a failed open() held_ is still false, so a view that was not acquired is not
        // released.
        if (held_) PyBuffer_Release(&view_);
    }
    /// Opens `o` read-only with strides and format.
    void open(PyObject* o) {
        // held_ is set after the check, not before it: a failed request throws first. Open a
        // Buffer once, since a second open() would overwrite view_ without releasing the first
        // view.
        check(PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO));
        held_ = true;
    }
    // The reference, and the data pointer inside it, are good while this Buffer lives.
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The Python error is set before the throw, because boundary() answers PyErrorSet with a bare
// nullptr and relies on the error indicator being set already.
[[noreturn]] void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw PyErrorSet{};
}

/// The element type of a buffer (a buffer without a format holds bytes).
kern::Elem elem_of(const Py_buffer& v) {
    // The sign test comes first, as a negative itemsize cast to size_t would become a huge size.
    return v.itemsize < 0 ? kern::Elem::other
                          : kern::elem_of_format(v.format ? v.format : "B", static_cast<std::size_t>(v.itemsize));
}

/// The rows of a 1-D buffer, after checking it is one.
Py_ssize_t rows_of(const Py_buffer& v, const char* what) {
    // The dimensions are checked before shape[0] is read, since a zero-dimensional buffer has no
    // first length.
    if (v.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not of %d dimensions", what, v.ndim);
        throw PyErrorSet{};
    }
    return v.shape[0];
}

/// A float32/float64 column of exactly `n` rows.
ex::Column column_of(const Buffer& b, Py_ssize_t n, const char* what) {
    const Py_buffer& v = b.view();
    // All columns must match the keys' row count, because add_rows is given a single n for the
    // keys, the columns and the weights.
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
    // The stride is in bytes and may differ from the item size: one column of a C-ordered float64
    // matrix with 3 columns has stride 24 and itemsize 8. The Column keeps a raw pointer, so the
    // Buffer must outlive it.
    return {static_cast<const char*>(v.buf), v.strides ? v.strides[0] : v.itemsize, t};
}

// The bytes object takes a copy of the text, so `s` may be a temporary.
Ref bytes_of(const std::string& s) {
    return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

/// The partial held by a bytes-like object.
ex::Partial partial_of(PyObject* o) {
    Buffer b;
    b.open(o);
    const Py_buffer& v = b.view();
    // The request in open() also accepts strided views, but decode reads `len` consecutive bytes.
    // A memoryview taken with step 2 is therefore refused here.
    if (!PyBuffer_IsContiguous(&v, 'C')) raise(PyExc_ValueError, "a partial must be a contiguous byte string");
    // The arguments are placeholders: decode fills the partial, its key space and layout included.
    ex::Partial p(0, 0, false);
    if (!ex::Partial::decode(std::string_view(static_cast<const char*>(v.buf), static_cast<std::size_t>(v.len)), p))
        raise(PyExc_ValueError, "not a partial of exact sums (malformed or truncated bytes)");
    // The view is released on return, so the partial must not point into the bytes it was decoded
    // from.
    return p;
}

// Checks the arguments in turn (key count, keys, columns, weights) and builds the partial after
// the last check, so a refusal leaves no half-made sums. The buffers stay open until the sums are
// encoded.
Ref leaf_sums_body(PyObject* args) {
    PyObject *keys_obj, *columns_obj, *weights_obj;
    long long nkeys = 0;
    int drop = 0;
    if (!PyArg_ParseTuple(args, "OLOOp:leaf_sums", &keys_obj, &nkeys, &columns_obj, &weights_obj, &drop))
        throw PyErrorSet{};
    // Comes before the key scan, which compares the keys with nkeys. With nkeys 0 no key is valid,
    // so just an empty key array passes.
    if (nkeys < 0 || nkeys > ex::max_keys) raise(PyExc_ValueError, "nkeys must be in [0, 2**28]");

    Buffer keys_buf;
    keys_buf.open(keys_obj);
    const Py_buffer& kv = keys_buf.view();
    if (kv.ndim != 1 && kv.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "keys must have one or two dimensions, not %d", kv.ndim);
        throw PyErrorSet{};
    }
    const Py_ssize_t n = kv.shape[0];
    // For keys of shape (1000, 3), n is 1000 and per_row is 3, and the 3000 keys are read as one
    // flat array, row after row. One-dimensional keys count as one per row.
    const Py_ssize_t per_row = kv.ndim == 2 ? kv.shape[1] : 1;
    // Contiguity is what permits the flat read: in a transposed or sliced array, keys[i] would not
    // be the i-th key.
    if (elem_of(kv) != kern::Elem::i64 || !PyBuffer_IsContiguous(&kv, 'C'))
        raise(PyExc_TypeError, "keys must be a C-contiguous array of native int64");
    const auto* keys = static_cast<const std::int64_t*>(kv.buf);
    // The whole array is scanned before anything is summed, so add_rows receives keys within [0,
    // nkeys). For the message, flat index 7 with per_row 3 is row 2. With per_row 0 the loop does
    // not run, so the division is not reached.
    for (Py_ssize_t i = 0; i < n * per_row; ++i)
        if (keys[i] < 0 || keys[i] >= nkeys) {
            PyErr_Format(PyExc_ValueError, "key %lld of row %zd is outside [0, %lld)", static_cast<long long>(keys[i]),
                         i / per_row, nkeys);
            throw PyErrorSet{};
        }

    // A list or tuple comes back as itself, anything else iterable as a new list. `seq` keeps the
    // items alive while they are fetched as borrowed references.
    Ref seq = Ref::steal(PySequence_Fast(columns_obj, "columns must be a sequence of arrays"));
    const Py_ssize_t ncols = PySequence_Fast_GET_SIZE(seq.get());
    if (ncols > ex::max_columns) raise(PyExc_ValueError, "too many columns");
    // Made at full length at once, because a Buffer can be neither copied nor moved. The views
    // stay open to the end of the function, as the entries of `cols` point into them.
    std::vector<Buffer> bufs(static_cast<std::size_t>(ncols));
    std::vector<ex::Column> cols;
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        bufs[static_cast<std::size_t>(j)].open(PySequence_Fast_GET_ITEM(seq.get(), j));
        cols.push_back(column_of(bufs[static_cast<std::size_t>(j)], n, "a column"));
    }
    Buffer wbuf;
    ex::Column w{};
    // Whether weights were given becomes part of the partial's layout, and merge refuses to mix
    // weighted with unweighted partials.
    const bool weighted = weights_obj != Py_None;
    if (weighted) {
        wbuf.open(weights_obj);
        w = column_of(wbuf, n, "weights");
    }

    ex::Partial p(nkeys, static_cast<std::size_t>(ncols), weighted);
    // A null weight pointer stands for unweighted rows; `w` itself is then just an empty Column.
    p.add_rows(keys, static_cast<std::size_t>(n), static_cast<std::size_t>(per_row), cols, weighted ? &w : nullptr,
               drop != 0);
    return bytes_of(p.encode());
}

// Takes any iterable, a generator included, and decodes one partial at a time, so that memory
// holds the running total and the current partial rather than all of them.
Ref merge_body(PyObject* partials) {
    Ref it = Ref::steal(PyObject_GetIter(partials));
    std::optional<ex::Partial> total;
    // PyIter_Next gives a new reference, which `item` owns for one pass. It gives null both at the
    // end and on an error, and the check after the loop tells the two apart.
    while (PyObject* raw_item = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw_item);
        ex::Partial p = partial_of(item.get());
        // The first partial becomes the total and so fixes the layout the later ones are held to.
        // A false from merge means that they do not fit together.
        if (!total)
            total = std::move(p);
        else if (!total->merge(p))
            raise(PyExc_ValueError,
                  "partials of different key spaces, columns or weighting, or of more rows than a count holds, "
                  "cannot be merged");
    }
    // Has to precede the test for an empty input: an iterator that fails before its first item
    // would otherwise be reported as having no partials.
    if (PyErr_Occurred()) throw PyErrorSet{};
    if (!total) raise(PyExc_ValueError, "merge needs at least one partial");
    return bytes_of(total->encode());
}

// Copies the values in native byte order with no header, so the reader must know the type: three
// int64 values give 24 bytes, and an empty vector gives empty bytes.
template <class T>
Ref raw_bytes(const std::vector<T>& v) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                static_cast<Py_ssize_t>(v.size() * sizeof(T))));
}

// Flattens the partial into parallel arrays. Keys, rows and weight sums have one entry per reached
// key, while kept and sums have ncols entries per key, key by key: with 3 columns, column 2 of the
// second key is at index 1 * 3 + 2 = 5.
Ref finish_body(PyObject* partial) {
    const ex::Partial p = partial_of(partial);
    // These pointers lead to entries held by `p`, which has to stay alive and unchanged through
    // the loop.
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
    // None, not empty bytes, marks an unweighted partial, so it differs from a weighted one that
    // no key has reached.
    Ref w = p.weighted() ? raw_bytes(weights) : none();
    Ref nk = py_int(p.nkeys());
    Ref nc = py_int(static_cast<long long>(p.ncols()));
    Ref a = raw_bytes(key_ids), b = raw_bytes(rows), c = raw_bytes(kept), d = raw_bytes(sums);
    // PyTuple_Pack takes references of its own, so the Refs still drop theirs as usual.
    return Ref::steal(PyTuple_Pack(7, nk.get(), nc.get(), a.get(), b.get(), c.get(), d.get(), w.get()));
}

/// The float32 values every tree of a binary model holds in split_conditions,
/// as XGBoost stores them: what its prediction adds for a row in a leaf.
Ref xgb_stored_values_body(PyObject* raw) {
    Buffer b;
    b.open(raw);
    const Py_buffer& v = b.view();
    // The scan reports byte offsets into the document, which fit the memory only when the bytes
    // lie in one run.
    if (!PyBuffer_IsContiguous(&v, 'C')) raise(PyExc_ValueError, "a model must be a contiguous byte string");
    const auto* doc = static_cast<const unsigned char*>(v.buf);
    std::vector<kern::UbjConditions> trees;
    // A document that the scan cannot follow is no error here: the caller gets None and can choose
    // another way.
    if (!kern::scan_ubj_split_conditions(doc, static_cast<std::size_t>(v.len), trees)) return none();
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(trees.size())));
    for (std::size_t t = 0; t < trees.size(); ++t) {
        std::vector<float> values(trees[t].count);
        // `data` is an offset from the start of the document, and UBJSON stores its numbers
        // big-endian, 4 bytes for a float32. With data 100, value 3 is read at byte 112 and
        // converted to native order.
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = kern::load_be_f32(doc + trees[t].data + 4 * k);
        // PyTuple_SET_ITEM takes over the reference, hence release(). If a later tree throws, the
        // tuple is freed with its remaining slots null, which CPython allows.
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(t), raw_bytes(values).release());
    }
    return out;
}

/// A C-contiguous 1-D buffer of `n` values of element type `e` (n < 0: any
/// length), opened into `b`; its data.
const void* contiguous(Buffer& b, PyObject* o, kern::Elem e, Py_ssize_t n, const char* what) {
    b.open(o);
    const Py_buffer& v = b.view();
    const Py_ssize_t rows = rows_of(v, what);
    if (elem_of(v) != e || !PyBuffer_IsContiguous(&v, 'C')) {
        PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous array of native %s", what,
                     e == kern::Elem::f32 ? "float32" : "float64");
        throw PyErrorSet{};
    }
    // The margin is opened first with n = -1 and sets the length; labels and weights are then held
    // to it, because the gradient loops index them all with one row number.
    if (n >= 0 && rows != n) {
        PyErr_Format(PyExc_ValueError, "%s has %zd rows, the margin %zd", what, rows, n);
        throw PyErrorSet{};
    }
    return v.buf;
}

/// XGBoost's weighted float32 gradient pairs of every row, from the row
/// formulas the refinement module uses (rules/xgb_objectives.h).
Ref xgb_gradients_body(PyObject* args) {
    const char* objective = nullptr;
    float spw = 1.0f, poisson_mds = 0.7f, rho = 1.5f;
    PyObject *margin_obj, *label_obj, *weight_obj;
    // The text behind "s" belongs to the str in `args`, which outlives the call. "f" narrows the
    // Python floats to float32, the precision in which the row formulas receive them.
    if (!PyArg_ParseTuple(args, "sfffOOO:xgb_gradients", &objective, &spw, &poisson_mds, &rho, &margin_obj, &label_obj,
                          &weight_obj))
        throw PyErrorSet{};
    rules::XgbObjectiveParams p;
    p.kind = rules::xgb_newton_objective(objective);
    // An unknown objective is refused before any buffer is opened.
    if (p.kind == rules::XgbNewton::none) raise(PyExc_ValueError, "not an objective of XGBoost's Newton step");
    p.scale_pos_weight = spw;
    p.poisson_max_delta_step = poisson_mds;
    p.tweedie_variance_power = rho;
    Buffer mb, lb, wb;
    const auto* m = static_cast<const float*>(contiguous(mb, margin_obj, kern::Elem::f32, -1, "the margin"));
    const Py_ssize_t n = mb.view().shape[0];
    const auto* y = static_cast<const float*>(contiguous(lb, label_obj, kern::Elem::f32, n, "the labels"));
    const float* w = weight_obj == Py_None
                         ? nullptr
                         : static_cast<const float*>(contiguous(wb, weight_obj, kern::Elem::f32, n, "the weights"));
    std::vector<float> g(static_cast<std::size_t>(n)), h(static_cast<std::size_t>(n));
    // A null `w` gives every row weight 1. Both outputs were sized to n beforehand, since the
    // function writes through bare pointers.
    rules::xgb_gradient_pairs(p, m, y, w, g.size(), g.data(), h.data());
    Ref gb = raw_bytes(g), hb = raw_bytes(h);
    return Ref::steal(PyTuple_Pack(2, gb.get(), hb.get()));
}

/// LightGBM's weighted double gradients and hessians of every row of a
/// single-output Newton objective (rules/lgb_objectives.h); `positives` and
/// `negatives` count the rows of the whole refinement (binary's label weights).
Ref lgb_gradients_body(PyObject* args) {
    const char* objective = nullptr;
    double sigmoid = 1.0, spw = 1.0, poisson_mds = 0.7, rho = 1.5;
    int unbalance = 0, poisson_product = 1, xentropy_branched = 1;
    long long positives = 0, negatives = 0;
    PyObject *margin_obj, *label_obj, *weight_obj;
    if (!PyArg_ParseTuple(args, "sddpddppLLOOO:lgb_gradients", &objective, &sigmoid, &spw, &unbalance, &poisson_mds,
                          &rho, &poisson_product, &xentropy_branched, &positives, &negatives, &margin_obj, &label_obj,
                          &weight_obj))
        throw PyErrorSet{};
    const std::optional<rules::NewtonObjective> o = rules::newton_objective(objective);
    // The multiclass objectives are known names, but this function takes one margin vector and
    // returns one pair per row, so they are refused along with unknown names.
    if (!o || *o == rules::NewtonObjective::multiclass || *o == rules::NewtonObjective::multiclassova)
        raise(PyExc_ValueError, "not a single-output objective of LightGBM's Newton step");
    rules::NewtonParams p;
    p.objective = *o;
    p.sigmoid = sigmoid;
    p.scale_pos_weight = spw;
    p.is_unbalance = unbalance != 0;
    p.poisson_max_delta_step = poisson_mds;
    p.tweedie_variance_power = rho;
    p.forms.poisson_product = poisson_product != 0;
    p.forms.xentropy_branched = xentropy_branched != 0;
    Buffer mb, lb, wb;
    // The margin is float64 here, unlike in xgb_gradients_body, while labels and weights are
    // float32 in both.
    const auto* m = static_cast<const double*>(contiguous(mb, margin_obj, kern::Elem::f64, -1, "the margin"));
    const Py_ssize_t n = mb.view().shape[0];
    const auto* y = static_cast<const float*>(contiguous(lb, label_obj, kern::Elem::f32, n, "the labels"));
    const float* w = weight_obj == Py_None
                         ? nullptr
                         : static_cast<const float*>(contiguous(wb, weight_obj, kern::Elem::f32, n, "the weights"));
    // Worked out once, from the counts passed in and not from the rows at hand: a single partition
    // may have another share of positives, and its gradients would then be weighted differently
    // from those of the others.
    const rules::LabelWeights lw = rules::binary_label_weights(p, positives, negatives);
    std::vector<double> g(static_cast<std::size_t>(n)), h(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < g.size(); ++i) {
        const double wi = w ? static_cast<double>(w[i]) : 1.0;
        rules::GradHess gh{};
        switch (p.objective) {
            // The label is used as a yes or no: above zero is positive, while zero and below are
            // negative.
            case rules::NewtonObjective::binary: gh = rules::binary_gradient(p, lw, y[i] > 0, m[i], wi); break;
            case rules::NewtonObjective::cross_entropy: gh = rules::cross_entropy_gradient(p, y[i], m[i], wi); break;
            case rules::NewtonObjective::poisson: gh = rules::poisson_gradient(p, y[i], m[i], wi); break;
            case rules::NewtonObjective::gamma: gh = rules::gamma_gradient(y[i], m[i], wi); break;
            case rules::NewtonObjective::tweedie: gh = rules::tweedie_gradient(p, y[i], m[i], wi); break;
            case rules::NewtonObjective::multiclass:
            case rules::NewtonObjective::multiclassova: break;
        }
        // A row whose gradient or hessian is not finite is left out of both
        // sums, as the refinement module leaves it out.
        const bool finite = std::isfinite(gh.g) && std::isfinite(gh.h);
        // NaN goes into both outputs even if one value was finite. With g infinite and h 2.0,
        // leaf_sums with drop_nonfinite skips the row in both columns; keeping h would add 2.0 to
        // the hessian sum alone.
        g[i] = finite ? gh.g : std::numeric_limits<double>::quiet_NaN();
        h[i] = finite ? gh.h : std::numeric_limits<double>::quiet_NaN();
    }
    Ref gb = raw_bytes(g), hb = raw_bytes(h);
    return Ref::steal(PyTuple_Pack(2, gb.get(), hb.get()));
}

// The functions registered with METH_VARARGS receive the argument tuple, which their bodies parse.
PyObject* leaf_sums(PyObject*, PyObject* args) noexcept {
    return boundary([&] { return leaf_sums_body(args); });
}
// Under METH_O the second parameter is the single argument itself, not a tuple, so the body uses
// it without parsing.
PyObject* merge(PyObject*, PyObject* partials) noexcept {
    return boundary([&] { return merge_body(partials); });
}
PyObject* finish(PyObject*, PyObject* partial) noexcept {
    return boundary([&] { return finish_body(partial); });
}
PyObject* xgb_stored_values(PyObject*, PyObject* raw) noexcept {
    return boundary([&] { return xgb_stored_values_body(raw); });
}

PyObject* xgb_gradients(PyObject*, PyObject* args) noexcept {
    return boundary([&] { return xgb_gradients_body(args); });
}
PyObject* lgb_gradients(PyObject*, PyObject* args) noexcept {
    return boundary([&] { return lgb_gradients_body(args); });
}

// The flag of an entry must agree with how its body reads its argument: the tuple for
// METH_VARARGS, the bare object for METH_O. CPython takes the docstring text before "--" as the
// signature, and the null entry ends the table.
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
    {"xgb_gradients", xgb_gradients, METH_VARARGS,
     "xgb_gradients(objective, scale_pos_weight, poisson_max_delta_step, tweedie_variance_power, margin, labels,\n"
     "weights)\n--\n\n(grad, hess): raw native float32 bytes of XGBoost's weighted gradient pair of every row of\n"
     "C-contiguous float32 vectors (weights None: 1), NaN in both where either is not finite."},
    {"lgb_gradients", lgb_gradients, METH_VARARGS,
     "lgb_gradients(objective, sigmoid, scale_pos_weight, is_unbalance, poisson_max_delta_step,\n"
     "tweedie_variance_power, poisson_product, xentropy_branched, positives, negatives, margin, labels, weights)\n"
     "--\n\n(grad, hess): raw native float64 bytes of LightGBM's weighted gradient and hessian of every row\n"
     "(margin float64, labels and weights float32, weights None: 1); positives and negatives count the\n"
     "rows of the whole refinement."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the import system executes the module, after the table above has been installed. A
// nonzero result makes the import fail.
int exec_module(PyObject* module) noexcept { return add_rules(module); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// A size of 0 says that the module keeps no state of its own. Initialisation through slots needs a
// size that is not negative.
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

// Hands back the definition, not a finished module: CPython creates the module from it and then
// runs the exec slot. The double underscore is "PyInit_" followed by the module name "_exact".
PyMODINIT_FUNC PyInit__exact() { return PyModuleDef_Init(&qv::module_def); }
