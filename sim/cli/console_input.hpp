// Keyboard input of the interactive console: bytes go to the board except
// after the escape key (Ctrl-]), where the next key is a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vbsim::cli {

inline constexpr std::uint8_t kEscapeKey = 0x1d;  // Ctrl-]
inline constexpr std::string_view kConsoleHelp =
    "voltbench-sim: console on this terminal; Ctrl-] then: 1 = click KEY1, 2 = click KEY2, "
    "u/d = analog input +/-0.1 V, s = status, q = quit, Ctrl-] = send Ctrl-]";

struct ConsoleCommand {
  enum class Kind { Send, Key1, Key2, AdcUp, AdcDown, Status, Quit, Help };
  Kind kind;
  std::uint8_t byte = 0;  // Send
};

class ConsoleInput {
 public:
  // Returns what a typed byte asks for; nothing for the escape key itself.
  std::optional<ConsoleCommand> feed(std::uint8_t byte);

 private:
  bool escaped_ = false;
};

}  // namespace vbsim::cli
