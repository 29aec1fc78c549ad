// LightGBM refinement: the native leaf setter, last-tree refinement and the
// training callback.
//
// The refinement reads everything it needs from the booster first (tree
// count, leaf count, hyperparameters, leaf indices, residual targets) and
// then writes leaf by leaf. Per-row work runs natively: one pass counts the
// rows of each leaf, a second forms each row's target (the residual itself
// when the labels and the prediction are plain float arrays), drops the
// non-finite ones and lays each leaf's (weighted) targets out contiguously;
// each leaf is then one numpy-exact sum. Per-leaf arithmetic goes through
// numpy scalars. Inputs the native path cannot read exactly, and any step
// that raises a floating-point exception, are left to the numpy statements
// themselves, so that results, warnings and errors are numpy's.
#include <bit>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "py/array.h"

namespace qv {
namespace {

// ---- buffer of LightGBM's leaf-index prediction ----

/// The leaf indices as the grouping kernel reads them: an exact numpy.ndarray
/// of shape (n,) or (n, 1) (one tree per iteration), native byte order,
/// int32/int64/float32/float64. Anything else is left to numpy.
class KeyView {
public:
    KeyView() = default;
    KeyView(const KeyView&) = delete;
    KeyView& operator=(const KeyView&) = delete;
    ~KeyView() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool open(PyObject* o) {
        if (!is_ndarray(o)) return false;
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) {
            // Not an error of the computation: numpy refuses to export this
            // dtype, and the numpy statements will handle the array instead.
            PyErr_Clear();
            return false;
        }
        held_ = true;
        if (view_.ndim == 1) {
            n_ = view_.shape[0];
            stride_ = view_.strides[0];
        } else if (view_.ndim == 2 && view_.shape[1] == 1) {
            n_ = view_.shape[0];
            stride_ = view_.strides[0];
        } else {
            return false;
        }
        dtype_ = parse_format(view_.format, view_.itemsize);
        return dtype_ != Dtype::other;
    }

    const char* data() const { return static_cast<const char*>(view_.buf); }
    Py_ssize_t size() const { return n_; }
    Py_ssize_t stride() const { return stride_; }
    Dtype dtype() const { return dtype_; }

private:
    /// The element type of a native-order struct format of one item, or `other`.
    static Dtype parse_format(const char* f, Py_ssize_t itemsize) {
        if (!f) return Dtype::other;
        if (*f == '@' || *f == '=') {
            ++f;
        } else if (*f == '<' || *f == '>' || *f == '!') {
            const bool little = *f == '<';
            if (little != (std::endian::native == std::endian::little)) return Dtype::other;
            ++f;
        }
        if (f[0] == '\0' || f[1] != '\0') return Dtype::other;
        switch (f[0]) {
            case 'i':
            case 'l':
            case 'q':
                return itemsize == 4 ? Dtype::i32 : itemsize == 8 ? Dtype::i64 : Dtype::other;
            case 'f':
                return itemsize == 4 ? Dtype::f32 : Dtype::other;
            case 'd':
                return itemsize == 8 ? Dtype::f64 : Dtype::other;
            default:
                return Dtype::other;
        }
    }

