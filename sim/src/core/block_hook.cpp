// Unicorn's hooks: the block hook keeps the instruction count, the stack's
// low-water mark, the run's budget and the spin-loop watch; the interrupt
// and invalid-memory hooks note why a run must stop.
#include <algorithm>

#include "core/machine.hpp"

namespace vbsim::core {

namespace {
// Unicorn's interrupt numbers for the M profile that reach UC_HOOK_INTR.
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpBkpt = 7,
                        kExcpExceptionExit = 8, kExcpNoCp = 17, kExcpInvState = 18, kExcpUnaligned = 22;
}  // namespace

// Kept out of block_info, whose hit path runs for every block.
[[gnu::noinline]] void Machine::analyse_block(BlockInfo& b, std::uint32_t addr, std::uint32_t size, bool in_flash) {
  const thumb::BlockFacts f = thumb::analyse(addr, size, fetcher());
  b.size = static_cast<std::uint16_t>(size);
  b.n = static_cast<std::uint16_t>(f.instructions);
  b.dip = f.sp_dip;
  b.pure = f.pure;
  b.sp_unknown = f.sp_unknown;
  b.sev = f.sev;
  b.msr_control = f.msr_control;
  b.traps = 0;
  // The trap checks are kept apart from the facts every block needs.
  std::vector<thumb::TrapCheck> list = thumb::trap_checks(addr, size, 0, fetcher());
  if (list.empty()) return;
  std::uint32_t kinds = 0;
  for (const auto& c : list)
    kinds |= c.kind == thumb::TrapKind::Align           ? kTrapsAlways
             : c.kind == thumb::TrapKind::AlignTrapping ? kTrapsUnaligned
                                                        : kTrapsDiv;
  if (in_flash) {
    trap_lists.push_back(std::move(list));
    b.traps = static_cast<std::uint32_t>(trap_lists.size());
  } else {
    trap_scratch = std::move(list);
    b.traps = kTrapsScratch;
  }
  b.traps |= kinds;
}

const Machine::BlockInfo& Machine::block_info(std::uint32_t addr, std::uint32_t size) {
  const bool in_flash = (addr >= mem::kFlashBase && addr - mem::kFlashBase < mem::kFlashSize) || addr < mem::kFlashSize;
  if (in_flash) {
    BlockInfo& b = flash_blocks[(addr & (mem::kFlashSize - 1)) >> 1];
    if (b.size != size) analyse_block(b, addr, size, true);
    return b;
  }
  // Code outside flash may change under us: analyse it every time.
  static thread_local BlockInfo scratch;
  analyse_block(scratch, addr, size, false);
  return scratch;
}

void Machine::stop_before_block() {
  // Stopped here, the block has not run; Unicorn's PC still shows the last
  // instruction of the block before (a branch), so the resume point is kept
  // here instead.
  run.block_stop = true;
  uc_emu_stop(uc);
}

// The three steps below run for every block: kept inline in on_block.
[[gnu::always_inline]] inline void Machine::track_stack(const BlockInfo& b) {
  if (run.sample_next_block || b.dip < 0) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const std::uint32_t low = sp - static_cast<std::uint32_t>(-b.dip);
    if (low < min_sp) min_sp = low;
    run.sample_next_block = false;
  }
  if (b.sp_unknown) run.sample_next_block = true;
}

[[gnu::always_inline]] inline bool Machine::must_stop_before(const BlockInfo& b, std::uint64_t before, bool first) {
  if (run.stop_requested) return true;
  // Unicorn's own count leaves out conditional instructions of an IT block
  // that fail, so over many blocks it would run past the budget. The
  // budget is kept here instead: a block that would cross it is not
  // entered, and the next run (which starts with it) ends inside it on
  // Unicorn's count.
  if (!first && before + b.n > run.budget) return true;
  if (run.watch_masks && (primask() != run.primask || basepri() != run.basepri || faultmask() != run.faultmask)) {
    run.stop_requested = true;
    return true;
  }
  return false;
}

[[gnu::always_inline]] inline void Machine::watch_spin(std::uint32_t addr, const BlockInfo& b, std::uint64_t before,
                                                       bool first) {
  // The run's first block is no anchor: it may be entered inside an IT
  // block (whose state is not among the registers compared) or in the
  // middle of a loop (an exception returns anywhere), where the loop never
  // enters again.
  if (!opts.fast_forward || !b.pure || first) {
    spin.impure_block();
    return;
  }
  if (spin.check_due(addr)) compare_spin(b, before);
}

