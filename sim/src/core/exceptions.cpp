// The exception engine. Unicorn knows nothing of exceptions on this
// profile: entry (stacking, vector fetch), return (unstacking, tail-
// chaining), fault escalation and lockup are all done here, and the
// exception state lives here and in the SCS model, not in Unicorn's IPSR
// (which it does not rebuild its state from when written).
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
constexpr std::uint32_t kXpsrItAndIci = 0x0600FC00u;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

bool Machine::primask() const { return (reg(UC_ARM_REG_PRIMASK) & 1u) != 0; }
bool Machine::faultmask() const { return (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0; }
std::uint8_t Machine::basepri() const { return static_cast<std::uint8_t>(reg(UC_ARM_REG_BASEPRI) & 0xFFu); }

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
    enter_exception(top, reg(UC_ARM_REG_PC) & ~1u, resume_it_at_pc());
    if (locked) return;
  }
}

void Machine::finish_stats(Active& a, std::uint64_t end_cycle) {
  a.accum += end_cycle - a.since;
  auto& s = stats[static_cast<std::size_t>(a.exc)];
  s.total_cycles += a.accum;
  s.max_cycles = std::max(s.max_cycles, a.accum);
}

// Brings Unicorn's view in line with the model: IPSR (Unicorn picks the
// stack bank from it and CONTROL.SPSEL), CONTROL, xPSR. CONTROL is written
// while Unicorn is in handler mode, where its privilege check passes and its
// bank switch is not applied twice. Unicorn's translator keeps the
// privilege it saw at the last MSR or CPS; when the privilege changes here,
// one MSR is run from the mode stub so that code translated from now on
// (CPS above all) sees it.
void Machine::set_core_mode(int ipsr, std::uint32_t control, std::uint32_t xpsr, bool resync,
                            std::uint32_t old_control) {
  const std::uint32_t old_ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
  if (old_control == kControlUnknown) old_control = reg(UC_ARM_REG_CONTROL);
  const bool was_privileged = old_ipsr != 0 || (old_control & kControlNPriv) == 0;
  const std::uint32_t base = (xpsr & ~(kXpsrItAndIci | 0x1FFu)) | static_cast<std::uint32_t>(ipsr);
  if (old_control != control) {
    if (old_ipsr == 0) set_reg(UC_ARM_REG_XPSR, (xpsr & kXpsrFlags) | kXpsrT | (ipsr != 0 ? base & 0x1FFu : 2u));
    set_reg(UC_ARM_REG_CONTROL, control);
  }
  set_reg(UC_ARM_REG_XPSR, base);
  const bool privileged = ipsr != 0 || (control & kControlNPriv) == 0;
  if (privileged != was_privileged || resync) {
    const std::uint32_t r0 = reg(UC_ARM_REG_R0), pc = reg(UC_ARM_REG_PC);
    set_reg(UC_ARM_REG_R0, control);
    in_mode_stub = true;
    // One instruction by count, with the run loop's end address: Unicorn
    // flushes all translated code whenever the end address changes.
    uc_emu_start(uc, mem::kModeStub | 1u, 0xFFFFFFFFu, 0, 1);
    in_mode_stub = false;
    set_reg(UC_ARM_REG_R0, r0);
    set_reg(UC_ARM_REG_PC, pc);
  }
  if ((xpsr & kXpsrItAndIci) != 0) set_reg(UC_ARM_REG_XPSR, base | (xpsr & kXpsrItAndIci));
}

// Handler mode first, where every write is privileged and none switches
// stacks; then the saved mode, entered the way an exception return enters
// it, with the translator told the privilege whatever it last saw.
void Machine::load_core_mode(const CoreMode& m) {
  set_reg(UC_ARM_REG_XPSR, kXpsrT | static_cast<std::uint32_t>(kHardFault));
  set_reg(UC_ARM_REG_CONTROL, m.control & ~kControlSpsel);
  set_reg(UC_ARM_REG_MSP, m.msp);
  set_reg(UC_ARM_REG_PSP, m.psp);
  set_reg(UC_ARM_REG_PRIMASK, m.primask);
  set_reg(UC_ARM_REG_BASEPRI, m.basepri);
  set_reg(UC_ARM_REG_FAULTMASK, m.faultmask);
  set_core_mode(static_cast<int>(m.xpsr & 0x1FFu), m.control, m.xpsr & ~0x1FFu, true);
}

