#include "xgb/routing.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "py/array.h"
#include "xgb/roads.h"

namespace qv {

namespace {

/// False when the environment sets QV_NATIVE_ROUTING=0 (read at each call):
/// every tree is then predicted by the library, for comparison.
bool walk_enabled() {
    const char* v = std::getenv("QV_NATIVE_ROUTING");
    return !(v && std::strcmp(v, "0") == 0);
}

/// The object a weak reference points to (borrowed), or null when dead.
PyObject* target_of(const Ref& weak) {
    if (!weak) return nullptr;
    PyObject* o = PyWeakref_GetObject(weak.get());
    return o == Py_None ? nullptr : o;
}

PyObject* class_attr(PyObject* type, const char* name) {
    return PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, name);
}

/// Whether an instance's own dictionary holds `name` (shadowing the class's).
bool shadowed(PyObject* o, const char* name) {
    PyObject** dictptr = _PyObject_GetDictPtr(o);
    return dictptr && *dictptr && PyDict_GetItemString(*dictptr, name);
}

Ref predict_leaf(const Ref& subbooster, const Ref& dmatrix) {
    Ref predict = subbooster.attr("predict"_s);
    return call(predict, {dmatrix.get()}, {Kw("pred_leaf"_s, Py_True)});
}

/// XGBoost's Booster and DMatrix as imported, their methods the walk stands
/// in for or reads through not replaced.
bool walkable(const Ref& subbooster, const Ref& dmatrix) {
    if (!binary_road_usable(subbooster.get())) return false;
    PyObject* booster_type = original(Original::xgb_booster);
    PyObject* dmatrix_type = original(Original::xgb_dmatrix);
    if (!original(Original::xgb_predict) || !dmatrix_type || !original(Original::xgb_get_data)) return false;
    if (class_attr(booster_type, "predict") != original(Original::xgb_predict) || shadowed(subbooster.get(), "predict"))
        return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(dmatrix.get())) != dmatrix_type ||
        !PyType_SUPPORTS_WEAKREFS(Py_TYPE(dmatrix.get())))
        return false;
    return class_attr(dmatrix_type, "get_data") == original(Original::xgb_get_data) &&
           !shadowed(dmatrix.get(), "get_data");
}

/// One of get_data()'s arrays: contiguous, of one of the element types given.
bool open_array(const Ref& a, ArrayView& v, Dtype d1, Dtype d2) {
    if (!v.open(a.get())) return false;
    if (v.dtype() != d1 && v.dtype() != d2) return false;
    const Py_ssize_t item = v.dtype() == Dtype::f32 || v.dtype() == Dtype::i32 ? 4 : 8;
    return v.size() == 0 || v.stride() == item;
}

/// Reads the matrix's rows into `m`, or marks it refused.
void read_rows(MatrixRows& m, const Ref& dmatrix) {
    m = MatrixRows{};
    m.dmatrix = Ref::steal(PyWeakref_NewRef(dmatrix.get(), nullptr));
    m.refused = true;
    Ref csr;
    try {
        csr = dmatrix.attr("get_data"_s)();
    } catch (const PyErrorSet&) {
        // A matrix whose rows XGBoost cannot give (one kept in external
        // memory pages, say) is predicted by the library, as without the walk.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return;
    }
    Ref nrow = dmatrix.attr("num_row"_s)();
    m.data = csr.attr("data"_s);
    m.indices = csr.attr("indices"_s);
    m.indptr = csr.attr("indptr"_s);
    ArrayView vd, vi, vp;
    if (!open_array(m.data, vd, Dtype::f32, Dtype::f32) || !open_array(m.indices, vi, Dtype::i32, Dtype::i64) ||
        !open_array(m.indptr, vp, Dtype::i32, Dtype::i64))
        return;
    const long long n = PyLong_AsLongLong(nrow.get());
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (n <= 0 || vp.size() != n + 1 || vi.size() != vd.size()) return;
    m.rows.values = reinterpret_cast<const float*>(vd.data());
    m.rows.indices = vi.data();
    m.rows.indices64 = vi.dtype() == Dtype::i64;
    m.rows.indptr = vp.data();
    m.rows.indptr64 = vp.dtype() == Dtype::i64;
    m.rows.nrows = static_cast<std::size_t>(n);
    m.rows.nnz = static_cast<std::size_t>(vd.size());
    // The arrays are held by `m` alone, so the pointers stay valid after the
    // views close.
    m.refused = false;
}

