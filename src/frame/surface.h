// The module's functions and methods as declared in the table of surface.cpp.
#pragma once

#include "function.h"

namespace qv {

// Lets several source files share one set of constant FuncDef objects: a namespace-scope const is
// private to its file by default, so each definition must see its extern declaration here, or say
// extern itself, to link.
extern const FuncDef d_find_positions;
extern const FuncDef d_encoder_default;
extern const FuncDef d_get_split;
extern const FuncDef d_set_split;
extern const FuncDef d_refine_xgb;
extern const FuncDef d_refine_xgb_c;
extern const FuncDef d_cb_xgb_init;
extern const FuncDef d_cb_xgb_after;
extern const FuncDef d_cb_xgb_before_training;
extern const FuncDef d_cb_xgb_before_iteration;
extern const FuncDef d_cb_xgb_after_training;
extern const FuncDef d_cb_xgb_deepcopy;
extern const FuncDef d_lgb_set;
extern const FuncDef d_refine_lgb;
extern const FuncDef d_cb_lgb_init;
extern const FuncDef d_cb_lgb_call;
extern const FuncDef d_refine_tree;

}  // namespace qv
