// The input checks of the LightGBM refinement and callback that need no
// Python objects: their decisions and message texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::rules {

/// The ValueError message for `what` (y or weights) holding `got` rows where
/// X has `rows`, or nullopt when they agree.
std::optional<std::string> rows_mismatch(std::string_view what, long long got, long long rows);

/// The ValueError message for an X without rows.
extern const char* const empty_rows_message;

/// What n_refinement_steps may be: the text "all", or a count of iterations
/// (an integer, not a bool) that is not negative.
enum class StepsKind { all, count, other_text, negative, wrong_type };

/// The message for a refused n_refinement_steps of kind `k` (`shown` is its
/// repr, or its type's name for a wrong type); empty for a served kind.
std::string steps_message(StepsKind k, std::string_view shown);

}  // namespace qv::rules
