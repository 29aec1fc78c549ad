// The objects initialization bound, and the questions the fast paths ask of
// them: is the module's `np` still numpy, its `len` still the builtin, is this
// object exactly a numpy.ndarray. A caller may rebind any global or replace a
// library function; a native path is taken only while what it stands in for is
// still the object captured here.
#pragma once

#include "../py/numpy.h"
#include "../py/ref.h"

namespace qv {

/// Objects as initialization bound them. The numpy module and numpy.ndarray
/// are bound by bind_numpy (py/numpy.h), which the array views need below the
/// frame; original() answers for them from there, keep_original never keeps
/// them.
enum class Original {
    numpy,
    numpy_ndarray,
    numpy_average,
    numpy_getbufsize,
    json,
    json_loads,
    json_dumps,
    np_encoder,
    np_encoder_default,
    xgboost,
    xgb_booster,
    xgb_booster_init,
    xgb_save_raw,
    xgb_load_model,
    xgb_predict,
    xgb_dmatrix,
    xgb_get_data,
    builtin_len,
    builtin_bytearray,
    count
};

/// Keeps `o` as the original `which` (not numpy or numpy_ndarray), replacing
/// what an earlier, failed initialization kept there. Only the module's exec
/// slot calls this.
void keep_original(Original which, PyObject* o);

/// Keeps numpy's own average as Original::numpy_average: from the module
/// numpy 1.x defines it in (numpy.lib.function_base), so that an average
/// replaced on the numpy module before this import is still told apart; numpy
/// 2, which has no such public module, from the numpy module itself.
void keep_numpy_average(PyObject* numpy);

/// The builtins the bodies need from `builtins` (the builtins module): super,
/// ValueError, range and zip, kept; enumerate, checked only. NameError when
/// one is missing, and nothing is kept then. len and bytearray are kept when
/// present; without them the questions below say "not the builtin".
void capture_builtins(PyObject* builtins);

/// The original object (borrowed; null before initialization).
PyObject* original(Original which);

/// Builtins captured once at initialization (borrowed).
PyObject* builtin_super();
PyObject* builtin_value_error();
PyObject* builtin_range();
PyObject* builtin_zip();

/// True when the module's global `name`, looked up now as a statement of the
/// body would (NameError when neither the namespace nor the builtins have it),
/// is the original `which`.
bool global_is_original(PyObject* name, Original which);

/// The module's `np` is the numpy module initialization bound.
bool np_is_original();
/// The module's `len` / `bytearray` is the builtin.
bool len_is_builtin();
bool bytearray_is_builtin();

/// len(o) through the global `len` looked up now (the builtin answers natively): new reference.
Ref py_len(PyObject* o);

}  // namespace qv
