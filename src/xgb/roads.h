// Reading and replacing one tree's split_conditions directly in the raw JSON
// model text, without parsing the whole model into Python objects.
#pragma once

#include <vector>

#include "frame/api.h"

namespace qv {

/// True when the text path gives what json.loads / json.dumps of the whole
/// document would: the globals json and NpEncoder are the module's originals
/// with their original loads and dumps.
bool raw_path_usable();

/// get_split_conditions on the text of `b_raw`: json.loads of the tree's array
/// text. Empty Ref (no error) when the document is not one the scan understands
/// or `tree_idx` is outside the trees; the caller then parses the whole document.
Ref raw_get_split_conditions(PyObject* b_raw, PyObject* tree_idx);

/// One tree's new split_conditions list: the tree position (an int, as a list
/// index) and the list (exactly a list).
struct TreeUpdate {
    PyObject* tree_idx;
    PyObject* list;
};

/// The bytearray the whole-document path would load: `b_raw` with each tree's
/// array replaced by the text json.dumps(list, cls=NpEncoder) gives. With
/// `check_length`, the length error is raised where the whole-document path
/// raises it; then `copy` (when not null) is evaluated for truth into
/// *copy_true, before anything is serialised. Empty Ref (no error, nothing
/// evaluated) when the caller must take the whole-document path.
Ref raw_set_trees(PyObject* b_raw, const std::vector<TreeUpdate>& updates, bool check_length, PyObject* copy,
                  bool* copy_true);

}  // namespace qv

namespace qv {

/// True when `booster` is exactly XGBoost's Booster with the methods captured at
/// import (none replaced on the class or shadowed on the instance), the global
/// xgb is still that package, and the JSON globals are the originals: then the
/// binary model format gives the very model the JSON path would.
bool ubj_path_usable(PyObject* booster);

/// get_split_conditions through the binary model: the floats json.loads would
/// make of XGBoost's JSON text. Empty Ref (no error) when the caller must take
/// the JSON path.
Ref ubj_get_split_conditions(PyObject* booster, PyObject* tree_idx);

/// The binary model to load in place of what raw_set_trees would give: each
/// new value becomes the float32 XGBoost's JSON reader makes of the text
/// json.dumps writes for it. Same length and copy rules as raw_set_trees.
/// Empty Ref (no error, nothing observable done) when the caller must take the
/// JSON path.
Ref ubj_set_trees(PyObject* booster, const std::vector<TreeUpdate>& updates, bool check_length, PyObject* copy,
                  bool* copy_true);

}  // namespace qv
