// What the board keeps of a run besides its state: samples of outputs,
// exception statistics and the aggregated records of accesses and events a
// real board would not show. Shared by the core and the public Board API.
//
// Memory: histories (pins, LEDs, DAC) grow by one sample per change of the
// output they follow; everything that can repeat without the outputs
// changing (accesses to unmodelled addresses, warnings, unclocked accesses,
// dropped bytes) is aggregated by kind, address/name and PC, with a count
// and the first and last time, so it stays bounded however long the
// firmware polls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vbsim/device.hpp"

namespace vbsim {

// What RAM holds at power-on. A real chip's RAM is not cleared, so a
// program that reads data it never wrote is caught by a fill other than zero.
enum class RamFill {
  kZero,
  kPattern,  // every byte 0xA5 (the default)
  kRandom,   // bytes from a generator seeded with ram_seed
};
inline constexpr std::uint8_t kRamFillPattern = 0xA5;

struct BoardOptions;
// The fill and seed a board takes from its options (see BoardOptions::ram_fill);
// std::invalid_argument for a VBSIM_RAM_FILL it cannot read.
[[nodiscard]] std::pair<RamFill, std::uint64_t> ram_fill_of(const BoardOptions& opts);

struct BoardOptions {
  bool crystal_present = true;        // false: HSE never becomes ready
  double adc_volts = 0.0;             // initial voltage on PC1
  Uid uid = kDefaultUid;              // device unique ID
  std::vector<AnalogLevel> analog{};  // initial voltages on other ADC pins (PC1 here overrides adc_volts)
  double temperature_c = 25.0;        // die temperature the ADC's sensor (channel 16) sees
  // Unset: VBSIM_RAM_FILL from the environment (zero, pattern or
  // random:SEED), so a whole test suite can run under another fill; without
  // it kPattern.
  std::optional<RamFill> ram_fill{};
  std::uint64_t ram_seed = 0;  // for RamFill::kRandom
  // Skip spin loops that cannot change anything before the next event. Off
  // only to check that skipping changes nothing.
  bool fast_forward = true;
};

struct Sample {
  Picos t;
  double v;
  static auto fields(auto& s) { return std::tie(s.t, s.v); }
};

struct ExceptionStats {
  std::uint64_t count = 0;         // entries (including tail-chained ones)
  std::uint64_t max_cycles = 0;    // longest single run of the handler
  std::uint64_t total_cycles = 0;  // over all runs
  static auto fields(auto& s) { return std::tie(s.count, s.max_cycles, s.total_cycles); }
};

// Accesses to one address nothing models, of one size and direction, from
// one instruction.
struct UnmodelledAccess {
  Picos t;  // first time
  std::uint32_t pc;
  std::uint32_t addr;
  unsigned size;
  bool write;
  bool faulted;  // raised a bus fault (no memory or model there at all)
  std::uint64_t count = 1;
  Picos last = 0;  // last time
  static auto fields(auto& s) { return std::tie(s.t, s.pc, s.addr, s.size, s.write, s.faulted, s.count, s.last); }
};

// Records of one kind and name made at one PC (0 outside a run): every
// kind except those that follow an output ("pin", "dac", "dac_enable",
// "adc_in", "uart_tx", "uart_rx", "exc"), which the histories and the
// record callback carry.
struct RecordSummary {
  std::string kind;
  std::string name;
  std::uint32_t pc = 0;
  std::uint64_t count = 0;
  Picos first = 0;
  Picos last = 0;
  double last_value = 0;
  static auto fields(auto& s) { return std::tie(s.kind, s.name, s.pc, s.count, s.first, s.last, s.last_value); }
};

using RecordFn = std::function<void(Picos, std::string_view kind, std::string_view name, double value)>;

}  // namespace vbsim
