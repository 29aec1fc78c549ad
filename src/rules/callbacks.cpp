/*
 * Only formats text: check_refinement_steps in rows decides what to refuse and raises the
 * ValueError or TypeError carrying the string.
 */
#include "rules/callbacks.h"

namespace qv::rules {

std::string steps_text_message(std::string_view text) {
    return "n_refinement_steps must be \"all\" or a number of iterations; got the text '" + std::string(text) + "'";
}

std::string steps_type_message(std::string_view type_name) {
    return "n_refinement_steps must be \"all\" or a number of iterations; got " + std::string(type_name);
}

}  // namespace qv::rules
