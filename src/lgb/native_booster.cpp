// The LightGBM booster as the margin cache reads it (native_booster.h).
#include "lgb/native_booster.h"

#include <cstring>
#include <string_view>

#include "frame/api.h"
#include "frame/function.h"
#include "lgb/contents_hash.h"
#include "lgb/setter.h"

namespace qv::lgb {
namespace {

inline std::uint64_t bits(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

/// The address of the C function `name` of the library `lib`, resolved by
/// name (CDLL.__getitem__ looks it up every time, whatever has been assigned
/// to the library's attributes); null when ctypes gives no address.
void* symbol(const Ref& ctypes, const Ref& lib, PyObject* name) {
    Ref f = lib.item(name);
    Ref address = ctypes.attr("cast"_s)(f, ctypes.attr("c_void_p"_s)).attr("value"_s);
    if (!PyLong_CheckExact(address.get())) return nullptr;
    void* p = PyLong_AsVoidPtr(address.get());
    if (!p && PyErr_Occurred()) throw PyErrorSet{};
    return p;
}

/// True when `f` is a function of the module `module` under the qualified
/// name `qualname`: the code LightGBM ships, not a replacement.
bool function_of(PyObject* f, PyObject* module, const char* qualname) {
    if (!PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != PyModule_GetDict(module)) return false;
    Ref q = Ref::borrow(f).attr("__qualname__"_s);
    return PyUnicode_Check(q.get()) && PyUnicode_CompareWithASCIIString(q.get(), qualname) == 0;
}

/// True when writing a leaf through the C function at `set` is what the
/// refinement's writer would do: from LightGBM 4.0 the booster's own
/// set_leaf_output (not one replaced on the class or the object), before it
/// the module's own lgb_set_leaf_output; either passes the value to
/// `_LIB.LGBM_BoosterSetLeafValue` (the very function at `set`) through
/// LightGBM's own _safe_call, which on success does nothing more.
bool writes_through(PyObject* booster, const Ref& ctypes, const Ref& lib, void* set) {
    Ref basic = global("lgb"_s).attr("basic"_s);
    if (!PyModule_Check(basic.get())) return false;
    Ref version = global("lgb"_s).attr("__version__"_s);
    if (compare(version.get(), "4.0.0"_s, Py_LT).truthy()) {
        Ref setter = global("lgb_set_leaf_output"_s);
        if (Py_TYPE(setter.get()) != function_type()) return false;
        Ref code = setter.attr("__code__"_s);
        Ref qualname = getattr_optional(code.get(), "co_qualname"_s);
        if (!qualname || !PyUnicode_Check(qualname.get()) ||
            PyUnicode_CompareWithASCIIString(qualname.get(), "lgb_set_leaf_output") != 0)
            return false;
    } else {
        Ref method = Ref::borrow(booster).attr("set_leaf_output"_s);
        if (!PyMethod_Check(method.get()) || PyMethod_GET_SELF(method.get()) != booster ||
            !function_of(PyMethod_GET_FUNCTION(method.get()), basic.get(), "Booster.set_leaf_output"))
            return false;
    }
    Ref safe_call = basic.attr("_safe_call"_s);
    if (!function_of(safe_call.get(), basic.get(), "_safe_call")) return false;
    if (basic.attr("_LIB"_s).get() != lib.get()) return false;
    Ref bound = lib.attr("LGBM_BoosterSetLeafValue"_s);
    if (!check(PyObject_IsInstance(bound.get(), ctypes.attr("_CFuncPtr"_s).get()))) return false;
    Ref address = ctypes.attr("cast"_s)(bound, ctypes.attr("c_void_p"_s)).attr("value"_s);
    return PyLong_CheckExact(address.get()) && PyLong_AsVoidPtr(address.get()) == set;
}

}  // namespace

/// The booster's handle and the two C functions the cache reads it with, looked
/// up by name in the library the lightgbm package loaded; nullopt when either
/// is not what the package keeps (a ctypes.c_void_p that is not null, a
/// ctypes.CDLL).
std::optional<Native> native(PyObject* booster) {
    Ref ctypes = Ref::steal(PyImport_ImportModule("ctypes"));
    Native n;
    n.handle = booster_handle(booster);
    Ref void_p = ctypes.attr("c_void_p"_s);
    if (reinterpret_cast<PyObject*>(Py_TYPE(n.handle.get())) != void_p.get()) return std::nullopt;
    Ref address = n.handle.attr("value"_s);
    if (!PyLong_CheckExact(address.get())) return std::nullopt;
    n.address = PyLong_AsVoidPtr(address.get());
    if (!n.address) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return std::nullopt;
    }
    Ref lib = global("lgb"_s).attr("basic"_s).attr("_LIB"_s);
    if (reinterpret_cast<PyObject*>(Py_TYPE(lib.get())) != ctypes.attr("CDLL"_s).get()) return std::nullopt;
    void* get = symbol(ctypes, lib, "LGBM_BoosterGetLeafValue"_s);
    void* total = symbol(ctypes, lib, "LGBM_BoosterNumberOfTotalModel"_s);
    if (!get || !total) return std::nullopt;
    n.get = reinterpret_cast<GetLeafValue>(get);
    n.total = reinterpret_cast<TotalModels>(total);
    if (void* set = symbol(ctypes, lib, "LGBM_BoosterSetLeafValue"_s); set && writes_through(booster, ctypes, lib, set))
        n.set = reinterpret_cast<SetLeafValue>(set);
    return n;
}

/// Leaf values 0..count-1 of tree `tree` as the booster stores them; false
/// when the library refuses one.
bool leaf_values(const Native& n, int tree, int count, std::vector<double>& out) {
    out.resize(static_cast<std::size_t>(count));
    for (int leaf = 0; leaf < count; ++leaf)
        if (n.get(n.address, tree, leaf, &out[static_cast<std::size_t>(leaf)]) != 0) return false;
    return true;
}

/// The fingerprint of tree `tree` with leaf values `values`.
std::uint64_t tree_hash(int tree, const std::vector<double>& values) {
    std::uint64_t h = mix(hash_seed, static_cast<std::uint64_t>(tree));
    h = mix(h, values.size());
    for (double v : values) h = mix(h, bits(v));
    return h;
}

/// The fingerprint of trees 0..counts.size()-1 (tree t read up to leaf
/// counts[t] - 1), or nullopt when the library refuses a leaf: each tree's
/// own fingerprint folded in tree order. The reads run on one thread: each
/// takes the booster's shared lock, whose own mutex makes concurrent readers
/// slower than one.
std::optional<std::uint64_t> trees_hash(const Native& n, const std::vector<int>& counts) {
    std::uint64_t h = hash_seed;
    std::vector<double> values;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        if (!leaf_values(n, static_cast<int>(t), counts[t], values)) return std::nullopt;
        h = mix(h, tree_hash(static_cast<int>(t), values));
    }
    return h;
}

