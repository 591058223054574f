// The run loop in virtual time: events fall due, exceptions are taken, and
// the processor runs stretches that end at the next event; after a stretch,
// what ran is counted and the reason it stopped is acted on.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/machine.hpp"

namespace vbsim::core {

// ------------------------------------------------------------------- time

std::uint64_t Machine::current_cycles() const { return run.active ? run.base + cpu.run_cycles() : cycles; }

Picos Machine::now() const {
  Picos t = in_event ? event_time : vtime.time_of(current_cycles());
  if (t < last_now) t = last_now;
  last_now = t;
  return t;
}

void Machine::set_clocks(const Clocks& c) {
  if (c.hclk == 0) throw std::runtime_error("HCLK of 0 Hz");
  vtime.rebase(current_cycles(), c.hclk);
  clocks = c;
  request_stop();
}

void Machine::stop_if_before_target(Picos t) {
  if (run.active && vtime.cycles_for(t) < run.target) cpu.request_stop();
}

EventId Machine::schedule_at(Picos t, EventTarget target) {
  t = std::max(t, now());
  const EventId id = events.push(t, target);
  stop_if_before_target(t);
  return id;
}

EventId Machine::schedule_host(Picos t, std::function<void()> fn) {
  t = std::max(t, now());
  const EventId id = events.push_host(t, std::move(fn));
  stop_if_before_target(t);
  return id;
}

// ---------------------------------------------------------------- running

void Machine::settle() {
  for (;;) {
    if (!clock_off()) scs.catch_up(cycles);  // SysTick holds in Stop and Standby
    EventQueue::Event e;
    if (!events.pop_due(vtime.time_of(cycles), e)) break;
    in_event = true;
    event_time = std::max(e.t, last_now);
    if (!e.host) devices->fire(e.target);
    else if (auto fn = events.take_host(e.id)) fn();
    in_event = false;
  }
}

bool Machine::advance(Picos deadline, const std::function<bool()>* cond) {
  for (;;) {
    settle();
    if (reset_requested) {
      reset_requested = false;
      system_reset();
      continue;
    }
    if (debug_halt) return cond != nullptr && (*cond)();
    if (cond != nullptr && (*cond)()) return true;
    if (vtime.time_of(cycles) >= deadline) return false;
    if (clock_off()) poll_low_power();
    if (!locked && !clock_off()) take_exceptions();

    std::uint64_t target = vtime.cycles_for(std::min(deadline, events.next_time()));
    target = std::min(target, clock_off() ? low_power_due() : scs.next_tick_cycle());
    if (target <= cycles) continue;  // something fell due during exception entry

    if (sleeping && wakes_from_sleep()) {
      sleeping = false;
      if (sleep_wfe) st().event_register = false;  // the wake-up event is used up
    }
    if (locked || sleeping) {
      cycles = target;  // nothing executes until the next event
      continue;
    }
    run_cpu(target - cycles);
  }
}

void Machine::run_cpu(std::uint64_t budget) {
  run.active = true;
  run.base = cycles;
  run.target = cycles + budget;
  cpu.set_fast_forward(opts.fast_forward);
  // A change of the masks matters only to a pending exception they hold
  // back; one pended during the run stops it anyway.
  const int top = scs.top_pending();
  cpu.set_mask_watch(top != 0 && !scs.can_preempt(top, execution_priority()) &&
                     scs.can_preempt(top, scs.execution_priority(false, 0)));
  const std::uint64_t skipped_before = cpu.fast_forwarded();
  const cpu::Exit e = cpu.run(budget);
  run.active = false;
  cycles += cpu.run_cycles();
  insns += cpu.run_instructions();
  ff_skipped += cpu.fast_forwarded() - skipped_before;
  on_exit(e);
}

void Machine::attach_debugger(DebugHooks* hooks) {
  debugger = hooks;
  debug_halt = hooks != nullptr;  // a debugger attaches to a halted board
}

void Machine::halt() {
  debug_halt = true;
  request_stop();
}

void Machine::step(Picos sleep_limit) {
  debug_halt = false;
  for (;;) {
    settle();
    if (reset_requested) {
      reset_requested = false;
      system_reset();
      break;
    }
    if (debug_halt || locked) break;  // a DMA write hit a watchpoint; or nothing executes
    if (clock_off()) poll_low_power();
    const std::uint64_t before = cycles;
    if (!clock_off()) take_exceptions();
    if (cycles != before) break;  // stepped into a handler: stop on its first instruction
    std::uint64_t target = vtime.cycles_for(events.next_time());
    target = std::min(target, clock_off() ? low_power_due() : scs.next_tick_cycle());
    if (target <= cycles) continue;
    if (sleeping && wakes_from_sleep()) sleeping = false;
    if (sleeping) {
      // Asleep: the step is the wait for the wake-up (bounded, the
      // debugger waits on it).
      if (vtime.time_of(target) > sleep_limit) break;
      cycles = target;
      continue;
    }
    run_cpu(1);
    break;
  }
  debug_halt = true;
}

namespace {
std::uint32_t cfsr_of(cpu::Fault f) {
  switch (f) {
    case cpu::Fault::kUndefined: return cfsr::kUndefInstr;
    case cpu::Fault::kInvState: return cfsr::kInvState;
    case cpu::Fault::kNoCp: return cfsr::kNoCp;
    case cpu::Fault::kUnaligned: return cfsr::kUnaligned;
    case cpu::Fault::kDivByZero: return cfsr::kDivByZero;
    case cpu::Fault::kDataBus: return cfsr::kPreciseErr;
    case cpu::Fault::kFetchBus: return cfsr::kIbusErr;
    case cpu::Fault::kNone: break;
  }
  return 0;
}
}  // namespace

// Acts on why the processor stopped, with its state as the architecture
// leaves it at that point.
void Machine::on_exit(const cpu::Exit& e) {
  cpu::State& s = st();
  switch (e.stop) {
    case cpu::Stop::kBudget:
    case cpu::Stop::kRequested: break;
    case cpu::Stop::kBreakpoint:
      if (debugger != nullptr) debugger->breakpoint(s.r[cpu::kPc]);
      break;
    case cpu::Stop::kSystem:
      // Thread code changes its stack or privilege only by MSR CONTROL
      // (returns to the thread are noted as they happen).
      if (active.empty()) note_thread_mode();
      break;
    case cpu::Stop::kSvc:
      if (!scs.can_preempt(kSvCall, execution_priority()))
        raise_fault(kHardFault, 0, s.r[cpu::kPc], s.it, hfsr::kForced);  // SVC that cannot run now
      else enter_exception(kSvCall, s.r[cpu::kPc], s.it);
      break;
    case cpu::Stop::kBkpt:
      if (debugger != nullptr && debugger->bkpt(s.r[cpu::kPc])) break;
      raise_fault(kHardFault, 0, s.r[cpu::kPc], s.it, 1u << 31);  // no debugger: DEBUGEVT
      break;
    case cpu::Stop::kFault:
      if (e.fault == cpu::Fault::kFetchBus) {
        const std::uint32_t addr = e.value & ~1u;
        if (addr == mem::kCallReturn && calling) {
          call_done = true;
        } else if (addr >= 0xFFFFFFF0u) {
          exception_return(e.value | 1u);  // EXC_RETURN branched to in Thread mode
        } else {
          note_unmodelled(addr, 2, false, true);
          raise_fault(kBusFault, cfsr::kIbusErr, addr, 0);
        }
        break;
      }
      if (e.fault == cpu::Fault::kDataBus) scs.note_fault(0, 0, e.value, true);
      raise_fault(e.fault == cpu::Fault::kDataBus ? kBusFault : kUsageFault, cfsr_of(e.fault), s.r[cpu::kPc], s.it);
      break;
    case cpu::Stop::kImpreciseFault: imprecise_bus_fault(); break;
    case cpu::Stop::kExcReturn:
      if ((e.value & ~1u) == mem::kCallReturn && calling) call_done = true;
      else exception_return(e.value);
      break;
    case cpu::Stop::kWfi: enter_sleep(false); break;
    case cpu::Stop::kWfe: enter_sleep(true); break;
  }
}

// A store that errors on the bus has left the write buffer by the time the
// error comes back: the fault is imprecise, BFAR says nothing, and the
// stacked address is the next instruction's. Enabled but held off by the
// execution priority, it waits pending; disabled, it escalates.
void Machine::imprecise_bus_fault() {
  const cpu::State& s = st();
  if (scs.fault_enabled(kBusFault) && !scs.can_preempt(kBusFault, execution_priority())) {
    scs.note_fault(cfsr::kImpreciseErr, 0);
    record("fault", "BusFault", s.r[cpu::kPc]);
    scs.set_pending(kBusFault);
    return;
  }
  raise_fault(kBusFault, cfsr::kImpreciseErr, s.r[cpu::kPc], s.it);
}

}  // namespace vbsim::core
