// Per-row kernels on raw buffers. Plain C++, no Python.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::kern {

/// Rows grouped by key in one pass (counting sort): the rows of key k are
/// rows[offsets[k] .. offsets[k+1]), in ascending row order.
struct Groups {
    std::vector<std::int64_t> offsets;  // nkeys + 1 entries
    std::vector<std::int64_t> rows;     // at most n entries
    std::size_t nkeys() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::int64_t count(std::size_t k) const { return offsets[k + 1] - offsets[k]; }
    const std::int64_t* begin(std::size_t k) const { return rows.data() + offsets[k]; }
};

/// Groups n keys of element type K (int32, int64, float, double) read at `data`
/// with a byte stride. A key that is not an integral value in [0, nkeys) belongs
/// to no group (it equals no key, as numpy's == would say).
template <class K>
void group_rows(const char* data, std::ptrdiff_t n, std::ptrdiff_t stride, std::size_t nkeys, Groups& out);

/// numpy's add.reduce of a contiguous 1-D array, bit for bit: chunks of the
/// ufunc buffer size, each summed pairwise, added in order to an accumulator
/// that starts at the additive identity; all in the element type.
float np_sum(const float* x, std::size_t n);
double np_sum(const double* x, std::size_t n);

}  // namespace qv::kern
