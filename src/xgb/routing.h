// The new tree's leaf for each refinement row, walked natively instead of
// predicted by XGBoost (predict(dmatrix, pred_leaf=True) of the one-tree
// booster) where the walk is shown to be the predictor's: XGBoost's own
// Booster and DMatrix with their methods as imported, a tree of numeric
// splits (kernels/tree_route), rows read once per training through
// DMatrix.get_data. The first walk on a matrix is checked against the
// library's prediction, value for value; a difference sends the training
// back to the library for good. Anything else is predicted by the library.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/api.h"
#include "kernels/tree_route.h"

namespace qv {

/// The rows of one refinement matrix as the walk reads them, kept for a training.
struct MatrixRows {
    Ref dmatrix;                       // weak reference to the matrix the rows are of
    Ref data, indices, indptr;         // its get_data() arrays (gone once `dense` is made)
    kern::CsrRows rows;                // views of them
    std::int64_t checked_width = -1;   // rows checked routable for this many features
    std::vector<float> dense;          // the rows as a dense matrix, where worthwhile
    bool proven = false;               // a walk has equalled the library's prediction
    bool refused = false;              // the library predicts every tree of this matrix
    Ref feature_names, feature_types;  // of the booster and the matrix at the proof
};

/// Each row of `dmatrix`'s leaf in the one-tree booster `subbooster`, what
/// subbooster.predict(dmatrix, pred_leaf=True) gives: walked where proven,
/// else predicted. The walk runs on the calling thread: a team of this
/// module's OpenMP beside the one XGBoost brings (its threads spinning between
/// its own parallel regions) measured slower at 8 threads than one thread.
Ref leaf_ids_of(MatrixRows& m, const Ref& subbooster, const Ref& dmatrix);

}  // namespace qv
