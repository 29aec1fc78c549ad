#include "frame/api.h"

namespace qv {

Ref find_positions_in_array(const CallArgs&) { not_implemented("find_positions_in_array"); }

}  // namespace qv
