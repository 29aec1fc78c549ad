#include "xgb/roads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/json_scan.h"
#include "kernels/ubj_scan.h"
#include "xgb/common.h"
#include "xgb/model_text.h"

namespace qv {

Ref model_trees(const Ref& doc) {
    Ref at = doc;
    for (PyObject* key : tree_path()) at = at.item(key);
    return at;
}

// ---- the text road ----

namespace {

/// The text of a bytes or bytearray object, or false.
bool text_bytes(PyObject* b_raw, const char** data, std::size_t* size) {
    // A bytearray is used only when nothing else holds it, so no code run while
    // the new list is encoded can change the text under the spans found.
    if (PyByteArray_CheckExact(b_raw) && Py_REFCNT(b_raw) == 1) {
        *data = PyByteArray_AS_STRING(b_raw);
        *size = static_cast<std::size_t>(PyByteArray_GET_SIZE(b_raw));
        return true;
    }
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
    if (overflow) return -1;
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    const long long n = static_cast<long long>(ntrees);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return -1;
    return static_cast<Py_ssize_t>(i);
}

/// Scans `b_raw` and finds tree `tree_idx`'s array; false when not applicable.
bool locate_text(PyObject* b_raw, PyObject* tree_idx, const char** data, std::size_t* size,
                 kern::TreeConditions* tree) {
    if (!PyLong_CheckExact(tree_idx)) return false;
    if (!text_bytes(b_raw, data, size)) return false;
    std::vector<kern::TreeConditions> trees;
    if (!kern::scan_split_conditions(*data, *size, trees)) return false;
    Py_ssize_t i = resolve_index(tree_idx, trees.size());
    if (i < 0) return false;
    *tree = trees[static_cast<std::size_t>(i)];
    return true;
}

}  // namespace

bool text_road_usable() {
    PyObject* json = original(Original::json);
    if (!json || !original(Original::np_encoder)) return false;
    Ref g = global("json"_s);
    if (!g.is(json)) return false;
    if (!global_is_original("NpEncoder"_s, Original::np_encoder)) return false;
    if (!g.attr("loads"_s).is(original(Original::json_loads))) return false;
    if (!g.attr("dumps"_s).is(original(Original::json_dumps))) return false;
    // The document road also calls len and bytearray by name.
    if (!len_is_builtin() || !bytearray_is_builtin()) return false;
    return true;
}

Ref text_get_split_conditions(PyObject* b_raw, PyObject* tree_idx) {
    const char* data;
    std::size_t size;
    kern::TreeConditions tree;
    if (!locate_text(b_raw, tree_idx, &data, &size, &tree)) return Ref();
    Ref text = Ref::steal(
        PyBytes_FromStringAndSize(data + tree.array.begin, static_cast<Py_ssize_t>(tree.array.end - tree.array.begin)));
    return Ref::borrow(original(Original::json_loads))(text);
}

Ref text_set_trees(PyObject* b_raw, const std::vector<TreeUpdate>& updates, bool check_length, PyObject* copy,
                   bool* copy_true) {
    const char* data;
    std::size_t size;
    if (!text_bytes(b_raw, &data, &size)) return Ref();
    std::vector<kern::TreeConditions> trees;
    if (!kern::scan_split_conditions(data, size, trees)) return Ref();
    // The arrays to replace, in text order.
    std::vector<std::pair<kern::TreeConditions, PyObject*>> spans;
    for (const TreeUpdate& u : updates) {
        if (!PyLong_CheckExact(u.tree_idx) || !PyList_CheckExact(u.list)) return Ref();
        Py_ssize_t i = resolve_index(u.tree_idx, trees.size());
        if (i < 0) return Ref();
        for (auto& [t, l] : spans)
            if (t.array.begin == trees[static_cast<std::size_t>(i)].array.begin) return Ref();
        spans.emplace_back(trees[static_cast<std::size_t>(i)], u.list);
    }
    if (check_length) {
        for (auto& [t, l] : spans)
            if (static_cast<std::size_t>(PyList_GET_SIZE(l)) != t.count) raise_fixed(FixedError::length_mismatch);
    }
    if (copy) *copy_true = Ref::borrow(copy).truthy();

    std::vector<Ref> texts;
    texts.reserve(spans.size());
    std::size_t total = size;
    for (auto& [t, l] : spans) {
        Ref text = call(original(Original::json_dumps), {l}, {Kw("cls"_s, original(Original::np_encoder))});
        Py_ssize_t tlen = 0;
        if (!PyUnicode_AsUTF8AndSize(text.get(), &tlen)) throw PyErrorSet{};
        total = total - (t.array.end - t.array.begin) + static_cast<std::size_t>(tlen);
        texts.push_back(std::move(text));
    }
    std::vector<std::size_t> order(spans.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return spans[x].first.array.begin < spans[y].first.array.begin; });

