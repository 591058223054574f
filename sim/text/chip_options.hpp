// Command-line values that describe the chip itself (its unique ID, RAM at
// power-on) and the analog world around it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "parse_error.hpp"
#include "pins.hpp"
#include "vbsim/observations.hpp"

namespace vbsim::cli {

// 24 hex digits: the words at 0x1FFFF7E8, 0x1FFFF7EC and 0x1FFFF7F0, in that
// order, 8 digits each, most significant digit first; '-', ':' or '_' may
// separate digits. Throws ParseError on anything else.
[[nodiscard]] Uid parse_uid(std::string_view text);

// zero | pattern | random[:SEED] into opts. Without a seed, random draws one
// and returns it (the caller tells the user, so the run can be repeated).
// Throws ParseError on anything else.
std::optional<std::uint64_t> parse_ram_fill(std::string_view text, BoardOptions& opts);

// PIN=VOLTS for a free ADC pin (PA0..PA7, PB0, PB1, PC0..PC5 but the keys'
// and LEDs'), 0 to 3.3 V. Throws ParseError saying what is wrong.
[[nodiscard]] AnalogLevel parse_analog(std::string_view text);

// Die temperature in degrees Celsius (a trailing C is allowed), within the
// sensor's -40 to 125 range. Throws ParseError on anything else.
[[nodiscard]] double parse_temperature(std::string_view text);

}  // namespace vbsim::cli