/// The leaf counts of the booster's first `k` trees from its model text, or
/// nullopt when the text does not list exactly trees 0..k-1.
std::optional<std::vector<int>> leaf_counts(PyObject* booster, long long k) {
    Ref text = call(Ref::borrow(booster).attr("model_to_string"_s), {},
                    {Kw("num_iteration"_s, py_int(k)), Kw("start_iteration"_s, py_int(0))});
    if (!PyUnicode_Check(text.get())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!s) throw PyErrorSet{};
    std::string_view rest(s, static_cast<std::size_t>(size));
    std::vector<int> counts;
    bool in_tree = false;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("Tree=")) {
            if (in_tree) return std::nullopt;  // a tree without its leaf count
            long long index = 0;
            for (char c : line.substr(5)) {
                if (c < '0' || c > '9' || index > (1LL << 31)) return std::nullopt;
                index = index * 10 + (c - '0');
            }
            if (index != static_cast<long long>(counts.size())) return std::nullopt;
            in_tree = true;
        } else if (in_tree && line.starts_with("num_leaves=")) {
            long long v = 0;
            const std::string_view digits = line.substr(11);
            if (digits.empty()) return std::nullopt;
            for (char c : digits) {
                if (c < '0' || c > '9' || v > (1LL << 30)) return std::nullopt;
                v = v * 10 + (c - '0');
            }
            if (v < 1) return std::nullopt;
            counts.push_back(static_cast<int>(v));
            in_tree = false;
        } else if (line == "end of trees") {
            break;
        }
    }
    if (in_tree || static_cast<long long>(counts.size()) != k) return std::nullopt;
    return counts;
}

}  // namespace qv::lgb
