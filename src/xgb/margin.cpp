#include "xgb/margin.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "kernels/ubj_scan.h"
#include "py/array.h"
#include "py/weak_store.h"
#include "xgb/roads.h"

namespace qv {

namespace {

/// A 64-bit fingerprint of n bytes, eight at a time.
std::uint64_t fingerprint(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
    std::uint64_t h = k2 ^ (n * k1);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ (w * k1)) * k2;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t j = 0; i + j < n; ++j) tail |= std::uint64_t(p[i + j]) << (8 * j);
    h = (h ^ (tail * k1)) * k2;
    h ^= h >> 32;
    h *= k1;
    h ^= h >> 29;
    return h;
}

/// Fingerprints of a binary model whose trees sit at `spans`: trees [0, k)
/// and all after the list. False when the model has fewer than k trees.
bool fingerprints_of(const unsigned char* doc, std::size_t n, const kern::UbjTreeSpans& spans, std::size_t k,
                     std::uint64_t* trees, std::uint64_t* rest) {
    if (spans.trees.size() < k) return false;
    const std::size_t begin = k ? spans.trees.front().first : 0;
    const std::size_t end = k ? spans.trees[k - 1].second : 0;
    *trees = fingerprint(doc + begin, end - begin);
    *rest = fingerprint(doc + spans.list_end, n - spans.list_end);
    return true;
}

/// The same for a binary model not yet scanned; *ntrees gets its tree count.
/// False when the document is not one the scan understands.
bool model_fingerprints(const unsigned char* doc, std::size_t n, std::size_t k, std::size_t* ntrees,
                        std::uint64_t* trees, std::uint64_t* rest) {
    std::vector<kern::UbjConditions> conditions;
    kern::UbjTreeSpans spans;
    if (!kern::scan_ubj_split_conditions(doc, n, conditions, &spans)) return false;
    *ntrees = spans.trees.size();
    return fingerprints_of(doc, n, spans, k, trees, rest);
}

// ---- what is kept per callback ----

WriteReport* armed = nullptr;
MarginFeed* offered = nullptr;

/// The value of the booster's native handle (its ctypes.c_void_p), 0 when
/// there is none to read.
std::uintptr_t handle_of(PyObject* booster) {
    Ref handle = getattr_optional(booster, "handle"_s);
    if (!handle) return 0;
    Ref value = getattr_optional(handle.get(), "value"_s);
    if (!value || !PyLong_Check(value.get())) return 0;
    void* p = PyLong_AsVoidPtr(value.get());
    if (!p && PyErr_Occurred()) throw PyErrorSet{};
    return reinterpret_cast<std::uintptr_t>(p);
}

/// True when `o` is exactly the data matrix class `name` of the xgboost
/// package captured at import.
bool xgb_data_class(PyObject* o) {
    for (PyObject* name : {"DMatrix"_s, "QuantileDMatrix"_s}) {
        Ref cls = getattr_optional(original(Original::xgboost), name);
        if (cls && reinterpret_cast<PyObject*>(Py_TYPE(o)) == cls.get()) return true;
    }
    return false;
}

/// Fingerprint of dmatrix.get_base_margin() (the empty array when none is
/// set), or false when it is not a contiguous float32 vector.
bool base_margin_print(PyObject* dmatrix, std::uint64_t* h) {
    Ref bm = Ref::borrow(dmatrix).attr("get_base_margin"_s)();
    ArrayView v;
    if (!v.open(bm.get()) || v.dtype() != Dtype::f32) return false;
    if (v.size() > 1 && v.stride() != static_cast<Py_ssize_t>(sizeof(float))) return false;
    *h = fingerprint(reinterpret_cast<const unsigned char*>(v.data()), static_cast<std::size_t>(v.size()) * 4);
    return true;
}

/// The object a weak reference points to (borrowed), or null when dead.
PyObject* weak_target(const Ref& weak) {
    if (!weak) return nullptr;
    PyObject* o = PyWeakref_GetObject(weak.get());
    return o == Py_None ? nullptr : o;
}

}  // namespace

