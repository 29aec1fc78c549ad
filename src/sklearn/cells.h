// The block of values a classifier or multi-output leaf holds,
// tree_.value[node] of shape (outputs, columns), and its write into the tree.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/api.h"
#include "sklearn/mean.h"

namespace qv::sk {

/// One value of a leaf's block: value[node, output, column].
struct Cell {
    Py_ssize_t output, column;
    Average v;
};

/// The leaf's cells written into model.tree_.value (fetched afresh): in place
/// when it is a writable three-dimensional float64 numpy array holding them
/// all and every value is a known float (numpy would convert it exactly),
/// else each cell through value[node, output, column] = v.
void write_cells(PyObject* model, std::int64_t node, std::vector<Cell>& cells);

}  // namespace qv::sk
