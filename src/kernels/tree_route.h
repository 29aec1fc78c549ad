// The leaf each row reaches in one XGBoost tree, walked as XGBoost's CPU
// predictor walks it for pred_leaf, read from the binary (UBJSON) model of a
// one-tree booster. Plain C++, no Python.h.
//
// Only trees whose every decision is proven to be the predictor's are read:
// numeric splits (float32 `value < condition`, the right child next to the
// left one, as the predictor assumes), a missing feature taking the default
// child. A tree with a categorical split is not read (the caller predicts it
// with the library). The rows must not store NaN: whether a stored NaN counts
// as missing differs between XGBoost releases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::kern {

/// One tree, by node id.
struct RouteTree {
    std::vector<std::int32_t> left;           // -1 for a leaf
    std::vector<std::int32_t> right;          // left + 1 for every split (checked)
    std::vector<std::int64_t> feature;        // the split's feature
    std::vector<float> condition;             // the split's threshold
    std::vector<unsigned char> default_left;  // nonzero: a missing feature goes left
    std::int64_t num_feature = 0;             // the model's number of features
};

/// Reads the only tree of a one-tree binary model into `tree`. False when
/// the document is not one the reader understands completely (bounds,
/// markers, duplicate keys on the path), when it has other than one tree,
/// or when the tree is not walkable as described above: arrays of unequal
/// length, a categorical split, a child not after its parent, a right child
/// not next to its left one, a feature outside the model's.
bool read_route_tree(const unsigned char* doc, std::size_t n, RouteTree& tree);

/// Rows in compressed sparse row form: row r holds the entries
/// [indptr[r], indptr[r + 1]) of `indices` (feature) and `values`.
struct CsrRows {
    const float* values = nullptr;
    const void* indices = nullptr;  // int32 or int64
    bool indices64 = false;
    const void* indptr = nullptr;  // int32 or int64, nrows + 1 entries
    bool indptr64 = false;
    std::size_t nrows = 0;
    std::size_t nnz = 0;
};

/// True when every row's pointers are ordered and inside the entries, every
/// feature is below `num_feature` and no value is NaN: the rows route as the
/// predictor reads them.
bool routable_rows(const CsrRows& rows, std::int64_t num_feature);

/// The number of threads route_rows runs on for a `threads` setting (0 or
/// less: OpenMP's default; 1 without OpenMP).
int route_team(int threads);

/// The leaf of each row (as float32, as pred_leaf gives it) into out[0, nrows),
/// on `team` threads (route_team); `scratch` holds team * num_feature floats,
/// the threads' dense rows. Rows must be routable_rows for the tree's model.
/// A row holding a feature twice takes its last value, as the predictor's
/// dense row does. Touches nothing but its arguments, so it may run without
/// the GIL.
void route_rows(const RouteTree& tree, const CsrRows& rows, float* out, int team, std::vector<float>& scratch) noexcept;

/// Whether rows of `width` features are better walked as a dense matrix
/// (dense_rows): not much larger than the entries themselves.
bool dense_worthwhile(const CsrRows& rows, std::int64_t width);

/// The rows as a dense row-major matrix of `width` columns into `out`: NaN
/// where a row has no entry, a row's last entry for a feature where it has
/// several (the predictor's dense row). Rows must be routable_rows.
void dense_rows(const CsrRows& rows, std::int64_t width, std::vector<float>& out);

/// route_rows for rows given as dense_rows.
void route_dense(const RouteTree& tree, const float* dense, std::size_t nrows, float* out, int team) noexcept;

}  // namespace qv::kern
