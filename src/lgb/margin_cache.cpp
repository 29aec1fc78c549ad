// The LightGBM callback's margin cache.
//
// Refining the last tree needs the prediction of every earlier tree on the
// refinement rows, and asking `predict` for it every iteration costs far more
// than training. LightGBM's raw prediction of a row is a double that starts
// at 0 and adds each tree's leaf value in tree order (GBDT::PredictRaw), so
// the prediction of trees 0..k is the one of trees 0..k-1 plus tree k's leaf
// value of the row, added in double: the cache keeps, per refinement row, that
// running sum, starts it from the library's own prediction (or from the empty
// sum, 0, at the booster's first tree), and after each write-back adds the
// refined tree's leaf values as the booster stores them, read back through
// LGBM_BoosterGetLeafValue (LightGBM stores |v| <= 1e-35 as 0).
//
// The cache serves an iteration only when it can show that it is current:
// the same booster object and native handle, the iteration after the last
// one, one tree more than it has summed, the earlier trees' leaf values as
// they were after the last write-back (a fingerprint read through the C API;
// of each tree the leaves up to the highest one a refinement row reaches,
// the only ones its margin holds), the same X, y and weights objects, and X's
// contents unchanged (a hash of the feature matrix's bytes). Anything else is
// recomputed with the library's prediction, and the cache continues from
// there. It is kept outside the callback object (a WeakStore entry per fold
// that dies with the callback) and holds only a weak reference to the
// booster.
//
// An iteration in which LightGBM grew no tree (it stops growing once no split
// meets its requirements, and still calls the callbacks) is one whose
// refinement would write again the values the last one wrote, when the trees,
// the rows, the labels and weights (hashed too) and the booster's params are
// as they were: such an iteration writes nothing. While params change in
// nothing but the learning rate, the booster's kind is the one its model text
// gave at the last refinement that read it, and the text is not read again.
// Leaves are written through LightGBM's own C function while the booster's
// writer is LightGBM's (or the module's) own, which would make the same call.
#include "lgb/margin_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frame/api.h"
#include "frame/function.h"
#include "lgb/contents_hash.h"
#include "lgb/kind.h"
#include "lgb/last_tree.h"
#include "lgb/native_booster.h"
#include "py/array.h"
#include "py/weak_store.h"