    Py_buffer view_{};
    bool held_ = false;
    Py_ssize_t n_ = 0;
    Py_ssize_t stride_ = 0;
    Dtype dtype_ = Dtype::other;
};

// ---- native per-leaf sums ----

/// The element at p, which numpy does not promise to align.
template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
T load(const char* base, std::int64_t row, Py_ssize_t stride) {
    return load<T>(base + row * stride);
}

/// The sum of one leaf, in the dtype numpy's np.sum would give it.
struct NativeSum {
    bool is_f32;
    double value;  // exact image of the float32 sum when is_f32
    std::int64_t kept;
    bool fp_raised;  // a floating-point exception was flagged: let numpy redo it
};

constexpr int numpy_fp_flags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

/// Sum of the finite targets of `rows` (times their weights when W is not void),
/// each product in numpy's promoted type R, summed the way np.sum sums R.
template <class T, class W, class R>
[[gnu::noinline]] NativeSum leaf_sum(const ArrayView& t, const ArrayView* w, const std::int64_t* rows,
                                     std::int64_t m, std::vector<R>& buf) {
    buf.clear();
    const char* tb = t.data();
    const Py_ssize_t ts = t.stride();
    std::feclearexcept(numpy_fp_flags);
    if constexpr (std::is_void_v<W>) {
        for (std::int64_t i = 0; i < m; ++i) {
            const T v = load<T>(tb, rows[i], ts);
            if (std::isfinite(v)) buf.push_back(v);
        }
    } else {
        const char* wb = w->data();
        const Py_ssize_t ws = w->stride();
        for (std::int64_t i = 0; i < m; ++i) {
            const T v = load<T>(tb, rows[i], ts);
            if (std::isfinite(v)) buf.push_back(static_cast<R>(v) * static_cast<R>(load<W>(wb, rows[i], ws)));
        }
    }
    const R s = kern::np_sum(buf.data(), buf.size());
    const bool raised = std::fetestexcept(numpy_fp_flags) != 0;
    return NativeSum{std::is_same_v<R, float>, static_cast<double>(s), static_cast<std::int64_t>(buf.size()),
                     raised};
}


/// Rows per leaf: offsets[k] .. offsets[k+1] is leaf k's share of the rows.
template <class K>
void count_rows(const KeyView& keys, std::size_t nkeys, std::vector<std::int64_t>& offsets) {
    // Four tallies taken in turn, so that runs of one leaf do not wait on one counter.
    const std::size_t stride = nkeys + 1;
    std::vector<std::int64_t> counts(4 * stride, 0);
    const char* kd = keys.data();
    const Py_ssize_t ks = keys.stride();
    const Py_ssize_t n = keys.size();
    Py_ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[kern::key_index(load<K>(kd + i * ks), nkeys)];
        ++counts[stride + kern::key_index(load<K>(kd + (i + 1) * ks), nkeys)];
        ++counts[2 * stride + kern::key_index(load<K>(kd + (i + 2) * ks), nkeys)];
        ++counts[3 * stride + kern::key_index(load<K>(kd + (i + 3) * ks), nkeys)];
    }
    for (; i < n; ++i) ++counts[kern::key_index(load<K>(kd + i * ks), nkeys)];
    offsets.assign(nkeys + 1, 0);
    std::int64_t total = 0;
    for (std::size_t k = 0; k < nkeys; ++k) {
        offsets[k] = total;
        total += counts[k] + counts[stride + k] + counts[2 * stride + k] + counts[3 * stride + k];
    }
    offsets[nkeys] = total;
}

/// Stands for a column that is not there (no prediction to subtract, no weights).
struct Absent {};

/// numpy's result type of float32/float64 operands (float32 only when both are).
template <class A, class B>
using Promoted = std::conditional_t<std::is_same_v<B, Absent>, A,
                                    std::conditional_t<std::is_same_v<A, float> && std::is_same_v<B, float>, float, double>>;

/// One pass over the rows that places each finite target (times its weight)
/// in its leaf's segment of `out`, in row order: leaf k's values are
/// out[offsets[k] .. offsets[k] + kept[k]). The target is y, or y - p formed
/// in numpy's promoted type T; the product is formed in numpy's type R.
template <class K, class Y, class P, class W, class R>
[[gnu::noinline]] void scatter_values(const KeyView& keys, const ArrayView& y, const ArrayView& p, const ArrayView& w,
                                      std::size_t nkeys, const std::vector<std::int64_t>& offsets,
                                      std::vector<std::int64_t>& kept, R* out) {
    using T = Promoted<Y, P>;
    std::vector<std::int64_t> pos(offsets.begin(), offsets.end() - 1);
    const char* kd = keys.data();
    const Py_ssize_t ks = keys.stride();
    const char* yd = y.data();
    const Py_ssize_t ys = y.stride();
    [[maybe_unused]] const char* pd = p.data();
    [[maybe_unused]] const Py_ssize_t ps = p.stride();
    [[maybe_unused]] const char* wd = w.data();
    [[maybe_unused]] const Py_ssize_t ws = w.stride();
    const Py_ssize_t n = keys.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::size_t k = kern::key_index(load<K>(kd + i * ks), nkeys);
        if (k >= nkeys) continue;
        T v;
        if constexpr (std::is_same_v<P, Absent>)
            v = load<Y>(yd + i * ys);
        else
            v = static_cast<T>(load<Y>(yd + i * ys)) - static_cast<T>(load<P>(pd + i * ps));
        if (!std::isfinite(v)) continue;
        if constexpr (std::is_same_v<W, Absent>)
            out[pos[k]++] = v;
        else
            out[pos[k]++] = static_cast<R>(v) * static_cast<R>(load<W>(wd + i * ws));
    }
    kept.resize(nkeys);
    for (std::size_t k = 0; k < nkeys; ++k) kept[k] = pos[k] - offsets[k];
}

