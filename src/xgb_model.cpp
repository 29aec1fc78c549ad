#include "frame/api.h"

namespace qv {

Ref np_encoder_default(const CallArgs&) { not_implemented("default"); }

Ref get_split_conditions(const CallArgs&) { not_implemented("get_split_conditions"); }

Ref set_split_conditions(const CallArgs&) { not_implemented("set_split_conditions"); }

}  // namespace qv
