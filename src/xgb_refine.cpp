/*
 * Each entry point here ignores its arguments and passes its Python-level name to not_implemented.
 */
#include "frame/api.h"

namespace qv {

Ref refine_last_tree_xgb(const CallArgs&) { not_implemented("refine_last_tree_xgb"); }

Ref callback_xgb_init(const CallArgs&) { not_implemented("__init__"); }

Ref callback_xgb_after_iteration(const CallArgs&) { not_implemented("after_iteration"); }

}  // namespace qv
