// Measurements of the firmware image in the simulator for vb-report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbreport {

// Computation of one report pass: thread-mode instructions from the return
// of the delay to the next call of the delay, without the failed polls of
// the transmit register (the wire wait). Obtained by stepping the image one
// instruction at a time (an IT block is one step) through a whole pass.
struct PassCycles {
  bool ok = false;
  std::string what;  // set-point and input level of the pass
  std::string error;
  std::uint64_t thread_instructions = 0;  // pass start to delay call, thread mode
  std::uint64_t poll_instructions = 0;    // failed transmit-register polls among them
  std::uint64_t handler_cycles = 0;       // exceptions inside the pass (none expected)
  std::uint64_t steps = 0;
  std::uint64_t max_step = 0;             // most instructions one step ran
  [[nodiscard]] std::uint64_t computation() const { return thread_instructions - poll_instructions; }
};
// Consecutive passes with different set-points and input levels (the
// formatting work depends on the values); a failed measurement is the last
// element, with its error.
std::vector<PassCycles> measure_passes(const std::string& elf, const std::string& objdump);

// One handler run, provoked on a quiet board (between reports, transmitter
// idle): cycles of that single run from the simulator's statistics.
struct Probe {
  std::string what;
  int exception = 0;
  std::uint64_t cycles = 0;
  bool ok = false;
};
std::vector<Probe> probe_handlers(const std::string& elf);

}  // namespace vbreport
