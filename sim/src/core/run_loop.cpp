// The run loop in virtual time: events fall due, exceptions are taken, and
// Unicorn runs count-limited stretches that end at the next event; after a
// stretch, what ran is counted and the reason it stopped is acted on.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/machine.hpp"

namespace vbsim::core {

namespace {
constexpr std::uint64_t kNoUntil = 0xFFFFFFFFu;  // an odd address: never a Thumb PC
// Unicorn's interrupt numbers for the faults that end a run as a usage fault.
constexpr std::uint32_t kExcpDataAbort = 4, kExcpNoCp = 17, kExcpInvState = 18, kExcpUnaligned = 22;
constexpr std::uint16_t kWfi = 0xBF30, kWfe = 0xBF20;

// Code fetch for the counting walks done at every stop: a plain callable,
// not the std::function of fetcher().
struct Fetch {
  const Machine* m;
  bool operator()(std::uint32_t a, std::uint16_t& hw) const { return m->fetch16(a, hw); }
};
}  // namespace

// ------------------------------------------------------------------- time

std::uint64_t Machine::current_cycles() const {
  if (!run.active) return cycles;
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  std::uint64_t done = run.insns;
  if (run.have_block && pc >= run.block && pc < run.block_end) done -= thumb::count(pc, run.block_end, Fetch{this});
  return run.base + done;
}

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
  if (run.active && vtime.cycles_for(t) < run.target) run.stop_requested = true;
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
  struct Scope {
    Machine& m;
    Scope(Machine& mm, Picos d, const std::function<bool()>* c) : m(mm) {
      m.in_advance = true;
      m.advance_cond = c;
      m.advance_deadline = d;
    }
    ~Scope() {
      m.in_advance = false;
      m.advance_cond = nullptr;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  } scope(*this, deadline, cond);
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
      if (sleep_wfe) event_register = false;  // the wake-up event is used up
    }
    if (locked || sleeping) {
      cycles = target;  // nothing executes until the next event
      continue;
    }
    std::uint64_t budget = target - cycles;
    if (trap_run_limit != 0) budget = std::min(budget, std::exchange(trap_run_limit, 0));
    run_cpu(budget);
  }
}

void Machine::start_run(std::uint64_t budget) {
  run.start_it = resume_it_at_pc();
  run.active = true;
  run.base = cycles;
  run.insns = 0;
  run.target = cycles + budget;
  run.budget = budget;
  run.have_block = false;
  run.first_block = true;
  run.stop_requested = false;
  run.block_stop = false;
  run.cause = Cause::None;
  run.msr_control = false;
  run.refuse_all = false;
  refresh_trap_mask();
  spin.start_run();
  arm_mask_watch();
}

// A pending exception held back only by PRIMASK/BASEPRI/FAULTMASK: the run
// stops as soon as the code lowers them.
void Machine::arm_mask_watch() {
  const int top = scs.top_pending();
  run.watch_masks =
      top != 0 && !scs.can_preempt(top, execution_priority()) && scs.can_preempt(top, scs.execution_priority(false, 0));
  if (run.watch_masks) {
    run.primask = primask();
    run.basepri = basepri();
    run.faultmask = faultmask();
  }
}

void Machine::run_cpu(std::uint64_t budget) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  start_run(budget);
  const uc_err err = uc_emu_start(uc, pc | 1u, kNoUntil, 0, budget);
  run.active = false;
  after_run(err);
}

std::uint8_t Machine::resume_it_at_pc() const { return (reg(UC_ARM_REG_PC) & ~1u) == resume_pc ? resume_it : 0; }

// Counts what ran of the last block and finds the resume point and its IT
// state (Unicorn drops the IT state when a run stops inside an IT block).
std::uint8_t Machine::account_run(std::uint32_t& pc) {
  pc = reg(UC_ARM_REG_PC) & ~1u;
  std::uint64_t done = run.insns;
  std::uint8_t it = 0;
  if (run.block_stop) {
    pc = run.block;
    set_reg(UC_ARM_REG_PC, pc | 1u);
    done -= thumb::count(run.block, run.block_end, Fetch{this});
    it = run.block_it;
  } else if (run.have_block && pc >= run.block && pc <= run.block_end) {
    // Inside the last block, or just past its end having run all of it
    // (a supervisor call ends a block even inside an IT block).
    done -= thumb::count(pc, run.block_end, Fetch{this});
    it = thumb::it_state_at(run.block, pc, run.block_it, Fetch{this});
  }
  cycles += done;
  insns += done;
  resume_pc = pc;
  resume_it = it;
  return it;
}

