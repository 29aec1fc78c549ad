#include "sklearn/classes.h"

#include <cstdlib>

#include "kernels/fp_watch.h"
#include "rows/rows.h"
#include "sklearn/inputs.h"

namespace qv::sk {

namespace {

/// numpy's sum of the n weights at x: pairwise in the floating type, or in
/// int64 for integer weights (exact, wrapping as numpy's does).
template <class S>
S weight_sum(const S* x, std::size_t n, std::size_t piece) {
    if constexpr (std::is_floating_point_v<S>) {
        return kern::np_sum_of<S>([x](std::size_t i) { return x[i]; }, n, piece);
    } else {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < n; ++i) acc += static_cast<std::uint64_t>(x[i]);
        return static_cast<S>(acc);
    }
}

/// A count (or its share of total) as the cell numpy's scalar arithmetic gives.
template <class S>
void class_cell(S count, S total, bool fractions, Average& out) {
    if constexpr (std::is_floating_point_v<S>) {
        if (fractions) {
            divide(count, total, out);
        } else {
            out.dtype = sizeof(S) == 4 ? Dtype::f32 : Dtype::f64;
            out.value = static_cast<double>(count);
        }
    } else {
        // np.int64 / np.int64 divides the two as float64; a count is an np.int64.
        out.dtype = Dtype::f64;
        if (fractions) {
            out.value = static_cast<double>(count) / static_cast<double>(total);
        } else {
            out.value = static_cast<double>(count);
            out.obj =
                Ref::steal(PyObject_CallOneArg(Ref::borrow(numpy_module()).attr("int64"_s).get(), py_int(count).get()));
        }
    }
}

/// A classifier leaf's cells from its total weight and its class weights
/// (counts[i] for the i-th class over all outputs in order). False, with
/// nothing raised, when a sum is NaN: which NaN numpy's loop ends with
/// depends on its operand order, so numpy computes that leaf.
template <class S>
bool class_cells(const ClassData& d, S total, const S* counts, std::vector<Cell>& cells) {
    std::size_t n = 0;
    for (Py_ssize_t nk : d.n_classes) n += static_cast<std::size_t>(nk);
    if constexpr (std::is_floating_point_v<S>) {
        if (total != total) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (counts[i] != counts[i]) return false;
    }
    if (total == S(0)) raise_weights_sum_to_zero();
    cells.clear();
    std::size_t i = 0;
    for (std::size_t k = 0; k < d.n_classes.size(); ++k)
        for (Py_ssize_t j = 0; j < d.n_classes[k]; ++j, ++i)
            class_cell<S>(counts[i], total, d.fractions, cells.emplace_back(Cell{Py_ssize_t(k), j, {}}).v);
    return true;
}

/// A classifier leaf natively: the weight sums of each class among the leaf's
/// rows, each over that class's rows in ascending order. The leaf's weights
/// and class positions are read once (the rows are scattered over the data)
/// and summed from local copies. False, with nothing raised or reported, when
/// numpy must compute the leaf: a sum raised a floating-point exception or is
/// NaN (see average_of).
template <class S, class W>
bool class_leaf_native(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells) {
    LeafWeights<S>& lw = d.weights_of<S>();
    lw.in_order.resize(n);
    lw.by_class.resize(n);
    d.code.resize(n);
    for (std::size_t i = 0; i < n; ++i) lw.in_order[i] = static_cast<S>(rows::at<W>(d.wv, rows[i]));
    std::vector<S> counts;
    kern::FpWatch fp;
    const S total = weight_sum(lw.in_order.data(), n, d.pieces.same);
    for (std::size_t k = 0; k < d.codes.size(); ++k) {
        const auto nk = static_cast<std::size_t>(d.n_classes[k]);
        const ArrayView& cv = d.cv[k];
        // Stable counting sort of the leaf's weights by class.
        d.offs.assign(nk + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            d.code[i] = rows::at<std::int64_t>(cv, rows[i]);
            ++d.offs[static_cast<std::size_t>(d.code[i]) + 1];
        }
        for (std::size_t j = 0; j < nk; ++j) d.offs[j + 1] += d.offs[j];
        for (std::size_t i = 0; i < n; ++i) lw.by_class[d.offs[static_cast<std::size_t>(d.code[i])]++] = lw.in_order[i];
        // offs[j] is now the end of class j; class j starts at offs[j - 1].
        for (std::size_t j = 0; j < nk; ++j) {
            const std::size_t lo = j ? d.offs[j - 1] : 0;
            counts.push_back(weight_sum(lw.by_class.data() + lo, d.offs[j] - lo, d.pieces.same));
        }
    }
    if constexpr (std::is_floating_point_v<S>) {
        if (fp.raised()) return false;
    }
    return class_cells(d, total, counts.data(), cells);
}

}  // namespace

bool stores_fractions() {
    Ref sklearn = Ref::steal(PyImport_ImportModule("sklearn"));
    Ref version = sklearn.attr("__version__"_s);
    const char* s = PyUnicode_AsUTF8(version.get());
    if (!s) throw PyErrorSet{};
    // A version number, not text: "1.10" comes after "1.4".
    char* end = nullptr;
    long major = std::strtol(s, &end, 10);
    long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return major > 1 || (major == 1 && minor >= 4);
}

