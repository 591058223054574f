// The exception engine. The processor only executes: entry (stacking,
// vector fetch), return (unstacking, tail-chaining), fault escalation and
// lockup are done here, on its state, and the exception state lives here
// and in the SCS model.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/machine.hpp"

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

bool Machine::faulted() const {
  if (locked) return true;
  return std::any_of(active.begin(), active.end(), [](const Active& a) {
    return a.default_handler || (a.exc >= kHardFault && a.exc <= kUsageFault);
  });
}

void Machine::take_exceptions() {
  for (int guard = 0; guard < kNumExceptions; ++guard) {
    const int top = scs.top_pending();
    if (top == 0 || !scs.can_preempt(top, execution_priority())) return;
    enter_exception(top, pc(), st().it);
    if (locked) return;
  }
}

void Machine::finish_stats(Active& a, std::uint64_t end_cycle) {
  a.accum += end_cycle - a.since;
  auto& s = stats[static_cast<std::size_t>(a.exc)];
  s.total_cycles += a.accum;
  s.max_cycles = std::max(s.max_cycles, a.accum);
}

// Stacks the eight-word frame on the stack in use (the process stack for a
// thread that selected it). A frame that does not fit in RAM is a stacking
// bus fault: escalated to HardFault (exc changes), or lockup (returns
// false) when that cannot be taken either.
bool Machine::push_frame(int& exc, std::uint32_t return_pc, std::uint8_t it) {
  cpu::State& s = st();
  const std::uint32_t sp = s.r[cpu::kSp];
  const bool realign = scs.stkalign() && (sp & 4u) != 0;
  const std::uint32_t frame = (realign ? sp - 4 : sp) - kFrameBytes;
  const std::uint32_t words[8] = {s.r[0],
                                  s.r[1],
                                  s.r[2],
                                  s.r[3],
                                  s.r[12],
                                  s.r[cpu::kLr],
                                  return_pc & ~1u,
                                  s.apsr | kXpsrT | cpu::it_to_xpsr(it) | (realign ? kXpsrRealigned : 0u) |
                                      (static_cast<std::uint32_t>(current_exception()) & 0x1FFu)};
  std::uint8_t* dst = host_ptr(frame, kFrameBytes);
  if (dst == nullptr || frame < mem::kRamBase) {
    if (exc == kHardFault || execution_priority() <= -1) {
      lockup("stacking fault at " + hex(frame));
      return false;
    }
    record("fault", "stacking", frame);
    scs.note_fault(cfsr::kStkErr, hfsr::kForced);
    exc = kHardFault;
  } else {
    std::memcpy(dst, words, sizeof words);
  }
  const bool on_psp = s.on_psp();
  s.r[cpu::kSp] = frame;
  s.r[cpu::kLr] = !active.empty() ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThread;
  if (frame < min_sp && !on_psp) min_sp = frame;
  return true;
}

bool Machine::enter_exception(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain,
                              std::uint32_t exc_return) {
  const std::uint64_t c0 = cycles;
  cpu::State& s = st();
  if (!tail_chain) {
    if (!push_frame(exc, return_pc, it)) return false;
  } else {
    s.r[cpu::kLr] = exc_return;
  }

  std::uint32_t vector = 0;
  const std::uint32_t vaddr = scs.vtor() + 4u * static_cast<std::uint32_t>(exc);
  const std::uint8_t* vp = host_ptr(vaddr, 4);
  if (vp == nullptr) {
    if (exc == kHardFault) {
      lockup("vector table unreadable at " + hex(vaddr));
      return false;
    }
    scs.note_fault(0, hfsr::kVectTbl);
    return enter_exception(kHardFault, return_pc, it, true, s.r[cpu::kLr]);
  }
  std::memcpy(&vector, vp, 4);

  if (!active.empty() && !tail_chain) {
    Active& top = active.back();
    top.accum += c0 - top.since;
  }
  active.push_back(Active{exc, c0, 0, default_handler.has_value() && (vector & ~1u) == *default_handler});
  scs.activate(exc);
  scs.set_current(exc);
  // Handler mode: privileged, on the main stack (SPSEL reads 0 there), out
  // of any IT block, the local monitor cleared.
  s.set_mode(static_cast<std::uint16_t>(exc), static_cast<std::uint8_t>(s.control & ~kControlSpsel));
  s.it = 0;
  s.thumb = true;
  s.exclusive = false;
  s.pipe_next = 1;  // stacking ends any pipelining of loads and stores
  cycles += tail_chain ? kTailChainCycles : kEntryCycles;
  ++stats[static_cast<std::size_t>(exc)].count;
  sleeping = false;
  s.event_register = true;  // taking an exception is an event for WFE
  s.r[cpu::kPc] = vector & ~1u;
  record("exc", std::to_string(exc), 1);
  if ((vector & 1u) == 0) {
    // Branching to an ARM-state address: the handler's first fetch faults.
    raise_fault(kUsageFault, cfsr::kInvState, vector & ~1u, 0);
  }
  return true;
}

bool Machine::valid_exc_return(std::uint32_t exc_return) const {
  switch (exc_return) {
    case kExcReturnHandler: return active.size() > 1;
    case kExcReturnThread:
    case kExcReturnThreadPsp: return active.size() == 1 || scs.nonbase_thread_enable();
    default: return false;  // reserved encodings
  }
}