/// The feature names and types of the booster and the matrix, as one tuple.
Ref feature_info(const Ref& subbooster, const Ref& dmatrix) {
    Ref a = subbooster.attr("feature_names"_s), b = subbooster.attr("feature_types"_s);
    Ref c = dmatrix.attr("feature_names"_s), d = dmatrix.attr("feature_types"_s);
    return Ref::steal(PyTuple_Pack(4, a.get(), b.get(), c.get(), d.get()));
}

}  // namespace

Ref leaf_ids_of(MatrixRows& m, const Ref& subbooster, const Ref& dmatrix) {
    if (!walk_enabled() || !walkable(subbooster, dmatrix)) return predict_leaf(subbooster, dmatrix);
    if (m.dmatrix && target_of(m.dmatrix) == dmatrix.get() && m.refused) return predict_leaf(subbooster, dmatrix);
    Ref raw = call(subbooster.attr("save_raw"_s), {}, {Kw("raw_format"_s, "ubj"_s)});
    if (!PyByteArray_CheckExact(raw.get())) return predict_leaf(subbooster, dmatrix);
    kern::RouteTree tree;
    if (!kern::read_route_tree(reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(raw.get())),
                               static_cast<std::size_t>(PyByteArray_GET_SIZE(raw.get())), tree))
        return predict_leaf(subbooster, dmatrix);
    if (!m.dmatrix || target_of(m.dmatrix) != dmatrix.get()) read_rows(m, dmatrix);
    if (m.refused) return predict_leaf(subbooster, dmatrix);
    // The library checks the feature names and types the walk does not: it
    // walks only while they are those the proof saw.
    Ref info = feature_info(subbooster, dmatrix);
    if (m.proven && !compare_true(info.get(), m.feature_names.get(), Py_EQ)) return predict_leaf(subbooster, dmatrix);
    if (m.checked_width != tree.num_feature) {
        // Once per matrix and width of the model. The entries go once the
        // dense copy is made; another width reads them again.
        if (!m.data) read_rows(m, dmatrix);
        m.dense.clear();
        if (m.refused || !kern::routable_rows(m.rows, tree.num_feature)) {
            m.refused = true;
            return predict_leaf(subbooster, dmatrix);
        }
        if (kern::dense_worthwhile(m.rows, tree.num_feature)) {
            kern::dense_rows(m.rows, tree.num_feature, m.dense);
            const std::size_t n = m.rows.nrows;
            m.rows = kern::CsrRows{};
            m.rows.nrows = n;
            m.data = Ref();
            m.indices = Ref();
            m.indptr = Ref();
        }
        m.checked_width = tree.num_feature;
    }

    void* p = nullptr;
    Ref out = new_array("float32", static_cast<Py_ssize_t>(m.rows.nrows), &p);
    const int team = 1;
    std::vector<float> scratch;
    if (m.dense.empty()) scratch.resize(static_cast<std::size_t>(team) * static_cast<std::size_t>(tree.num_feature));
    {
        // Only the arrays `m` and `out` hold are read and written.
        PyThreadState* state = PyEval_SaveThread();
        if (m.dense.empty())
            kern::route_rows(tree, m.rows, static_cast<float*>(p), team, scratch);
        else
            kern::route_dense(tree, m.dense.data(), m.rows.nrows, static_cast<float*>(p), team);
        PyEval_RestoreThread(state);
    }
    if (m.proven) return out;

    Ref lib = predict_leaf(subbooster, dmatrix);
    ArrayView v;
    bool same = v.open(lib.get()) && v.dtype() == Dtype::f32 && v.size() == static_cast<Py_ssize_t>(m.rows.nrows);
    for (std::size_t r = 0; same && r < m.rows.nrows; ++r)
        same = std::memcmp(v.data() + static_cast<Py_ssize_t>(r) * v.stride(), static_cast<float*>(p) + r, 4) == 0;
    if (same) {
        m.proven = true;
        m.feature_names = std::move(info);
    } else {
        m.refused = true;
    }
    return lib;
}

}  // namespace qv
