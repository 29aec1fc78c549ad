#include "frame/api.h"

namespace qv {

Ref np_encoder_default(const CallArgs&) { not_implemented("default"); }

Ref get_split_conditions(const CallArgs&) { not_implemented("get_split_conditions"); }

Ref set_split_conditions(const CallArgs&) { not_implemented("set_split_conditions"); }

}  // namespace qv

namespace qv {
extern const char* const np_encoder_doc;
const char* const np_encoder_doc = "\n    (docstring lands with the encoder)\n    ";
}  // namespace qv