namespace qv::lgb {
namespace {

// ---- what the cache compares ----

/// An object compared by identity, kept through a weak reference where its
/// type has them (so the cache keeps nothing alive), else by a reference.
class Same {
public:
    void keep(PyObject* o) {
        PyObject* w = PyWeakref_NewRef(o, nullptr);
        if (w) {
            ref_ = Ref::steal(w);
            weak_ = true;
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
        PyErr_Clear();
        ref_ = Ref::borrow(o);
        weak_ = false;
    }
    bool is(PyObject* o) const {
        if (!ref_) return false;
        // A dead weak reference gives None, which has no weak references of its own.
        return (weak_ ? PyWeakref_GetObject(ref_.get()) : ref_.get()) == o;
    }

private:
    Ref ref_;
    bool weak_ = false;
};

/// A booster's params as one refinement saw them: each entry's key and value
/// object. Only a dict of texts, numbers and None is kept (a value of any
/// other type could change in place); else nothing is.
struct Params {
    bool kept = false;
    std::vector<std::pair<Ref, Ref>> items;
};

Params params_of(PyObject* booster) {
    Params p;
    Ref params = getattr_optional(booster, "params"_s);
    if (!params || !PyDict_CheckExact(params.get())) return p;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(params.get(), &pos, &key, &value)) {
        const bool plain = PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
                           PyBool_Check(value) || value == Py_None;
        if (!PyUnicode_CheckExact(key) || !plain) return Params{};
        p.items.emplace_back(Ref::borrow(key), Ref::borrow(value));
    }
    p.kept = true;
    return p;
}

/// How the params now differ from those `before` kept.
enum class ParamsChange { none, learning_rate, other };

ParamsChange params_change(const Params& before, const Params& now) {
    if (!before.kept || !now.kept || before.items.size() != now.items.size()) return ParamsChange::other;
    ParamsChange change = ParamsChange::none;
    for (std::size_t i = 0; i < now.items.size(); ++i) {
        // A dict keeps its order, so the same keys come in the same places
        // unless one was removed and another added.
        const auto& [key, value] = now.items[i];
        const auto& [old_key, old_value] = before.items[i];
        if (PyUnicode_Compare(key.get(), old_key.get()) != 0) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            return ParamsChange::other;
        }
        if (value.get() == old_value.get()) continue;
        Py_ssize_t n = 0;
        const char* k = PyUnicode_AsUTF8AndSize(key.get(), &n);
        if (!k) throw PyErrorSet{};
        // A learning-rate schedule changes only the value the refinement reads
        // from params every iteration, not the kind of the booster.
        if (rules::canonical_param(std::string_view(k, static_cast<std::size_t>(n))) != "learning_rate")
            return ParamsChange::other;
        change = ParamsChange::learning_rate;
    }
    return change;
}

/// What the cache holds for one callback object.
struct Margins {
    bool valid = false;     // false while a refinement runs, and after one that failed
    std::uint64_t run = 0;  // the refinement that last took this entry
    Same booster;           // weak: the cache never keeps a booster alive
    Ref handle;             // the booster's handle object (a ctypes pointer) and its address
    void* address = nullptr;
    long long iteration = 0;  // env.iteration of the last refinement
    Same X, y, weights;
    std::uint64_t x_hash = 0;
    std::optional<std::uint64_t> y_hash, w_hash;  // of their contents, where they are arrays it can read
    Params params;                                // booster.params as the last refinement saw them
    std::optional<rules::ModelKind> kind;         // the kind that refinement read from the model text
    std::vector<int> leaf_counts;  // of trees 0..k (below k, or only up to the highest leaf a row reaches)
    std::uint64_t trees_hash = 0;  // fingerprint of the leaf values of trees 0..k
    std::vector<double> margin;    // per row: predict(X, num_iteration=k + 1), raw (per class, side by side)
    long long per_iteration = 1;   // trees per iteration: one per class of a multiclass booster
};

/// The caches of one callback object: one per fold of lgb.cv (one alone in
/// plain training), each in a place of its own so that a pointer to one stays
/// valid while another is made.
struct Folds {
    std::vector<std::unique_ptr<Margins>> caches;
};

WeakStore<Folds>& store() {
    static WeakStore<Folds>& s = *new WeakStore<Folds>;
    return s;
}

/// The cache of `callback` for `fold`, or null when there is none.
Margins* find_margins(PyObject* callback, std::size_t fold) {
    Folds* f = store().find(callback);
    return f && fold < f->caches.size() ? f->caches[fold].get() : nullptr;
}

/// Drops the cache of `callback` for `fold`.
void forget(PyObject* callback, std::size_t fold) {
    Folds* f = store().find(callback);
    if (f && fold < f->caches.size()) f->caches[fold].reset();
}

/// The cache of `callback` for `fold`, made when there is none; null when
/// the callback's type takes no weak references (a subclass with __slots__,
/// say).
Margins* margins_of(PyObject* callback, std::size_t fold) {
    Folds* f = nullptr;
    try {
        f = &store().obtain(callback);
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        return nullptr;
    }
    if (fold >= f->caches.size()) f->caches.resize(fold + 1);
    if (!f->caches[fold]) f->caches[fold] = std::make_unique<Margins>();
    return f->caches[fold].get();
}

std::optional<long long> exact_int(PyObject* o) {
    if (!PyLong_CheckExact(o)) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow) return std::nullopt;
    return v;
}

/// True when the module's global refine_last_tree_lgb is the module's own
/// function: only then may the callback refine through the cache instead of
/// calling it. The function type has no constructor, and a function's code
/// object (read-only) names the table entry it was made from.
bool refine_is_original(PyObject* f) {
    if (Py_TYPE(f) != function_type()) return false;
    Ref code = Ref::borrow(f).attr("__code__"_s);
    Ref qualname = getattr_optional(code.get(), "co_qualname"_s);
    return qualname && PyUnicode_Check(qualname.get()) &&
           PyUnicode_CompareWithASCIIString(qualname.get(), "refine_last_tree_lgb") == 0;
}

/// False when the environment switches the cache off (QV_MARGIN_CACHE=0): the
/// tests' way of forcing the library's prediction every iteration.
bool cache_enabled() {
    const char* v = std::getenv("QV_MARGIN_CACHE");
    return !(v && std::string_view(v) == "0");
}

/// Leaf index `v` of a tree of `count` leaves, or -1 when it is none.
template <class K>
inline long long leaf_index(K v, long long count) {
    if constexpr (std::is_floating_point_v<K>) {
        if (!(v >= 0 && v < static_cast<K>(count))) return -1;
        const auto i = static_cast<long long>(v);
        return static_cast<K>(i) == v ? i : -1;
    } else {
        return v >= 0 && v < count ? static_cast<long long>(v) : -1;
    }
}

/// margin[i * K + j] += values[leaf of that entry] for every row i (K trees
/// per iteration, j the tree's class; K = 1 for one tree per iteration); false
/// (margin partly updated) when a leaf index is none of the tree's.
template <class K_>
bool add_leaves(const ArrayView& leaves, const std::vector<double>& values, std::vector<double>& margin, std::size_t K,
                std::size_t j) {
    const char* p = leaves.data();
    const Py_ssize_t stride = leaves.stride();
    const auto count = static_cast<long long>(values.size());
    for (std::size_t e = j; e < margin.size(); e += K) {
        K_ v;
        std::memcpy(&v, p + static_cast<Py_ssize_t>(e) * stride, sizeof v);
        const long long leaf = leaf_index(v, count);
        if (leaf < 0) return false;
        margin[e] += values[static_cast<std::size_t>(leaf)];
    }
    return true;
}

