#include "frame/api.h"

namespace qv {

Ref refine_tree_sklearn(const CallArgs&) { not_implemented("refine_tree_sklearn"); }

}  // namespace qv
