// The three roads by which an XGBoost tree's split_conditions are read and
// written back: the binary road (XGBoost's binary model, edited in place), the
// text road (the raw JSON model text with one tree's array replaced) and the
// document road (json.loads of the whole model, edited, json.dumps with
// NpEncoder). The first two are taken only where no caller can tell them from
// the document road; write_trees chooses among all three.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "frame/api.h"

namespace qv {

/// The keys from a model document's root to its list of trees.
inline std::array<PyObject*, 4> tree_path() { return {"learner"_s, "gradient_booster"_s, "model"_s, "trees"_s}; }

/// doc["learner"]["gradient_booster"]["model"]["trees"], one subscript per key
/// of tree_path(): new reference.
Ref model_trees(const Ref& doc);

// ---- the text road ----

/// True when the text road gives what json.loads / json.dumps of the whole
/// document would: the globals json and NpEncoder are the module's originals
/// with their original loads and dumps.
bool text_road_usable();

/// get_split_conditions on the text of `b_raw`: json.loads of the tree's array
/// text. Empty Ref (no error) when the document is not one the scan understands
/// or `tree_idx` is outside the trees; the caller then takes the document road.
Ref text_get_split_conditions(PyObject* b_raw, PyObject* tree_idx);

/// One tree's new split_conditions list: the tree position (an int, as a list
/// index) and the list (exactly a list).
struct TreeUpdate {
    PyObject* tree_idx;
    PyObject* list;
};

/// The bytearray the document road would load: `b_raw` with each tree's array
/// replaced by the text json.dumps(list, cls=NpEncoder) gives. With
/// `check_length`, the length error is raised where the document road raises
/// it; then `copy` (when not null) is evaluated for truth into *copy_true,
/// before anything is serialised. Empty Ref (no error, nothing evaluated) when
/// the caller must take the document road.
Ref text_set_trees(PyObject* b_raw, const std::vector<TreeUpdate>& updates, bool check_length, PyObject* copy,
                   bool* copy_true);

// ---- the binary road ----

/// True when `booster` is exactly XGBoost's Booster with the methods captured at
/// import (none replaced on the class or shadowed on the instance), the global
/// xgb is still that package, and the JSON globals are the originals: then the
/// binary model format gives the very model the JSON roads would.
bool binary_road_usable(PyObject* booster);

/// The float32 the binary road stores for one entry of a new split_conditions
/// list (what XGBoost's JSON reader makes of the text json.dumps writes for
/// it); false for an entry the road leaves to the JSON roads.
bool stored_float32(PyObject* entry, float* f);

/// get_split_conditions through the binary model: the floats json.loads would
/// make of XGBoost's JSON text. Empty Ref (no error) when the caller must take
/// a JSON road.
Ref binary_get_split_conditions(PyObject* booster, PyObject* tree_idx);

/// The binary model to load in place of what text_set_trees would give: each
/// new value becomes the float32 XGBoost's JSON reader makes of the text
/// json.dumps writes for it. Same length and copy rules as text_set_trees.
/// Empty Ref (no error, nothing observable done) when the caller must take a
/// JSON road.
Ref binary_set_trees(PyObject* booster, const std::vector<TreeUpdate>& updates, bool check_length, PyObject* copy,
                     bool* copy_true);

// ---- choosing the road ----

/// What write_trees writes, and the rules its caller's Python statements set.
struct TreeWrites {
    /// The new split_conditions lists (borrowed), one per tree written.
    std::vector<PyObject*> lists;
    /// The trees' positions for the binary and text roads, one int per list;
    /// asked for only once the text road is known usable. None (an empty
    /// vector) sends the write down the document road.
    std::function<std::vector<Ref>()> positions;
    /// The position of list k's tree in the document, computed as the document
    /// road reaches it: new reference.
    std::function<Ref(std::size_t)> document_position;
    /// The length error when a new list's length differs from its tree's.
    bool check_length = false;
    /// When not null, its truth (evaluated once, after the length check and the
    /// document edit, before anything is serialised) says the model goes into
    /// a new xgb.Booster instead of `booster`.
    PyObject* copy = nullptr;
    /// When the model goes into `booster`, the document road looks up
    /// booster.load_model and bytearray before serialising, as
    /// booster.load_model(bytearray(json.dumps(...).encode())) does; otherwise
    /// after, as buf = ...; booster.load_model(buf) does.
    bool load_first = false;
};

/// Writes the lists into the trees of `booster`'s model and loads it: the
/// binary road where usable, else the text road, else the document road. The
/// loaded booster (`booster`, or the new copy): new reference.
Ref write_trees(const Ref& booster, const TreeWrites& writes);

}  // namespace qv
