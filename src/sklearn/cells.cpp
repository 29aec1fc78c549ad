/*
 * Stores a leaf's values in the fitted tree by one of two routes: a direct memory write through
 * the buffer protocol, or Python item assignment. The first is taken only if the whole block
 * qualifies; otherwise every cell goes through the second.
 */
#include "sklearn/cells.h"

#include <algorithm>
#include <cstring>

#include "kernels/elem.h"

namespace qv::sk {

namespace {

/// True when `b` holds native-order float64 elements.
bool is_f64(const Py_buffer& b) { return b.itemsize == 8 && kern::elem_of_format(b.format, 8) == kern::Elem::f64; }

}  // namespace

void write_cells(PyObject* model, std::int64_t node, std::vector<Cell>& cells) {
    Ref value = Ref::borrow(model).attr("tree_"_s).attr("value"_s);
    bool known = std::all_of(cells.begin(), cells.end(), [](const Cell& c) { return c.v.known(); });
    if (known && is_ndarray(value.get())) {
        Py_buffer b;
        // PyBUF_RECORDS asks for a writable buffer with strides and format, so a read-only array
        // fails here.
        if (PyObject_GetBuffer(value.get(), &b, PyBUF_RECORDS) == 0) {
            bool ok = b.ndim == 3 && is_f64(b) && node >= 0 && node < b.shape[0];
            // All cells are bounds-checked before the first write, so this route never leaves a
            // block half written.
            for (const Cell& c : cells) ok = ok && c.output < b.shape[1] && c.column < b.shape[2];
            if (ok) {
                // Strides are in bytes, hence the char pointer; non-contiguous arrays work too.
                char* block = static_cast<char*>(b.buf) + node * b.strides[0];
                for (const Cell& c : cells)
                    std::memcpy(block + c.output * b.strides[1] + c.column * b.strides[2], &c.v.value, sizeof(double));
            }
            PyBuffer_Release(&b);
            if (ok) return;
        } else {
            PyErr_Clear();  // read-only or not exportable: numpy's assignment says what is wrong
        }
    }
    Ref node_obj = py_int(node);
    for (Cell& c : cells) {
        Ref out = py_int(c.output), col = py_int(c.column);
        Ref key = Ref::steal(PyTuple_Pack(3, node_obj.get(), out.get(), col.get()));
        value.set_item(key.get(), c.v.object());
    }
}

}  // namespace qv::sk
