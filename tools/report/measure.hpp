// Measurements of the firmware image in the simulator for vb-report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbreport {

// Computation of one report pass: thread-mode cycles from the return of the
// tick that ends a delay to the first tick of the next delay, less that
// delay's 72000-cycle first period and less the delay function's own entry
// and exit (a delay of 0 ms, called on the same board). The wire wait is
// removed by patching the transmit-register test in the simulated flash to
// answer "free" on its normal path (same instructions, same count), so no
// poll fails; nothing else in the pass changes.
struct PassCycles {
  bool ok = false;
  std::string what;  // set-point and input level of the pass
  std::string error;
  std::uint64_t thread_cycles = 0;   // tick return to the next tick, handlers excluded
  std::uint64_t delay_overhead = 0;  // SysTick_Delay_ms_INT(0)
  std::uint64_t computation = 0;
};
// Consecutive passes with different set-points and input levels (the
// formatting work depends on the values); a failed measurement is the last
// element, with its error.
std::vector<PassCycles> measure_passes(const std::string& elf);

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