/// Calls f with a value of the C++ type of a float Dtype (float or double).
template <class F>
void with_float(Dtype d, F&& f) {
    if (d == Dtype::f32)
        f(float{});
    else
        f(double{});
}
/// As with_float, and Absent for a column that is not there.
template <class F>
void with_column(const ArrayView* v, F&& f) {
    if (!v)
        f(Absent{});
    else
        with_float(v->dtype(), f);
}

template <class R>
[[gnu::noinline]] NativeSum segment_sum(const R* x, std::int64_t m) {
    std::feclearexcept(numpy_fp_flags);
    const R s = kern::np_sum(x, static_cast<std::size_t>(m));
    const bool raised = std::fetestexcept(numpy_fp_flags) != 0;
    return NativeSum{std::is_same_v<R, float>, static_cast<double>(s), m, raised};
}

/// Everything the native path needs, opened once before the leaf loop.
///
/// Normally one counting pass over the leaf ids and one pass that forms the
/// targets, drops the non-finite ones and lays each leaf's (weighted) targets
/// out contiguously; each leaf then is one numpy-exact sum. When that pass
/// raises a floating-point exception (a product overflowing, say), numpy must
/// be the one to report it: with residuals still to form, open() declines and
/// the caller forms them with numpy; with the targets given, the leaves are
/// summed one by one from grouped rows, and a leaf that raises goes to numpy.
struct FastPath {
    KeyView keys;
    ArrayView targets;  // y, or the targets as numpy formed them
    ArrayView pred;     // open when the residuals are formed here
    ArrayView weights;
    bool subtract = false;
    bool weighted = false;
    std::size_t nkeys = 0;
    std::vector<std::int64_t> offsets;
    // laid out per leaf
    bool laid_out = false;
    bool r32 = false;
    std::vector<std::int64_t> kept;
    // Left uninitialised: the pass writes every value that is read.
    std::unique_ptr<float[]> v32;
    std::unique_ptr<double[]> v64;
    // grouped rows, made only when needed
    bool grouped = false;
    kern::Groups groups;
    std::vector<float> buf32;
    std::vector<double> buf64;

    /// True when the leaf indices, targets (y, minus `pred_obj` unless that
    /// is null) and weights can be read exactly and `num_leaves` is a plain
    /// int; then the rows are counted and laid out.
    bool open(PyObject* predicted_leaves, PyObject* y, PyObject* pred_obj, PyObject* weights_obj,
              PyObject* num_leaves) {
        if (!PyLong_CheckExact(num_leaves)) return false;
        int overflow = 0;
        long long nl = PyLong_AsLongLongAndOverflow(num_leaves, &overflow);
        if (nl == -1 && PyErr_Occurred()) throw PyErrorSet{};
        // A leaf count far beyond any real tree would only make the offsets table huge.
        if (overflow || nl > (1LL << 24)) return false;
        nkeys = nl < 0 ? 0 : static_cast<std::size_t>(nl);
        if (!keys.open(predicted_leaves)) return false;
        if (!open_float(targets, y)) return false;
        subtract = pred_obj != nullptr;
        // y - pred broadcasts nothing only when the lengths agree.
        if (subtract && (!open_float(pred, pred_obj) || pred.size() != targets.size())) return false;
        weighted = weights_obj != Py_None;
        if (weighted && !open_float(weights, weights_obj)) return false;
        switch (keys.dtype()) {
            case Dtype::i32: lay_out<std::int32_t>(); break;
            case Dtype::i64: lay_out<std::int64_t>(); break;
            case Dtype::f32: lay_out<float>(); break;
            case Dtype::f64: lay_out<double>(); break;
            default: return false;
        }
        // Residuals that raised must be formed by numpy, which reports them.
        return laid_out || !subtract;
    }