void Machine::compare_spin(const BlockInfo& b, std::uint64_t before) {
  static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                   UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                   UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
  SpinDetector::Regs r{};
  void* ptrs[16];
  for (int i = 0; i < 16; ++i) ptrs[i] = &r[static_cast<std::size_t>(i)];
  uc_reg_read_batch(uc, const_cast<int*>(kIds), ptrs, 16);
  r[15] &= kXpsrFlags;
  if (const auto period = spin.compare(r, before); period && *period != 0) {
    // The loop is back in the same state every period: skip whole
    // repetitions up to the run's end and go on in the same run, so the rest
    // runs as it would have.
    const std::uint64_t skip = (run.budget - before) / *period * *period;
    run.insns += skip;
    ff_skipped += skip;
    if (before + skip + b.n > run.budget) stop_before_block();
  }
}

void Machine::on_block(std::uint32_t addr, std::uint32_t size) {
  if (in_mode_stub) return;
  const BlockInfo& b = block_info(addr, size);
  const std::uint64_t before = run.insns;
  run.insns += b.n;
  const bool first = run.first_block;
  run.block_it = first ? run.start_it : 0;
  run.first_block = false;
  run.block = addr;
  run.block_end = addr + size;
  run.have_block = true;

  track_stack(b);
  if (b.sev) event_register = true;  // the block's SEV runs before any WFE after it
  if (b.msr_control) run.msr_control = true;
  if (must_stop_before(b, before, first)) {
    stop_before_block();
    return;
  }
  if ((b.traps & trap_mask) != 0 && check_traps(addr, size, b, first)) return;
  watch_spin(addr, b, before, first);
}

namespace {
int uc_reg_id(unsigned r) {
  if (r <= 12) return UC_ARM_REG_R0 + static_cast<int>(r);
  return r == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR;
}
}  // namespace

bool Machine::would_trap(const thumb::TrapCheck& c) const {
  if (c.cond != thumb::kCondAlways && !thumb::condition_passes(c.cond, reg(UC_ARM_REG_XPSR))) return false;
  auto value = [&](std::uint8_t r) { return r == 15 ? c.pc + 4 : reg(uc_reg_id(r)); };
  if (c.kind == thumb::TrapKind::DivZero) return value(c.rm) == 0;
  auto a = static_cast<std::uint32_t>(c.offset);
  if (c.rn != thumb::kNoReg) a += value(c.rn);
  if (c.rm != thumb::kNoReg) a += value(c.rm) << c.shift;
  return (a & c.mask) != 0;
}

// Checks the block's trapping instructions with the registers at its
// start. One that would trap is taken here if nothing runs before it (or
// only its IT instruction); otherwise, and where an earlier instruction may
// change what it uses, the block is refused and the next run limited by
// count to end at it (or at its IT instruction), to check it there. Inside
// an IT block behind other conditional instructions that change its
// operands nothing can stop; that one is not checked.
bool Machine::check_traps(std::uint32_t addr, std::uint32_t size, const BlockInfo& b, bool first) {
  const std::uint32_t which = b.traps & kTrapsScratch;
  const std::vector<thumb::TrapCheck>* list = which == kTrapsScratch ? &trap_scratch : &trap_lists[which - 1];
  std::vector<thumb::TrapCheck> inside_it;
  if (run.block_it != 0) {
    inside_it = thumb::trap_checks(addr, size, run.block_it, fetcher());
    list = &inside_it;
  }
  const bool unalign = (trap_mask & kTrapsUnaligned) != 0, div0 = (trap_mask & kTrapsDiv) != 0;
  for (const auto& c : *list) {
    if ((c.kind == thumb::TrapKind::AlignTrapping && !unalign) || (c.kind == thumb::TrapKind::DivZero && !div0))
      continue;
    if (c.anchor_index > 0) {
      if (c.known && !would_trap(c)) continue;
      if (first && run.budget <= c.stop_count) return false;  // the run ends before it anyway
      trap_run_limit = c.stop_count;
      stop_before_block();
      return true;
    }
    if (!c.known || !would_trap(c)) continue;
    if (c.index == 0 || c.only_it_before) {
      run.cause = Cause::Trap;
      run.trap_pc = c.pc;
      run.trap_it = c.it;
      run.trap_skipped = c.index;
      run.trap_bits = c.kind == thumb::TrapKind::DivZero ? cfsr::kDivByZero : cfsr::kUnaligned;
      stop_before_block();
      return true;
    }
  }
  return false;
}

Cause Machine::fetch_cause(std::uint32_t addr) const {
  if ((addr & ~1u) == mem::kCallReturn) return Cause::CallReturn;
  if (addr >= 0xFFFFFFF0u) return Cause::ExcReturn;  // EXC_RETURN seen as a branch target
  return Cause::FetchFault;
}

