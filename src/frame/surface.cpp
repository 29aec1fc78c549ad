// The public surface: one FuncDef per function and method of the module, in
// namespace order. The module body (module.cpp) binds them. Every entry goes
// through checked(), so the counts binding uses are the entries written here.
#include "surface.h"

namespace qv {

namespace {

// Describes, as compile-time tables, how each Python-visible function and method is named, how its
// arguments are bound and tested, and which native body runs. Defaults belong to the last
// parameters, while tests are matched from the first, so changing a parameter list means checking
// both columns. An entry that contradicts itself does not compile, because checked() runs during
// compilation. The module body turns the entries into function objects, and the binding code reads
// the same tables on each call.
constexpr const char* main_doc =
    "\n"
    "    Main function:\n"
    "    Given a tree model and the data X, y, sets leaf values to the optimal values\n"
    "    that are calculated by applying leaf_optimal_func to all labels assigned\n"
    "    to a leaf\n"
    "    ";

// In the example, 10 is at index 1 of a, 20 at index 0 and 30 at index 2, so the first three
// values of b give 1 0 2.
constexpr const char* find_positions_doc =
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

// The entries are laid out by hand, a few related fields to a line.
// clang-format off
constexpr FuncDef d_find_positions = checked({
    .name = "find_positions_in_array", .qualname = "find_positions_in_array",
    .params = {"a", "b"}, .defaults = {}, .tests = {},
    .annotations = {{"a", "Iterable"}, {"b", "Iterable"}, {"return", "np.ndarray"}},
    .doc = find_positions_doc, .result_list = false, .body = find_positions_in_array});

// The qualified name carries the class, and checked() requires its last part, after the dot, to
// equal the name.
constexpr FuncDef d_encoder_default = checked({
    .name = "default", .qualname = "NpEncoder.default",
    .params = {"self", "obj"}, .defaults = {}, .tests = {},
    .annotations = {}, .doc = nullptr, .result_list = false, .body = np_encoder_default});

// tree_idx must be exactly int, so a bool or a numpy integer is a TypeError. result_list goes with
// the "List" return annotation and also lets None through.
constexpr FuncDef d_get_split = checked({
    .name = "get_split_conditions", .qualname = "get_split_conditions",
    .params = {"booster", "tree_idx"}, .defaults = {},
    .tests = {Test::none, Test::exact_int},
    .annotations = {{"booster", "xgb.Booster"}, {"tree_idx", "int"}, {"return", "List"}},
    .doc = nullptr, .result_list = true, .body = get_split_conditions});

// One default for four parameters belongs to the last, so copy is False when omitted. The tests
// line up by position: split_conditions must be exactly a list, not a tuple or a subclass, while
// booster and copy are passed on untested.
constexpr FuncDef d_set_split = checked({
    .name = "set_split_conditions", .qualname = "set_split_conditions",
    .params = {"split_conditions", "booster", "tree_idx", "copy"}, .defaults = {Default::false_},
    .tests = {Test::exact_list, Test::none, Test::exact_int, Test::none},
    .annotations = {{"split_conditions", "List[float]"}, {"booster", "xgb.Booster"}, {"tree_idx", "int"},
                    {"copy", "bool"}, {"return", "xgb.Booster"}},
    .doc = nullptr, .result_list = false, .body = set_split_conditions});

// current_iteration may be omitted and is then None, which is why its test is exact_int_or_none
// although the annotation says int. The note function reads args[0] and args[1], so booster and
// dmatrix must stay the first two parameters.
constexpr FuncDef d_refine_xgb = checked({
    .name = "refine_last_tree_xgb", .qualname = "refine_last_tree_xgb",
    .params = {"booster", "dmatrix", "current_iteration"}, .defaults = {Default::none},
    .tests = {Test::none, Test::none, Test::exact_int_or_none},
    .annotations = {{"booster", "xgb.Booster"}, {"dmatrix", "xgb.DMatrix"}, {"current_iteration", "int"},
                    {"return", "np.ndarray"}},
    .doc = main_doc, .result_list = false, .body = refine_last_tree_xgb,
    .note_type_error = note_xgb_arguments});

// Takes the same arguments, tests, docstring and note as refine_last_tree_xgb; only the names and
// the body differ. A change to the parameters of one has to be weighed for the other, since they
// share note_xgb_arguments.
constexpr FuncDef d_refine_xgb_c = checked({
    .name = "refine_last_round_xgb_c", .qualname = "refine_last_round_xgb_c",
    .params = {"booster", "dmatrix", "current_iteration"}, .defaults = {Default::none},
    .tests = {Test::none, Test::none, Test::exact_int_or_none},
    .annotations = {{"booster", "xgb.Booster"}, {"dmatrix", "xgb.DMatrix"}, {"current_iteration", "int"},
                    {"return", "np.ndarray"}},
    .doc = main_doc, .result_list = false, .body = refine_last_round_xgb_c,
    .note_type_error = note_xgb_arguments});

// Only n_refinement_steps has a default, so dmatrix and model_params are required. Its annotation
// is not enforced: tests is empty, and the body receives whatever object was passed. Parameters
// may go without an annotation, as the first three do here.
constexpr FuncDef d_cb_xgb_init = checked({
    .name = "__init__", .qualname = "RefinementCallbackXGB.__init__",
    .params = {"self", "dmatrix", "model_params", "n_refinement_steps"}, .defaults = {Default::all},
    .tests = {},
    .annotations = {{"n_refinement_steps", "Union[int, str]"}},
    .doc = nullptr, .result_list = false, .body = callback_xgb_init});

// No defaults, so every hook argument must be supplied, self included.
constexpr FuncDef d_cb_xgb_after = checked({
    .name = "after_iteration", .qualname = "RefinementCallbackXGB.after_iteration",
    .params = {"self", "model", "epoch", "evals_log"}, .defaults = {},
    .tests = {}, .annotations = {}, .doc = nullptr, .result_list = false,
    .body = callback_xgb_after_iteration});

// XGBoost calls before_training and after_training with the model as a
// keyword, the iteration hooks positionally; all bind by the usual rules.
constexpr FuncDef d_cb_xgb_before_training = checked({
    .name = "before_training", .qualname = "RefinementCallbackXGB.before_training",
    .params = {"self", "model"}, .defaults = {},
    .tests = {}, .annotations = {}, .doc = nullptr, .result_list = false,
    .body = callback_xgb_before_training});

// Has the same parameters as after_iteration, so both iteration hooks accept the same positional
// call.
constexpr FuncDef d_cb_xgb_before_iteration = checked({
    .name = "before_iteration", .qualname = "RefinementCallbackXGB.before_iteration",
    .params = {"self", "model", "epoch", "evals_log"}, .defaults = {},
    .tests = {}, .annotations = {}, .doc = nullptr, .result_list = false,
    .body = callback_xgb_before_iteration});

// The parameter name is part of the interface: with the model passed as a keyword, renaming
// `model` would turn the call into a TypeError.
constexpr FuncDef d_cb_xgb_after_training = checked({
    .name = "after_training", .qualname = "RefinementCallbackXGB.after_training",
    .params = {"self", "model"}, .defaults = {},
    .tests = {}, .annotations = {}, .doc = nullptr, .result_list = false,
    .body = callback_xgb_after_training});

// copy.deepcopy passes its memo dictionary as the one argument after self. There is no default, so
// a direct call without it is a TypeError.
constexpr FuncDef d_cb_xgb_deepcopy = checked({
    .name = "__deepcopy__", .qualname = "RefinementCallbackXGB.__deepcopy__",
    .params = {"self", "memo"}, .defaults = {},
    .tests = {}, .annotations = {}, .doc = nullptr, .result_list = false,
    .body = callback_xgb_deepcopy});

// Despite its first parameter `self`, this is bound as a module function, so the caller passes
// that object explicitly. The three Test::none entries are needed to put to_float at index 3,
// where value is; the body then gets a new float object.
constexpr FuncDef d_lgb_set = checked({
    .name = "lgb_set_leaf_output", .qualname = "lgb_set_leaf_output",
    .params = {"self", "tree_id", "leaf_id", "value"}, .defaults = {},
    // tree_id and leaf_id take any integer, as LightGBM's own setter does: the body converts them.
    .tests = {Test::none, Test::none, Test::none, Test::to_float},
    .annotations = {{"tree_id", "int"}, {"leaf_id", "int"}, {"value", "float"}, {"return", "lgb.Booster"}},
    .doc = nullptr, .result_list = false, .body = lgb_set_leaf_output});

// Two defaults for five parameters belong to indexes 3 and 4, so weights and current_iteration are
// None when omitted. Unlike in the XGBoost entries, current_iteration is not type-tested before
// the body runs.
constexpr FuncDef d_refine_lgb = checked({
    .name = "refine_last_tree_lgb", .qualname = "refine_last_tree_lgb",
    .params = {"booster", "X", "y", "weights", "current_iteration"},
    .defaults = {Default::none, Default::none}, .tests = {},
    .annotations = {{"booster", "lgb.Booster"}},
    .doc = main_doc, .result_list = false, .body = refine_last_tree_lgb});

// The defaults follow parameter order: sample_weight gets Default::none and n_refinement_steps
// gets Default::all. Swapping the two parameters means swapping these as well.
constexpr FuncDef d_cb_lgb_init = checked({
    .name = "__init__", .qualname = "RefinementCallbackLGB.__init__",
    .params = {"self", "X", "y", "sample_weight", "n_refinement_steps"},
    .defaults = {Default::none, Default::all}, .tests = {},
    .annotations = {{"n_refinement_steps", "Union[int, str]"}},
    .doc = nullptr, .result_list = false, .body = callback_lgb_init});

// LightGBM calls a callback with a single environment object, which arrives here as env.
constexpr FuncDef d_cb_lgb_call = checked({
    .name = "__call__", .qualname = "RefinementCallbackLGB.__call__",
    .params = {"self", "env"}, .defaults = {}, .tests = {},
    .annotations = {}, .doc = nullptr, .result_list = false, .body = callback_lgb_call});

// The single default makes weights None when omitted; model, X and y are required. No tests are
// listed, so the arguments reach the body as they were passed.
constexpr FuncDef d_refine_tree = checked({
    .name = "refine_tree_sklearn", .qualname = "refine_tree_sklearn",
    .params = {"model", "X", "y", "weights"}, .defaults = {Default::none},
    .tests = {}, .annotations = {}, .doc = nullptr, .result_list = false,
    .body = refine_tree_sklearn});

// clang-format on

}  // namespace qv
