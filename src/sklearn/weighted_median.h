// The weighted median of a leaf grown with the absolute error. Plain C++, no
// Python.h.
//
// The numpy it stands for, all in float64:
//     order = np.argsort(v, kind="stable")
//     v, cw = v[order], np.cumsum(w[order])
//     total = cw[-1]                    # 0: ZeroDivisionError; inf/NaN: ValueError
//     half = 0.5 * total
//     i = np.searchsorted(cw, half, side="left")
//     j = np.searchsorted(cw, half, side="right")
//     median = v[i] if i == j else (v[i] + v[j]) / 2
// The labels are finite and the weights finite and non-negative (checked by
// the caller), so cw never falls and both searches are plain scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::sk {

struct WeightedMedian {
    enum class Status {
        ok,          // value is the median
        split,       // the median is (lo + hi) / 2, left to the caller (numpy reports its overflow)
        zero_total,  // the weights sum to zero
        bad_total,   // the weights sum past the float64 range
        fp_raised,   // the cumulative sum or the half raised a floating-point condition numpy reports
    };
    Status status = Status::ok;
    double value = 0, lo = 0, hi = 0;
};

/// Scratch reused from leaf to leaf.
struct MedianScratch {
    std::vector<std::size_t> order;
    std::vector<double> cw;
};

/// The weighted median of the n > 0 values v with weights w.
WeightedMedian weighted_median(const double* v, const double* w, std::size_t n, MedianScratch& s);

}  // namespace qv::sk