bool add_leaves(const ArrayView& leaves, const std::vector<double>& values, std::vector<double>& margin, std::size_t K,
                std::size_t j) {
    switch (leaves.dtype()) {
        case Dtype::i32: return add_leaves<std::int32_t>(leaves, values, margin, K, j);
        case Dtype::i64: return add_leaves<std::int64_t>(leaves, values, margin, K, j);
        case Dtype::f32: return add_leaves<float>(leaves, values, margin, K, j);
        case Dtype::f64: return add_leaves<double>(leaves, values, margin, K, j);
        default: return false;
    }
}

/// `a` as one flat row-major vector (numpy's reshape): new reference.
Ref flattened(const Ref& a) { return call(a.attr("reshape"_s), {py_int(-1).get()}); }

/// Brings the cache up to date after the refinement `seen` of the last
/// iteration's trees k.. (one, or one per class): the margin of trees 0..k..
/// and the fingerprint of their leaves, the margins of a row's classes side by
/// side. Leaves the cache invalid when anything it reads is not as expected.
void update(Margins& m, bool current, const LastTree& seen, const Native& n, PyObject* booster) {
    const std::optional<long long> trees = exact_int(seen.num_trees.get());
    const long long per = seen.per_iteration;
    std::vector<long long> refined;  // leaf counts of the refined trees
    if (per == 1) {
        const std::optional<long long> leaves_count = exact_int(seen.num_leaves.get());
        if (!leaves_count) return;
        refined.push_back(*leaves_count);
    } else {
        refined = seen.tree_leaves;
    }
    if (!trees || per < 1 || static_cast<long long>(refined.size()) != per || *trees < per || *trees > (1LL << 30))
        return;
    for (long long c : refined)
        if (c < 1 || c > (1LL << 24)) return;
    // The trees refined must be the native booster's last ones.
    if (n.trees() != *trees) return;
    const long long k = *trees - per;
    const auto K = static_cast<std::size_t>(per);

    ArrayView leaves;
    const Ref flat_leaves = per == 1 ? seen.leaves : flattened(seen.leaves);
    if (!leaves.open(flat_leaves.get(), Shape::vector_or_column)) return;
    const std::size_t entries = static_cast<std::size_t>(leaves.size());
    if (entries % K != 0) return;

    // The earlier trees' fingerprint, and the margin they give.
    std::vector<int> counts;
    std::uint64_t h = hash_seed;
    if (current) {
        if (static_cast<long long>(m.leaf_counts.size()) != k) return;
        counts = std::move(m.leaf_counts);
        h = m.trees_hash;  // checked against the booster before this refinement
        if (m.margin.size() != entries) return;
    } else if (seen.first_tree) {
        m.margin.assign(entries, 0.0);  // predict's empty sum
    } else {
        ArrayView pred;
        const Ref flat_pred = per == 1 ? seen.pred : flattened(seen.pred);
        if (!pred.open(flat_pred.get()) || pred.dtype() != Dtype::f64 ||
            static_cast<std::size_t>(pred.size()) != entries)
            return;
        m.margin.resize(entries);
        for (std::size_t i = 0; i < entries; ++i)
            std::memcpy(&m.margin[i], pred.data() + static_cast<Py_ssize_t>(i) * pred.stride(), sizeof(double));
        std::optional<std::vector<int>> earlier = leaf_counts(booster, k);
        if (!earlier) return;
        std::optional<std::uint64_t> eh = trees_hash(n, *earlier);
        if (!eh) return;
        counts = std::move(*earlier);
        h = *eh;
    }

    // The refined trees' leaves as stored after the write-back.
    std::vector<double> values;
    for (std::size_t j = 0; j < K; ++j) {
        const int tree = static_cast<int>(k) + static_cast<int>(j);
        if (!leaf_values(n, tree, static_cast<int>(refined[j]), values)) return;
        if (!add_leaves(leaves, values, m.margin, K, j)) return;
        counts.push_back(static_cast<int>(refined[j]));
        h = mix(h, tree_hash(tree, values));
    }
    m.leaf_counts = std::move(counts);
    m.trees_hash = h;
    m.per_iteration = per;
    m.valid = true;
}

}  // namespace