void Machine::after_run(uc_err err) {
  if (run.refuse_all) {
    // Stopped right after a handler's return done inside the run: nothing
    // ran since; only a refused block has its resume point to restore.
    run.refuse_all = false;
    run.cause = Cause::None;
    std::uint32_t pc = 0;
    if (run.block_stop) account_run(pc);
    return;
  }
  const std::uint64_t before = cycles;
  std::uint32_t pc = 0;
  const std::uint8_t it = account_run(pc);
  const Cause c = run.cause;
  run.cause = Cause::None;
  if (c == Cause::None) on_plain_stop(err, cycles - before, pc, it);
  else on_stop_cause(c, pc, it);
  // Thread code changes its stack or privilege only by MSR CONTROL (returns
  // to the thread are noted as they happen).
  if (run.msr_control && active.empty()) note_thread_mode();
}

// Unicorn returned on its own: an error, the budget used up, or a sleep.
void Machine::on_plain_stop(uc_err err, std::uint64_t done, std::uint32_t pc, std::uint8_t it) {
  if (err == UC_ERR_INSN_INVALID && wfe_at(pc - 2)) {
    on_wfe(pc - 2);  // Unicorn ends the run past a WFE, calling it invalid
  } else if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
    raise_fault(kUsageFault, cfsr::kUndefInstr, pc, it);
  } else if (err != UC_ERR_OK) {
    record("fault", uc_strerror(err), pc);
    raise_fault(kHardFault, 0, pc, it);
  } else if (done < run.budget && !run.block_stop) {
    // Unicorn ends a run at a sleep instruction (a stop requested in the
    // same block, by the SCS write before it say, does not undo the WFI).
    std::uint16_t prev = 0;
    if (fetch16(pc - 2, prev) && prev == kWfi) {
      enter_sleep(false);
    } else if (prev == kWfe) {
      if (event_register) event_register = false;
      else enter_sleep(true);
    }
  }
}

void Machine::on_stop_cause(Cause c, std::uint32_t pc, std::uint8_t it) {
  switch (c) {
    case Cause::None: break;
    case Cause::ExcReturn: exception_return((run.cause_addr != 0 ? run.cause_addr : pc) | 1u); break;
    case Cause::Svc:
      if (!scs.can_preempt(kSvCall, execution_priority()))
        raise_fault(kHardFault, 0, pc, it, hfsr::kForced);  // SVC that cannot run now
      else enter_exception(kSvCall, pc, it);
      break;
    case Cause::Bkpt:
      if (debug_bkpt && debug_bkpt(pc)) break;
      raise_fault(kHardFault, 0, pc, it, 1u << 31);  // no debugger: DEBUGEVT
      break;
    case Cause::Udef:
      if (wfe_at(pc)) {
        on_wfe(pc);
        break;
      }
      raise_fault(kUsageFault,
                  run.cause_intno == kExcpInvState                                         ? cfsr::kInvState
                  : run.cause_intno == kExcpNoCp                                           ? cfsr::kNoCp
                  : run.cause_intno == kExcpUnaligned || run.cause_intno == kExcpDataAbort ? cfsr::kUnaligned
                                                                                           : cfsr::kUndefInstr,
                  pc, it);
      break;
    case Cause::Intr:
      record("fault", "unexpected interrupt " + std::to_string(run.cause_intno), pc);
      raise_fault(kHardFault, 0, pc, it);
      break;
    case Cause::DataFault:
    case Cause::MmioFault:
      if (run.cause_write && !run.cause_precise) {
        imprecise_bus_fault(pc, it);
        break;
      }
      scs.note_fault(0, 0, run.cause_addr, true);
      raise_fault(kBusFault, cfsr::kPreciseErr, pc, it);
      break;
    case Cause::FetchFault: raise_fault(kBusFault, cfsr::kIbusErr, run.cause_addr & ~1u, 0); break;
    case Cause::CallReturn: call_done = true; break;
    case Cause::Trap:
      // Refused at its block's start; an IT instruction before it runs first.
      cycles += run.trap_skipped;
      insns += run.trap_skipped;
      raise_fault(kUsageFault, run.trap_bits, run.trap_pc, run.trap_it);
      break;
  }
}

// A store that errors on the bus has left the write buffer by the time the
// error comes back: the fault is imprecise, BFAR says nothing, and the
// stacked address is the next instruction's. Enabled but held off by the
// execution priority, it waits pending; disabled, it escalates.
void Machine::imprecise_bus_fault(std::uint32_t pc, std::uint8_t it) {
  std::uint16_t hw = 0;
  const std::uint32_t next = pc + (fetch16(pc, hw) ? thumb::length(hw) : 2u);
  const std::uint8_t next_it = thumb::it_advance(it);
  set_reg(UC_ARM_REG_PC, next | 1u);
  resume_pc = next;
  resume_it = next_it;
  if (scs.fault_enabled(kBusFault) && !scs.can_preempt(kBusFault, execution_priority())) {
    scs.note_fault(cfsr::kImpreciseErr, 0);
    record("fault", "BusFault", pc);
    scs.set_pending(kBusFault);
    return;
  }
  raise_fault(kBusFault, cfsr::kImpreciseErr, next, next_it);
}

}  // namespace vbsim::core