    Ref buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    char* out = PyByteArray_AS_STRING(buffer.get());
    std::size_t from = 0;
    for (std::size_t k : order) {
        const kern::Span& a = spans[k].first.array;
        std::memcpy(out, data + from, a.begin - from);
        out += a.begin - from;
        Py_ssize_t tlen = 0;
        const char* t = PyUnicode_AsUTF8AndSize(texts[k].get(), &tlen);
        std::memcpy(out, t, static_cast<std::size_t>(tlen));
        out += tlen;
        from = a.end;
    }
    std::memcpy(out, data + from, size - from);
    return buffer;
}

// ---- the binary road ----

namespace {

/// The method `name` as the class defines it (borrowed), or null.
PyObject* class_attr(PyObject* type, const char* name) {
    return PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, name);
}

/// numpy's float32 type (borrowed), looked up once from the numpy of import time.
PyObject* np_float32() {
    static PyObject* t = nullptr;
    if (!t) t = Ref::borrow(original(Original::numpy)).attr("float32"_s).release();
    return t;
}

/// The double a JSON array element stands for, when it is a finite float (or
/// numpy float32) whose JSON text the encoder writes as float.__repr__ does.
bool entry_double(PyObject* e, double* d) {
    if (PyFloat_Check(e)) {
        *d = PyFloat_AS_DOUBLE(e);
    } else if (reinterpret_cast<PyObject*>(Py_TYPE(e)) == np_float32()) {
        // NpEncoder.default writes float(obj): the same value as a double.
        *d = PyFloat_AsDouble(e);
        if (*d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    } else {
        return false;
    }
    return std::isfinite(*d);
}

/// The float32 XGBoost's JSON reader makes of repr(d), or false when the text
/// falls outside float32's normal range (left to the JSON roads).
bool float32_of_repr(double d, float* f) {
    // A double that is a float32 (a numpy float32 leaf value, say) needs no
    // text: repr(d) is within half a double's unit of d, far inside d's
    // float32 rounding interval, so the reader gives d back. Only normal
    // magnitudes (and zero), where the reader's range checks cannot object.
    const bool in_range = std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max());
    const float narrow = in_range ? static_cast<float>(d) : 0.0f;
    if (in_range && static_cast<double>(narrow) == d &&
        (narrow == 0.0f || (std::fabs(narrow) >= std::numeric_limits<float>::min() && std::isfinite(narrow)))) {
        *f = narrow;
        return true;
    }
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw PyErrorSet{};
    const char* end = text + std::strlen(text);
    auto res = std::from_chars(text, end, *f);
    bool ok = res.ec == std::errc() && res.ptr == end && std::isfinite(*f);
    PyMem_Free(text);
    return ok;
}

/// The double json.loads makes of the shortest text of f, as XGBoost writes it.
double double_of_float32_text(float f) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    double d = 0.0;
    std::from_chars(buf, res.ptr, d);
    return d;
}

/// booster.save_raw(raw_format="ubj"): new reference.
Ref save_raw_ubj(PyObject* booster) {
    Ref save_raw = Ref::borrow(booster).attr("save_raw"_s);
    return call(save_raw, {}, {Kw("raw_format"_s, "ubj"_s)});
}

/// Scans a binary model and finds tree `tree_idx`; false when not applicable.
bool locate_binary(PyObject* raw, PyObject* tree_idx, kern::UbjConditions* tree) {
    if (!PyByteArray_CheckExact(raw) || Py_REFCNT(raw) != 1) return false;
    auto* data = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(raw));
    std::vector<kern::UbjConditions> trees;
    if (!kern::scan_ubj_split_conditions(data, static_cast<std::size_t>(PyByteArray_GET_SIZE(raw)), trees))
        return false;
    Py_ssize_t i = resolve_index(tree_idx, trees.size());
    if (i < 0) return false;
    *tree = trees[static_cast<std::size_t>(i)];
    return true;
}

}  // namespace

