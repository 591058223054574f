// The exception bookkeeping of the Cortex-M3: pending and active state,
// enables, request lines, priorities and grouping. Plain values; the NVIC
// and SCB register blocks are views of it, the core's exception engine
// drives it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <tuple>

namespace vbsim::core {

inline constexpr int kNumIrqs = 60;  // STM32F103 high density
inline constexpr int kNumExceptions = 16 + kNumIrqs;
inline constexpr int kThreadPriority = 256;   // execution priority with nothing active
inline constexpr unsigned kPriorityBits = 4;  // implemented bits of a priority byte (its upper ones)
inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

enum Exception : int {
  kReset = 1,
  kNmi = 2,
  kHardFault = 3,
  kMemManage = 4,
  kBusFault = 5,
  kUsageFault = 6,
  kSvCall = 11,
  kDebugMon = 12,
  kPendSv = 14,
  kSysTick = 15,
};

struct ExceptionState {
  std::array<bool, kNumExceptions> pending{};
  std::array<bool, kNumExceptions> active{};
  std::array<bool, kNumIrqs> enabled{};
  std::array<bool, kNumIrqs> level{};        // device request lines
  std::array<std::uint8_t, kNumIrqs> ipr{};  // IRQ priority bytes
  std::array<std::uint8_t, 12> shpr{};       // exceptions 4..15
  unsigned prigroup = 0;
  int current = 0;               // IPSR, kept by the core
  std::uint64_t pend_count = 0;  // exceptions that became pending so far (SEVONPEND)
  static auto fields(auto& s) {
    return std::tie(s.pending, s.active, s.enabled, s.level, s.ipr, s.shpr, s.prigroup, s.current, s.pend_count);
  }

  // Everything but the request lines, which stay as the devices drive them
  // (a high one pends again).
  void reset();
  // Return whether anything changed that may let an exception be taken.
  bool set_irq_level(int irqn, bool high);
  bool set_pending(int exc, bool on);

  [[nodiscard]] int priority(int exc) const;
  [[nodiscard]] int group_of(int prio) const;
  [[nodiscard]] int group_priority(int exc) const { return group_of(priority(exc)); }
  [[nodiscard]] int execution_priority(bool primask, std::uint8_t basepri, bool faultmask = false) const;
  [[nodiscard]] int top_pending() const;
  void activate(int exc);
  void deactivate(int exc);
  [[nodiscard]] int active_count() const;
};

}  // namespace vbsim::core
