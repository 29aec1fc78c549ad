#include "sklearn/labels.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/kernels.h"
#include "py/array.h"
#include "rows/rows.h"
#include "rules/sklearn_served.h"
#include "sklearn/inputs.h"

namespace qv::sk {

namespace {

/// How a label is shown in a message: as numpy 1.x shows a scalar (9, 'a',
/// nan, 0.1), which numpy 2 would print as np.int64(9) and the like: a numpy
/// float by its str, any other numpy scalar by the repr of its Python value,
/// anything else by its repr. New reference.
Ref label_text(const Ref& label) {
    PyObject* np = numpy_module();
    Ref floating = Ref::borrow(np).attr("floating"_s);
    if (check(PyObject_IsInstance(label.get(), floating.get()))) return Ref::steal(PyObject_Str(label.get()));
    Ref generic = Ref::borrow(np).attr("generic"_s);
    if (check(PyObject_IsInstance(label.get(), generic.get())))
        return Ref::steal(PyObject_Repr(label.attr("item"_s)().get()));
    return Ref::steal(PyObject_Repr(label.get()));
}

/// ValueError for the label in row `row` (a Python int) of `labels`, which is
/// none of the classes of output `output`.
[[noreturn]] void raise_unknown_label(PyObject* labels, PyObject* row, Py_ssize_t output, bool several) {
    Ref label = label_text(Ref::borrow(labels).item(row));
    Ref out = py_int(output);
    raise_value_text(
        rules::sklearn_unknown_label_message(several, str_text(out.get()), str_text(label.get()), str_text(row)));
}

/// Per label at `lv` (element type L) the position of the class it equals
/// among `sorted` (ascending (value, position) pairs) into out; the first row
/// that equals no class, or -1.
template <class V, class L>
Py_ssize_t map_labels(const ArrayView& lv, const std::vector<std::pair<V, std::int64_t>>& sorted, std::int64_t* out) {
    const char* p = lv.data();
    const std::ptrdiff_t s = lv.stride();
    const Py_ssize_t n = lv.size();
    if constexpr (std::is_integral_v<V>) {
        // Classes 0..K-1, or any run of consecutive integers: a table lookup.
        const std::size_t k = sorted.size();
        bool run =
            k > 0 &&
            static_cast<std::uint64_t>(sorted.back().first) - static_cast<std::uint64_t>(sorted[0].first) == k - 1;
        for (std::size_t j = 1; run && j < k; ++j) run = sorted[j].first != sorted[j - 1].first;
        if (run) {
            const auto lo = static_cast<std::uint64_t>(sorted[0].first);
            for (Py_ssize_t i = 0; i < n; ++i) {
                const std::uint64_t off = static_cast<std::uint64_t>(static_cast<V>(kern::load<L>(p, i * s))) - lo;
                if (off >= k) return i;
                out[i] = sorted[off].second;
            }
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const V v = static_cast<V>(kern::load<L>(p, i * s));
        auto it = std::lower_bound(sorted.begin(), sorted.end(), v, [](const auto& a, V b) { return a.first < b; });
        if (it == sorted.end() || !(it->first == v)) return i;
        out[i] = it->second;
    }
    return -1;
}

/// class_codes natively for labels and classes that are both integers (V =
/// int64) or both floating point (V = double): numpy compares those exactly
/// (int32 with int64 after widening, float32 with float64 likewise; NaN
/// equals nothing, -0.0 equals 0.0, as with == here).
template <class V>
Ref class_codes_native(const ArrayView& lv, const ArrayView& cv, PyObject* labels, Py_ssize_t output, bool several) {
    // Classes in ascending order with their positions; equal values keep the
    // first position, as argsort(kind="stable") and searchsorted find it.
    std::vector<std::pair<V, std::int64_t>> sorted;
    for (Py_ssize_t j = 0; j < cv.size(); ++j) {
        const V c = rows::with_elem(cv.dtype(), [&](auto e) { return static_cast<V>(rows::at<decltype(e)>(cv, j)); });
        if (c != c) continue;  // a NaN class matches no label
        sorted.emplace_back(c, j);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    void* p = nullptr;
    Ref codes = new_array("int64", lv.size(), &p);
    const Py_ssize_t bad = rows::with_elem(
        lv.dtype(), [&](auto e) { return map_labels<V, decltype(e)>(lv, sorted, static_cast<std::int64_t*>(p)); });
    if (bad >= 0) {
        Ref row = py_int(bad);
        raise_unknown_label(labels, row.get(), output, several);
    }
    return codes;
}

/// Per row the position of its label among `classes` (a new int64 array),
/// matched as numpy's == matches them (1.0 equals class 1, strings equal
/// strings): natively for numbers, else with numpy. ValueError naming the
/// first row whose label is none of the classes: its leaf would lose that
}  // namespace

bool one_array_per_output(const Ref& classes) { return PyList_Check(classes.get()) || PyTuple_Check(classes.get()); }

Ref class_codes(PyObject* labels, PyObject* classes, Py_ssize_t output, bool several) {
    Ref cls = by_position(classes);
    {
        ArrayView lv, cv;
        if (lv.open(labels) && cv.open(cls.get())) {
            auto integral = [](Dtype d) { return d == Dtype::i32 || d == Dtype::i64; };
            if (integral(lv.dtype()) && integral(cv.dtype()))
                return class_codes_native<std::int64_t>(lv, cv, labels, output, several);
            if (rows::floating(lv.dtype()) && rows::floating(cv.dtype()))
                return class_codes_native<double>(lv, cv, labels, output, several);
        }
    }
    Ref np = global("np"_s);
    const Py_ssize_t k = cls.len();
    Ref bad;
    Ref codes;
    if (k > 0) {
        Ref stable = py_str("stable");
        Ref order = call(np.attr("argsort"_s), {cls.get()}, {Kw("kind"_s, stable)});
        Ref sorted = cls.item(order.get());
        Ref pos = np.attr("searchsorted"_s)(sorted, labels);
        Ref last = py_int(k - 1);
        pos = np.attr("minimum"_s)(pos, last);
        codes = order.item(pos.get());
        Ref found = compare(sorted.item(pos.get()).get(), labels, Py_EQ);
        bad = np.attr("flatnonzero"_s)(np.attr("logical_not"_s)(found));
        if (bad.len() == 0) return codes;
    } else {
        bad = np.attr("arange"_s)(py_int(Ref::borrow(labels).len()));
        if (bad.len() == 0) return np.attr("zeros"_s)(py_int(0), py_str("int64"));
    }
    Ref row = bad.item(Py_ssize_t{0});
    raise_unknown_label(labels, row.get(), output, several);
}

}  // namespace qv::sk