bool stored_float32(PyObject* entry, float* f) {
    double d;
    return entry_double(entry, &d) && float32_of_repr(d, f);
}

bool binary_road_usable(PyObject* booster) {
    PyObject* type = original(Original::xgb_booster);
    if (!type || reinterpret_cast<PyObject*>(Py_TYPE(booster)) != type) return false;
    if (!original(Original::xgb_save_raw) || !original(Original::xgb_load_model) ||
        !original(Original::xgb_booster_init))
        return false;
    if (class_attr(type, "save_raw") != original(Original::xgb_save_raw) ||
        class_attr(type, "load_model") != original(Original::xgb_load_model) ||
        class_attr(type, "__init__") != original(Original::xgb_booster_init))
        return false;
    PyObject** dictptr = _PyObject_GetDictPtr(booster);
    if (dictptr && *dictptr) {
        for (const char* name : {"save_raw", "load_model"}) {
            PyObject* v = PyDict_GetItemString(*dictptr, name);
            if (v) return false;
        }
    }
    Ref xgb = global("xgb"_s);
    if (!xgb.is(original(Original::xgboost))) return false;
    if (!getattr_optional(xgb.get(), "Booster"_s).is(type)) return false;
    if (!text_road_usable()) return false;
    Ref encoder = Ref::borrow(original(Original::np_encoder));
    if (class_attr(encoder.get(), "default") != original(Original::np_encoder_default)) return false;
    return np_is_original();
}

Ref binary_get_split_conditions(PyObject* booster, PyObject* tree_idx) {
    if (!PyLong_CheckExact(tree_idx)) return Ref();
    Ref raw = save_raw_ubj(booster);
    kern::UbjConditions tree;
    if (!locate_binary(raw.get(), tree_idx, &tree)) return Ref();
    auto* p = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(raw.get())) + tree.data;
    for (std::size_t k = 0; k < tree.count; ++k)
        if (!std::isfinite(kern::load_be_f32(p + 4 * k))) return Ref();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tree.count)));
    for (std::size_t k = 0; k < tree.count; ++k) {
        double d = double_of_float32_text(kern::load_be_f32(p + 4 * k));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), py_float(d).release());
    }
    return list;
}

Ref binary_set_trees(PyObject* booster, const std::vector<TreeUpdate>& updates, bool check_length, PyObject* copy,
                     bool* copy_true) {
    std::vector<std::vector<float>> values(updates.size());
    for (std::size_t u = 0; u < updates.size(); ++u) {
        PyObject* list = updates[u].list;
        if (!PyLong_CheckExact(updates[u].tree_idx) || !PyList_CheckExact(list)) return Ref();
        const Py_ssize_t n = PyList_GET_SIZE(list);
        values[u].resize(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            double d;
            if (!entry_double(PyList_GET_ITEM(list, k), &d)) return Ref();
            if (!float32_of_repr(d, &values[u][static_cast<std::size_t>(k)])) return Ref();
        }
    }
    Ref raw = save_raw_ubj(booster);
    if (!PyByteArray_CheckExact(raw.get()) || Py_REFCNT(raw.get()) != 1) return Ref();
    auto* data = reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(raw.get()));
    std::vector<kern::UbjConditions> trees;
    if (!kern::scan_ubj_split_conditions(data, static_cast<std::size_t>(PyByteArray_GET_SIZE(raw.get())), trees))
        return Ref();
    std::vector<kern::UbjConditions> targets;
    for (const TreeUpdate& u : updates) {
        Py_ssize_t i = resolve_index(u.tree_idx, trees.size());
        if (i < 0) return Ref();
        targets.push_back(trees[static_cast<std::size_t>(i)]);
    }
    for (std::size_t u = 0; u < targets.size(); ++u) {
        for (std::size_t v = 0; v < u; ++v)
            if (targets[v].data == targets[u].data) return Ref();
        // Without the length test the whole list replaces the array, which a
        // patch in place can only do at the same length.
        if (!check_length && targets[u].count != values[u].size()) return Ref();
    }
    if (check_length) {
        for (std::size_t u = 0; u < targets.size(); ++u)
            if (targets[u].count != values[u].size()) raise_fixed(FixedError::length_mismatch);
    }
    if (copy) *copy_true = Ref::borrow(copy).truthy();
    // Nothing else holds `raw` (checked above), so it is patched in place.
    for (std::size_t u = 0; u < targets.size(); ++u) {
        unsigned char* p = data + targets[u].data;
        for (std::size_t k = 0; k < targets[u].count; ++k) kern::store_be_f32(p + 4 * k, values[u][k]);
    }
    return raw;
}

