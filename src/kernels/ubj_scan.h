// Scanning of XGBoost's binary JSON (UBJSON) model. Plain C++, no Python.h.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace qv::kern {

/// One tree's split_conditions in the binary model: a typed array of
/// big-endian float32 values starting at byte `data`.
struct UbjConditions {
    std::size_t data = 0;
    std::size_t count = 0;
};

/// Where the trees sit in the binary document: each element of the trees
/// list as its [begin, end) byte range, and the end of the list.
struct UbjTreeSpans {
    std::vector<std::pair<std::size_t, std::size_t>> trees;
    std::size_t list_end = 0;
};

/// Walks the whole binary document (bounds-checked) and collects, for every
/// element of learner → gradient_booster → model → trees, its split_conditions.
/// False when the document is not one the scan understands completely (a
/// marker it does not know, a duplicate key on the path, split_conditions not
/// a typed float32 array, a missing key, trailing bytes). `spans`, when given,
/// also receives where each tree sits.
bool scan_ubj_split_conditions(const unsigned char* doc, std::size_t n, std::vector<UbjConditions>& trees,
                               UbjTreeSpans* spans = nullptr);

/// Big-endian float32 at p.
float load_be_f32(const unsigned char* p);
/// Writes v at p as big-endian float32.
void store_be_f32(unsigned char* p, float v);

}  // namespace qv::kern