/// The cache kept for one callback object.
struct MarginState {
    Ref booster;  // weak references
    Ref dmatrix;
    std::uintptr_t handle = 0;
    long long next = -1;  // the iteration the margin is of trees [0, next) for
    std::vector<float> margin;
    std::uint64_t base_margin = 0;
    std::size_t ntrees = 0;
    std::uint64_t trees = 0, rest = 0;
    bool valid = false;
};

namespace {

WeakStore<MarginState>& store() {
    static WeakStore<MarginState>& s = *new WeakStore<MarginState>;
    return s;
}

}  // namespace

bool WriteReport::record(const unsigned char* doc, std::size_t n) {
    std::vector<kern::UbjConditions> conditions;
    kern::UbjTreeSpans spans;
    if (!kern::scan_ubj_split_conditions(doc, n, conditions, &spans)) return false;
    if (tree < 0 || static_cast<std::size_t>(tree) >= conditions.size()) return false;
    ntrees = spans.trees.size();
    if (ntrees != conditions.size()) return false;
    if (!fingerprints_of(doc, n, spans, ntrees, &trees_hash, &rest_hash)) return false;
    const kern::UbjConditions& c = conditions[static_cast<std::size_t>(tree)];
    values.resize(c.count);
    for (std::size_t k = 0; k < c.count; ++k) values[k] = kern::load_be_f32(doc + c.data + 4 * k);
    done = true;
    return true;
}

WriteReport* take_armed_write(PyObject* booster, long long tree) {
    WriteReport* r = armed;
    if (!r || r->booster != booster || r->tree != tree) return nullptr;
    armed = nullptr;
    return r;
}

MarginFeed::MarginFeed(PyObject* callback, PyObject* booster, PyObject* dmatrix, PyObject* iteration)
    : callback_(callback), booster_(booster), dmatrix_(dmatrix), iteration_(iteration) {
    if (PyLong_CheckExact(iteration)) {
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(iteration, &overflow);
        if (k == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (!overflow && k >= 0) k_ = k;
    }
}

MarginFeed::~MarginFeed() {
    if (armed == &report_) armed = nullptr;
    if (offered == this) offered = nullptr;
    if (!finished_) drop();
}

bool MarginFeed::serves(PyObject* booster, PyObject* dmatrix, PyObject* iteration) const {
    return booster == booster_ && dmatrix == dmatrix_ && iteration == iteration_;
}

MarginState* MarginFeed::state() const { return store().find(callback_); }

void MarginFeed::drop() {
    // Erasing releases the weak references only; nothing else runs.
    store().erase(callback_);
}

Ref MarginFeed::prediction() {
    if (k_ <= 0 || !identity_) return Ref();
    MarginState* s = state();
    if (!s || !s->valid || s->next != k_ || s->ntrees != static_cast<std::size_t>(k_)) return Ref();
    if (weak_target(s->booster) != booster_ || weak_target(s->dmatrix) != dmatrix_) return Ref();
    // The write-back must be able to report what it loads; and the checks
    // below read through the library's own classes only.
    if (!binary_road_usable(booster_) || !xgb_data_class(dmatrix_) || !np_is_original() || !len_is_builtin())
        return Ref();
    if (handle_of(booster_) != s->handle) return Ref();
    std::uint64_t bm = 0;
    if (!base_margin_print(dmatrix_, &bm) || bm != s->base_margin) return Ref();

    // The model the write-back would save, saved now: its earlier trees and
    // the rest of the model must be those the last write-back loaded.
    Ref raw = call(Ref::borrow(booster_).attr("save_raw"_s), {}, {Kw("raw_format"_s, "ubj"_s)});
    if (!PyByteArray_CheckExact(raw.get()) || Py_REFCNT(raw.get()) != 1) return Ref();
    const auto* doc = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(raw.get()));
    const auto n = static_cast<std::size_t>(PyByteArray_GET_SIZE(raw.get()));
    std::size_t ntrees = 0;
    std::uint64_t trees = 0, rest = 0;
    const bool same = model_fingerprints(doc, n, static_cast<std::size_t>(k_), &ntrees, &trees, &rest) &&
                      ntrees == static_cast<std::size_t>(k_) + 1 && trees == s->trees && rest == s->rest;
    report_.raw = std::move(raw);
    if (!same) return Ref();

    // s stays valid: nothing above could reach the store.
    s = state();
    if (!s) return Ref();
    void* p = nullptr;
    Ref arr = new_array("float32", static_cast<Py_ssize_t>(s->margin.size()), &p);
    if (!s->margin.empty()) std::memcpy(p, s->margin.data(), s->margin.size() * sizeof(float));
    seeded_ = true;
    return arr;
}

