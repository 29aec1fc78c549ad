// Refusals and hints shared by the two XGBoost refinements (last tree, last
// round). Each refusal is raised before anything is written, so a refused
// booster is left exactly as it was.
#pragma once

#include "frame/api.h"

namespace qv {

/// What a refinement serves: the function's name for messages, and which
/// kind of booster it accepts.
enum class Serves { last_tree, last_round };

/// ValueError unless the configuration document names the gbtree booster and
/// an objective the refinement's formula is right for. A document whose
/// objective or booster name is missing (no real booster's) is not judged.
void check_model_kind(const Ref& config, Serves what);

/// ValueError naming both counts when `dmatrix` has more columns than
/// `booster` has features: XGBoost 3.2 corrupts its heap predicting leaves of
/// such data. Fewer columns are XGBoost's missing values and pass.
void check_columns(PyObject* booster, PyObject* dmatrix, Serves what);

/// ValueError when a tree of the parsed JSON model has vector leaves
/// (multi_strategy="multi_output_tree"): its leaf values are not one number
/// per leaf. `iteration` names the iteration or round in the message.
void check_scalar_leaves(const Ref& tree, PyObject* iteration, Serves what);

/// Raises AttributeError now, before anything is written, when `booster` has
/// no load_config: the configuration is put back with it after the write.
void check_load_config(PyObject* booster);

/// ValueError unless 0 <= current_iteration < num_boosted_rounds(), for a
/// booster whose round count is an int: XGBoost's slicing would otherwise
/// answer with a check of its C++ code (or an IndexError).
void check_iteration(const Ref& booster, const Ref& current_iteration);

/// ValueError when the matrix has no labels, or not one (per target) per row
/// (a matrix whose num_row() is an int; anything else is left to the steps).
void check_labels(const Ref& dmatrix, const Ref& y);

/// ValueError for a booster that grows several trees per iteration (several
/// classes or parallel trees): tree `current_iteration` of the whole booster is
/// then not the tree refined, and writing it there would corrupt another tree.
[[noreturn]] void raise_several_trees(PyObject* current_iteration, PyObject* ntrees);

}  // namespace qv
