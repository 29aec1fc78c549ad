#include "xgb/training.h"

#include <cstdlib>
#include <cstring>

#include "kernels/margin_step.h"
#include "py/array.h"

namespace qv {

namespace {

unsigned long long order = 0;

}  // namespace

/// False when the environment sets QV_MARGIN_CACHE=0 (read at each call):
/// every refined iteration then predicts the earlier trees with the library,
/// for comparison.
bool margin_cache_enabled() {
    const char* v = std::getenv("QV_MARGIN_CACHE");
    return !(v && std::strcmp(v, "0") == 0);
}

WeakStore<Trainings>& trainings() {
    static WeakStore<Trainings>& s = *new WeakStore<Trainings>;
    return s;
}

unsigned long long next_training_order() { return ++order; }

/// The object a weak reference points to (borrowed), or null when dead.
PyObject* weak_target(const Ref& weak) {
    if (!weak) return nullptr;
    PyObject* o = PyWeakref_GetObject(weak.get());
    return o == Py_None ? nullptr : o;
}

/// The training of `booster` kept for `callback`, or null.
Training* training_of(PyObject* callback, PyObject* booster) {
    Trainings* ts = trainings().find(callback);
    if (!ts) return nullptr;
    auto it = ts->by_booster.find(booster);
    if (it == ts->by_booster.end() || weak_target(it->second.booster) != booster) return nullptr;
    return &it->second;
}

/// The refined trees kept by `t` below `rounds`, as a write of all of them.
TreeWrites writes_of(const Training& t, long long rounds, std::vector<Ref>& positions) {
    TreeWrites w;
    for (const auto& [k, list] : t.trees) {
        if (k >= rounds * t.per_round) continue;
        w.lists.push_back(list.get());
        positions.push_back(py_int(k));
    }
    w.positions = [&positions] { return positions; };
    w.document_position = [&positions](std::size_t i) { return positions[i]; };
    w.check_length = true;
    return w;
}

/// The booster with the trees refined below round `k` carrying their new
/// values: a copy, or the booster itself when none is refined yet.
Ref refined_so_far(const Training& t, const Ref& booster, long long k) {
    if (t.trees.empty()) return booster;
    std::vector<Ref> positions;
    TreeWrites w = writes_of(t, k, positions);
    w.copy = Py_True;
    return write_trees(booster, w);
}

namespace {

/// The matrix's base margin (get_base_margin()) into `out`; false when it is
/// not a float32 vector.
bool read_base_margin(const Ref& dmatrix, std::vector<float>& out) {
    Ref bm = dmatrix.attr("get_base_margin"_s)();
    ArrayView v;
    if (!v.open(bm.get()) || v.dtype() != Dtype::f32) return false;
    out.resize(static_cast<std::size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        std::memcpy(&out[static_cast<std::size_t>(i)], v.data() + i * v.stride(), 4);
    return true;
}

/// The library's prediction of trees [0, k) for the refinement rows, the
/// trees refined so far carrying their new values (in a copy of the model,
/// the booster itself when none is refined yet). Kept as the margin when it
/// is one float32 value per row.
Ref library_prediction(Training& t, const Ref& booster, const Ref& dmatrix, const Ref& iteration, long long k,
                       bool margin) {
    Ref model = refined_so_far(t, booster, k);
    Ref range = Ref::steal(PyTuple_Pack(2, py_int(0).get(), iteration.get()));
    Ref pred = margin ? call(model.attr("predict"_s), {dmatrix.get()},
                             {Kw("iteration_range"_s, range), Kw("output_margin"_s, Py_True)})
                      : call(model.attr("predict"_s), {dmatrix.get()}, {Kw("iteration_range"_s, range)});
    t.next = -1;
    ArrayView v;
    if (!margin_cache_enabled() || !v.open(pred.get()) || v.dtype() != Dtype::f32 ||
        !PyType_SUPPORTS_WEAKREFS(Py_TYPE(dmatrix.get())))
        return pred;
    if (!read_base_margin(dmatrix, t.base_margin)) return pred;
    t.dmatrix = Ref::steal(PyWeakref_NewRef(dmatrix.get(), nullptr));
    t.margin.resize(static_cast<std::size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        std::memcpy(&t.margin[static_cast<std::size_t>(i)], v.data() + i * v.stride(), 4);
    t.next = k;
    return pred;
}

}  // namespace

/// The kept margin as a new float32 array when it is of trees [0, k) of this
/// matrix, with the same base margin; else the library's prediction.
Ref earlier_prediction(Training& t, const Ref& booster, const Ref& dmatrix, const Ref& iteration, long long k,
                       bool margin) {
    std::vector<float> bm;
    if (margin_cache_enabled() && t.next == k && weak_target(t.dmatrix) == dmatrix.get() && np_is_original() &&
        read_base_margin(dmatrix, bm) && bm.size() == t.base_margin.size() &&
        (bm.empty() || std::memcmp(bm.data(), t.base_margin.data(), bm.size() * sizeof(float)) == 0)) {
        void* p = nullptr;
        Ref arr = new_array("float32", static_cast<Py_ssize_t>(t.margin.size()), &p);
        if (!t.margin.empty()) std::memcpy(p, t.margin.data(), t.margin.size() * sizeof(float));
        return arr;
    }
    return library_prediction(t, booster, dmatrix, iteration, k, margin);
}

/// Starts the margin before tree 0 from what the refinement subtracted (the
/// matrix's base margin, or the base score for every row), as the predictor
/// starts each row.
void start_margin(Training& t, const Ref& dmatrix, const TreeRefinement& r) {
    t.next = -1;
    if (!margin_cache_enabled() || !r.start || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(dmatrix.get()))) return;
    ArrayView ids;
    if (!ids.open(r.leaf_ids.get(), Shape::vector_or_column)) return;
    if (!read_base_margin(dmatrix, t.base_margin)) return;
    const auto n = static_cast<std::size_t>(ids.size());
    ArrayView v;
    if (v.open(r.start.get())) {
        // The base margin, or the margin XGBoost starts every row from.
        if (v.dtype() != Dtype::f32 || static_cast<std::size_t>(v.size()) != n) return;
        t.margin.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(&t.margin[i], v.data() + static_cast<Py_ssize_t>(i) * v.stride(), 4);
    } else {
        Ref f32 = Ref::borrow(original(Original::numpy)).attr("float32"_s);
        if (!t.base_margin.empty() || reinterpret_cast<PyObject*>(Py_TYPE(r.start.get())) != f32.get()) return;
        const double d = PyFloat_AsDouble(r.start.get());
        if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        t.margin.assign(n, static_cast<float>(d));
    }
    t.dmatrix = Ref::steal(PyWeakref_NewRef(dmatrix.get(), nullptr));
    t.next = 0;
}

/// Adds each row's value in tree k, as the write will store it, to a margin
/// of trees [0, k); a margin that cannot follow is dropped.
void advance_margin(Training& t, const TreeRefinement& r, long long k) {
    if (t.next != k) return;
    t.next = -1;
    ArrayView ids;
    if (!ids.open(r.leaf_ids.get(), Shape::vector_or_column) || ids.dtype() != Dtype::f32) return;
    if (static_cast<std::size_t>(ids.size()) != t.margin.size()) return;
    PyObject* list = r.split_conditions.get();
    if (!PyList_CheckExact(list)) return;
    std::vector<float> values(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!stored_float32(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), &values[i])) return;
    if (!kern::add_leaf_values(ids.data(), ids.stride(), t.margin.size(), values.data(), values.size(), t.margin.data(),
                               1))
        return;
    t.next = k + 1;
}

}  // namespace qv
