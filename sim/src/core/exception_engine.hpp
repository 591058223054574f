// The exception engine. The processor only executes: entry (stacking,
// vector fetch), return (unstacking, tail-chaining), fault escalation and
// lockup are done here, on its state, with the exception bookkeeping in the
// SCS (NVIC, SCB). It also keeps what the handlers cost and the lowest
// frame stacked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/address_map.hpp"
#include "core/clock.hpp"
#include "core/power.hpp"
#include "core/recorder.hpp"
#include "core/scs.hpp"
#include "vbsim/cpu/cpu.hpp"
#include "vbsim/observations.hpp"

namespace vbsim::core {

inline constexpr std::uint32_t kXpsrT = 1u << 24;
inline constexpr std::uint32_t kXpsrFlags = 0xF8000000u;  // N Z C V Q
inline constexpr std::uint32_t kControlNPriv = 1u << 0, kControlSpsel = 1u << 1;

// An exception being handled, innermost last.
struct Active {
  int exc;
  std::uint64_t since;   // cycle the current stretch of own time began
  std::uint64_t accum;   // own cycles so far
  bool default_handler;  // entered through Default_Handler
  static auto fields(auto& s) { return std::tie(s.exc, s.since, s.accum, s.default_handler); }
};

class ExceptionEngine {
 public:
  ExceptionEngine(cpu::Cpu& cpu, Scs& scs, AddressMap& map, Clock& clock, Recorder& rec, Power& power)
      : cpu_(cpu), scs_(scs), map_(map), clock_(clock), rec_(rec), power_(power) {}
  ExceptionEngine(const ExceptionEngine&) = delete;
  ExceptionEngine& operator=(const ExceptionEngine&) = delete;
  ~ExceptionEngine() = default;

  // Handlers that start at this address are the image's catch-all.
  void set_default_handler(std::optional<std::uint32_t> addr) { default_handler_ = addr; }

  // Every pending exception that may preempt now is entered.
  void take_pending();
  // The processor's stops that are exceptions.
  void svc();
  void bkpt_unclaimed();  // no debugger took a BKPT
  void fault(cpu::Fault f, std::uint32_t value);
  void imprecise_bus_fault();
  // A branch to an EXC_RETURN value (in Thread mode: a fetch fault there).
  void exception_return(std::uint32_t exc_return);
  // Thread code changed its stack or privilege (MSR CONTROL).
  void note_thread_mode();

  [[nodiscard]] bool locked() const { return locked_; }
  void lockup(std::string_view why);
  // Locked up, or in a fault handler or the catch-all.
  [[nodiscard]] bool faulted() const;
  [[nodiscard]] bool in_thread_mode() const { return active_.empty(); }
  [[nodiscard]] std::size_t depth() const { return active_.size(); }
  [[nodiscard]] int current() const { return active_.empty() ? 0 : active_.back().exc; }
  // The thread's CONTROL. In a handler nPRIV is the thread's already (the
  // handler is privileged whatever it says), while the stack is the one the
  // thread was last seen on: its return may choose another.
  [[nodiscard]] std::uint32_t thread_control() const;
  [[nodiscard]] const ExceptionStats& stats(int exc) const { return stats_[static_cast<std::size_t>(exc)]; }

  // The stack's low-water mark: the processor's own and the frames stacked.
  [[nodiscard]] std::uint32_t stack_low() const { return std::min(min_sp_, cpu_.stack_low()); }
  [[nodiscard]] std::uint32_t initial_sp() const { return initial_sp_; }
  void note_sp(std::uint32_t sp) { min_sp_ = std::min(min_sp_, sp); }

  // The core's reset: thread mode on the main stack at sp, nothing active.
  void reset(std::uint32_t sp);
  void power_on() { stats_ = {}; }

  // The state a snapshot keeps.
  auto tied() { return std::tie(locked_, active_, stats_, initial_sp_, min_sp_, thread_mode_seen_); }

 private:
  bool enter(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain = false, std::uint32_t exc_return = 0);
  bool push_frame(int& exc, std::uint32_t return_pc, std::uint8_t it);
  void pop_frame(std::uint32_t exc_return);
  [[nodiscard]] bool valid_exc_return(std::uint32_t exc_return) const;
  [[nodiscard]] std::uint32_t return_stack(std::uint32_t exc_return) const;
  void raise_fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc, std::uint8_t it,
                   std::uint32_t hfsr_extra = 0);
  void finish_stats(Active& a, std::uint64_t end_cycle);
  [[nodiscard]] int priority() const { return execution_priority(scs_, cpu_.state()); }
  [[nodiscard]] std::uint32_t pc() const { return cpu_.state().r[cpu::kPc]; }

  cpu::Cpu& cpu_;
  Scs& scs_;
  AddressMap& map_;
  Clock& clock_;
  Recorder& rec_;
  Power& power_;
  std::optional<std::uint32_t> default_handler_;

  bool locked_ = false;
  std::vector<Active> active_;
  std::array<ExceptionStats, kNumExceptions> stats_{};
  std::uint32_t initial_sp_ = 0;
  std::uint32_t min_sp_ = 0;            // lowest stacked frame; the processor keeps the rest
  std::uint32_t thread_mode_seen_ = 0;  // CONTROL of the thread last recorded
};

}  // namespace vbsim::core