void class_leaf_numpy(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells) {
    cells.clear();
    Ref idxs = rows::as_array(rows, n);
    Ref w = Ref::borrow(d.weights).item(idxs.get());
    Ref total = Ref::steal(PyObject_CallMethodNoArgs(w.get(), "sum"_s));
    Ref zero = py_int(0);
    if (compare(total.get(), zero.get(), Py_EQ).truthy()) raise_weights_sum_to_zero();
    for (std::size_t k = 0; k < d.codes.size(); ++k) {
        // All of an output's sums before its divisions: numpy's warnings come in that order.
        Ref codes = d.codes[k].item(idxs.get());
        const std::size_t first = cells.size();
        for (Py_ssize_t j = 0; j < d.n_classes[k]; ++j) {
            Ref jj = py_int(j);
            Ref mask = compare(codes.get(), jj.get(), Py_EQ);
            Ref count = Ref::steal(PyObject_CallMethodNoArgs(w.item(mask.get()).get(), "sum"_s));
            cells.emplace_back(Cell{Py_ssize_t(k), j, {}}).v.obj = count;
        }
        if (d.fractions)
            for (std::size_t i = first; i < cells.size(); ++i) cells[i].v.obj = div(cells[i].v.obj.get(), total.get());
    }
}

void class_leaf(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells) {
    cells.clear();
    bool done = false;
    if (d.wv.is_open()) {
        switch (d.wv.dtype()) {
            case Dtype::f32: done = class_leaf_native<float, float>(d, rows, n, cells); break;
            case Dtype::f64: done = class_leaf_native<double, double>(d, rows, n, cells); break;
            case Dtype::i32: done = class_leaf_native<std::int64_t, std::int32_t>(d, rows, n, cells); break;
            case Dtype::i64: done = class_leaf_native<std::int64_t, std::int64_t>(d, rows, n, cells); break;
            default: break;
        }
    }
    if (!done) class_leaf_numpy(d, rows, n, cells);
}

template <class T>
bool KeyedClassSums::compute_as(const ArrayView& lv, std::size_t nkeys, const ClassData& d, Sums<T>& s) {
    const auto n = static_cast<std::size_t>(lv.size());
    const kern::Column wc{d.wv.data(), d.wv.stride(), sizeof(T) == 4 ? kern::Elem::f32 : kern::Elem::f64};
    std::vector<T> ws;
    const T* w = kern::contiguous<T>(wc, n, ws);
    const std::vector<T> ones(n, T(1));       // the products of the pass are the weights themselves
    const std::size_t piece = d.pieces.same;  // w_.sum() of weights of their own type
    std::vector<std::int64_t> keys(n);
    kern::FpWatch fp;
    rows::with_elem(lv.dtype(), [&](auto e) {
        using K = decltype(e);
        if constexpr (std::is_integral_v<K>)
            kern::keyed_weighted_sums<K, T>(lv.data(), lv.size(), lv.stride(), nkeys, ones.data(), w, piece, piece,
                                            s.totals);
        for (std::size_t k = 0; k < d.cv.size(); ++k) {
            const auto nk = static_cast<std::size_t>(d.n_classes[k]);
            const ArrayView& cv = d.cv[k];
            for (std::size_t i = 0; i < n; ++i) {
                const K id = rows::at<K>(lv, static_cast<std::ptrdiff_t>(i));
                const std::size_t leaf = kern::key_index<K>(id, nkeys);  // nkeys: no leaf
                keys[i] =
                    static_cast<std::int64_t>(leaf * nk + static_cast<std::size_t>(rows::at<std::int64_t>(cv, i)));
            }
            kern::keyed_weighted_sums<std::int64_t, T>(reinterpret_cast<const char*>(keys.data()), lv.size(),
                                                       sizeof(std::int64_t), nkeys * nk, ones.data(), w, piece, piece,
                                                       s.classes.emplace_back());
        }
    });
    return !fp.raised();
}

template <class T>
bool KeyedClassSums::cells_as(const ClassData& d, std::size_t key, Sums<T>& s, std::vector<Cell>& out) {
    s.counts.clear();
    for (std::size_t k = 0; k < s.classes.size(); ++k) {
        const auto nk = static_cast<std::size_t>(d.n_classes[k]);
        for (std::size_t j = 0; j < nk; ++j) s.counts.push_back(s.classes[k].wsum[key * nk + j]);
    }
    return class_cells(d, s.totals.wsum[key], s.counts.data(), out);
}

bool KeyedClassSums::compute(const ArrayView& lv, std::size_t nkeys, const ClassData& d) {
    f32_ = d.wv.dtype() == Dtype::f32;
    if (f32_) return compute_as(lv, nkeys, d, f_);
    if (d.wv.dtype() == Dtype::f64) return compute_as(lv, nkeys, d, d_);
    return false;
}

std::size_t KeyedClassSums::count(std::size_t key) const {
    return static_cast<std::size_t>(f32_ ? f_.totals.count[key] : d_.totals.count[key]);
}

bool KeyedClassSums::cells(const ClassData& d, std::size_t key, std::vector<Cell>& out) {
    return f32_ ? cells_as(d, key, f_, out) : cells_as(d, key, d_, out);
}

}  // namespace qv::sk
