// The trees that need a block of values per leaf rather than one number
// broadcast over it: a classifier (class frequencies per output, classes.h)
// and a regressor of several outputs, or given one column of y per output
// (per output k the mean, or the median, of the leaf's rows whose label in
// y[:, k] is finite, so that every output is refined exactly as a
// single-output tree on that column would be). The steps are those of
// tree_refine_per_output in tests/formulations.py.
#pragma once

#include "frame/api.h"

namespace qv::sk {

/// Refines a classifier (`classes` is its classes_) or a multi-output
/// regressor (`classes` empty) of `n_outputs` outputs from y of one column per
/// output: every check first, then every leaf's cells, then the writes in
/// ascending leaf order.
void refine_per_output(PyObject* model, PyObject* y, PyObject* weights, PyObject* leaf_ids, PyObject* children,
                       const Ref& classes, Py_ssize_t n_outputs);

}  // namespace qv::sk
