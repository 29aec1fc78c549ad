/*
 * Adds one tree's leaf values to the rows' margins in two passes: the first only checks the ids,
 * the second writes, so a bad id is found before any margin has changed.
 */
#include "margin_step.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qv::kern {

namespace {

float id_at(const char* ids, std::ptrdiff_t stride, std::int64_t i) {
    float id;
    std::memcpy(&id, ids + i * stride, sizeof id);
    return id;
}

}  // namespace

bool add_leaf_values(const char* ids, std::ptrdiff_t stride, std::size_t n, const float* values, std::size_t nvalues,
                     float* margin, int team) {
    const auto rows = static_cast<std::int64_t>(n);
    const auto top = static_cast<float>(nvalues);
    int bad = 0;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) reduction(| : bad) if (team > 1)
#endif
    for (std::int64_t i = 0; i < rows; ++i) {
        const float id = id_at(ids, stride, i);
        // The negated comparison also catches NaN. With nvalues 3 the ids 0, 1 and 2 pass, while
        // 3, -1 and 1.5 set bad; the second pass relies on this when it casts an id to an index.
        if (!(id >= 0.0f) || id >= top || std::floor(id) != id) bad |= 1;
    }
    if (bad) return false;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
    for (std::int64_t i = 0; i < rows; ++i) margin[i] += values[static_cast<std::size_t>(id_at(ids, stride, i))];
#ifndef _OPENMP
    (void)team;
#endif
    return true;
}

}  // namespace qv::kern
