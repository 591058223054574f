/*
 * Wraps the board's analog-pin lookup so that its error surfaces as ParseError with the same
 * message.
 */
#include "pins.hpp"

#include <stdexcept>

#include "vbsim/devices.hpp"

namespace vbsim::cli {

std::pair<char, int> parse_analog_pin(std::string_view name) {
  try {
    return Devices::analog_pin(name);
  } catch (const std::invalid_argument& e) {
    throw ParseError(e.what());
  }
}

}  // namespace vbsim::cli
