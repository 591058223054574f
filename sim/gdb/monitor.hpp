// `monitor` commands of a debugging session, so it can drive the bench:
// keys, analog input and console bytes in the script language's words, plus
// reset, time, state and help.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script.hpp"

namespace vbsim::gdb {

struct MonitorCommand {
  enum class Kind { Stimuli, Reset, ResetHalt, Time, State, Help, History, Goto };
  Kind kind = Kind::Help;
  std::uint64_t time = 0;  // Goto: virtual time in picoseconds
  // Stimuli: times relative to now (a click is a down now and an up later).
  std::vector<cli::Stimulus> stimuli;
};

// Throws std::runtime_error with a one-line reason for anything else.
[[nodiscard]] MonitorCommand parse_monitor(std::string_view text);

extern const std::string_view kMonitorHelp;

}  // namespace vbsim::gdb
