// Split conditions of one XGBoost tree, read and replaced through the booster's
// raw JSON model, and the JSON encoder that writes numpy and date values.
//
// Everything here goes through the Python objects exactly as the equivalent
// Python would: the model documents are small next to the per-row work of the
// refinement functions, and callers (and tests) may rebind `json`, `xgb` or
// `NpEncoder` in the module namespace, so every global is looked up when used.
#include "frame/api.h"
#include "xgb_common.h"
#include "xgb_raw.h"

namespace qv {

extern const char* const np_encoder_doc;
const char* const np_encoder_doc =
    "\n"
    "    Encoding of many numpy types is not supported by json library - specifically, we've had a failure on np.float32.\n"
    "    We use one of the solutions suggested online to support JSON encoding.\n"
    "    This solution strives to cover all types, but we may reduce it to handle only the float32 type - if we want to\n"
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

/// isinstance(obj, <global name>), the global looked up now.
bool is_global_instance(PyObject* obj, PyObject* name) {
    Ref cls = global(name);
    return check(PyObject_IsInstance(obj, cls.get())) != 0;
}

/// b_json["learner"]["gradient_booster"]["model"]["trees"][tree_idx]: new reference.
Ref tree_object(const Ref& b_json, PyObject* tree_idx) {
    return b_json.item("learner"_s).item("gradient_booster"_s).item("model"_s).item("trees"_s).item(tree_idx);
}

}  // namespace

// ---- helpers shared with the refinement units ----

Ref save_raw_json(PyObject* booster) {
    Ref save_raw = Ref::borrow(booster).attr("save_raw"_s);
    return call(save_raw, {}, {Kw("raw_format"_s, "json"_s)});
}

Ref json_loads(PyObject* text) { return global("json"_s).attr("loads"_s)(text); }

Ref py_len(PyObject* o) {
    Ref len = global("len"_s);
    if (is_builtin(len.get(), "len"_s)) return py_int(Ref::borrow(o).len());
    return len(o);
}

bool is_builtin(PyObject* obj, PyObject* name) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (!builtins) return false;
    PyObject* real = PyDict_GetItemWithError(builtins, name);
    if (!real && PyErr_Occurred()) throw PyErrorSet{};
    return real == obj;
}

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
    if (is_np_instance(obj, "string_"_s)) return Ref::steal(PyObject_Str(obj));
    if (is_global_instance(obj, "datetime"_s) || is_global_instance(obj, "date"_s))
        return o.attr("isoformat"_s)();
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
    const bool raw_path = raw_path_usable();
    if (raw_path && ubj_path_usable(booster)) {
        if (Ref sc = ubj_get_split_conditions(booster, tree_idx)) return sc;
    }
    Ref b_raw = save_raw_json(booster);
    if (raw_path) {
        if (Ref sc = raw_get_split_conditions(b_raw.get(), tree_idx)) return sc;
    }
    Ref b_json = json_loads(b_raw.get());
    return tree_object(b_json, tree_idx).item("split_conditions"_s);
}

Ref set_split_conditions(const CallArgs& a) {
    PyObject* split_conditions = a[0];
    Ref booster = Ref::borrow(a[1]);
    PyObject* tree_idx = a[2];
    PyObject* copy = a[3];

    // Where no caller can tell the difference, replace the one array in the
    // model as XGBoost wrote it instead of re-serialising the whole document:
    // in XGBoost's binary format for its own boosters, else in the JSON text.
    const bool raw_path = raw_path_usable();
    Ref buf;
    bool make_copy = false;
    const std::vector<TreeUpdate> update{{tree_idx, split_conditions}};
    if (raw_path && ubj_path_usable(booster.get())) buf = ubj_set_trees(booster.get(), update, true, copy, &make_copy);
    Ref b_raw;
    if (!buf) {
        b_raw = save_raw_json(booster.get());
        if (raw_path) buf = raw_set_trees(b_raw.get(), update, true, copy, &make_copy);
    }
    if (buf) {
        if (make_copy) return call(global("xgb"_s).attr("Booster"_s), {}, {Kw("model_file"_s, buf)});
        booster.attr("load_model"_s)(buf);
        return booster;
    }

    Ref b_json = json_loads(b_raw.get());
    Ref old_sc = tree_object(b_json, tree_idx).item("split_conditions"_s);

    Ref old_len = py_len(old_sc.get());
    Ref new_len = py_len(split_conditions);
    if (compare(old_len.get(), new_len.get(), Py_NE).truthy()) raise_fixed(FixedError::length_mismatch);

    // The document refers to the caller's list itself, as a plain assignment would.
    tree_object(b_json, tree_idx).set_item("split_conditions"_s, split_conditions);

    make_copy = Ref::borrow(copy).truthy();

    auto buffer = [&] {
        Ref dumps = global("json"_s).attr("dumps"_s);
        Ref cls = global("NpEncoder"_s);
        Ref text = call(dumps, {b_json.get()}, {Kw("cls"_s, cls)});
        Ref encoded = text.attr("encode"_s)();
        return global("bytearray"_s)(encoded);
    };
    if (make_copy) {
        Ref buf = buffer();
        Ref booster_type = global("xgb"_s).attr("Booster"_s);
        booster = call(booster_type, {}, {Kw("model_file"_s, buf)});
    } else {
        Ref buf = buffer();
        booster.attr("load_model"_s)(buf);
    }
    return booster;
}

}  // namespace qv