    /// Rows that reach leaf `leaf`.
    std::int64_t count(std::size_t leaf) const { return offsets[leaf + 1] - offsets[leaf]; }

    NativeSum sum(std::size_t leaf) {
        if (laid_out) {
            const std::int64_t start = offsets[leaf];
            return r32 ? segment_sum(v32.get() + start, kept[leaf]) : segment_sum(v64.get() + start, kept[leaf]);
        }
        group();
        const std::int64_t* rows = groups.begin(leaf);
        const std::int64_t m = groups.count(leaf);
        const bool t32 = targets.dtype() == Dtype::f32;
        if (!weighted)
            return t32 ? leaf_sum<float, void, float>(targets, nullptr, rows, m, buf32)
                       : leaf_sum<double, void, double>(targets, nullptr, rows, m, buf64);
        const bool w32 = weights.dtype() == Dtype::f32;
        if (t32 && w32) return leaf_sum<float, float, float>(targets, &weights, rows, m, buf32);
        if (t32) return leaf_sum<float, double, double>(targets, &weights, rows, m, buf64);
        if (w32) return leaf_sum<double, float, double>(targets, &weights, rows, m, buf64);
        return leaf_sum<double, double, double>(targets, &weights, rows, m, buf64);
    }

    /// The row positions of leaf `leaf` as the int64 array np.where would give: new reference.
    Ref idxs(std::size_t leaf) {
        group();
        void* data = nullptr;
        const std::int64_t m = groups.count(leaf);
        Ref a = new_array("int64", m, &data);
        if (m) std::memcpy(data, groups.begin(leaf), static_cast<std::size_t>(m) * sizeof(std::int64_t));
        return a;
    }

private:
    /// Opens a float32/float64 column that covers every row.
    bool open_float(ArrayView& v, PyObject* o) const {
        if (!v.open(o)) return false;
        return (v.dtype() == Dtype::f32 || v.dtype() == Dtype::f64) && v.size() >= keys.size();
    }

    template <class K>
    void lay_out() {
        count_rows<K>(keys, nkeys, offsets);
        const auto total = static_cast<std::size_t>(offsets[nkeys]);
        std::feclearexcept(numpy_fp_flags);
        with_float(targets.dtype(), [&](auto y_tag) {
            with_column(subtract ? &pred : nullptr, [&](auto p_tag) {
                with_column(weighted ? &weights : nullptr, [&](auto w_tag) {
                    using Y = decltype(y_tag);
                    using P = decltype(p_tag);
                    using W = decltype(w_tag);
                    using R = Promoted<Promoted<Y, P>, W>;
                    r32 = std::is_same_v<R, float>;
                    std::unique_ptr<R[]> out(new R[total]);
                    scatter_values<K, Y, P, W, R>(keys, targets, pred, weights, nkeys, offsets, kept, out.get());
                    if constexpr (std::is_same_v<R, float>)
                        v32 = std::move(out);
                    else
                        v64 = std::move(out);
                });
            });
        });
        laid_out = std::fetestexcept(numpy_fp_flags) == 0;
        if (!laid_out) {
            std::feclearexcept(numpy_fp_flags);
            v32.reset();
            v64.reset();
        }
    }

    void group() {
        if (grouped) return;
        const auto n = static_cast<std::ptrdiff_t>(keys.size());
        switch (keys.dtype()) {
            case Dtype::i32: kern::group_rows<std::int32_t>(keys.data(), n, keys.stride(), nkeys, groups); break;
            case Dtype::i64: kern::group_rows<std::int64_t>(keys.data(), n, keys.stride(), nkeys, groups); break;
            case Dtype::f32: kern::group_rows<float>(keys.data(), n, keys.stride(), nkeys, groups); break;
            default: kern::group_rows<double>(keys.data(), n, keys.stride(), nkeys, groups); break;
        }
        grouped = true;
    }
};

