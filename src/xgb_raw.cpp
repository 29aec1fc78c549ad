/*
 * Reads or replaces one tree's array as a byte span of the raw JSON model, so the rest of the
 * document never becomes Python objects. Both entry points get the span and its element count from
 * locate, and return an empty Ref when it finds none. Callers check raw_path_usable first, because
 * the entry points use the captured json functions without comparing them with the current
 * globals.
 */
#include "xgb_raw.h"

#include <cstring>
#include <vector>

#include "kernels/json_scan.h"

namespace qv {
namespace {

/// The raw text of a bytes or bytearray object, or false.
bool raw_bytes(PyObject* b_raw, const char** data, std::size_t* size) {
    // A bytearray is used only when nothing else holds it, so no code run while
    // the new list is encoded can change the text under the spans found.
    if (PyByteArray_CheckExact(b_raw) && Py_REFCNT(b_raw) == 1) {
        *data = PyByteArray_AS_STRING(b_raw);
        *size = static_cast<std::size_t>(PyByteArray_GET_SIZE(b_raw));
        return true;
    }
    // A bytes object is immutable, so it needs no reference count condition.
    if (PyBytes_CheckExact(b_raw)) {
        *data = PyBytes_AS_STRING(b_raw);
        *size = static_cast<std::size_t>(PyBytes_GET_SIZE(b_raw));
        return true;
    }
    return false;
}

/// The tree position as a list index would resolve it, or -1 when out of range.
Py_ssize_t resolve_index(PyObject* tree_idx, std::size_t ntrees) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(tree_idx, &overflow);
    // An int too large for long long sets overflow rather than an exception, and counts as out of
    // range.
    if (overflow) return -1;
    // -1 is also a valid index, so only a pending exception marks a failed conversion.
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    const long long n = static_cast<long long>(ntrees);
    // With 5 trees, -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and is rejected below.
    if (i < 0) i += n;
    if (i < 0 || i >= n) return -1;
    return static_cast<Py_ssize_t>(i);
}

/// Scans `b_raw` and finds tree `tree_idx`'s array; false when not applicable.
bool locate(PyObject* b_raw, PyObject* tree_idx, const char** data, std::size_t* size, kern::TreeConditions* tree) {
    // Exact int only: a bool or an int subclass makes locate return false.
    if (!PyLong_CheckExact(tree_idx)) return false;
    if (!raw_bytes(b_raw, data, size)) return false;
    std::vector<kern::TreeConditions> trees;
    if (!kern::scan_split_conditions(*data, *size, trees)) return false;
    Py_ssize_t i = resolve_index(tree_idx, trees.size());
    if (i < 0) return false;
    *tree = trees[static_cast<std::size_t>(i)];
    return true;
}

}  // namespace

bool raw_path_usable() {
    PyObject* json = original(Original::json);
    if (!json || !original(Original::np_encoder)) return false;
    Ref g = global("json"_s);
    if (!g.is(json)) return false;
    if (!global("NpEncoder"_s).is(original(Original::np_encoder))) return false;
    if (!g.attr("loads"_s).is(original(Original::json_loads))) return false;
    if (!g.attr("dumps"_s).is(original(Original::json_dumps))) return false;
    return true;
}

Ref raw_get_split_conditions(PyObject* b_raw, PyObject* tree_idx) {
    const char* data;
    std::size_t size;
    kern::TreeConditions tree;
    if (!locate(b_raw, tree_idx, &data, &size, &tree)) return Ref();
    Ref text = Ref::steal(PyBytes_FromStringAndSize(data + tree.array.begin,
                                                    static_cast<Py_ssize_t>(tree.array.end - tree.array.begin)));
    // Only the array's own text is parsed, so the cost of loads follows one tree, not the model.
    return Ref::borrow(original(Original::json_loads))(text);
}

Ref raw_set_split_conditions(PyObject* b_raw, PyObject* split_conditions, PyObject* tree_idx, PyObject* copy,
                             bool* copy_true) {
    const char* data;
    std::size_t size;
    kern::TreeConditions tree;
    if (!locate(b_raw, tree_idx, &data, &size, &tree)) return Ref();
    if (static_cast<std::size_t>(PyList_GET_SIZE(split_conditions)) != tree.count)
        raise_fixed(FixedError::length_mismatch);
    *copy_true = Ref::borrow(copy).truthy();

    Ref text = call(original(Original::json_dumps), {split_conditions},
                    {Kw("cls"_s, original(Original::np_encoder))});
    Py_ssize_t tlen = 0;
    // The UTF-8 buffer belongs to text, which must stay alive until the copy below.
    const char* t = PyUnicode_AsUTF8AndSize(text.get(), &tlen);
    if (!t) throw PyErrorSet{};
    const std::size_t head = tree.array.begin, tail = size - tree.array.end;
    // For a 100-byte model with the array at 40 to 60 and 25 bytes of new text, head is 40, tail
    // is 40 and total is 105.
    const std::size_t total = head + static_cast<std::size_t>(tlen) + tail;
    // A null source leaves the bytes uninitialised; the three copies fill exactly total bytes.
    Ref buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    char* out = PyByteArray_AS_STRING(buffer.get());
    std::memcpy(out, data, head);
    std::memcpy(out + head, t, static_cast<std::size_t>(tlen));
    std::memcpy(out + head + tlen, data + tree.array.end, tail);
    return buffer;
}

}  // namespace qv
