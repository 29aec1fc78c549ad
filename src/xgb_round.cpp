/*
 * The single entry point ignores its arguments and calls not_implemented.
 */
#include "frame/api.h"

namespace qv {

Ref refine_last_round_xgb_c(const CallArgs&) { not_implemented("refine_last_round_xgb_c"); }

}  // namespace qv
