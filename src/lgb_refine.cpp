#include "frame/api.h"

namespace qv {

Ref lgb_set_leaf_output(const CallArgs&) { not_implemented("lgb_set_leaf_output"); }

Ref refine_last_tree_lgb(const CallArgs&) { not_implemented("refine_last_tree_lgb"); }

Ref callback_lgb_init(const CallArgs&) { not_implemented("__init__"); }

Ref callback_lgb_call(const CallArgs&) { not_implemented("__call__"); }

}  // namespace qv