// ---- the numpy statements of one leaf ----

/// `targets_` and `w_` of one leaf after the non-finite rows are dropped.
struct LeafRows {
    Ref targets_;
    Ref w_;  // None when there are no weights
};

/// targets[idxs] and weights[idxs] with the non-finite targets dropped, by numpy.
LeafRows leaf_rows_numpy(PyObject* targets, PyObject* weights, PyObject* idxs) {
    LeafRows r;
    r.targets_ = Ref::borrow(targets).item(idxs);
    r.w_ = weights != Py_None ? Ref::borrow(weights).item(idxs) : none();
    Ref isnan = global("np"_s).attr("isnan"_s)(r.targets_);
    Ref isinf = global("np"_s).attr("isinf"_s)(r.targets_);
    Ref either = Ref::steal(PyNumber_Or(isnan.get(), isinf.get()));
    Ref mask = Ref::steal(PyNumber_Invert(either.get()));
    r.targets_ = r.targets_.item(mask.get());
    if (!r.w_.is_none()) r.w_ = r.w_.item(mask.get());
    return r;
}

/// np.sum(targets_) or np.sum(targets_ * w_): new reference.
Ref leaf_sum_numpy(const LeafRows& r) {
    Ref sum = global("np"_s).attr("sum"_s);
    if (r.w_.is_none()) return sum(r.targets_);
    Ref product = mul(r.targets_.get(), r.w_.get());
    return sum(product);
}

/// A numpy scalar holding a native sum (float32 or float64, as np.sum returns it): new reference.
Ref numpy_scalar(const NativeSum& s) { return np_float_scalar(s.is_f32 ? Dtype::f32 : Dtype::f64, s.value); }

/// Writes `value` into leaf `leaf_id` of the last tree, through the booster's own
/// method from LightGBM 4.0.0 on (by version text) and through the module's setter before.
void write_leaf(PyObject* booster, PyObject* num_trees, PyObject* leaf_id, PyObject* value) {
    Ref one = py_int(1);
    Ref version = global("lgb"_s).attr("__version__"_s);
    if (compare(version.get(), "4.0.0"_s, Py_LT).truthy()) {
        Ref setter = global("lgb_set_leaf_output"_s);
        Ref tree_id = sub(num_trees, one.get());
        call(setter, {booster}, {Kw("tree_id"_s, tree_id), Kw("leaf_id"_s, leaf_id), Kw("value"_s, value)});
    } else {
        Ref setter = Ref::borrow(booster).attr("set_leaf_output"_s);
        Ref tree_id = sub(num_trees, one.get());
        call(setter, {}, {Kw("tree_id"_s, tree_id), Kw("leaf_id"_s, leaf_id), Kw("value"_s, value)});
    }
}

/// The booster's native handle: `self.handle`, or `self._handle` where only
/// that exists (LightGBM 4 keeps it under that name). New reference.
Ref booster_handle(PyObject* self) {
    PyObject* h = PyObject_GetAttr(self, "handle"_s);
    if (h) return Ref::steal(h);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* alt = PyObject_GetAttr(self, "_handle"_s);
    if (alt) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return Ref::steal(alt);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // `_handle` exists but reading it failed: that error is the one to report.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        throw PyErrorSet{};
    }
    // Neither exists: report the missing `handle`, as the booster lacks it.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    throw PyErrorSet{};
}

/// Raises ValueError unless `handle` is what the lightgbm package keeps for a
/// live booster: a ctypes pointer that is not null. Anything else would reach
/// the native library as an address and crash the process there.
void check_booster_handle(PyObject* handle) {
    Ref ctypes = global("ctypes"_s);
    bool live = false;
    if (check(PyObject_IsInstance(handle, ctypes.attr("c_void_p"_s).get()))) {
        Ref address = Ref::borrow(handle).attr("value"_s);
        live = address.truthy();
    } else if (check(PyObject_IsInstance(handle, ctypes.attr("_Pointer"_s).get()))) {
        live = Ref::borrow(handle).truthy();
    }
    if (!live) {
        PyErr_Format(PyExc_ValueError,
                     "lgb_set_leaf_output needs a LightGBM booster whose handle is a non-null ctypes "
                     "pointer, got %R",
                     handle);
        throw PyErrorSet{};
    }
}

