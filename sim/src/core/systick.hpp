// SysTick, the Cortex-M3 system timer (0xE000E010). Time comes in as the
// processor cycle count: the counter is not stepped but computed from a
// reference point, so any run length costs the same.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/exception_state.hpp"
#include "core/regs.hpp"

namespace vbsim::core {

class SysTick {
 public:
  static constexpr std::uint32_t kBase = 0x010;  // within the SCS
  static constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2, kCountFlag = 1u << 16;
  static constexpr std::uint32_t kCalib = 9000;  // TENMS for HCLK/8 at 72 MHz
  static constexpr std::array kRegs = {
      dev::Reg{.name = "CTRL", .offset = 0x0, .rw = kEnable | kTickInt | kClkSource},  // COUNTFLAG clears on read
      dev::Reg{.name = "LOAD", .offset = 0x4, .rw = 0x00FFFFFF},
      dev::Reg{.name = "VAL", .offset = 0x8},  // any write clears it
      dev::Reg{.name = "CALIB", .offset = 0xC, .reset = kCalib},
  };
  static constexpr dev::RegisterTable kTable = dev::make_table(kRegs);

  void reset() { *this = SysTick{}; }
  [[nodiscard]] static bool claims(std::uint32_t offset) { return kTable.find(offset) >= 0; }

  // Brings COUNTFLAG up to the given cycle; true when a wrap happened with
  // the interrupt enabled (the exception is to be pended).
  bool catch_up(std::uint64_t cycle);
  // Cycle of the next wrap (kNever when stopped or stuck at zero).
  [[nodiscard]] std::uint64_t next_tick_cycle() const;
  [[nodiscard]] std::uint32_t value(std::uint64_t cycle) const;
  // The processor clock was off from one cycle to another (Stop): the
  // counter goes on from where it was.
  void hold(std::uint64_t from, std::uint64_t to) {
    if (!enable_) return;
    const std::uint64_t d = ticks_at(to) - ticks_at(from);
    ref_tick_ += d;
    next_wrap_ += d;
  }

  // Word access at an offset within the block. A read with side effects
  // clears COUNTFLAG; stable says whether a later read, with no event in
  // between, would give the same.
  std::uint32_t read(std::uint32_t offset, std::uint64_t cycle, bool side_effects, bool& stable);
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, std::uint64_t cycle);

 private:
  // Clock edges counted since reset.
  [[nodiscard]] std::uint64_t ticks_at(std::uint64_t cycle) const { return clksource_ ? cycle : cycle / 8; }
  [[nodiscard]] std::uint64_t cycle_of_tick(std::uint64_t tick) const { return clksource_ ? tick : tick * 8; }
  [[nodiscard]] std::uint64_t first_wrap_after_ref() const;
  void restart_from(std::uint32_t val, std::uint64_t cycle);  // reference point: val at cycle
  void write_ctrl(std::uint32_t v, std::uint64_t cycle);
  void write_load(std::uint32_t v, std::uint32_t lanes, std::uint64_t cycle);

  bool enable_ = false, tickint_ = false, clksource_ = false, countflag_ = false;
  std::uint32_t load_ = 0;
  std::uint32_t held_ = 0;       // counter value while stopped
  std::uint64_t ref_tick_ = 0;   // clock edge count at the reference point
  std::uint32_t ref_val_ = 0;    // counter value at the reference point
  std::uint64_t next_wrap_ = 0;  // edge count of the next 1 -> 0 step not yet accounted
  bool wraps_ = false;           // a further wrap will happen

 public:
  static auto fields(auto& s) {
    return std::tie(s.enable_, s.tickint_, s.clksource_, s.countflag_, s.load_, s.held_, s.ref_tick_, s.ref_val_,
                    s.next_wrap_, s.wraps_);
  }
};

}  // namespace vbsim::core