bool refine_with_margin_cache(PyObject* callback, std::size_t fold, PyObject* booster, PyObject* iteration, PyObject* X,
                              PyObject* y, PyObject* weights) {
    // 1. Whether the cache may serve this call at all.
    if (!cache_enabled() || !refine_is_original(global("refine_last_tree_lgb"_s).get())) {
        forget(callback, fold);
        return false;
    }
    Ref booster_type = getattr_optional(global("lgb"_s).get(), "Booster"_s);
    if (!booster_type || reinterpret_cast<PyObject*>(Py_TYPE(booster)) != booster_type.get()) {
        forget(callback, fold);
        return false;
    }
    const std::optional<long long> epoch = exact_int(iteration);
    std::optional<Native> n = epoch ? native(booster) : std::nullopt;
    int threads = 1;
    if (n) {
        Ref t = trained_threads(booster);
        if (t) threads = static_cast<int>(std::min<long long>(PyLong_AsLongLong(t.get()), 256));
    }
    std::optional<std::uint64_t> x_hash = n ? features_hash(X, threads) : std::nullopt;
    if (!x_hash) {
        forget(callback, fold);
        return false;
    }
    // What runs Python code (which may call this callback again and drop its
    // cache) comes before the cache entry is looked up.
    Params params = params_of(booster);
    Ref num_trees = call(Ref::borrow(booster).attr("num_trees"_s), {});
    const std::optional<long long> trees = exact_int(num_trees.get());
    Margins* m = margins_of(callback, fold);
    if (!m) {
        forget(callback, fold);
        return false;
    }
    const std::optional<std::uint64_t> y_hash = is_ndarray(y) ? array_hash(y, hash_seed, threads) : std::nullopt;
    const std::optional<std::uint64_t> w_hash =
        is_ndarray(weights) ? array_hash(weights, hash_seed, threads) : std::nullopt;

    // 2. Whether it is current: the same booster, handle and data, the
    // iteration after its last one, one tree more than it has summed (or
    // none more: an iteration in which LightGBM grew no tree), and the trees
    // as the last write-back left them.
    const auto summed = static_cast<long long>(m->leaf_counts.size());
    const bool same = m->valid && m->booster.is(booster) && m->handle.is(n->handle.get()) && m->address == n->address &&
                      *epoch == m->iteration + 1 && trees && m->X.is(X) && m->x_hash == *x_hash && m->y.is(y) &&
                      m->weights.is(weights) && n->trees() == *trees;
    bool current = same && *trees == summed + m->per_iteration;
    bool idle = same && *trees == summed && summed > 0;
    if (current || idle) {
        const std::optional<std::uint64_t> h = trees_hash(*n, m->leaf_counts);
        current = current && h && *h == m->trees_hash;
        idle = idle && h && *h == m->trees_hash;
    }
    const ParamsChange change = params_change(m->params, params);

    // An iteration that grew no tree: refining the last tree again would
    // write the values it holds, when its rows, labels, weights and the
    // booster's params are all as that refinement had them.
    if (idle && change == ParamsChange::none && y_hash && m->y_hash == y_hash && m->w_hash == w_hash &&
        (weights == Py_None || w_hash)) {
        m->iteration = *epoch;
        return true;
    }

    // 3. The refinement, from the cached margin when it is current (an array
    // of its own, so nothing the refinement calls can reach the cache), and
    // with the kind the model text gave when nothing it depends on changed.
    static std::uint64_t runs = 0;
    const std::uint64_t run = ++runs;
    m->valid = false;
    m->run = run;
    LastTree seen;
    std::optional<rules::ModelKind> kind;
    if (current) {
        void* data = nullptr;
        seen.earlier = new_array("float64", static_cast<Py_ssize_t>(m->margin.size()), &data);
        if (!m->margin.empty()) std::memcpy(data, m->margin.data(), m->margin.size() * sizeof(double));
        if (change != ParamsChange::other && m->kind) {
            kind = m->kind;
            seen.kind = &*kind;
        }
    }
    seen.set_leaf = n->set;
    seen.address = n->address;
    refine_last_tree(booster, X, y, weights, &seen);

    // 4. The cache after the write-back. The refinement may have run Python
    // code that called this callback again: look the entry up again, and
    // leave it to that call unless it is still this refinement's.
    m = find_margins(callback, fold);
    if (!m || m->run != run || !seen.leaves) return true;
    update(*m, current, seen, *n, booster);
    if (!m->valid) return true;
    m->booster.keep(booster);
    m->handle = n->handle;
    m->address = n->address;
    m->iteration = *epoch;
    m->X.keep(X);
    m->y.keep(y);
    m->weights.keep(weights);
    m->x_hash = *x_hash;
    m->y_hash = y_hash;
    m->w_hash = w_hash;
    m->params = std::move(params);
    if (kind)
        m->kind = std::move(kind);
    else if (seen.kind_used.has_text)
        m->kind = std::move(seen.kind_used);
    else
        m->kind.reset();
    return true;
}

}  // namespace qv::lgb
