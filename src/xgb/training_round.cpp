#include "xgb/training_round.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "py/array.h"
#include "py/numpy.h"
#include "rules/xgb_kind.h"
#include "xgb/common.h"
#include "xgb/last_round.h"
#include "xgb/model_text.h"
#include "xgb/roads.h"

namespace qv {

namespace {

/// Each row's softmax of `margin` (rows × classes, row by row) as XGBoost's
/// softprob prediction computes it, as a new (rows, classes) float32 array.
Ref softmax_of(const std::vector<float>& margin, std::size_t classes) {
    const std::size_t n = classes ? margin.size() / classes : 0;
    void* p = nullptr;
    Ref flat = new_array("float32", static_cast<Py_ssize_t>(margin.size()), &p);
    float* out = static_cast<float*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = margin.data() + i * classes;
        float* o = out + i * classes;
        float wmax = row[0];
        for (std::size_t c = 1; c < classes; ++c) wmax = ::fmaxf(row[c], wmax);
        double wsum = 0.0;
        for (std::size_t c = 0; c < classes; ++c) {
            o[c] = ::expf(row[c] - wmax);
            wsum += o[c];
        }
        for (std::size_t c = 0; c < classes; ++c) o[c] /= static_cast<float>(wsum);
    }
    Ref shape = Ref::steal(
        PyTuple_Pack(2, py_int(static_cast<long long>(n)).get(), py_int(static_cast<long long>(classes)).get()));
    return flat.attr("reshape"_s)(shape);
}

/// A (rows, classes) array's values row by row into `out`, and its column
/// count; false when it is not a two-dimensional float32 array.
bool read_rows(const Ref& arr, std::vector<float>& out, std::size_t& classes) {
    if (!is_ndarray(arr.get())) return false;
    Ref shape = arr.attr("shape"_s);
    if (!PyTuple_CheckExact(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) return false;
    const Py_ssize_t cols = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1));
    if (cols == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (cols <= 0) return false;
    ArrayView v;
    if (!v.open(arr.attr("reshape"_s)(py_int(-1)).get()) || v.dtype() != Dtype::f32) return false;
    out.resize(static_cast<std::size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        std::memcpy(&out[static_cast<std::size_t>(i)], v.data() + i * v.stride(), 4);
    classes = static_cast<std::size_t>(cols);
    return true;
}

/// The matrix's base margin row by row into `out` (XGBoost gives it as
/// (rows, classes) or flat, by release); false when it is not float32.
bool read_class_base_margin(const Ref& dmatrix, std::vector<float>& out) {
    Ref bm = dmatrix.attr("get_base_margin"_s)();
    if (!is_ndarray(bm.get())) return false;
    ArrayView v;
    if (!v.open(bm.attr("reshape"_s)(py_int(-1)).get()) || v.dtype() != Dtype::f32) return false;
    out.resize(static_cast<std::size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        std::memcpy(&out[static_cast<std::size_t>(i)], v.data() + i * v.stride(), 4);
    return true;
}

/// The library's prediction of rounds [0, k), the trees refined so far
/// carrying their new values (in a copy of the model; the booster itself
/// when none is refined yet), as probabilities. Its margin is kept for the
/// next round.
Ref library_probability(Training& t, const Ref& booster, const Ref& dmatrix, const Ref& iteration, long long k) {
    Ref model = refined_so_far(t, booster, k);
    Ref range = Ref::steal(PyTuple_Pack(2, py_int(0).get(), iteration.get()));
    Ref predict = model.attr("predict"_s);
    t.next = -1;
    // Without the cache the probabilities are XGBoost's own, as
    // refine_last_round_xgb_c asks for them.
    if (!margin_cache_enabled() && !t.class_prediction)
        return call(predict, {dmatrix.get()}, {Kw("iteration_range"_s, range), Kw("strict_shape"_s, Py_True)});
    Ref margin = call(predict, {dmatrix.get()},
                      {Kw("iteration_range"_s, range), Kw("output_margin"_s, Py_True), Kw("strict_shape"_s, Py_True)});
    std::vector<float> m;
    std::size_t classes = 0;
    if (!read_rows(margin, m, classes)) {
        if (!t.class_prediction)
            return call(predict, {dmatrix.get()}, {Kw("iteration_range"_s, range), Kw("strict_shape"_s, Py_True)});
        // The margin XGBoost computes is float32; one given in another type
        // is taken as float32, as XGBoost would hold it.
        Ref f32 =
            call(global("np"_s).attr("asarray"_s), {margin.get()}, {Kw("dtype"_s, global("np"_s).attr("float32"_s))});
        if (!read_rows(f32, m, classes))
            raise_value_text("the booster's margin prediction is not one row of class margins per row");
    }
    if (margin_cache_enabled() && PyType_SUPPORTS_WEAKREFS(Py_TYPE(dmatrix.get())) &&
        read_class_base_margin(dmatrix, t.base_margin)) {
        t.dmatrix = Ref::steal(PyWeakref_NewRef(dmatrix.get(), nullptr));
        t.margin = m;
        t.next = k;
    }
    return softmax_of(m, classes);
}

/// The probabilities of rounds [0, k) for the refinement rows, trees refined
/// so far carrying their new values: from the kept margin when it is of this
/// matrix and round, with the same base margin; else from the library.
Ref earlier_probability(Training& t, const Ref& booster, const Ref& dmatrix, const Ref& iteration, long long k) {
    std::vector<float> bm;
    if (margin_cache_enabled() && t.next == k && weak_target(t.dmatrix) == dmatrix.get() && np_is_original() &&
        read_class_base_margin(dmatrix, bm) && bm.size() == t.base_margin.size() &&
        (bm.empty() || std::memcmp(bm.data(), t.base_margin.data(), bm.size() * sizeof(float)) == 0))
        return softmax_of(t.margin, static_cast<std::size_t>(t.per_round));
    return library_probability(t, booster, dmatrix, iteration, k);
}

/// Starts the margin before round 0 from XGBoost's own margin before any
/// tree (the base margin, or the base score of each class).
void start_round_margin(Training& t, const Ref& dmatrix, const RoundRefinement& r) {
    t.next = -1;
    if (!margin_cache_enabled() || !r.start || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(dmatrix.get()))) return;
    std::vector<float> m;
    std::size_t classes = 0;
    if (!read_rows(r.start, m, classes) || classes != r.split_conditions.size()) return;
    if (!read_class_base_margin(dmatrix, t.base_margin)) return;
    t.margin = std::move(m);
    t.dmatrix = Ref::steal(PyWeakref_NewRef(dmatrix.get(), nullptr));
    t.next = 0;
}

/// Adds each row's value in each tree of round k, as the write will store
/// it, to its class's margin of rounds [0, k); a margin that cannot follow is
/// dropped.
void advance_round_margin(Training& t, const RoundRefinement& r, long long k) {
    if (t.next != k) return;
    t.next = -1;
    const std::size_t classes = r.split_conditions.size();
    if (classes == 0 || r.leaf_ids.size() != classes || t.margin.size() % classes != 0) return;
    const std::size_t n = t.margin.size() / classes;
    std::vector<float> m = t.margin;
    std::vector<float> values;
    for (std::size_t c = 0; c < classes; ++c) {
        ArrayView ids;
        if (!ids.open(r.leaf_ids[c].get()) || ids.dtype() != Dtype::f32 || static_cast<std::size_t>(ids.size()) != n)
            return;
        PyObject* list = r.split_conditions[c].get();
        if (!PyList_CheckExact(list)) return;
        values.resize(static_cast<std::size_t>(PyList_GET_SIZE(list)));
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!stored_float32(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), &values[i])) return;
        for (std::size_t i = 0; i < n; ++i) {
            float id;
            std::memcpy(&id, ids.data() + static_cast<Py_ssize_t>(i) * ids.stride(), 4);
            if (!(id >= 0.0f) || id >= static_cast<float>(values.size()) || std::floor(id) != id) return;
            m[i * classes + c] += values[static_cast<std::size_t>(id)];
        }
    }
    t.margin = std::move(m);
    t.next = k + 1;
}

}  // namespace

