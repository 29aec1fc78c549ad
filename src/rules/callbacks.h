// What both training callbacks accept as n_refinement_steps, and the
// messages for what they refuse at construction.
#pragma once

#include <string>
#include <string_view>

namespace qv::rules {

/// n_refinement_steps is the text "all" or a number the iteration is
/// compared with (an int, a float, a numpy integer or float, anything with
/// __index__; 0 or a negative one refines nothing). The ValueError message
/// for another text.
std::string steps_text_message(std::string_view text);

/// The TypeError message for a value of another type (a bool, None, a list).
std::string steps_type_message(std::string_view type_name);

}  // namespace qv::rules
