// Physical values as the command line, scripts and the monitor write them:
// volts on an analog pin, the speed of a live run.
#pragma once

#include <optional>
#include <string_view>

#include "parse_error.hpp"

namespace vbsim::cli {

// Highest voltage the analog input accepts (the converter's reference).
inline constexpr double kAdcMaxVolts = 3.3;

// A fixed-point number ("1.65", "-10.5"), optionally followed by the unit
// letter in either case ("1.65V", "25c"); nullopt for anything else,
// including infinities and NaN.
[[nodiscard]] std::optional<double> parse_number_in(std::string_view text, char unit);

// Volts from 0 to 3.3, the V optional ("1.65", "1.65V"). Throws ParseError
// saying what is wrong.
[[nodiscard]] double parse_volts(std::string_view text);

// A positive ratio of virtual to wall time ("1", "0.5", "10"), at most a
// million, or "max" (nullopt: as fast as possible). Throws ParseError.
[[nodiscard]] std::optional<double> parse_speed(std::string_view text);

}  // namespace vbsim::cli