bool refines_by_rounds(Training& t, const Ref& config_text) {
    if (t.by_rounds < 0) {
        Ref config = json_loads(config_text.get());
        Ref booster = dict_path(config, {"learner"_s, "gradient_booster"_s, "name"_s});
        Ref objective = dict_path(config, {"learner"_s, "objective"_s, "name"_s});
        const bool rounds = booster && objective && PyUnicode_Check(booster.get()) &&
                            PyUnicode_Check(objective.get()) &&
                            rules::xgb_callback_refines_rounds(utf8_of(booster.get()), utf8_of(objective.get()));
        t.by_rounds = rounds ? 1 : 0;
        t.class_prediction = rounds && utf8_of(objective.get()) == "multi:softmax";
    }
    return t.by_rounds == 1;
}

void refine_round_kept(Training& t, const Ref& booster, const Ref& dmatrix, long long k, const Ref& config_text) {
    Ref iteration = py_int(k);
    EarlierRounds earlier;
    earlier.config_text = config_text;
    earlier.probability = [&](const Ref& it) { return earlier_probability(t, booster, dmatrix, it, k); };
    RoundRefinement r = compute_last_round(booster, dmatrix, iteration, &earlier);
    const auto classes = static_cast<long long>(r.split_conditions.size());
    if (k == 0) start_round_margin(t, dmatrix, r);
    t.per_round = classes;
    advance_round_margin(t, r, k);
    for (long long c = 0; c < classes; ++c) {
        const long long position = k * classes + c;
        Ref list = r.split_conditions[static_cast<std::size_t>(c)];
        bool replaced = false;
        for (auto& [kept, held] : t.trees)
            if (kept == position) {
                held = list;
                replaced = true;
            }
        if (!replaced) t.trees.emplace_back(position, list);
    }
}

}  // namespace qv