void Machine::on_intr(std::uint32_t intno) {
  if (in_mode_stub) return;
  if (run.refuse_all) {
    uc_emu_stop(uc);
    return;
  }
  run.cause_intno = intno;
  run.cause_addr = 0;
  run.cause_precise = false;
  switch (intno) {
    // Unicorn reports a handler's EXC_RETURN branch as this interrupt, PC 0xFFFFFFF8.
    case kExcpExceptionExit:
      if (return_in_run()) return;
      run.cause = Cause::ExcReturn;
      break;
    case kExcpSwi: run.cause = Cause::Svc; break;
    case kExcpBkpt: run.cause = Cause::Bkpt; break;
    case kExcpUdef:
    case kExcpNoCp:
    case kExcpInvState:
    case kExcpUnaligned: run.cause = Cause::Udef; break;
    case kExcpPrefetchAbort:
      run.cause_addr = reg(UC_ARM_REG_PC);
      run.cause = fetch_cause(run.cause_addr);
      if (run.cause == Cause::FetchFault) note_unmodelled(run.cause_addr, 2, false, true);
      break;
    // With no MPU, the one data abort Unicorn raises itself is an
    // exclusive access's alignment fault (bad addresses come through
    // on_invalid or the models).
    case kExcpDataAbort: run.cause = Cause::Udef; break;
    default: run.cause = Cause::Intr; break;
  }
  uc_emu_stop(uc);
}

// A handler's return in the middle of a run: rather than stopping Unicorn
// (a run costs far more than the handler), what ran is accounted, the
// return is carried out exactly as after a stop, and Unicorn goes on from
// the new PC with the rest of the budget. It goes on only where the run
// loop, stopped here, would have started the very same run: nothing due,
// no exception to take, no sleep, fault or IT state to restore, the
// caller's stop condition false, the same target. Otherwise the run stops
// right there. Going on, the first block is not treated as a run's first:
// Unicorn's count (set for the whole run) cannot end it inside a block, so
// a block that would cross the budget is not entered.
bool Machine::return_in_run() {
  if (!opts.fast_forward || !in_advance || run.stop_requested || debug_halt) return false;
  // A return into an unprivileged thread runs the mode stub, a run of its
  // own, which cannot nest inside this one.
  if ((reg(UC_ARM_REG_CONTROL) & kControlNPriv) != 0) return false;
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  if (run.have_block && pc >= run.block && pc <= run.block_end) return false;
  cycles += run.insns;
  insns += run.insns;
  run.insns = 0;
  run.have_block = false;
  run.active = false;  // the return sees the board as between runs
  exception_return(pc | 1u);
  run.active = true;
  run.base = cycles;
  bool go_on = !locked && !sleeping && !reset_requested && !debug_halt && !run.stop_requested && resume_it == 0 &&
               cycles < run.target;
  if (go_on) {
    const int top = scs.top_pending();
    go_on = top == 0 || !scs.can_preempt(top, execution_priority());
  }
  if (go_on && advance_cond != nullptr) {
    run.active = false;
    go_on = !(*advance_cond)();
    run.active = true;
  }
  if (go_on) {
    const std::uint64_t target =
        std::min(vtime.cycles_for(std::min(advance_deadline, events.next_time())), scs.next_tick_cycle());
    go_on = target == run.target && !run.stop_requested && !reset_requested && !debug_halt;
  }
  // From here the run is a new one starting at the return point. Stopping
  // it cannot be done with uc_emu_stop: Unicorn drops that request when a
  // hook has written the PC. Its first block is refused instead (or, where
  // the PC leads nowhere, the fault it raises is ignored), so nothing runs
  // and after_run finds the resume point and IT state as after a stop at a
  // block.
  run.first_block = !go_on;
  run.start_it = resume_it;
  run.stop_requested = !go_on;
  run.refuse_all = !go_on;
  run.budget = run.target > cycles ? run.target - cycles : 0;
  run.block_stop = false;
  spin.start_run();
  if (!go_on) return true;
  arm_mask_watch();
  return true;
}

bool Machine::on_invalid(uc_mem_type type, std::uint32_t addr, int size) {
  if (run.refuse_all) return false;
  run.cause_addr = addr;
  run.cause_precise = false;
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      run.cause = fetch_cause(addr);
      if (run.cause == Cause::FetchFault) note_unmodelled(addr, 2, false, true);
      break;
    default: {
      const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
      run.cause = Cause::DataFault;
      run.cause_write = write;
      note_unmodelled(addr, static_cast<unsigned>(size), write, true);
      break;
    }
  }
  return false;
}

}  // namespace vbsim::core
