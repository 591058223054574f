// One hex digit's value, for every parser of hex text (scripts, the GDB
// protocol).
#pragma once

namespace vbsim::cli {

// 0..15, or -1 for anything that is not a hex digit.
[[nodiscard]] int hex_value(char c);

}  // namespace vbsim::cli
