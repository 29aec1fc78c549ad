// Scanning of XGBoost's raw JSON model text without building Python objects.
// Plain C++, no Python.h.
#pragma once

#include <cstddef>
#include <vector>

namespace qv::kern {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

/// The split_conditions array of one tree: its text span and element count.
struct TreeConditions {
    Span array;
    std::size_t count = 0;
};

/// Validates the whole document against the grammar Python's json.loads accepts
/// and collects, for every element of learner → gradient_booster → model → trees,
/// the span of its split_conditions array.
///
/// Returns false when the document is anything the scan does not understand
/// completely: invalid or non-UTF-8 text, a byte order mark, a duplicate or
/// escaped key, a missing key or a value of another kind on that path, a tree
/// without split_conditions or with a non-array one, an integer literal that
/// json.loads would refuse, nesting deeper than json.loads' recursion allows.
/// Callers then take the path through json.loads itself.
bool scan_split_conditions(const char* doc, std::size_t n, std::vector<TreeConditions>& trees);

}  // namespace qv::kern