// Where the frame an EXC_RETURN unstacks lies: the process stack for
// 0xFFFFFFFD, else the main stack (the one in use in handler mode).
std::uint32_t Machine::return_stack(std::uint32_t exc_return) const {
  return exc_return == kExcReturnThreadPsp ? st().psp() : st().r[cpu::kSp];
}

void Machine::exception_return(std::uint32_t exc_return) {
  if (active.empty()) {
    // Not in a handler: just a branch into the never-executable top of memory.
    raise_fault(kMemManage, cfsr::kIaccViol, exc_return & ~1u, 0);
    return;
  }
  if (!valid_exc_return(exc_return)) {
    record("fault", "bad EXC_RETURN", exc_return);
    raise_fault(kUsageFault, cfsr::kInvPc, exc_return & ~1u, 0);
    return;
  }
  // The frame's IPSR must agree with the mode returned to: a thread frame
  // holds 0, a handler frame the number of the exception it interrupted.
  if (const std::uint8_t* f = host_ptr(return_stack(exc_return), kFrameBytes)) {
    std::uint32_t fx = 0;
    std::memcpy(&fx, f + 28, 4);
    if (((fx & 0x1FFu) == 0) != (exc_return != kExcReturnHandler)) {
      record("fault", "EXC_RETURN against the stacked IPSR", exc_return);
      raise_fault(kUsageFault, cfsr::kInvPc, exc_return & ~1u, 0);
      return;
    }
  }
  Active me = active.back();
  active.pop_back();
  scs.deactivate(me.exc);
  scs.set_current(current_exception());
  // Leaving any handler but NMI's clears FAULTMASK.
  if (me.exc != kNmi) st().faultmask = 0;
  st().event_register = true;  // so does every exception return
  st().exclusive = false;
  st().pipe_next = 1;

  // Tail-chain: a pending exception that may run now is entered straight
  // away, reusing the frame on the stack.
  const int top = scs.top_pending();
  if (top != 0 && scs.can_preempt(top, execution_priority())) {
    finish_stats(me, cycles);
    record("exc", std::to_string(me.exc), 0);
    enter_exception(top, 0, 0, true, exc_return);
    return;
  }

  cycles += kReturnCycles;
  finish_stats(me, cycles);
  record("exc", std::to_string(me.exc), 0);
  pop_frame(exc_return);
  if (active.empty() && scs.sleep_on_exit()) {
    // Back to sleep without running the thread: the frame is stacked again
    // at the next wake-up, as after an ordinary WFI.
    enter_sleep(false);
  }
}

void Machine::pop_frame(std::uint32_t exc_return) {
  const bool to_psp = exc_return == kExcReturnThreadPsp;
  const std::uint32_t sp = return_stack(exc_return);
  const std::uint8_t* src = host_ptr(sp, kFrameBytes);
  if (src == nullptr || sp < mem::kRamBase) {
    record("fault", "unstacking", sp);
    raise_fault(kBusFault, cfsr::kUnstkErr, exc_return & ~1u, 0);  // BFAR says nothing of a frame
    return;
  }
  std::uint32_t w[8];
  std::memcpy(w, src, sizeof w);
  cpu::State& s = st();
  s.r[0] = w[0];
  s.r[1] = w[1];
  s.r[2] = w[2];
  s.r[3] = w[3];
  s.r[12] = w[4];
  s.r[cpu::kLr] = w[5];
  const std::uint32_t xpsr = w[7];
  const bool realigned = (xpsr & kXpsrRealigned) != 0 && scs.stkalign();
  const std::uint32_t new_sp = (sp + kFrameBytes) | (realigned ? 4u : 0u);
  if (to_psp) s.set_psp(new_sp);
  else s.r[cpu::kSp] = new_sp;
  // Back in thread mode CONTROL.SPSEL says which stack the thread uses.
  std::uint8_t control = s.control;
  if (active.empty()) control = static_cast<std::uint8_t>((control & ~kControlSpsel) | (to_psp ? kControlSpsel : 0u));
  // Flags and IT state come back from the frame, IPSR from the model.
  s.set_mode(static_cast<std::uint16_t>(current_exception()), control);
  s.apsr = xpsr & kXpsrFlags;
  s.it = cpu::it_from_xpsr(xpsr);
  s.thumb = true;
  s.r[cpu::kPc] = w[6] & ~1u;
  if (!active.empty()) active.back().since = cycles;
  if (active.empty()) note_thread_mode();
}

void Machine::raise_fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc, std::uint8_t it,
                          std::uint32_t hfsr_extra) {
  int exc = kind;
  std::uint32_t hfsr_bits = hfsr_extra;
  const int exec = execution_priority();
  if (exc != kHardFault && (!scs.fault_enabled(exc) || !scs.can_preempt(exc, exec))) {
    exc = kHardFault;
    hfsr_bits |= hfsr::kForced;
  }
  scs.note_fault(cfsr_bits, hfsr_bits);
  if (exc == kHardFault && exec <= -1) {
    lockup("fault while in HardFault or NMI at " + hex(return_pc));
    return;
  }
  static constexpr const char* kNames[] = {"", "", "", "HardFault", "MemManage", "BusFault", "UsageFault"};
  record("fault", kNames[kind >= 3 && kind <= 6 ? kind : 3], return_pc);
  enter_exception(exc, return_pc, it);
}

void Machine::lockup(std::string_view why) {
  locked = true;
  record("fault", "lockup", 0);
  record("lockup", why, pc());
}

}  // namespace vbsim::core
