// Pin names as the command line, scripts and the monitor write them.
#pragma once

#include <string_view>
#include <utility>

#include "parse_error.hpp"

namespace vbsim::cli {

// A pin name ("PA1", "pc5") the board takes an analog level on: port and
// pin. ParseError with the board's reason otherwise (not a pin name, no ADC
// channel, wired to a key or an LED).
[[nodiscard]] std::pair<char, int> parse_analog_pin(std::string_view name);

}  // namespace vbsim::cli
