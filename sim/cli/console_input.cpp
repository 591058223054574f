/*
 * Decodes typed bytes with one flag as its state: the escape key sets the flag, and the next byte
 * is read as a command and clears it. Any other byte goes to the board unchanged.
 */
#include "console_input.hpp"

namespace vbsim::cli {

std::optional<ConsoleCommand> ConsoleInput::feed(std::uint8_t byte) {
  using K = ConsoleCommand::Kind;
  if (!escaped_) {
    if (byte == kEscapeKey) {
      escaped_ = true;
      return std::nullopt;
    }
    return ConsoleCommand{K::Send, byte};
  }
  escaped_ = false;
  switch (byte) {
    case kEscapeKey: return ConsoleCommand{K::Send, byte};
    case '1': return ConsoleCommand{K::Key1};
    case '2': return ConsoleCommand{K::Key2};
    case 'u':
    case 'U':
    case '+': return ConsoleCommand{K::AdcUp};
    case 'd':
    case 'D':
    case '-': return ConsoleCommand{K::AdcDown};
    case 's':
    case 'S': return ConsoleCommand{K::Status};
    case 'q':
    case 'Q': return ConsoleCommand{K::Quit};
    // An unknown key after the escape shows the help and is not sent to the board.
    default: return ConsoleCommand{K::Help};
  }
}

}  // namespace vbsim::cli