/// `ctypes.c_int(v)` for an int that fits a C int; OverflowError otherwise
/// (ctypes itself would wrap it silently and write another tree or leaf).
Ref checked_c_int(PyObject* v, const char* what) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow != 0 || n < INT_MIN || n > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s %R does not fit a 32-bit C int", what, v);
        throw PyErrorSet{};
    }
    return global("ctypes"_s).attr("c_int"_s)(v);
}

}  // namespace

Ref lgb_set_leaf_output(const CallArgs& a) {
    PyObject* self = a[0];
    Ref safe_call = global("lgb"_s).attr("basic"_s).attr("_safe_call"_s);
    Ref set_leaf_value = global("lgb"_s).attr("basic"_s).attr("_LIB"_s).attr("LGBM_BoosterSetLeafValue"_s);
    Ref handle = booster_handle(self);
    check_booster_handle(handle.get());
    Ref tree_id = checked_c_int(a[1], "tree_id");
    Ref leaf_id = checked_c_int(a[2], "leaf_id");
    Ref value = global("ctypes"_s).attr("c_double"_s)(a[3]);
    Ref status = set_leaf_value(handle, tree_id, leaf_id, value);
    safe_call(status);
    return Ref::borrow(self);
}

Ref refine_last_tree_lgb(const CallArgs& a) {
    PyObject* booster = a[0];
    PyObject* X = a[1];
    PyObject* y = a[2];
    PyObject* weights = a[3];
    const Ref b = Ref::borrow(booster);
    const Ref zero = py_int(0);
    const Ref one = py_int(1);

    // 1. Iteration number: the booster's, unless the caller gave one.
    Ref current_iteration = Ref::borrow(a[4]);
    if (current_iteration.is_none()) {
        Ref done = call(b.attr("current_iteration"_s), {});
        current_iteration = sub(done.get(), one.get());
    }

    // 2.-3. The last tree and its leaf count from a one-iteration dump.
    Ref num_trees = call(b.attr("num_trees"_s), {});
    Ref num_leaves;
    {
        Ref dump_model = b.attr("dump_model"_s);
        Ref start = sub(num_trees.get(), one.get());
        Ref dump = call(dump_model, {}, {Kw("start_iteration"_s, start), Kw("num_iteration"_s, one)});
        num_leaves = dump.item("tree_info"_s).item(Py_ssize_t{0}).item("num_leaves"_s);
    }

    // 4. Hyperparameters, used exactly as stored.
    Ref lr = b.attr("params"_s).item("learning_rate"_s);
    Ref reg_lambda = b.attr("params"_s).item("reg_lambda"_s);
    Ref reg_alpha = b.attr("params"_s).item("reg_alpha"_s);

    // 5. The leaf each row reaches in the last tree.
    Ref predicted_leaves;
    {
        Ref predict = b.attr("predict"_s);
        Ref start = sub(num_trees.get(), one.get());
        predicted_leaves = call(predict, {X},
                                {Kw("start_iteration"_s, start), Kw("num_iteration"_s, one),
                                 Kw("pred_leaf"_s, Py_True)});
    }

    // 6. Targets: the labels in iteration 0, else the residuals of the earlier
    // trees. The residuals of plain float arrays are formed in the native pass
    // of step 7 instead (the same subtraction, element by element), and by
    // numpy only where anything else needs them.
    Ref targets;
    Ref pred;
    if (compare(current_iteration.get(), zero.get(), Py_EQ).truthy()) {
        targets = Ref::borrow(y);
    } else {
        Ref predict = b.attr("predict"_s);
        Ref trees = call(b.attr("num_trees"_s), {});
        Ref earlier = sub(trees.get(), one.get());
        pred = call(predict, {X}, {Kw("start_iteration"_s, zero), Kw("num_iteration"_s, earlier)});
    }
    auto formed_targets = [&]() -> PyObject* {
        if (!targets) targets = sub(y, pred.get());
        return targets.get();
    };

    // 7. Leaf by leaf, in ascending order. The native path needs the real numpy
    // behind the global `np`; that is checked per leaf because `np` is looked
    // up at the moment of use.
    std::optional<FastPath> fast;
    bool native = false;
    if (!targets) {
        fast.emplace();
        native = fast->open(predicted_leaves.get(), y, pred.get(), weights, num_leaves.get());
    }
    if (!native) {
        fast.emplace();
        native = fast->open(predicted_leaves.get(), formed_targets(), nullptr, weights, num_leaves.get());
    }
    Ref leaf_ids = Ref::steal(PyObject_GetIter(Ref::borrow(builtin_range())(num_leaves).get()));
    std::size_t leaf = 0;
    for (;; ++leaf) {
        PyObject* next = PyIter_Next(leaf_ids.get());
        if (!next) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            break;
        }
        Ref leaf_id = Ref::steal(next);

        Ref v;
        Py_ssize_t kept = 0;  // len(targets_)
        if (native && global("np"_s).is(original(Original::numpy))) {
            if (fast->count(leaf) == 0) continue;
            NativeSum s = fast->sum(leaf);
            if (!s.fp_raised) {
                v = numpy_scalar(s);
                kept = static_cast<Py_ssize_t>(s.kept);
            } else {
                // Overflow or an invalid operation: numpy must see it happen, so
                // that its warnings (or errors, under np.errstate) are its own.
                std::feclearexcept(numpy_fp_flags);
                Ref idxs = fast->idxs(leaf);
                LeafRows r = leaf_rows_numpy(formed_targets(), weights, idxs.get());
                v = leaf_sum_numpy(r);
                kept = r.targets_.len();
            }
        } else {
            Ref where = global("np"_s).attr("where"_s);
            Ref mask = compare(predicted_leaves.get(), leaf_id.get(), Py_EQ);
            Ref idxs = where(mask).item(Py_ssize_t{0});
            if (idxs.len() == 0) continue;
            LeafRows r = leaf_rows_numpy(formed_targets(), weights, idxs.get());
            v = leaf_sum_numpy(r);
            kept = r.targets_.len();
        }

        // L1 step, then the scale by rows (not weights) and the learning rate.
        if (compare(v.get(), reg_alpha.get(), Py_GT).truthy())
            v = sub(v.get(), reg_alpha.get());
        else
            v = add(v.get(), reg_alpha.get());
        Ref denominator = add(py_int(kept).get(), reg_lambda.get());
        // A leaf whose rows all have non-finite targets has nothing to learn
        // from; with no L2 term its value would be 0/0 or x/0, and writing that
        // would poison every later prediction. Such a leaf keeps its value.
        if (kept == 0 && compare(denominator.get(), zero.get(), Py_EQ).truthy()) continue;
        v = mul(div(v.get(), denominator.get()).get(), lr.get());

        write_leaf(booster, num_trees.get(), leaf_id.get(), v.get());
    }
    return none();
}

Ref callback_lgb_init(const CallArgs& a) {
    const Ref self = Ref::borrow(a[0]);
    self.set_attr("X"_s, a[1]);
    self.set_attr("y"_s, a[2]);
    self.set_attr("weights"_s, a[3]);
    self.set_attr("n_refinement_steps"_s, a[4]);
    return none();
}

Ref callback_lgb_call(const CallArgs& a) {
    const Ref self = Ref::borrow(a[0]);
    const Ref env = Ref::borrow(a[1]);
    Ref booster = env.attr("model"_s);
    Ref epoch = env.attr("iteration"_s);

    bool refine = compare(self.attr("n_refinement_steps"_s).get(), "all"_s, Py_EQ).truthy();
    if (!refine) refine = compare(epoch.get(), self.attr("n_refinement_steps"_s).get(), Py_LT).truthy();

    if (refine) {
        Ref refine_last_tree = global("refine_last_tree_lgb"_s);
        Ref X = self.attr("X"_s);
        Ref y = self.attr("y"_s);
        Ref w = self.attr("weights"_s);
        call(refine_last_tree, {booster.get()}, {Kw("X"_s, X), Kw("y"_s, y), Kw("weights"_s, w)});
    }
    return none();
}

}  // namespace qv
