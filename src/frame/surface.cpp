// The public surface: one FuncDef per function and method of the module, in
// namespace order. The module body (module.cpp) binds them.
#include "surface.h"

#include "xgb/guards.h"

namespace qv {

namespace {

const char* const main_doc =
    "\n"
    "    Main function:\n"
    "    Given a tree model and the data X, y, sets leaf values to the optimal values\n"
    "    that are calculated by applying leaf_optimal_func to all labels assigned\n"
    "    to a leaf\n"
    "    ";

const char* const find_positions_doc =
    "Find positions of values from array b in array a\n"
    "    Example:\n"
    "    a = [20, 10, 30]\n"
    "    b = [10, 20, 30, 10, 20, 30, 10]\n"
    "    result = [1 0 2 1 0 2 1]\n"
    "    ";

// refine_last_tree_xgb(booster, X, y) is the usual slip (the LightGBM and
// scikit-learn calls take X, y): the TypeError then names current_iteration,
// so the note says where the labels go.
void note_xgb_arguments(PyObject* const* args) { note_argument_mistakes(args[0], args[1]); }

}  // namespace

const FuncDef d_find_positions{
    .name = "find_positions_in_array", .qualname = "find_positions_in_array",
    .params = {"a", "b"}, .nparams = 2, .defaults = {}, .ndefaults = 0, .tests = {},
    .annotations = {{{"a", "Iterable"}, {"b", "Iterable"}, {"return", "np.ndarray"}}}, .nannotations = 3,
    .doc = find_positions_doc, .result_list = false, .body = find_positions_in_array};

const FuncDef d_encoder_default{
    .name = "default", .qualname = "NpEncoder.default",
    .params = {"self", "obj"}, .nparams = 2, .defaults = {}, .ndefaults = 0, .tests = {},
    .annotations = {}, .nannotations = 0, .doc = nullptr, .result_list = false, .body = np_encoder_default};

const FuncDef d_get_split{
    .name = "get_split_conditions", .qualname = "get_split_conditions",
    .params = {"booster", "tree_idx"}, .nparams = 2, .defaults = {}, .ndefaults = 0,
    .tests = {Test::none, Test::exact_int},
    .annotations = {{{"booster", "xgb.Booster"}, {"tree_idx", "int"}, {"return", "List"}}}, .nannotations = 3,
    .doc = nullptr, .result_list = true, .body = get_split_conditions};

const FuncDef d_set_split{
    .name = "set_split_conditions", .qualname = "set_split_conditions",
    .params = {"split_conditions", "booster", "tree_idx", "copy"}, .nparams = 4, .defaults = {Default::false_},
    .ndefaults = 1, .tests = {Test::exact_list, Test::none, Test::exact_int, Test::none},
    .annotations = {{{"split_conditions", "List[float]"}, {"booster", "xgb.Booster"}, {"tree_idx", "int"},
                     {"copy", "bool"}, {"return", "xgb.Booster"}}},
    .nannotations = 5, .doc = nullptr, .result_list = false, .body = set_split_conditions};

const FuncDef d_refine_xgb{
    .name = "refine_last_tree_xgb", .qualname = "refine_last_tree_xgb",
    .params = {"booster", "dmatrix", "current_iteration"}, .nparams = 3, .defaults = {Default::none},
    .ndefaults = 1, .tests = {Test::none, Test::none, Test::exact_int_or_none},
    .annotations = {{{"booster", "xgb.Booster"}, {"dmatrix", "xgb.DMatrix"}, {"current_iteration", "int"},
                     {"return", "np.ndarray"}}},
    .nannotations = 4, .doc = main_doc, .result_list = false, .body = refine_last_tree_xgb,
    .note_type_error = note_xgb_arguments};

const FuncDef d_refine_xgb_c{
    .name = "refine_last_round_xgb_c", .qualname = "refine_last_round_xgb_c",
    .params = {"booster", "dmatrix", "current_iteration"}, .nparams = 3, .defaults = {Default::none},
    .ndefaults = 1, .tests = {Test::none, Test::none, Test::exact_int_or_none},
    .annotations = {{{"booster", "xgb.Booster"}, {"dmatrix", "xgb.DMatrix"}, {"current_iteration", "int"},
                     {"return", "np.ndarray"}}},
    .nannotations = 4, .doc = main_doc, .result_list = false, .body = refine_last_round_xgb_c,
    .note_type_error = note_xgb_arguments};

const FuncDef d_cb_xgb_init{
    .name = "__init__", .qualname = "RefinementCallbackXGB.__init__",
    .params = {"self", "dmatrix", "model_params", "n_refinement_steps"}, .nparams = 4, .defaults = {Default::all},
    .ndefaults = 1, .tests = {},
    .annotations = {{{"n_refinement_steps", "Union[int, str]"}}}, .nannotations = 1,
    .doc = nullptr, .result_list = false, .body = callback_xgb_init};

const FuncDef d_cb_xgb_after{
    .name = "after_iteration", .qualname = "RefinementCallbackXGB.after_iteration",
    .params = {"self", "model", "epoch", "evals_log"}, .nparams = 4, .defaults = {}, .ndefaults = 0,
    .tests = {}, .annotations = {}, .nannotations = 0, .doc = nullptr, .result_list = false,
    .body = callback_xgb_after_iteration};

const FuncDef d_lgb_set{
    .name = "lgb_set_leaf_output", .qualname = "lgb_set_leaf_output",
    .params = {"self", "tree_id", "leaf_id", "value"}, .nparams = 4, .defaults = {}, .ndefaults = 0,
    .tests = {Test::none, Test::exact_int, Test::exact_int, Test::to_float},
    .annotations = {{{"tree_id", "int"}, {"leaf_id", "int"}, {"value", "float"}, {"return", "lgb.Booster"}}},
    .nannotations = 4, .doc = nullptr, .result_list = false, .body = lgb_set_leaf_output};

const FuncDef d_refine_lgb{
    .name = "refine_last_tree_lgb", .qualname = "refine_last_tree_lgb",
    .params = {"booster", "X", "y", "weights", "current_iteration"}, .nparams = 5,
    .defaults = {Default::none, Default::none}, .ndefaults = 2, .tests = {},
    .annotations = {{{"booster", "lgb.Booster"}}}, .nannotations = 1,
    .doc = main_doc, .result_list = false, .body = refine_last_tree_lgb};

const FuncDef d_cb_lgb_init{
    .name = "__init__", .qualname = "RefinementCallbackLGB.__init__",
    .params = {"self", "X", "y", "sample_weight", "n_refinement_steps"}, .nparams = 5,
    .defaults = {Default::none, Default::all}, .ndefaults = 2, .tests = {},
    .annotations = {{{"n_refinement_steps", "Union[int, str]"}}}, .nannotations = 1,
    .doc = nullptr, .result_list = false, .body = callback_lgb_init};

const FuncDef d_cb_lgb_call{
    .name = "__call__", .qualname = "RefinementCallbackLGB.__call__",
    .params = {"self", "env"}, .nparams = 2, .defaults = {}, .ndefaults = 0, .tests = {},
    .annotations = {}, .nannotations = 0, .doc = nullptr, .result_list = false, .body = callback_lgb_call};

const FuncDef d_refine_tree{
    .name = "refine_tree_sklearn", .qualname = "refine_tree_sklearn",
    .params = {"model", "X", "y", "weights"}, .nparams = 4, .defaults = {Default::none}, .ndefaults = 1,
    .tests = {}, .annotations = {}, .nannotations = 0, .doc = nullptr, .result_list = false,
    .body = refine_tree_sklearn};

}  // namespace qv
