// The Newton step of LightGBM's classifiers and count models (newton.h).
//
// Per row, natively and once: the weighted gradient and hessian of every
// class at the row's margin (rules/lgb_objectives.h). Per leaf: the rows
// whose two values are both finite, laid out in row order and summed as
// np.sum sums a float64 array (pairwise), G and H; then the leaf's value in
// numpy scalars, in LightGBM's order (CalculateSplittedLeafOutput, then the
// tree's shrinkage, then for tree 0 the initial score it holds):
// out = -T(G, alpha) / (H + lambda), clamped to +-max_delta_step where that
// is above 0, times the learning rate. A leaf no row reaches, whose rows all
// have a non-finite value, or whose H + lambda is 0 keeps its value.
#include "lgb/newton.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "py/array.h"
#include "rows/rows.h"
#include "rules/lgb_checks.h"

namespace qv::lgb {
namespace {

using rules::GradHess;
using rules::NewtonObjective;
using rules::NewtonParams;

/// params[key] (or under LightGBM's own name and aliases), else the text of
/// the model's parameters section, else an empty Ref: new reference.
Ref param_value(const Ref& b, const char* key, const rules::ModelKind& kind) {
    Ref params = getattr_optional(b.get(), "params"_s);
    if (params && !params.is_none()) {
        auto lookup = [&](std::string_view name) -> Ref {
            Ref k = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
            PyObject* v = PyObject_GetItem(params.get(), k.get());
            if (v) return Ref::steal(v);
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrorSet{};
            PyErr_Clear();
            return Ref();
        };
        if (Ref v = lookup(key)) return v;
        for (std::string_view alias : rules::param_aliases(key))
            if (Ref v = lookup(alias)) return v;
    }
    if (std::optional<std::string> text = rules::model_text_param(kind, key))
        return Ref::steal(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
    return Ref();
}

/// The parameter as LightGBM reads it into its config: a number as a double,
/// a text parsed (true / false for a flag); `otherwise` where none is given.
double param_double(const Ref& b, const char* key, const rules::ModelKind& kind, double otherwise) {
    Ref v = param_value(b, key, kind);
    if (!v || v.is_none()) return otherwise;
    if (PyUnicode_Check(v.get())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
        if (!s) throw PyErrorSet{};
        const std::string_view t = rules::trim(std::string_view(s, static_cast<std::size_t>(n)));
        if (t == "true" || t == "True") return 1.0;
        if (t == "false" || t == "False") return 0.0;
        Ref f = Ref::steal(PyFloat_FromString(v.get()));
        return PyFloat_AsDouble(f.get());
    }
    const double d = PyFloat_AsDouble(v.get());
    if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return d;
}

/// `o` as a new contiguous 1-D array of `dtype` (numpy's conversion), opened.
Ref flat(PyObject* o, const char* dtype, ArrayView& view) {
    Ref np = global("np"_s);
    Ref a = call(np.attr("ascontiguousarray"_s), {o}, {Kw("dtype"_s, py_str(dtype))});
    a = call(a.attr("reshape"_s), {py_int(-1).get()});
    if (!view.open(a.get())) {
        PyErr_SetString(PyExc_TypeError, rules::newton_unreadable_message);
        throw PyErrorSet{};
    }
    return a;
}

void raise_rows(const char* what, Py_ssize_t got, Py_ssize_t rows) {
    if (std::optional<std::string> msg = rules::rows_mismatch(what, got, rows)) {
        PyErr_SetString(PyExc_ValueError, msg->c_str());
        throw PyErrorSet{};
    }
}

/// The objective's parameters as the booster holds them.
NewtonParams newton_params(const Ref& b, const rules::ModelKind& kind, NewtonObjective o, long long classes) {
    NewtonParams p;
    p.objective = o;
    p.num_class = static_cast<int>(classes);
    p.sigmoid = param_double(b, "sigmoid", kind, 1.0);
    p.scale_pos_weight = param_double(b, "scale_pos_weight", kind, 1.0);
    p.is_unbalance = param_double(b, "is_unbalance", kind, 0.0) != 0.0;
    p.poisson_max_delta_step = param_double(b, "poisson_max_delta_step", kind, 0.7);
    p.tweedie_variance_power = param_double(b, "tweedie_variance_power", kind, 1.5);
    Ref version = global("lgb"_s).attr("__version__"_s);
    // Version texts ordered as text, as the module's other gates are.
    p.forms.poisson_product = !compare(version.get(), "4.0.0"_s, Py_LT).truthy();
    p.forms.xentropy_branched = !compare(version.get(), "4.4.0"_s, Py_LT).truthy();
    return p;
}

/// f(i) for every row i, on the booster's trained thread count where OpenMP
/// is to be had (the team LightGBM itself uses): each row's values depend on
/// that row alone, so they are the same on any number of threads.
template <class F>
void each_row(std::size_t n, int threads, F&& f) {
#ifdef _OPENMP
    if (threads > 1 && n >= 4096) {
        const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::ptrdiff_t i = 0; i < count; ++i) f(static_cast<std::size_t>(i));
        return;
    }
#else
    (void)threads;
#endif
    for (std::size_t i = 0; i < n; ++i) f(i);
}

/// The weighted gradients and hessians of row i and class k, written to
/// g[slot[k * n + i]] and h[...] (and nowhere for a slot of -1).
void gradients(const NewtonParams& p, std::size_t n, std::size_t K, const double* margin, const float* label,
               const float* w, int threads, const std::int64_t* slot, double* g, double* h) {
    auto weight = [w](std::size_t i) { return w ? static_cast<double>(w[i]) : 1.0; };
    auto put = [&](std::size_t k, std::size_t i, GradHess gh) {
        const std::int64_t at = slot[k * n + i];
        if (at < 0) return;
        g[at] = gh.g;
        h[at] = gh.h;
    };
    auto rows = [&](auto one) { each_row(n, threads, [&](std::size_t i) { put(0, i, one(i)); }); };
    switch (p.objective) {
        case NewtonObjective::binary: {
            long long pos = 0;
            for (std::size_t i = 0; i < n; ++i) pos += label[i] > 0;
            const rules::LabelWeights lw = rules::binary_label_weights(p, pos, static_cast<long long>(n) - pos);
            rows([&](std::size_t i) { return rules::binary_gradient(p, lw, label[i] > 0, margin[i], weight(i)); });
            break;
        }
        case NewtonObjective::cross_entropy:
            rows([&](std::size_t i) { return rules::cross_entropy_gradient(p, label[i], margin[i], weight(i)); });
            break;
        case NewtonObjective::poisson:
            rows([&](std::size_t i) { return rules::poisson_gradient(p, label[i], margin[i], weight(i)); });
            break;
        case NewtonObjective::gamma:
            rows([&](std::size_t i) { return rules::gamma_gradient(label[i], margin[i], weight(i)); });
            break;
        case NewtonObjective::tweedie:
            rows([&](std::size_t i) { return rules::tweedie_gradient(p, label[i], margin[i], weight(i)); });
            break;
        case NewtonObjective::multiclass: {
            std::vector<int> cls(n);
            for (std::size_t i = 0; i < n; ++i) {
                cls[i] = rules::softmax_class(label[i], p.num_class);
                if (cls[i] < 0) {
                    PyErr_SetString(PyExc_ValueError, rules::softmax_label_message(p.num_class).c_str());
                    throw PyErrorSet{};
                }
            }
            std::vector<double> recs(n * K);
            each_row(n, threads, [&](std::size_t i) {
                double* rec = recs.data() + i * K;
                std::memcpy(rec, margin + i * K, K * sizeof(double));
                rules::lgb_softmax(rec, K);
                for (std::size_t k = 0; k < K; ++k)
                    put(k, i, rules::softmax_gradient(p, rec[k], cls[i] == static_cast<int>(k), weight(i)));
            });
            break;
        }
        case NewtonObjective::multiclassova:
            for (std::size_t k = 0; k < K; ++k) {
                const int c = static_cast<int>(k);
                long long pos = 0;
                for (std::size_t i = 0; i < n; ++i) pos += rules::ova_is_pos(label[i], c);
                const rules::LabelWeights lw = rules::binary_label_weights(p, pos, static_cast<long long>(n) - pos);
                each_row(n, threads, [&](std::size_t i) {
                    put(k, i,
                        rules::binary_gradient(p, lw, rules::ova_is_pos(label[i], c), margin[i * K + k], weight(i)));
                });
            }
            break;
    }
}

/// The sum np.sum gives the float64 array of the n values `x`: natively where
/// numpy's way of summing is known, else numpy's own (new reference).
Ref leaf_sum(const double* x, std::size_t n, const std::optional<kern::Pieces>& pieces) {
    if (pieces) return np_float_scalar(Dtype::f64, kern::np_sum(x, n, pieces->same));
    void* data = nullptr;
    Ref a = new_array("float64", static_cast<Py_ssize_t>(n), &data);
    if (n) std::memcpy(data, x, n * sizeof(double));
    return global("np"_s).attr("sum"_s)(a);
}

}  // namespace

void refine_newton(const Ref& booster, const rules::ModelKind& kind, const NewtonInputs& in, PyObject* y,
                   PyObject* weights, const WriteLeaf& write) {
    const auto K = static_cast<std::size_t>(in.classes);
    const NewtonParams p = newton_params(booster, kind, in.objective, in.classes);
    Ref mds = py_float(param_double(booster, "max_delta_step", kind, 0.0));

    // The rows: leaves, labels and weights as LightGBM holds them (float32), margins.
    ArrayView leaves_v, y_v, w_v, m_v;
    // LightGBM's leaf indices are int32: read as they are, anything else as int64.
    Ref as_array = global("np"_s).attr("asarray"_s)(in.leaves);
    const bool ids32 = compare_true(as_array.attr("dtype"_s).get(), py_str("int32").get(), Py_EQ);
    Ref leaves = flat(as_array.get(), ids32 ? "int32" : "int64", leaves_v);
    const std::size_t n = static_cast<std::size_t>(leaves_v.size()) / K;
    Ref y32 = flat(y, "float32", y_v);
    raise_rows("y", y_v.size(), static_cast<Py_ssize_t>(n));
    Ref w32;
    if (weights != Py_None) {
        w32 = flat(weights, "float32", w_v);
        raise_rows("weights", w_v.size(), static_cast<Py_ssize_t>(n));
    }
    std::vector<double> first;
    const double* margin = nullptr;
    Ref m;
    if (in.pred) {
        m = flat(in.pred.get(), "float64", m_v);
        if (static_cast<std::size_t>(m_v.size()) != n * K) {
            PyErr_SetString(PyExc_ValueError, rules::newton_margin_size_message);
            throw PyErrorSet{};
        }
        margin = reinterpret_cast<const double*>(m_v.data());
    } else {
        // The first iteration's margin is the initial score each class's tree holds.
        first.assign(n * K, 0.0);
        for (std::size_t k = 0; k < K; ++k) {
            if (k >= in.init.size() || !in.init[k]) continue;
            const double s = PyFloat_AsDouble(in.init[k].get());
            if (s == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
            for (std::size_t i = 0; i < n; ++i) first[i * K + k] = s;
        }
        margin = first.data();
    }
    std::optional<kern::Pieces> pieces;
    if (kern::Pieces pc; rows::numpy_pieces(pc)) pieces = pc;
    const auto* ids64 = reinterpret_cast<const std::int64_t*>(leaves_v.data());
    const auto* ids32p = reinterpret_cast<const std::int32_t*>(leaves_v.data());
    auto ids = [&](std::size_t e) -> std::int64_t { return ids32 ? ids32p[e] : ids64[e]; };

    // Each class's rows laid out leaf by leaf, in row order within a leaf:
    // class k's block starts at k * n, its leaf l at offsets[k][l]. The rows
    // of a leaf no tree has get no place. Each row's gradient is then written
    // straight into its place.
    std::vector<std::vector<std::int64_t>> offsets(K);
    const std::size_t entries = std::max<std::size_t>(n * K, 1);
    const std::unique_ptr<std::int64_t[]> slot(new std::int64_t[entries]);
    for (std::size_t k = 0; k < K; ++k) {
        const long long count = PyLong_AsLongLong(in.num_leaves[k].get());
        if (count == -1 && PyErr_Occurred()) throw PyErrorSet{};
        const auto L = static_cast<std::size_t>(count < 0 ? 0 : count);
        std::vector<std::int64_t>& off = offsets[k];
        off.assign(L + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t leaf = ids(i * K + k);
            if (leaf >= 0 && static_cast<std::size_t>(leaf) < L) ++off[static_cast<std::size_t>(leaf) + 1];
        }
        for (std::size_t l = 0; l < L; ++l) off[l + 1] += off[l];
        std::vector<std::int64_t> at(off.begin(), off.end() - 1);
        const auto base = static_cast<std::int64_t>(k * n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t leaf = ids(i * K + k);
            slot[k * n + i] =
                leaf >= 0 && static_cast<std::size_t>(leaf) < L ? base + at[static_cast<std::size_t>(leaf)]++ : -1;
        }
    }
    // Written before read: every place a slot names gets its row's values.
    const std::unique_ptr<double[]> g(new double[entries]), h(new double[entries]);
    gradients(p, n, K, margin, reinterpret_cast<const float*>(y_v.data()),
              w32 ? reinterpret_cast<const float*>(w_v.data()) : nullptr, in.threads, slot.get(), g.get(), h.get());

    // Every leaf's sums before the first write: its rows with both values
    // finite, moved together in row order, then summed.
    struct Leaf {
        long long tree;
        long long leaf;
        Ref G, H;
    };
    std::vector<Leaf> todo;
    const long long first_tree = PyLong_AsLongLong(in.num_trees.get()) - in.classes;  // of the last iteration
    if (first_tree < -in.classes && PyErr_Occurred()) throw PyErrorSet{};
    for (std::size_t k = 0; k < K; ++k) {
        const std::vector<std::int64_t>& off = offsets[k];
        const std::size_t base = k * n;
        for (std::size_t l = 0; l + 1 < off.size(); ++l) {
            const std::size_t lo = base + static_cast<std::size_t>(off[l]);
            const std::size_t hi = base + static_cast<std::size_t>(off[l + 1]);
            std::size_t kept = lo;
            for (std::size_t j = lo; j < hi; ++j) {
                if (!std::isfinite(g[j]) || !std::isfinite(h[j])) continue;
                g[kept] = g[j];
                h[kept] = h[j];
                ++kept;
            }
            if (kept == lo) continue;
            todo.push_back({first_tree + static_cast<long long>(k), static_cast<long long>(l),
                            leaf_sum(g.get() + lo, kept - lo, pieces), leaf_sum(h.get() + lo, kept - lo, pieces)});
        }
    }

    const Ref zero = py_int(0);
    const bool clamp = compare_true(mds.get(), zero.get(), Py_GT);
    for (const Leaf& f : todo) {
        Ref denominator = add(f.H.get(), in.reg_lambda.get());
        if (compare_true(denominator.get(), zero.get(), Py_EQ)) continue;
        Ref v = rows::soft_threshold(f.G.get(), in.reg_alpha.get());
        v = neg(div(v.get(), denominator.get()).get());
        if (clamp) {
            Ref magnitude = Ref::steal(PyNumber_Absolute(v.get()));
            if (compare_true(magnitude.get(), mds.get(), Py_GT))
                v = mul(global("np"_s).attr("sign"_s)(v).get(), mds.get());
        }
        v = mul(v.get(), in.lr.get());
        const auto k = static_cast<std::size_t>(f.tree - first_tree);
        if (k < in.init.size() && in.init[k]) v = add(in.init[k].get(), v.get());
        write(py_int(f.tree).get(), py_int(f.leaf).get(), v.get());
    }
}

}  // namespace qv::lgb
