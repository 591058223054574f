// System control space of the Cortex-M3 (0xE000E000-0xE000EFFF): NVIC, the
// system control block and SysTick, with the exception bookkeeping the core
// needs (pending/active state, priorities, grouping). Pure logic: time comes
// in as the processor cycle count, so it can be tested without a CPU.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>

namespace vbsim::core {

inline constexpr int kNumIrqs = 60;  // STM32F103 high density
inline constexpr int kNumExceptions = 16 + kNumIrqs;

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

inline constexpr std::uint32_t kScsBase = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;
inline constexpr int kThreadPriority = 256;  // execution priority with nothing active
inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Configurable fault status bits the core reports.
namespace cfsr {
inline constexpr std::uint32_t kIaccViol = 1u << 0, kDaccViol = 1u << 1, kMmarValid = 1u << 7;
inline constexpr std::uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kStkErr = 1u << 12, kBfarValid = 1u << 15;
inline constexpr std::uint32_t kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18, kNoCp = 1u << 19,
                               kUnaligned = 1u << 24;
}  // namespace cfsr
namespace hfsr {
inline constexpr std::uint32_t kVectTbl = 1u << 1, kForced = 1u << 30;
}

class Scs {
 public:
  Scs() { reset(); }

  void reset();

  // --- exceptions ---
  // Device request line; a high level pends the interrupt (re-pended at
  // exception return while still high).
  void set_irq_level(int irqn, bool high);
  [[nodiscard]] bool irq_level(int irqn) const { return level_[static_cast<std::size_t>(irqn)]; }
  void set_pending(int exc, bool on = true);
  [[nodiscard]] bool pending(int exc) const { return pending_[static_cast<std::size_t>(exc)]; }
  [[nodiscard]] bool active(int exc) const { return active_[static_cast<std::size_t>(exc)]; }
  [[nodiscard]] bool irq_enabled(int irqn) const { return enabled_[static_cast<std::size_t>(irqn)]; }
  [[nodiscard]] bool fault_enabled(int exc) const;  // MemManage/BusFault/UsageFault in SHCSR

  // Priority: -3/-2/-1 for the fixed ones, else the implemented byte (upper
  // four bits) 0..240.
  [[nodiscard]] int priority(int exc) const;
  // Priority with the sub-priority bits masked off: what preemption compares.
  [[nodiscard]] int group_priority(int exc) const;
  [[nodiscard]] int group_of(int prio) const;
  [[nodiscard]] unsigned prigroup() const { return prigroup_; }

  // Execution priority from the active exceptions, PRIMASK and BASEPRI.
  [[nodiscard]] int execution_priority(bool primask, std::uint8_t basepri) const;
  // Highest-priority pending exception that is allowed to run at all (IRQs
  // must be enabled), 0 if none: lowest priority byte first, then lowest number.
  [[nodiscard]] int top_pending() const;
  [[nodiscard]] bool can_preempt(int exc, int execution_priority) const { return group_priority(exc) < execution_priority; }

  void activate(int exc);  // entry: pending -> active
  void deactivate(int exc);  // return: re-pends an IRQ whose line is still high
  [[nodiscard]] int active_count() const;
  // The exception being handled (IPSR), kept by the core; for ICSR.
  void set_current(int exc) { current_ = exc; }
  [[nodiscard]] int current() const { return current_; }

  [[nodiscard]] std::uint32_t vtor() const { return vtor_; }
  [[nodiscard]] bool stkalign() const { return (ccr_ & (1u << 9)) != 0; }
  [[nodiscard]] bool nonbase_thread_enable() const { return (ccr_ & 1u) != 0; }

  void note_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar = 0, bool bfar_valid = false);
  [[nodiscard]] std::uint32_t cfsr() const { return cfsr_; }
  [[nodiscard]] std::uint32_t hfsr() const { return hfsr_; }

  // --- SysTick (time is processor cycles) ---
  // Brings COUNTFLAG and the exception request up to the given cycle.
  void catch_up(std::uint64_t cycle);
  // Cycle of the next wrap (kNever when stopped or stuck at zero).
  [[nodiscard]] std::uint64_t next_tick_cycle() const;
  [[nodiscard]] std::uint32_t systick_value(std::uint64_t cycle) const;

  // --- register interface (offsets from 0xE000E000) ---
  struct ReadResult {
    std::uint32_t value = 0;
    bool stable = true;  // a second read at a later cycle, before any event, would give the same
  };
  ReadResult read(std::uint32_t offset, unsigned size, std::uint64_t cycle);
  void write(std::uint32_t offset, unsigned size, std::uint32_t value, std::uint64_t cycle);
  [[nodiscard]] std::uint32_t peek(std::uint32_t offset, std::uint64_t cycle) const;
  [[nodiscard]] bool claims(std::uint32_t offset) const;

  // Called on every change that may let an exception be taken or move the
  // next SysTick wrap (enables, pending bits, priorities, SysTick set-up).
  std::function<void()> on_change;
  // AIRCR.SYSRESETREQ / VECTRESET written with the key.
  std::function<void()> on_reset_request;

 private:
  [[nodiscard]] std::uint32_t read_word(std::uint32_t offset, std::uint64_t cycle, bool side_effects, bool& stable);
  void write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, std::uint64_t cycle);
  void changed() const {
    if (on_change) on_change();
  }

  // SysTick helpers: clock edges counted since reset.
  [[nodiscard]] std::uint64_t ticks_at(std::uint64_t cycle) const;
  [[nodiscard]] std::uint64_t cycle_of_tick(std::uint64_t tick) const;
  [[nodiscard]] std::uint64_t first_wrap_after_ref() const;
  void systick_rebase(std::uint64_t cycle);

  std::array<bool, kNumExceptions> pending_{};
  std::array<bool, kNumExceptions> active_{};
  std::array<bool, kNumIrqs> enabled_{};
  std::array<bool, kNumIrqs> level_{};
  std::array<std::uint8_t, kNumIrqs> ipr_{};
  std::array<std::uint8_t, 12> shpr_{};  // exceptions 4..15
  unsigned prigroup_ = 0;
  int current_ = 0;
  std::uint32_t vtor_ = 0;
  std::uint32_t ccr_ = 0;
  std::uint32_t shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0, hfsr_ = 0, bfar_ = 0, mmfar_ = 0;

  // SysTick
  bool st_enable_ = false, st_tickint_ = false, st_clksource_ = false, st_countflag_ = false;
  std::uint32_t st_load_ = 0;
  std::uint32_t st_held_ = 0;      // counter value while stopped
  std::uint64_t st_ref_tick_ = 0;  // clock edge count at the reference point
  std::uint32_t st_ref_val_ = 0;   // counter value at the reference point
  std::uint64_t st_next_wrap_ = 0; // edge count of the next 1 -> 0 step not yet accounted
  bool st_wraps_ = false;          // a further wrap will happen
};

}  // namespace vbsim::core