// Unprivileged thread code reads MSP and PSP as 0, and so does anyone
// asking Unicorn then: the registers are read in handler mode for a moment.
Machine::CoreMode Machine::save_core_mode() {
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR), control = reg(UC_ARM_REG_CONTROL);
  const bool thread = (xpsr & 0x1FFu) == 0;
  if (thread) set_reg(UC_ARM_REG_XPSR, xpsr | static_cast<std::uint32_t>(kHardFault));
  CoreMode c{control,
             xpsr,
             reg(UC_ARM_REG_MSP),
             reg(UC_ARM_REG_PSP),
             reg(UC_ARM_REG_PRIMASK),
             reg(UC_ARM_REG_BASEPRI),
             reg(UC_ARM_REG_FAULTMASK)};
  if (thread) set_reg(UC_ARM_REG_XPSR, xpsr);
  return c;
}

bool Machine::privileged() const { return current_exception() != 0 || (reg(UC_ARM_REG_CONTROL) & kControlNPriv) == 0; }

// Stacks the eight-word frame on the stack in use (the process stack for a
// thread that selected it). A frame that does not fit in RAM is a stacking
// bus fault: escalated to HardFault (exc changes), or lockup (returns
// false) when that cannot be taken either.
bool Machine::push_frame(int& exc, std::uint32_t return_pc, std::uint8_t it, std::uint32_t xpsr,
                         std::uint32_t control) {
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  const bool realign = scs.stkalign() && (sp & 4u) != 0;
  const std::uint32_t frame = (realign ? sp - 4 : sp) - kFrameBytes;
  const std::uint32_t words[8] = {reg(UC_ARM_REG_R0),
                                  reg(UC_ARM_REG_R1),
                                  reg(UC_ARM_REG_R2),
                                  reg(UC_ARM_REG_R3),
                                  reg(UC_ARM_REG_R12),
                                  reg(UC_ARM_REG_LR),
                                  return_pc & ~1u,
                                  (xpsr & kXpsrFlags) | kXpsrT | thumb::it_to_xpsr(it) |
                                      (realign ? kXpsrRealigned : 0u) |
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
  set_reg(UC_ARM_REG_SP, frame);
  const bool on_psp = active.empty() && (control & kControlSpsel) != 0;
  set_reg(UC_ARM_REG_LR, !active.empty() ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThread);
  if (frame < min_sp && !on_psp) min_sp = frame;
  return true;
}

bool Machine::enter_exception(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain,
                              std::uint32_t exc_return) {
  const std::uint64_t c0 = cycles;
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  if (!tail_chain) {
    if (!push_frame(exc, return_pc, it, xpsr, control)) return false;
  } else {
    set_reg(UC_ARM_REG_LR, exc_return);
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
    return enter_exception(kHardFault, return_pc, it, true, reg(UC_ARM_REG_LR));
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
  // of any IT block.
  set_core_mode(exc, control & ~kControlSpsel, (xpsr & kXpsrFlags) | kXpsrT, false, control);
  cycles += tail_chain ? kTailChainCycles : kEntryCycles;
  ++stats[static_cast<std::size_t>(exc)].count;
  sleeping = false;
  event_register = true;  // taking an exception is an event for WFE
  set_reg(UC_ARM_REG_PC, vector | 1u);
  resume_pc = vector & ~1u;
  resume_it = 0;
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
  return reg(exc_return == kExcReturnThreadPsp ? UC_ARM_REG_PSP : UC_ARM_REG_SP);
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
  if (me.exc != kNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
  event_register = true;  // so does every exception return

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
  set_reg(UC_ARM_REG_R0, w[0]);
  set_reg(UC_ARM_REG_R1, w[1]);
  set_reg(UC_ARM_REG_R2, w[2]);
  set_reg(UC_ARM_REG_R3, w[3]);
  set_reg(UC_ARM_REG_R12, w[4]);
  set_reg(UC_ARM_REG_LR, w[5]);
  const std::uint32_t xpsr = w[7];
  const bool realigned = (xpsr & kXpsrRealigned) != 0 && scs.stkalign();
  set_reg(to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_SP, (sp + kFrameBytes) | (realigned ? 4u : 0u));
  // Back in thread mode CONTROL.SPSEL says which stack the thread uses.
  std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  if (active.empty()) control = (control & ~kControlSpsel) | (to_psp ? kControlSpsel : 0u);
  // Flags and IT state come back from the frame, IPSR from the model.
  set_core_mode(current_exception(), control, (xpsr & (kXpsrFlags | kXpsrItAndIci)) | kXpsrT);
  set_reg(UC_ARM_REG_PC, w[6] | 1u);
  resume_pc = w[6] & ~1u;
  resume_it = thumb::it_from_xpsr(xpsr);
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
  record("lockup", why, reg(UC_ARM_REG_PC));
}

}  // namespace vbsim::core
