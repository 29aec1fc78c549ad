#include "xgb/model_text.h"

#include <cstdint>
#include <string>

namespace qv {

Ref save_raw_json(PyObject* booster) {
    Ref save_raw = Ref::borrow(booster).attr("save_raw"_s);
    return call(save_raw, {}, {Kw("raw_format"_s, "json"_s)});
}

Ref json_loads(PyObject* text) { return global("json"_s).attr("loads"_s)(text); }

// ---- fresh prediction caches after a write-back ----

/// The entry points of XGBoost's native library that moving a booster onto a
/// new learner needs, taken from the library the package itself loaded.
struct NativeXgb {
    using Handle = void*;
    int (*create)(const Handle* dmats, std::uint64_t len, Handle* out) = nullptr;
    int (*free)(Handle handle) = nullptr;
    int (*save_config)(Handle handle, std::uint64_t* len, const char** out) = nullptr;
    int (*load_config)(Handle handle, const char* config) = nullptr;
};

namespace {

/// The library's entry points when its learners keep their cached predictions
/// across a model load (XGBoost before 2.0, which drops them in LoadModel),
/// else null. Resolved once: the library is never unloaded. The version is the
/// library's own, not the package's text, which callers may rebind.
const NativeXgb* stale_cache_library() {
    static NativeXgb api;
    static int state = 0;  // 0 unresolved, 1 usable, -1 not needed
    if (state) return state > 0 ? &api : nullptr;

    Ref lib = Ref::borrow(original(Original::xgboost)).attr("core"_s).attr("_LIB"_s);
    Ref ctypes = Ref::steal(PyImport_ImportModule("ctypes"));
    Ref cast = ctypes.attr("cast"_s);
    Ref c_void_p = ctypes.attr("c_void_p"_s);
    auto address = [&](PyObject* name) {
        Ref p = cast(lib.attr(name), c_void_p).attr("value"_s);
        void* a = p.is_none() ? nullptr : PyLong_AsVoidPtr(p.get());
        if (!a && PyErr_Occurred()) throw PyErrorSet{};
        return a;
    };
    int major = 0, minor = 0, patch = 0;
    if (void* version = address("XGBoostVersion"_s))
        reinterpret_cast<void (*)(int*, int*, int*)>(version)(&major, &minor, &patch);
    if (major >= 2) {
        state = -1;
        return nullptr;
    }
    NativeXgb found;
    found.create = reinterpret_cast<decltype(found.create)>(address("XGBoosterCreate"_s));
    found.free = reinterpret_cast<decltype(found.free)>(address("XGBoosterFree"_s));
    found.save_config = reinterpret_cast<decltype(found.save_config)>(address("XGBoosterSaveJsonConfig"_s));
    found.load_config = reinterpret_cast<decltype(found.load_config)>(address("XGBoosterLoadJsonConfig"_s));
    if (!found.create || !found.free || !found.save_config || !found.load_config) {
        state = -1;
        return nullptr;
    }
    api = found;
    state = 1;
    return &api;
}

/// Raises the package's own XGBoostError for a failed native call, with the
/// library's message: xgboost.core._check_call(rc).
void check_native(int rc) {
    if (rc == 0) return;
    Ref check_call = Ref::borrow(original(Original::xgboost)).attr("core"_s).attr("_check_call"_s);
    check_call(py_int(rc));
    PyErr_Format(PyExc_SystemError, "XGBoost call failed with code %d", rc);
    throw PyErrorSet{};
}

/// Owns a native learner until it is handed to a booster.
class OwnedLearner {
public:
    OwnedLearner(const NativeXgb& api, void* h) noexcept : api_(api), h_(h) {}
    OwnedLearner(const OwnedLearner&) = delete;
    OwnedLearner& operator=(const OwnedLearner&) = delete;
    ~OwnedLearner() {
        if (h_) api_.free(h_);
    }
    void* get() const noexcept { return h_; }
    void* release() noexcept {
        void* h = h_;
        h_ = nullptr;
        return h;
    }

private:
    const NativeXgb& api_;
    void* h_;
};

/// True when `booster` is exactly XGBoost's Booster with the load_model
/// captured at import, neither replaced on the class nor shadowed on the
/// instance: then the load that follows is the library's own, made on
/// whichever learner the handle holds.
bool plain_booster(PyObject* booster) {
    PyObject* type = original(Original::xgb_booster);
    if (!type || reinterpret_cast<PyObject*>(Py_TYPE(booster)) != type) return false;
    PyObject* load_model = original(Original::xgb_load_model);
    if (!load_model || PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "load_model") != load_model)
        return false;
    PyObject** dictptr = _PyObject_GetDictPtr(booster);
    return !(dictptr && *dictptr && PyDict_GetItemString(*dictptr, "load_model"));
}

}  // namespace

FreshLearner::FreshLearner(PyObject* booster) {
    if (!plain_booster(booster)) return;
    const NativeXgb* api = stale_cache_library();
    if (!api) return;
    // The booster's handle is a ctypes.c_void_p; it is changed in place, so
    // whoever holds that object follows the booster to its new learner.
    Ref handle = getattr_optional(booster, "handle"_s);
    if (!handle) return;
    Ref c_void_p = Ref::steal(PyImport_ImportModule("ctypes")).attr("c_void_p"_s);
    if (!Py_IS_TYPE(handle.get(), reinterpret_cast<PyTypeObject*>(c_void_p.get()))) return;
    Ref value = handle.attr("value"_s);
    if (value.is_none()) return;
    void* old = PyLong_AsVoidPtr(value.get());
    if (!old) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return;
    }

    // The old learner's configuration. A load resets the booster's and the
    // objective's settings on any learner and keeps the rest (learner
    // parameters, metrics, threads, seed), so the new learner starts from all
    // of it and the load leaves both alike; the save_raw before the load has
    // configured the old one, so nothing is pending there. Set before the
    // model, it also gives the load its thread count: a learner without it
    // loads with every core of the machine, which on a busy one costs tens of
    // milliseconds.
    std::uint64_t len = 0;
    const char* text = nullptr;
    check_native(api->save_config(old, &len, &text));
    const std::string config(text, static_cast<std::size_t>(len));

    void* created = nullptr;
    check_native(api->create(nullptr, 0, &created));
    OwnedLearner fresh(*api, created);
    check_native(api->load_config(fresh.get(), config.c_str()));
    Ref address = Ref::steal(PyLong_FromVoidPtr(fresh.get()));
    handle.set_attr("value"_s, address.get());

    api_ = api;
    handle_ = std::move(handle);
    old_ = old;
    fresh_ = fresh.release();
}

FreshLearner::~FreshLearner() {
    if (!fresh_) return;
    // The load raised: the booster goes back to its own learner, which the
    // failed load never touched, and the error stays the one raised.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* address = PyLong_FromVoidPtr(old_);
    if (address && PyObject_SetAttrString(handle_.get(), "value", address) == 0) {
        api_->free(fresh_);
    } else {
        // Still on the new learner: that one stays, the old one goes.
        PyErr_Clear();
        api_->free(old_);
    }
    Py_XDECREF(address);
    PyErr_Restore(type, value, tb);
}

void FreshLearner::commit() {
    if (!fresh_) return;
    fresh_ = nullptr;
    // The old learner's cached predictions go with it.
    check_native(api_->free(old_));
}

}  // namespace qv
