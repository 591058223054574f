// The soak: the firmware image on the simulated board under a seeded random
// scenario (scenario.hpp), with the board's invariants checked throughout.
// Shared by the short run in the test suite, the long vb-soak program and the
// measurement report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.hpp"
#include "vbsim/device.hpp"
#include "vbsim/observations.hpp"
#include "vbtest.hpp"

namespace vbsim {
class Board;
}

namespace vbsoak {

struct SoakOptions {
  std::string elf;
  std::uint64_t seed = 1;
  Picos duration = 20 * vbsim::kPicosPerSecond;        // virtual time under stimuli
  bool progress = false;                               // a line per virtual minute on stderr
  bool fast_forward = true;                            // the simulator's spin-loop skipping
  vbsim::RamFill ram_fill = vbsim::RamFill::kPattern;  // RAM at power-on
  std::uint64_t ram_seed = 0;                          // for RamFill::kRandom
  // Test hook: called once, `meddle_at` into the stimuli, to break the board
  // behind the checker's back (proves the checks notice).
  std::function<void(vbsim::Board&)> meddle;
  Picos meddle_at = 0;
  // Debug hook: every record of the board (exceptions, pins, bytes, ...).
  std::function<void(vbsim::Board&, Picos, std::string_view kind, std::string_view name, double value)> observe;
};

struct HandlerFigures {
  std::uint64_t count = 0;
  std::uint64_t max_cycles = 0;
  std::uint64_t total_cycles = 0;
};

struct SoakResult {
  bool ok = true;
  std::string failure;          // the first broken invariant, with its virtual time
  std::string console_context;  // the line's bytes around a failure
  std::uint64_t seed = 0;
  Picos virtual_time = 0;  // whole run, boot and quiet tail included
  double wall_seconds = 0;
  ScenarioStats scenario;

  std::uint64_t output_bytes = 0, echoes = 0, report_bytes = 0, ambiguous_bytes = 0;
  std::uint64_t reports = 0, undisturbed_periods = 0, disturbed_periods = 0;
  double period_min = 0, period_max = 0;  // seconds, undisturbed passes
  std::uint64_t dac_exact_checks = 0, dac_disturbed = 0;
  std::uint64_t samples = 0, settled_checks = 0, key_events = 0;
  std::uint64_t reactive_bursts = 0;
  std::uint32_t stack_high_water = 0;
  std::map<int, HandlerFigures> handlers;  // by exception number
  std::uint64_t instructions = 0;
};

SoakResult run_soak(const SoakOptions& opts);
// Several lines: what ran, what was checked, and the figures.
std::string describe(const SoakResult& r);

// Exception numbers of the handlers the firmware serves.
inline constexpr int kSysTick = vbtest::kExcSysTick;
inline constexpr int kExti0 = vbtest::irq_exception(vbtest::kIrqExti0);
inline constexpr int kUsart1 = vbtest::irq_exception(vbtest::kIrqUsart1);
inline constexpr int kExti15_10 = vbtest::irq_exception(vbtest::kIrqExti15_10);

}  // namespace vbsoak
