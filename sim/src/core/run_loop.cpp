// The run loop in virtual time: events fall due, exceptions are taken, and
// the processor runs stretches that end at the next event; after a stretch,
// the reason it stopped is acted on.
#include <algorithm>

#include "core/machine.hpp"

namespace vbsim::core {

void Machine::settle() {
  for (;;) {
    if (!power.clock_off()) scs.catch_up(clock.cycles());  // SysTick holds in Stop and Standby
    if (!clock.fire_next_due([this](const EventTarget& t) { devices->fire(t); })) break;
  }
}

bool Machine::advance(Picos deadline, const std::function<bool()>* cond) {
  for (;;) {
    settle();
    if (reset_requested_) {
      reset_requested_ = false;
      system_reset();
      continue;
    }
    if (debug_.halted()) return cond != nullptr && (*cond)();
    if (cond != nullptr && (*cond)()) return true;
    if (clock.time_of(clock.cycles()) >= deadline) return false;
    if (power.clock_off()) power.poll_low_power();
    if (!exceptions.locked() && !power.clock_off()) exceptions.take_pending();

    std::uint64_t target = clock.cycles_for(std::min(deadline, clock.next_event_time()));
    target = std::min(target, power.clock_off() ? power.low_power_due() : scs.next_tick_cycle());
    if (target <= clock.cycles()) continue;  // something fell due during exception entry

    const bool awake = power.wake_if_due();
    if (exceptions.locked() || !awake) {
      clock.skip_to(target);  // nothing executes until the next event
      continue;
    }
    run_cpu(target - clock.cycles());
  }
}

void Machine::run_cpu(std::uint64_t budget) {
  cpu.set_fast_forward(opts.fast_forward);
  // A change of the masks matters only to a pending exception they hold
  // back; one pended during the run stops it anyway.
  const int top = scs.top_pending();
  cpu.set_mask_watch(top != 0 && !scs.can_preempt(top, execution_priority(scs, st())) &&
                     scs.can_preempt(top, scs.execution_priority(false, 0)));
  on_exit(clock.run(budget));
}

void Machine::step_one(Picos sleep_limit) {
  for (;;) {
    settle();
    if (reset_requested_) {
      reset_requested_ = false;
      system_reset();
      break;
    }
    if (debug_.halted() || exceptions.locked()) break;  // a DMA write hit a watchpoint; or nothing executes
    if (power.clock_off()) power.poll_low_power();
    const std::uint64_t before = clock.cycles();
    if (!power.clock_off()) exceptions.take_pending();
    if (clock.cycles() != before) break;  // stepped into a handler: stop on its first instruction
    std::uint64_t target = clock.cycles_for(clock.next_event_time());
    target = std::min(target, power.clock_off() ? power.low_power_due() : scs.next_tick_cycle());
    if (target <= clock.cycles()) continue;
    if (power.sleeping() && power.wakes_from_sleep()) power.set_sleeping(false);
    if (power.sleeping()) {
      // Asleep: the step is the wait for the wake-up (bounded, the
      // debugger waits on it).
      if (clock.time_of(target) > sleep_limit) break;
      clock.skip_to(target);
      continue;
    }
    run_cpu(1);
    break;
  }
}

// Acts on why the processor stopped, with its state as the architecture
// leaves it at that point.
void Machine::on_exit(const cpu::Exit& e) {
  const cpu::State& s = st();
  switch (e.stop) {
    case cpu::Stop::kBudget:
    case cpu::Stop::kRequested: break;
    case cpu::Stop::kBreakpoint: debug_.breakpoint(s.r[cpu::kPc]); break;
    case cpu::Stop::kSystem:
      // Thread code changes its stack or privilege only by MSR CONTROL
      // (returns to the thread are noted as they happen).
      if (exceptions.in_thread_mode()) exceptions.note_thread_mode();
      break;
    case cpu::Stop::kSvc: exceptions.svc(); break;
    case cpu::Stop::kBkpt:
      if (debug_.bkpt(s.r[cpu::kPc])) break;
      exceptions.bkpt_unclaimed();
      break;
    case cpu::Stop::kFault:
      if (e.fault == cpu::Fault::kFetchBus && (e.value & ~1u) == mem::kCallReturn && calling_) call_done_ = true;
      else exceptions.fault(e.fault, e.value);
      break;
    case cpu::Stop::kImpreciseFault: exceptions.imprecise_bus_fault(); break;
    case cpu::Stop::kExcReturn:
      if ((e.value & ~1u) == mem::kCallReturn && calling_) call_done_ = true;
      else exceptions.exception_return(e.value);
      break;
    case cpu::Stop::kWfi: power.enter_sleep(false); break;
    case cpu::Stop::kWfe: power.enter_sleep(true); break;
  }
}

}  // namespace vbsim::core
