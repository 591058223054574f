// System control space of the Cortex-M3 (0xE000E000-0xE000EFFF): the
// exception state and the register blocks that show it, each a model of its
// own (systick.hpp, nvic.hpp, scb.hpp); this routes accesses by address and
// tells the core when an exception may have become takeable. Pure logic:
// time comes in as the processor cycle count, so it can be tested without
// a CPU.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/exception_state.hpp"
#include "core/nvic.hpp"
#include "core/scb.hpp"
#include "core/systick.hpp"

namespace vbsim::core {

inline constexpr std::uint32_t kScsBase = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;
class Scs {
 public:
  Scs() { reset(); }

  void reset();

  // The blocks' state as a value (the notification hooks stay as they are).
  struct State {
    ExceptionState exc;
    Scb scb;
    SysTick systick;
  };
  [[nodiscard]] State save() const { return {exc_, scb_, systick_}; }
  void restore(const State& s) {
    exc_ = s.exc;
    scb_ = s.scb;
    systick_ = s.systick;
  }

  // --- exceptions ---
  // Device request line; a high level pends the interrupt (re-pended at
  // exception return while still high).
  void set_irq_level(int irqn, bool high);
  [[nodiscard]] bool irq_level(int irqn) const { return exc_.level[static_cast<std::size_t>(irqn)]; }
  void set_pending(int exc, bool on = true);
  [[nodiscard]] bool pending(int exc) const { return exc_.pending[static_cast<std::size_t>(exc)]; }
  [[nodiscard]] bool active(int exc) const { return exc_.active[static_cast<std::size_t>(exc)]; }
  [[nodiscard]] bool irq_enabled(int irqn) const { return exc_.enabled[static_cast<std::size_t>(irqn)]; }
  [[nodiscard]] bool fault_enabled(int exc) const { return scb_.fault_enabled(exc); }

  // Priority: -3/-2/-1 for the fixed ones, else the implemented byte (upper
  // four bits) 0..240.
  [[nodiscard]] int priority(int exc) const { return exc_.priority(exc); }
  // Priority with the sub-priority bits masked off: what preemption compares.
  [[nodiscard]] int group_priority(int exc) const { return exc_.group_priority(exc); }
  [[nodiscard]] int group_of(int prio) const { return exc_.group_of(prio); }
  [[nodiscard]] unsigned prigroup() const { return exc_.prigroup; }

  // Execution priority from the active exceptions, PRIMASK and BASEPRI.
  [[nodiscard]] int execution_priority(bool primask, std::uint8_t basepri, bool faultmask = false) const {
    return exc_.execution_priority(primask, basepri, faultmask);
  }
  [[nodiscard]] std::uint64_t pend_count() const { return exc_.pend_count; }
  // Highest-priority pending exception that is allowed to run at all (IRQs
  // must be enabled), 0 if none: lowest priority byte first, then lowest number.
  [[nodiscard]] int top_pending() const { return exc_.top_pending(); }
  [[nodiscard]] bool can_preempt(int exc, int execution_priority) const {
    return group_priority(exc) < execution_priority;
  }

  void activate(int exc) { exc_.activate(exc); }      // entry: pending -> active
  void deactivate(int exc) { exc_.deactivate(exc); }  // return: re-pends an IRQ whose line is still high
  [[nodiscard]] int active_count() const { return exc_.active_count(); }
  // The exception being handled (IPSR), kept by the core; for ICSR.
  void set_current(int exc) { exc_.current = exc; }
  [[nodiscard]] int current() const { return exc_.current; }

  [[nodiscard]] std::uint32_t vtor() const { return scb_.vtor(); }
  [[nodiscard]] bool stkalign() const { return scb_.stkalign(); }
  [[nodiscard]] bool nonbase_thread_enable() const { return scb_.nonbase_thread_enable(); }
  [[nodiscard]] bool sleep_on_exit() const { return scb_.scr_bit(Scb::SLEEPONEXIT); }
  [[nodiscard]] bool sleep_deep() const { return scb_.scr_bit(Scb::SLEEPDEEP); }
  [[nodiscard]] bool sev_on_pend() const { return scb_.scr_bit(Scb::SEVONPEND); }
  [[nodiscard]] bool div0_trap() const { return scb_.ccr_bit(Scb::DIV_0_TRP); }
  [[nodiscard]] bool unalign_trap() const { return scb_.ccr_bit(Scb::UNALIGN_TRP); }
  [[nodiscard]] bool user_set_mpend() const { return scb_.ccr_bit(Scb::USERSETMPEND); }
  [[nodiscard]] bool trace_enabled() const { return scb_.trace_enabled(); }

  void note_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar = 0, bool bfar_valid = false) {
    scb_.note_fault(cfsr_bits, hfsr_bits, bfar, bfar_valid);
  }
  void note_mmfar(std::uint32_t addr) { scb_.note_mmfar(addr); }
  [[nodiscard]] std::uint32_t cfsr() const { return scb_.cfsr(); }
  [[nodiscard]] std::uint32_t hfsr() const { return scb_.hfsr(); }

  // --- SysTick (time is processor cycles) ---
  // Brings COUNTFLAG and the exception request up to the given cycle.
  void catch_up(std::uint64_t cycle) {
    if (systick_.catch_up(cycle)) set_pending(kSysTick);
  }
  // Cycle of the next wrap (kNever when stopped or stuck at zero).
  [[nodiscard]] std::uint64_t next_tick_cycle() const { return systick_.next_tick_cycle(); }
  [[nodiscard]] std::uint32_t systick_value(std::uint64_t cycle) const { return systick_.value(cycle); }
  void hold_systick(std::uint64_t from, std::uint64_t to) { systick_.hold(from, to); }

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

  ExceptionState exc_;
  Scb scb_;
  SysTick systick_;
};

}  // namespace vbsim::core
