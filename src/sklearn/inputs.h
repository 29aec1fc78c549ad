// What the decision-tree refinement reads from its arguments, and the checks
// made on them before anything is computed or written: the model served, the
// rows of y and weights, the weights a median can take.
#pragma once

#include <string>

#include "frame/api.h"

namespace qv::sk {

/// `o` itself when it is a numpy array (of any subclass), else np.asarray(o):
/// new reference. A pandas Series indexes by label, so y[idxs] on one would
/// pick rows by their index labels, not by their positions.
Ref by_position(PyObject* o);

/// A Python int as a C integer (OverflowError / TypeError as CPython raises them).
Py_ssize_t as_ssize(const Ref& v);

/// o.ndim
Py_ssize_t ndim_of(PyObject* o);

/// o.shape[i]
Py_ssize_t dim_of(PyObject* o, Py_ssize_t i);

/// ValueError(message) with the builtin bound at import.
[[noreturn]] void raise_value_error(const Ref& message);

/// ValueError with the text `text`.
[[noreturn]] void raise_value_text(const std::string& text);

/// str(o) as UTF-8 text.
std::string str_text(PyObject* o);

/// ZeroDivisionError "Weights sum to zero", as np.average says it: a leaf
/// whose weights sum to zero has neither a mean, nor a median, nor class
/// frequencies.
[[noreturn]] void raise_weights_sum_to_zero();

/// TypeError naming what is served, for a model that has no tree_ and is no
/// decision tree (a forest, a boosting model). An unfitted decision tree
/// passes: its apply() says what is wrong.
void check_served(PyObject* model);

/// True when `model` was grown with the absolute error, whose leaves
/// scikit-learn sets to weighted medians.
bool grows_medians(PyObject* model);

/// ValueError unless y and weights have the n rows of X (`len` as CPython's
/// builtin counts them).
void check_rows(PyObject* y, PyObject* weights, Py_ssize_t n);

/// ValueError for a weight a weighted median cannot take (negative, NaN,
/// infinite), read as np.asarray(weights, dtype=np.float64) gives it.
void check_median_weights(PyObject* weights);

}  // namespace qv::sk