// ---- choosing the road ----

namespace {

/// Loads the written model: into a new xgb.Booster(model_file=buf) when
/// `make_copy`, else into `booster` on a learner without stale caches. The
/// loaded booster: new reference.
Ref load_written(const Ref& booster, const Ref& buf, bool make_copy) {
    if (make_copy) {
        Ref booster_type = global("xgb"_s).attr("Booster"_s);
        return call(booster_type, {}, {Kw("model_file"_s, buf)});
    }
    FreshLearner fresh(booster.get());
    booster.attr("load_model"_s)(buf);
    fresh.commit();
    return booster;
}

/// json.dumps(doc, cls=NpEncoder).encode(), the globals looked up now: new reference.
Ref encoded_document(const Ref& doc) {
    Ref dumps = global("json"_s).attr("dumps"_s);
    Ref cls = global("NpEncoder"_s);
    Ref text = call(dumps, {doc.get()}, {Kw("cls"_s, cls)});
    return text.attr("encode"_s)();
}

/// The document road: json.loads of `b_raw` (saved now when empty), each list
/// assigned as the tree's split_conditions (the document refers to the
/// caller's list itself, as a plain assignment would), then serialised and
/// loaded.
Ref write_document(const Ref& booster, Ref b_raw, const TreeWrites& writes) {
    if (!b_raw) b_raw = save_raw_json(booster.get());
    Ref b_json = json_loads(b_raw.get());
    for (std::size_t k = 0; k < writes.lists.size(); ++k) {
        PyObject* list = writes.lists[k];
        Ref pos = writes.document_position(k);
        if (writes.check_length) {
            Ref old_sc = model_trees(b_json).item(pos.get()).item("split_conditions"_s);
            Ref old_len = py_len(old_sc.get());
            Ref new_len = py_len(list);
            if (compare(old_len.get(), new_len.get(), Py_NE).truthy()) raise_fixed(FixedError::length_mismatch);
        }
        model_trees(b_json).item(pos.get()).set_item("split_conditions"_s, list);
    }
    const bool make_copy = writes.copy && Ref::borrow(writes.copy).truthy();

    if (writes.load_first && !make_copy) {
        Ref load_model = booster.attr("load_model"_s);
        Ref bytearray = global("bytearray"_s);
        Ref buf = bytearray(encoded_document(b_json));
        FreshLearner fresh(booster.get());
        load_model(buf);
        fresh.commit();
        return booster;
    }
    Ref encoded = encoded_document(b_json);
    Ref buf = global("bytearray"_s)(encoded);
    return load_written(booster, buf, make_copy);
}

}  // namespace

Ref write_trees(const Ref& booster, const TreeWrites& writes) {
    // Where no caller can tell the difference, the arrays are replaced in the
    // model as XGBoost wrote it instead of re-serialising the whole document:
    // in its binary format for its own boosters, else in the JSON text.
    Ref b_raw;
    if (text_road_usable()) {
        const std::vector<Ref> positions = writes.positions();
        std::vector<TreeUpdate> updates;
        if (positions.size() == writes.lists.size())
            for (std::size_t k = 0; k < positions.size(); ++k)
                updates.push_back(TreeUpdate{positions[k].get(), writes.lists[k]});
        if (!updates.empty()) {
            bool make_copy = false;
            Ref buf;
            if (binary_road_usable(booster.get()))
                buf = binary_set_trees(booster.get(), updates, writes.check_length, writes.copy, &make_copy);
            if (!buf) {
                b_raw = save_raw_json(booster.get());
                buf = text_set_trees(b_raw.get(), updates, writes.check_length, writes.copy, &make_copy);
            }
            if (buf) return load_written(booster, buf, make_copy);
        }
    }
    return write_document(booster, std::move(b_raw), writes);
}

}  // namespace qv
