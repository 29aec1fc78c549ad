// Values the native code keeps for a Python object without touching it: no
// attribute is set and no reference to the object is held, so the object
// stays as its user made it, and the value goes when the object goes.
#pragma once

#include <unordered_map>

#include "ref.h"

namespace qv {

/// Values of type T kept for Python objects, each entry alive exactly as long
/// as its object: a weak reference with a callback removes the entry when the
/// object is destroyed. A value must not hold a strong reference to its own
/// object (the entry would keep it alive for ever).
///
/// Make a store once and never destroy it (`static WeakStore<T>& s = *new
/// WeakStore<T>;`): its entries hold Python references, which must not be
/// released after the interpreter has finished.
template <class T>
class WeakStore {
public:
    WeakStore() = default;
    WeakStore(const WeakStore&) = delete;
    WeakStore& operator=(const WeakStore&) = delete;

    /// The value kept for `obj`, or null. The pointer stays valid until the
    /// entry is erased or its object dies.
    T* find(PyObject* obj) {
        auto it = map_.find(obj);
        return it == map_.end() ? nullptr : &it->second.value;
    }

    /// The value kept for `obj`, made (value-initialised) when there is none.
    /// Throws PyErrorSet with Python's TypeError when the type of `obj` does
    /// not support weak references.
    T& obtain(PyObject* obj) {
        if (T* v = find(obj)) return *v;
        // The callback knows the store and the key: a capsule holding the key,
        // with the store as its context.
        Ref key = Ref::steal(PyCapsule_New(obj, nullptr, nullptr));
        check(PyCapsule_SetContext(key.get(), this));
        static PyMethodDef forget_def = {"_forget", &WeakStore::forget, METH_O, nullptr};
        Ref forget = Ref::steal(PyCFunction_New(&forget_def, key.get()));
        Ref weak = Ref::steal(PyWeakref_NewRef(obj, forget.get()));
        return map_.try_emplace(obj, Entry{std::move(weak), T{}}).first->second.value;
    }

    /// Removes the value kept for `obj` (if any).
    void erase(PyObject* obj) { map_.erase(obj); }

private:
    struct Entry {
        Ref weak;  // the weak reference whose callback erases this entry
        T value;
    };

    /// The weak reference's callback: its object is being destroyed.
    static PyObject* forget(PyObject* key, PyObject* weak) {
        auto* store = static_cast<WeakStore*>(PyCapsule_GetContext(key));
        auto* obj = static_cast<PyObject*>(PyCapsule_GetPointer(key, nullptr));
        if (!store || !obj) return nullptr;
        auto it = store->map_.find(obj);
        if (it != store->map_.end() && it->second.weak.get() == weak) {
            // The entry owns `weak`, which the caller passes without a
            // reference of its own: keep it alive until the entry is gone.
            Py_INCREF(weak);
            store->map_.erase(it);
            Py_DECREF(weak);
        }
        Py_RETURN_NONE;
    }

    std::unordered_map<PyObject*, Entry> map_;
};

}  // namespace qv
