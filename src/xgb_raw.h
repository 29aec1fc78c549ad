// Reading and replacing one tree's split_conditions directly in the raw JSON
// model text, without parsing the whole model into Python objects.
#pragma once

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

/// The bytearray set_split_conditions would load: `b_raw` with tree `tree_idx`'s
/// array replaced by json.dumps(split_conditions, cls=NpEncoder). Raises the
/// length error where the whole-document path would; evaluates `copy` for truth
/// before serialising (stored in *copy_true). Empty Ref (no error, nothing
/// evaluated) when the caller must take the whole-document path.
Ref raw_set_split_conditions(PyObject* b_raw, PyObject* split_conditions, PyObject* tree_idx, PyObject* copy,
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

/// set_split_conditions through the binary model: each new value becomes the
/// float32 XGBoost's JSON reader makes of the text json.dumps writes for it.
/// Returns the booster the JSON path would return, or an empty Ref (no error,
/// nothing observable done) when the caller must take the JSON path.
Ref ubj_set_split_conditions(PyObject* split_conditions, PyObject* booster, PyObject* tree_idx, PyObject* copy);

}  // namespace qv
