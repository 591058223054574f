// Time values as the command line and scripts write them: "5s", "250ms",
// "40us", "1.5s". Parsed exactly into picoseconds (no floating point), so
// "0.1s" is 100'000'000'000 ps and a script's times line up with the board's.
#pragma once

#include <string>
#include <string_view>

#include "parse_error.hpp"
#include "vbsim/device.hpp"

namespace vbsim::cli {

// <digits>[.<digits>]<unit>, unit one of s, ms, us, ns, ps. Throws
// ParseError for anything else, for digits finer than 1 ps and for values
// beyond the 64-bit picosecond range.
[[nodiscard]] Picos parse_duration(std::string_view text);

// Seconds with as many decimals as needed to be exact (at most 12), e.g.
// 1500000000000 -> "1.5", 0 -> "0". Valid as a JSON number.
[[nodiscard]] std::string format_seconds(Picos t);

}  // namespace vbsim::cli
