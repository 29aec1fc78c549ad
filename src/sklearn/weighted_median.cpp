/*
 * Finds a weighted median by ordering row indices by label, accumulating weights in that order and
 * searching for half the total; a status hands the remaining cases to the caller.
 */
#include "sklearn/weighted_median.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kernels/fp_watch.h"

namespace qv::sk {

WeightedMedian weighted_median(const double* v, const double* w, std::size_t n, MedianScratch& s) {
    WeightedMedian out;
    // np.argsort(kind="stable"): equal labels keep their row order, which
    // decides the order their weights are added in.
    s.order.resize(n);
    std::iota(s.order.begin(), s.order.end(), std::size_t{0});
    std::stable_sort(s.order.begin(), s.order.end(), [v](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    s.cw.resize(n);
    double half;
    {
        kern::FpWatch fp;
        double acc = 0;
        for (std::size_t i = 0; i < n; ++i) s.cw[i] = acc = i ? acc + w[s.order[i]] : w[s.order[i]];
        const double total = s.cw[n - 1];
        if (total == 0) {
            out.status = WeightedMedian::Status::zero_total;
            return out;
        }
        // Adding finite weights past the range raises a flag, whereas an infinite weight gives an
        // infinite total without one.
        if (!std::isfinite(total)) {
            out.status = fp.raised() ? WeightedMedian::Status::fp_raised : WeightedMedian::Status::bad_total;
            return out;
        }
        volatile double h = 0.5 * total;  // volatile: multiplied before the flags are read
        half = h;
        if (fp.raised()) {
            out.status = WeightedMedian::Status::fp_raised;
            return out;
        }
    }
    // Weights 1, 1, 1 accumulate to 1, 2, 3 with half 1.5, so both searches give index 1.
    const auto first = std::lower_bound(s.cw.begin(), s.cw.end(), half) - s.cw.begin();
    const auto past = std::upper_bound(s.cw.begin(), s.cw.end(), half) - s.cw.begin();
    out.lo = v[s.order[static_cast<std::size_t>(first)]];
    if (first == past) {
        out.value = out.lo;
        return out;
    }
    // Since half is below the positive total, past stays under n. Sums 1, 1, 2 give indices 0 and
    // 2, skipping the zero-weight label.
    out.hi = v[s.order[static_cast<std::size_t>(past)]];
    out.status = WeightedMedian::Status::split;
    return out;
}

}  // namespace qv::sk
