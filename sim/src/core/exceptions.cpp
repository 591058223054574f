// The exception engine. The processor only executes: entry (stacking,
// vector fetch), return (unstacking, tail-chaining), fault escalation and
// lockup are done here, on its state, and the exception state lives here
// and in the SCS model.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/exception_engine.hpp"

namespace vbsim::core {

namespace {

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;
// Zero-wait-state figures of the Cortex-M3: entry, return, and the switch
// from one handler straight to the next.
constexpr std::uint32_t kEntryCycles = 12;
constexpr std::uint32_t kReturnCycles = 10;
constexpr std::uint32_t kTailChainCycles = 6;
constexpr std::uint32_t kFrameBytes = 32;
constexpr std::uint32_t kXpsrRealigned = 0x200u;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

bool ExceptionEngine::faulted() const {
  if (locked_) return true;
  return std::any_of(active_.begin(), active_.end(), [](const Active& a) {
    return a.default_handler || (a.exc >= kHardFault && a.exc <= kUsageFault);
  });
}

void ExceptionEngine::take_pending() {
  for (int guard = 0; guard < kNumExceptions; ++guard) {
    const int top = scs_.top_pending();
    if (top == 0 || !scs_.can_preempt(top, priority())) return;
    enter(top, pc(), cpu_.state().it);
    if (locked_) return;
  }
}

void ExceptionEngine::finish_stats(Active& a, std::uint64_t end_cycle) {
  a.accum += end_cycle - a.since;
  auto& s = stats_[static_cast<std::size_t>(a.exc)];
  s.total_cycles += a.accum;
  s.max_cycles = std::max(s.max_cycles, a.accum);
}

// Stacks the eight-word frame on the stack in use (the process stack for a
// thread that selected it). A frame that does not fit in RAM is a stacking
// bus fault: escalated to HardFault (exc changes), or lockup (returns
// false) when that cannot be taken either.
bool ExceptionEngine::push_frame(int& exc, std::uint32_t return_pc, std::uint8_t it) {
  cpu::State& s = cpu_.state();
  const std::uint32_t sp = s.r[cpu::kSp];
  const bool realign = scs_.stkalign() && (sp & 4u) != 0;
  const std::uint32_t frame = (realign ? sp - 4 : sp) - kFrameBytes;
  const std::uint32_t words[8] = {s.r[0],
                                  s.r[1],
                                  s.r[2],
                                  s.r[3],
                                  s.r[12],
                                  s.r[cpu::kLr],
                                  return_pc & ~1u,
                                  s.apsr | kXpsrT | cpu::it_to_xpsr(it) | (realign ? kXpsrRealigned : 0u) |
                                      (static_cast<std::uint32_t>(current()) & 0x1FFu)};
  std::uint8_t* dst = map_.host_ptr(frame, kFrameBytes);
  if (dst == nullptr || frame < mem::kRamBase) {
    if (exc == kHardFault || priority() <= -1) {
      lockup("stacking fault at " + hex(frame));
      return false;
    }
    rec_.record("fault", "stacking", frame);
    scs_.note_fault(cfsr::kStkErr, hfsr::kForced);
    exc = kHardFault;
  } else {
    std::memcpy(dst, words, sizeof words);
  }
  const bool on_psp = s.on_psp();
  s.r[cpu::kSp] = frame;
  s.r[cpu::kLr] = !active_.empty() ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThread;
  if (frame < min_sp_ && !on_psp) min_sp_ = frame;
  return true;
}

bool ExceptionEngine::enter(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain,
                            std::uint32_t exc_return) {
  const std::uint64_t c0 = clock_.cycles();
  cpu::State& s = cpu_.state();
  if (!tail_chain) {
    if (!push_frame(exc, return_pc, it)) return false;
  } else {
    s.r[cpu::kLr] = exc_return;
  }

  std::uint32_t vector = 0;
  const std::uint32_t vaddr = scs_.vtor() + 4u * static_cast<std::uint32_t>(exc);
  const std::uint8_t* vp = map_.host_ptr(vaddr, 4);
  if (vp == nullptr) {
    if (exc == kHardFault) {
      lockup("vector table unreadable at " + hex(vaddr));
      return false;
    }
    scs_.note_fault(0, hfsr::kVectTbl);
    return enter(kHardFault, return_pc, it, true, s.r[cpu::kLr]);
  }
  std::memcpy(&vector, vp, 4);

  if (!active_.empty() && !tail_chain) {
    Active& top = active_.back();
    top.accum += c0 - top.since;
  }
  active_.push_back(Active{exc, c0, 0, default_handler_.has_value() && (vector & ~1u) == *default_handler_});
  scs_.activate(exc);
  scs_.set_current(exc);
  // Handler mode: privileged, on the main stack (SPSEL reads 0 there), out
  // of any IT block, the local monitor cleared.
  s.set_mode(static_cast<std::uint16_t>(exc), static_cast<std::uint8_t>(s.control & ~kControlSpsel));
  s.it = 0;
  s.thumb = true;
  s.exclusive = false;
  s.pipe_next = 1;  // stacking ends any pipelining of loads and stores
  clock_.add_cycles(tail_chain ? kTailChainCycles : kEntryCycles);
  ++stats_[static_cast<std::size_t>(exc)].count;
  power_.set_sleeping(false);
  s.event_register = true;  // taking an exception is an event for WFE
  s.r[cpu::kPc] = vector & ~1u;
  rec_.record("exc", std::to_string(exc), 1);
  if ((vector & 1u) == 0) {
    // Branching to an ARM-state address: the handler's first fetch faults.
    raise_fault(kUsageFault, cfsr::kInvState, vector & ~1u, 0);
  }
  return true;
}

bool ExceptionEngine::valid_exc_return(std::uint32_t exc_return) const {
  switch (exc_return) {
    case kExcReturnHandler: return active_.size() > 1;
    case kExcReturnThread:
    case kExcReturnThreadPsp: return active_.size() == 1 || scs_.nonbase_thread_enable();
    default: return false;  // reserved encodings
  }
}

// Where the frame an EXC_RETURN unstacks lies: the process stack for
// 0xFFFFFFFD, else the main stack (the one in use in handler mode).
std::uint32_t ExceptionEngine::return_stack(std::uint32_t exc_return) const {
  return exc_return == kExcReturnThreadPsp ? cpu_.state().psp() : cpu_.state().r[cpu::kSp];
}

void ExceptionEngine::exception_return(std::uint32_t exc_return) {
  if (active_.empty()) {
    // Not in a handler: just a branch into the never-executable top of memory.
    raise_fault(kMemManage, cfsr::kIaccViol, exc_return & ~1u, 0);
    return;
  }
  if (!valid_exc_return(exc_return)) {
    rec_.record("fault", "bad EXC_RETURN", exc_return);
    raise_fault(kUsageFault, cfsr::kInvPc, exc_return & ~1u, 0);
    return;
  }
  // The frame's IPSR must agree with the mode returned to: a thread frame
  // holds 0, a handler frame the number of the exception it interrupted.
  if (const std::uint8_t* f = map_.host_ptr(return_stack(exc_return), kFrameBytes)) {
    std::uint32_t fx = 0;
    std::memcpy(&fx, f + 28, 4);
    if (((fx & 0x1FFu) == 0) != (exc_return != kExcReturnHandler)) {
      rec_.record("fault", "EXC_RETURN against the stacked IPSR", exc_return);
      raise_fault(kUsageFault, cfsr::kInvPc, exc_return & ~1u, 0);
      return;
    }
  }
  Active me = active_.back();
  active_.pop_back();
  scs_.deactivate(me.exc);
  scs_.set_current(current());
  // Leaving any handler but NMI's clears FAULTMASK.
  if (me.exc != kNmi) cpu_.state().faultmask = 0;
  cpu_.state().event_register = true;  // so does every exception return
  cpu_.state().exclusive = false;
  cpu_.state().pipe_next = 1;

  // Tail-chain: a pending exception that may run now is entered straight
  // away, reusing the frame on the stack.
  const int top = scs_.top_pending();
  if (top != 0 && scs_.can_preempt(top, priority())) {
    finish_stats(me, clock_.cycles());
    rec_.record("exc", std::to_string(me.exc), 0);
    enter(top, 0, 0, true, exc_return);
    return;
  }

  clock_.add_cycles(kReturnCycles);
  finish_stats(me, clock_.cycles());
  rec_.record("exc", std::to_string(me.exc), 0);
  pop_frame(exc_return);
  if (active_.empty() && scs_.sleep_on_exit()) {
    // Back to sleep without running the thread: the frame is stacked again
    // at the next wake-up, as after an ordinary WFI.
    power_.enter_sleep(false);
  }
}

void ExceptionEngine::pop_frame(std::uint32_t exc_return) {
  const bool to_psp = exc_return == kExcReturnThreadPsp;
  const std::uint32_t sp = return_stack(exc_return);
  const std::uint8_t* src = map_.host_ptr(sp, kFrameBytes);
  if (src == nullptr || sp < mem::kRamBase) {
    rec_.record("fault", "unstacking", sp);
    raise_fault(kBusFault, cfsr::kUnstkErr, exc_return & ~1u, 0);  // BFAR says nothing of a frame
    return;
  }
  std::uint32_t w[8];
  std::memcpy(w, src, sizeof w);
  cpu::State& s = cpu_.state();
  s.r[0] = w[0];
  s.r[1] = w[1];
  s.r[2] = w[2];
  s.r[3] = w[3];
  s.r[12] = w[4];
  s.r[cpu::kLr] = w[5];
  const std::uint32_t xpsr = w[7];
  const bool realigned = (xpsr & kXpsrRealigned) != 0 && scs_.stkalign();
  const std::uint32_t new_sp = (sp + kFrameBytes) | (realigned ? 4u : 0u);
  if (to_psp) s.set_psp(new_sp);
  else s.r[cpu::kSp] = new_sp;
  // Back in thread mode CONTROL.SPSEL says which stack the thread uses.
  std::uint8_t control = s.control;
  if (active_.empty()) control = static_cast<std::uint8_t>((control & ~kControlSpsel) | (to_psp ? kControlSpsel : 0u));
  // Flags and IT state come back from the frame, IPSR from the model.
  s.set_mode(static_cast<std::uint16_t>(current()), control);
  s.apsr = xpsr & kXpsrFlags;
  s.it = cpu::it_from_xpsr(xpsr);
  s.thumb = true;
  s.r[cpu::kPc] = w[6] & ~1u;
  if (!active_.empty()) active_.back().since = clock_.cycles();
  if (active_.empty()) note_thread_mode();
}

void ExceptionEngine::raise_fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc, std::uint8_t it,
                                  std::uint32_t hfsr_extra) {
  int exc = kind;
  std::uint32_t hfsr_bits = hfsr_extra;
  const int exec = priority();
  if (exc != kHardFault && (!scs_.fault_enabled(exc) || !scs_.can_preempt(exc, exec))) {
    exc = kHardFault;
    hfsr_bits |= hfsr::kForced;
  }
  scs_.note_fault(cfsr_bits, hfsr_bits);
  if (exc == kHardFault && exec <= -1) {
    lockup("fault while in HardFault or NMI at " + hex(return_pc));
    return;
  }
  static constexpr const char* kNames[] = {"", "", "", "HardFault", "MemManage", "BusFault", "UsageFault"};
  rec_.record("fault", kNames[kind >= 3 && kind <= 6 ? kind : 3], return_pc);
  enter(exc, return_pc, it);
}

void ExceptionEngine::lockup(std::string_view why) {
  locked_ = true;
  rec_.record("fault", "lockup", 0);
  rec_.record("lockup", why, pc());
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

void ExceptionEngine::svc() {
  const cpu::State& s = cpu_.state();
  if (!scs_.can_preempt(kSvCall, priority()))
    raise_fault(kHardFault, 0, s.r[cpu::kPc], s.it, hfsr::kForced);  // SVC that cannot run now
  else enter(kSvCall, s.r[cpu::kPc], s.it);
}

void ExceptionEngine::bkpt_unclaimed() {
  const cpu::State& s = cpu_.state();
  raise_fault(kHardFault, 0, s.r[cpu::kPc], s.it, 1u << 31);  // no debugger: DEBUGEVT
}

void ExceptionEngine::fault(cpu::Fault f, std::uint32_t value) {
  const cpu::State& s = cpu_.state();
  if (f == cpu::Fault::kFetchBus) {
    const std::uint32_t addr = value & ~1u;
    if (addr >= 0xFFFFFFF0u) {
      exception_return(value | 1u);  // EXC_RETURN branched to in Thread mode
    } else {
      rec_.unmodelled(addr, 2, false, true);
      raise_fault(kBusFault, cfsr::kIbusErr, addr, 0);
    }
    return;
  }
  if (f == cpu::Fault::kDataBus) scs_.note_fault(0, 0, value, true);
  raise_fault(f == cpu::Fault::kDataBus ? kBusFault : kUsageFault, cfsr_of(f), s.r[cpu::kPc], s.it);
}

// A store that errors on the bus has left the write buffer by the time the
// error comes back: the fault is imprecise, BFAR says nothing, and the
// stacked address is the next instruction's. Enabled but held off by the
// execution priority, it waits pending; disabled, it escalates.
void ExceptionEngine::imprecise_bus_fault() {
  const cpu::State& s = cpu_.state();
  if (scs_.fault_enabled(kBusFault) && !scs_.can_preempt(kBusFault, priority())) {
    scs_.note_fault(cfsr::kImpreciseErr, 0);
    rec_.record("fault", "BusFault", s.r[cpu::kPc]);
    scs_.set_pending(kBusFault);
    return;
  }
  raise_fault(kBusFault, cfsr::kImpreciseErr, s.r[cpu::kPc], s.it);
}

std::uint32_t ExceptionEngine::thread_control() const {
  const std::uint32_t live = cpu_.state().control & (kControlNPriv | kControlSpsel);
  return active_.empty() ? live : (live & kControlNPriv) | (thread_mode_seen_ & kControlSpsel);
}

void ExceptionEngine::note_thread_mode() {
  const std::uint32_t c = cpu_.state().control & (kControlNPriv | kControlSpsel);
  if (c == thread_mode_seen_) return;
  thread_mode_seen_ = c;
  const char* name = c == 0               ? "msp privileged"
                     : c == kControlSpsel ? "psp privileged"
                     : c == kControlNPriv ? "msp unprivileged"
                                          : "psp unprivileged";
  rec_.record("thread", name, c);
}

void ExceptionEngine::reset(std::uint32_t sp) {
  active_.clear();
  thread_mode_seen_ = 0;
  initial_sp_ = min_sp_ = sp;
  locked_ = false;
}

}  // namespace vbsim::core
