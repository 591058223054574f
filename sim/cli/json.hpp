// Just enough JSON output for the event log and the state file.
#pragma once

#include <string>
#include <string_view>

namespace vbsim::cli {

// A JSON string literal, quotes included; control and non-ASCII bytes
// become \u00XX so any byte sequence gives valid JSON.
[[nodiscard]] std::string json_string(std::string_view s);

// Shortest text that reads back as the same double; integers without a
// decimal point; NaN and infinities as null.
[[nodiscard]] std::string json_number(double v);

}  // namespace vbsim::cli