void MarginFeed::seed(const Ref& pred) {
    // The library's predict ran since the model was saved here, and with it
    // whatever code stands in for it: the write saves the model again.
    report_.raw = Ref();
    if (k_ <= 0) return;
    ArrayView v;
    if (!identity_ || !v.open(pred.get()) || v.dtype() != Dtype::f32) {
        drop();
        return;
    }
    std::uint64_t bm = 0;
    if (!xgb_data_class(dmatrix_) || !base_margin_print(dmatrix_, &bm)) {
        drop();
        return;
    }
    for (PyObject* o : {callback_, booster_, dmatrix_})
        if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(o))) {
            drop();
            return;
        }
    Ref booster_weak = Ref::steal(PyWeakref_NewRef(booster_, nullptr));
    Ref dmatrix_weak = Ref::steal(PyWeakref_NewRef(dmatrix_, nullptr));
    MarginState& s = store().obtain(callback_);
    s.booster = std::move(booster_weak);
    s.dmatrix = std::move(dmatrix_weak);
    s.base_margin = bm;
    s.valid = false;
    s.margin.resize(static_cast<std::size_t>(v.size()));
    const char* d = v.data();
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        std::memcpy(&s.margin[static_cast<std::size_t>(i)], d + i * v.stride(), 4);
    seeded_ = true;
}

void MarginFeed::arm_write() {
    if (!seeded_) return;
    report_.booster = booster_;
    report_.tree = k_;
    report_.done = false;
    armed = &report_;
}

void MarginFeed::written(const Ref& leaf_ids) {
    if (armed == &report_) armed = nullptr;
    MarginState* s = state();
    if (!seeded_ || !report_.done || !s || report_.ntrees != static_cast<std::size_t>(k_) + 1) return;
    ArrayView ids;
    if (!ids.open(leaf_ids.get(), Shape::vector_or_column) || ids.dtype() != Dtype::f32) return;
    if (static_cast<std::size_t>(ids.size()) != s->margin.size()) return;
    const std::uintptr_t handle = handle_of(booster_);
    s = state();
    if (!s) return;

    // Each row's value in the new tree, as loaded, added in float32 as the
    // predictor adds it.
    const char* d = ids.data();
    const std::size_t nvalues = report_.values.size();
    float* m = s->margin.data();
    for (Py_ssize_t i = 0; i < ids.size(); ++i) {
        float id;
        std::memcpy(&id, d + i * ids.stride(), 4);
        if (!(id >= 0.0f) || id >= static_cast<float>(nvalues) || std::floor(id) != id) return;
        m[i] += report_.values[static_cast<std::size_t>(id)];
    }
    s->handle = handle;
    s->next = k_ + 1;
    s->ntrees = report_.ntrees;
    s->trees = report_.trees_hash;
    s->rest = report_.rest_hash;
    s->valid = true;
    finished_ = true;
}

MarginFeed* take_offered_feed(PyObject* booster, PyObject* dmatrix, PyObject* iteration) {
    MarginFeed* f = offered;
    if (!f || !f->serves(booster, dmatrix, iteration)) return nullptr;
    offered = nullptr;
    return f;
}

FeedOffer::FeedOffer(MarginFeed* feed) : previous_(offered) { offered = feed; }

FeedOffer::~FeedOffer() { offered = previous_; }

bool margin_cache_enabled() {
    const char* v = std::getenv("QV_MARGIN_CACHE");
    return !(v && std::strcmp(v, "0") == 0);
}

void forget_margin_cache(PyObject* callback) { store().erase(callback); }

}  // namespace qv
