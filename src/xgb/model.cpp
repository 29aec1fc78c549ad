// Split conditions of one XGBoost tree, read and replaced through the booster's
// model, and the JSON encoder that writes numpy and date values.
//
// Each access takes the first of the roads in xgb/roads.h that no caller can
// tell from the Python it stands for. Callers (and tests) may rebind `json`,
// `xgb` or `NpEncoder` in the module namespace, so every global is looked up
// when used; where anything the faster roads rely on is not the original, the
// document road goes through the Python objects exactly as the equivalent
// Python would.

#include "frame/api.h"
#include "xgb/common.h"
#include "xgb/model_text.h"
#include "xgb/roads.h"

namespace qv {

extern const char* const np_encoder_doc;
const char* const np_encoder_doc =
    "\n"
    "    Encoding of many numpy types is not supported by json library - specifically, we've had a failure on "
    "np.float32.\n"
    "    We use one of the solutions suggested online to support JSON encoding.\n"
    "    This solution strives to cover all types, but we may reduce it to handle only the float32 type - if we want "
    "to\n"
    "    be more conservative (until we encounter a failure with a new type).\n"
    "    What we use is taken from here: a Q&A page on making a JSON encoder subclass accept numpy scalars and arrays\n"
    "    See more details here:\n"
    "    a Q&A page on why json.dumps rejects numpy float32 values (Object of type float32 is not JSON serializable)\n"
    "    a Q&A page on serialising numpy int64 values, which are no subclass of the interpreter's int\n"
    "    a Q&A page on converting numpy scalars to native Python types with item() before encoding\n"
    "    a Q&A page on writing decimal.Decimal values to JSON as numbers or as strings\n"
    "    an issue discussion of the json module's default hook and custom encoder classes for numeric types\n"
    "    ";

namespace {

/// isinstance(obj, np.<name>), with the global `np` looked up now.
bool is_np_instance(PyObject* obj, PyObject* name) {
    Ref cls = global("np"_s).attr(name);
    return check(PyObject_IsInstance(obj, cls.get())) != 0;
}

/// isinstance(obj, np.string_), `np` looked up now. numpy 2 removed that
/// name for the very same type, which it calls np.bytes_ (as 1.x also does):
/// where `np` has no string_, np.bytes_ is read instead.
bool is_np_bytes(PyObject* obj) {
    Ref np = global("np"_s);
    Ref cls = getattr_optional(np.get(), "string_"_s);
    if (!cls) cls = np.attr("bytes_"_s);
    return check(PyObject_IsInstance(obj, cls.get())) != 0;
}

/// isinstance(obj, <global name>), the global looked up now.
bool is_global_instance(PyObject* obj, PyObject* name) {
    Ref cls = global(name);
    return check(PyObject_IsInstance(obj, cls.get())) != 0;
}

}  // namespace

// ---- NpEncoder.default ----

Ref np_encoder_default(const CallArgs& a) {
    PyObject* self = a[0];
    PyObject* obj = a[1];
    Ref o = Ref::borrow(obj);

    if (is_np_instance(obj, "bool_"_s)) return py_bool(o.truthy());
    if (is_np_instance(obj, "floating"_s) || is_np_instance(obj, "complexfloating"_s))
        return Ref::steal(PyNumber_Float(obj));
    if (is_np_instance(obj, "integer"_s)) return Ref::steal(PyNumber_Long(obj));
    if (is_np_instance(obj, "ndarray"_s)) return o.attr("tolist"_s)();
    if (is_np_bytes(obj)) return Ref::steal(PyObject_Str(obj));
    if (is_global_instance(obj, "datetime"_s) || is_global_instance(obj, "date"_s)) return o.attr("isoformat"_s)();
    if (is_global_instance(obj, "timedelta"_s)) return Ref::steal(PyObject_Str(obj));

    // super(NpEncoder, self).default(obj): the base class raises its TypeError.
    Ref super = Ref::borrow(builtin_super())(global("NpEncoder"_s), Ref::borrow(self));
    return super.attr("default"_s)(o);
}

// ---- get_split_conditions / set_split_conditions ----

Ref get_split_conditions(const CallArgs& a) {
    PyObject* booster = a[0];
    PyObject* tree_idx = a[1];

    // Where no caller can tell the difference, read the one array instead of
    // parsing the whole model: from XGBoost's binary format for its own
    // boosters, else from the JSON text.
    const bool text_road = text_road_usable();
    if (text_road && binary_road_usable(booster)) {
        if (Ref sc = binary_get_split_conditions(booster, tree_idx)) return sc;
    }
    Ref b_raw = save_raw_json(booster);
    if (text_road) {
        if (Ref sc = text_get_split_conditions(b_raw.get(), tree_idx)) return sc;
    }
    Ref b_json = json_loads(b_raw.get());
    return model_trees(b_json).item(tree_idx).item("split_conditions"_s);
}

Ref set_split_conditions(const CallArgs& a) {
    PyObject* split_conditions = a[0];
    Ref booster = Ref::borrow(a[1]);
    PyObject* tree_idx = a[2];

    TreeWrites writes;
    writes.lists = {split_conditions};
    writes.positions = [&] { return std::vector<Ref>{Ref::borrow(tree_idx)}; };
    writes.document_position = [&](std::size_t) { return Ref::borrow(tree_idx); };
    writes.check_length = true;
    writes.copy = a[3];
    return write_trees(booster, writes);
}

}  // namespace qv
