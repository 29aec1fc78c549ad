/*
 * Keeps rows whose target is NaN or infinite out of the leaf computations, in the form each route
 * needs: a yes/no test, a key per row, a filtered row list, or filtered numpy arrays. Where a
 * function checks the dtype first, non-floating targets pass through unfiltered.
 */
#include "sklearn/finite.h"

#include <cmath>

#include "kernels/kernels.h"
#include "rows/rows.h"

namespace qv::sk {

bool has_nonfinite(const ArrayView& yv) {
    if (!rows::floating(yv.dtype())) return false;
    return rows::with_float(yv.dtype(), [&](auto e) {
        using T = decltype(e);
        for (Py_ssize_t i = 0; i < yv.size(); ++i)
            if (!std::isfinite(rows::at<T>(yv, i))) return true;
        return false;
    });
}

std::vector<std::int64_t> finite_keys(const ArrayView& lv, const ArrayView& yv, std::size_t nkeys) {
    std::vector<std::int64_t> keys(static_cast<std::size_t>(lv.size()));
    rows::with_elem(lv.dtype(), [&](auto e) {
        using K = decltype(e);
        rows::with_float(yv.dtype(), [&](auto f) {
            using T = decltype(f);
            for (Py_ssize_t i = 0; i < lv.size(); ++i) {
                const std::size_t k = kern::key_index<K>(rows::at<K>(lv, i), nkeys);
                // Rows outside the known leaves and rows with a non-finite target share the key
                // -1. With nkeys = 3, a row of leaf 1 keeps key 1 if its target is finite and gets
                // -1 if it is NaN.
                keys[static_cast<std::size_t>(i)] =
                    k < nkeys && std::isfinite(rows::at<T>(yv, i)) ? static_cast<std::int64_t>(k) : -1;
            }
        });
    });
    return keys;
}

const std::int64_t* finite_only(const ArrayView& yv, const std::int64_t* rows, std::size_t& n,
                                std::vector<std::int64_t>& out) {
    if (!rows::floating(yv.dtype())) return rows;
    out.clear();
    rows::with_float(yv.dtype(), [&](auto f) {
        using T = decltype(f);
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(rows::at<T>(yv, rows[i]))) out.push_back(rows[i]);
    });
    // With nothing dropped the caller's own list is returned. Otherwise n shrinks, possibly to 0,
    // and the result points into out, so it is valid only while out is unchanged.
    if (out.size() == n) return rows;
    n = out.size();
    return out.data();
}

bool finite_rows_py(Ref& targets, Ref& w) {
    Ref kind = targets.attr("dtype"_s).attr("kind"_s);
    Ref f = py_str("f");
    if (!compare_true(kind.get(), f.get(), Py_EQ)) return true;
    Ref np = global("np"_s);
    Ref finite = np.attr("isfinite"_s)(targets);
    // An empty array also returns here, since numpy's all() is true for it.
    if (Ref::steal(PyObject_CallMethodNoArgs(finite.get(), "all"_s)).truthy()) return true;
    // False means no target is finite; both references are left as they were.
    if (!Ref::steal(PyObject_CallMethodNoArgs(finite.get(), "any"_s)).truthy()) return false;
    // One mask, computed before either array is replaced, filters both, so each target keeps its
    // weight.
    targets = targets.item(finite.get());
    w = w.item(finite.get());
    return true;
}

}  // namespace qv::sk
