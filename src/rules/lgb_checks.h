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

}  // namespace qv::rules
