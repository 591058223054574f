// Execution: Unicorn runs the image in count-limited stretches that end at
// the next event; between stretches the core takes exceptions, delivers
// events and fast-forwards spin loops. Unicorn knows nothing of exceptions:
// entry, return, priorities and faults are all modelled here.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/board_impl.hpp"

namespace vbsim {

using core::Scs;
namespace cf = core::cfsr;
namespace hf = core::hfsr;

namespace {

constexpr std::uint32_t kXpsrT = 1u << 24;
constexpr std::uint32_t kXpsrFlags = 0xF8000000u;  // N Z C V Q
// LR values written on exception entry: the Thread one when no exception was active, the Handler
// one when nesting; exception_return accepts only these two.
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr std::uint64_t kNoUntil = 0xFFFFFFFFu;  // an odd address: never a Thumb PC
// Added to cycles on every exception entry, tail-chained ones included; kReturnCycles is added
// only on a return that unstacks a frame.
constexpr std::uint32_t kEntryCycles = 12;
constexpr std::uint32_t kReturnCycles = 12;

// Unicorn's interrupt numbers for the M profile that reach UC_HOOK_INTR.
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpBkpt = 7,
                        kExcpExceptionExit = 8, kExcpNoCp = 17, kExcpInvState = 18, kExcpUnaligned = 22;

// Hook trampolines: the user data registered in map_memory is the Impl itself, so each casts it
// back and forwards the arguments, narrowing addresses to 32 bits.
void hook_block(uc_engine*, std::uint64_t addr, std::uint32_t size, void* ud) {
  static_cast<Board::Impl*>(ud)->on_block(static_cast<std::uint32_t>(addr), size);
}
void hook_intr(uc_engine*, std::uint32_t intno, void* ud) { static_cast<Board::Impl*>(ud)->on_intr(intno); }
bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* ud) {
  return static_cast<Board::Impl*>(ud)->on_invalid(type, static_cast<std::uint32_t>(addr), size);
}

// Each peripheral mapping has its own MmioCtx, whose index selects an entry of the sorted mapped
// vector; off is relative to that mapping's base.
std::uint64_t mmio_dev_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  auto* c = static_cast<Board::Impl::MmioCtx*>(ud);
  return c->impl->device_read(c->impl->mapped[c->index], static_cast<std::uint32_t>(off), size);
}
void mmio_dev_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  auto* c = static_cast<Board::Impl::MmioCtx*>(ud);
  c->impl->device_write(c->impl->mapped[c->index], static_cast<std::uint32_t>(off), size, static_cast<std::uint32_t>(v));
}
std::uint64_t mmio_scs_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  return static_cast<Board::Impl*>(ud)->scs_read(static_cast<std::uint32_t>(off), size);
}
void mmio_scs_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  static_cast<Board::Impl*>(ud)->scs_write(static_cast<std::uint32_t>(off), size, static_cast<std::uint32_t>(v));
}
// Each alias passes both its own base and the base of the region it aliases, so one pair of
// bit-band functions serves RAM and peripherals.
std::uint64_t mmio_rambb_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  return static_cast<Board::Impl*>(ud)->bitband_read(mem::kRamBitBand, mem::kRamBase, static_cast<std::uint32_t>(off), size);
}
void mmio_rambb_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  static_cast<Board::Impl*>(ud)->bitband_write(mem::kRamBitBand, mem::kRamBase, static_cast<std::uint32_t>(off), size,
                                               static_cast<std::uint32_t>(v));
}
std::uint64_t mmio_perbb_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  return static_cast<Board::Impl*>(ud)->bitband_read(mem::kPeriphBitBand, mem::kPeriphBase, static_cast<std::uint32_t>(off),
                                                     size);
}
void mmio_perbb_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  static_cast<Board::Impl*>(ud)->bitband_write(mem::kPeriphBitBand, mem::kPeriphBase, static_cast<std::uint32_t>(off),
                                               size, static_cast<std::uint32_t>(v));
}

// Turns any Unicorn error into an exception that names the step that failed.
void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

// Eight upper-case hex digits after 0x; the ten characters and terminator fit the buffer.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// ------------------------------------------------------------------ setup

Board::Impl::Impl(Board& board, std::string path, BoardOptions options)
    : self(board), elf_path(std::move(path)), opts(options), elf(ElfFile::load(elf_path)) {
  // Only executable ELF images are accepted; flash then starts erased to 0xFF and RAM zeroed,
  // before any segment is loaded.
  if (elf.type() != 2 /* ET_EXEC */) throw std::runtime_error(elf_path + ": not an executable image");
  flash.assign(mem::kFlashSize, 0xFF);
  ram.assign(mem::kRamSize, 0);
  // One cache entry per halfword of flash, since Thumb blocks start on halfword boundaries;
  // block_info indexes it by offset / 2.
  flash_blocks.resize(mem::kFlashSize / 2);
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
  // An SCS change or reset request must not wait for the rest of the budget, so both end the
  // current run; the reset itself is done by advance() between runs, not inside a hook.
  scs.on_change = [this] { request_stop(); };
  scs.on_reset_request = [this] {
    reset_requested = true;
    request_stop();
  };
  // Devices must exist before map_memory, which maps each of their peripherals.
  devices = std::make_unique<Devices>(self, DeviceOptions{opts.crystal_present, opts.adc_volts});
  map_memory();
  // Stored without the Thumb bit, for comparison with vector addresses in enter_exception.
  if (auto s = elf.symbol("Default_Handler")) default_handler = s->value & ~1u;
}

Board::Impl::~Impl() {
  // Devices are destroyed first, then the engine, which is closed only if uc_open set it.
  devices.reset();
  if (uc != nullptr) uc_close(uc);
}

void Board::Impl::map_memory() {
  constexpr std::uint32_t kRx = UC_PROT_READ | UC_PROT_EXEC;
  // Flash is mapped twice onto the same host buffer, at its base and at address 0, so code and the
  // reset vectors read at either address see the same bytes; both mappings are read and execute
  // only.
  check(uc_mem_map_ptr(uc, mem::kFlashBase, mem::kFlashSize, kRx, flash.data()), "map flash");
  check(uc_mem_map_ptr(uc, 0, mem::kFlashSize, kRx, flash.data()), "map flash alias");
  check(uc_mem_map_ptr(uc, mem::kRamBase, mem::kRamSize, UC_PROT_ALL, ram.data()), "map ram");
  // Each RAM byte has eight alias words of four bytes, hence 32 alias bytes per RAM byte.
  check(uc_mmio_map(uc, mem::kRamBitBand, mem::kRamSize * 32, mmio_rambb_read, this, mmio_rambb_write, this),
        "map ram bit-band");
  check(uc_mmio_map(uc, mem::kPeriphBitBand, mem::kPeriphBitBandSize, mmio_perbb_read, this, mmio_perbb_write, this),
        "map peripheral bit-band");
  check(uc_mmio_map(uc, core::kScsBase, core::kScsSize, mmio_scs_read, this, mmio_scs_write, this), "map SCS");

  for (Peripheral* p : devices->peripherals()) {
    const std::uint32_t base = p->base();
    // Windows are rounded up to 1 KiB: a size of 0x401 maps 0x800 bytes, 0x400 stays 0x400, and a
    // size of 0 stays 0 and is rejected.
    const std::uint32_t size = (p->size() + 0x3FFu) & ~0x3FFu;
    if ((base & 0x3FFu) != 0 || size == 0)
      throw std::runtime_error("peripheral " + std::string(p->name()) + " is not on a 1 KiB boundary");
    mapped.push_back(Mapped{base, base + size, p});
  }
  // Sorting by base lets overlaps be found between neighbours only and lets peripheral_at use a
  // binary search.
  std::sort(mapped.begin(), mapped.end(), [](const Mapped& a, const Mapped& b) { return a.base < b.base; });
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (i > 0 && mapped[i].base < mapped[i - 1].end)
      throw std::runtime_error("peripherals " + std::string(mapped[i - 1].p->name()) + " and " +
                               std::string(mapped[i].p->name()) + " overlap");
    // Contexts live on the heap so the pointer given to Unicorn stays valid as mmio_ctx grows; the
    // index is taken after sorting, so it stays valid too.
    mmio_ctx.push_back(std::make_unique<MmioCtx>(MmioCtx{this, i}));
    check(uc_mmio_map(uc, mapped[i].base, mapped[i].end - mapped[i].base, mmio_dev_read, mmio_ctx.back().get(),
                      mmio_dev_write, mmio_ctx.back().get()),
          "map peripheral");
  }

  uc_hook h;
  // A begin address above the end address makes each hook cover every address.
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0), "block hook");
  hooks.push_back(h);
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0), "interrupt hook");
  hooks.push_back(h);
  check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0), "memory hook");
  hooks.push_back(h);
}

// Reloads the image into freshly erased flash; segments placed in RAM are copied there as well,
// and only their file bytes are copied.
void Board::Impl::load_image() {
  std::fill(flash.begin(), flash.end(), 0xFF);
  for (const auto& seg : elf.segments()) {
    // Only loadable segments with file bytes are copied, each to its physical address.
    if (seg.type != 1 /* PT_LOAD */ || seg.filesz == 0) continue;
    std::uint8_t* dst = host_ptr(seg.paddr, seg.filesz);
    // A segment must fit wholly inside flash, its alias at 0 or RAM, or loading stops with an
    // error.
    if (dst == nullptr)
      throw std::runtime_error(elf_path + ": segment at " + hex(seg.paddr) + " lies outside flash and RAM");
    std::memcpy(dst, seg.data.data(), seg.filesz);
  }
  // Translations of the old contents were dropped when the host wrote flash
  // (write_bytes); a full translation-cache flush here would cost far more
  // than the rest of a reset.
  std::fill(flash_blocks.begin(), flash_blocks.end(), BlockInfo{});
}

void Board::Impl::reset_cpu_from_vectors() {
  // Core registers, masks and CONTROL return to zero; SP and PC then come from the first two words
  // of the vector table, read through the alias at address 0.
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, host_ptr(0, 4), 4);
  std::memcpy(&pc, host_ptr(4, 4), 4);
  // The stack pointer's low two bits are forced clear.
  sp &= ~3u;
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  set_reg(UC_ARM_REG_XPSR, kXpsrT);
  // PC is written with the Thumb bit set so Unicorn runs Thumb code; the vector's own bit is
  // checked last.
  set_reg(UC_ARM_REG_PC, pc | 1u);
  // Stack-depth tracking restarts from the initial stack pointer; min_sp only falls from here.
  initial_sp = min_sp = sp;
  resume_pc = pc & ~1u;
  resume_it = 0;
  active.clear();
  sleeping = false;
  locked = false;
  // All state is set first, so a lockup here leaves a consistent core that advance() then holds
  // without executing.
  if ((pc & 1u) == 0) lockup("reset vector without the Thumb bit");
}

// Leaves cycles, events and clocks alone: only the SCS, the devices and the core registers go back
// to their reset state.
void Board::Impl::system_reset() {
  scs.reset();
  devices->system_reset();  // time and the outside world go on
  reset_cpu_from_vectors();
}

// Full restart: time, events, clocks, RAM, flash contents, statistics and histories are cleared
// before the core reloads from the vectors.
void Board::Impl::power_on_reset() {
  events.clear();
  cycles = insns = 0;
  time_base = 0;
  cycle_base = 0;
  last_now = 0;
  clocks = Clocks{};
  std::fill(ram.begin(), ram.end(), 0);
  // The image is reloaded before reset_cpu_from_vectors, which reads its vectors.
  load_image();
  stats = {};
  unmodelled.clear();
  dac_history.clear();
  for (auto& h : led_history) h.clear();
  pin_history.clear();
  key_pressed = {};
  ff_skipped = 0;
  reset_requested = false;
  // A fresh Scs would drop the callbacks installed by the constructor, so they are moved out and
  // back in around the reassignment.
  auto on_change = std::move(scs.on_change);
  auto on_reset = std::move(scs.on_reset_request);
  scs = Scs{};
  scs.on_change = std::move(on_change);
  scs.on_reset_request = std::move(on_reset);
  devices->reset();
  reset_cpu_from_vectors();
}

// ------------------------------------------------------------------- time

Picos Board::Impl::time_of(std::uint64_t cycle) const {
  // Time is piecewise linear in cycles: each set_clocks begins a segment at (cycle_base,
  // time_base), and cycles past cycle_base are converted at the current HCLK.
  return time_base + cycles_to_picos(cycle - cycle_base, clocks.hclk);
}

// Inverse of time_of, rounded up: the result is the first cycle whose time is not before t.
std::uint64_t Board::Impl::cycles_for(Picos t) const {
  if (t <= time_base) return cycle_base;
  // The empty-queue value maps to kNever, so a run is then bounded only by the deadline and the
  // tick.
  if (t == core::EventQueue::kNone) return core::kNever;
  // The product is formed in 128 bits because a picosecond span times a frequency can exceed 64
  // bits. If num is 5 * kPicosPerSecond + 1, n is 6; exactly 5 * kPicosPerSecond gives 5.
  const unsigned __int128 num = static_cast<unsigned __int128>(t - time_base) * clocks.hclk;
  const unsigned __int128 n = (num + kPicosPerSecond - 1) / kPicosPerSecond;
  // Results past kNever are clamped to it.
  if (n > static_cast<unsigned __int128>(core::kNever - cycle_base)) return core::kNever;
  return cycle_base + static_cast<std::uint64_t>(n);
}

// Between runs cycles is exact. During a run, run_insns already counts every instruction of each
// block entered, so the part of the current block from the PC to its end, not yet run, is taken
// off; one instruction counts as one cycle.
std::uint64_t Board::Impl::current_cycles() const {
  if (!in_run) return cycles;
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  std::uint64_t done = run_insns;
  if (have_block && pc >= cur_block && pc < cur_end)
    done -= thumb::count(pc, cur_end, [this](std::uint32_t a, std::uint16_t& hw) { return fetch16(a, hw); });
  return run_base + done;
}

// Inside an event, the event's time; otherwise the time of the current cycle. last_now is mutable
// so const callers also keep the result from going back.
Picos Board::Impl::now() const {
  Picos t = in_event ? event_time : time_of(current_cycles());
  if (t < last_now) t = last_now;
  last_now = t;
  return t;
}

void Board::Impl::set_clocks(const Clocks& c) {
  if (c.hclk == 0) throw std::runtime_error("HCLK of 0 Hz");
  // The new segment starts at the current cycle with the time it had under the old HCLK, so time
  // stays continuous across the change.
  const std::uint64_t at = current_cycles();
  time_base = time_of(at);
  cycle_base = at;
  clocks = c;
  // The run's cycle target was worked out at the old rate, so the run ends and advance()
  // recomputes it.
  request_stop();
}

// ---------------------------------------------------------------- running

void Board::Impl::settle() {
  // Brings the SCS up to the completed cycles, then fires due events one at a time; the loop
  // continues because a fired event may schedule another that is already due.
  for (;;) {
    scs.catch_up(cycles);
    Picos t = 0;
    std::function<void()> fn;
    if (!events.pop_due(time_of(cycles), t, fn)) break;
    // While the callback runs, now() returns the event's time, never earlier than a time already
    // handed out.
    in_event = true;
    event_time = std::max(t, last_now);
    fn();
    in_event = false;
  }
}

// Main loop: settles events, performs a pending reset, takes exceptions and runs the processor up
// to the nearest of deadline, next event and next tick. Returns true once cond holds and false
// once the deadline is reached.
bool Board::Impl::advance(Picos deadline, const std::function<bool()>* cond) {
  for (;;) {
    settle();
    // After a reset the loop starts over, so events and exceptions are settled again for the reset
    // core.
    if (reset_requested) {
      reset_requested = false;
      system_reset();
      continue;
    }
    // A debug halt returns at once, reporting cond if one is given, without running anything.
    if (debug_halt) return cond != nullptr && (*cond)();
    if (cond != nullptr && (*cond)()) return true;
    if (time_of(cycles) >= deadline) return false;
    if (!locked) take_exceptions();

    // The target is the earliest of the deadline's cycle, the next event's cycle and the next tick
    // cycle; an empty queue leaves the deadline alone.
    std::uint64_t target = cycles_for(std::min(deadline, events.next_time()));
    target = std::min(target, scs.next_tick_cycle());
    if (target <= cycles) continue;  // something fell due during exception entry

    // Wake-up uses its own priority check built from the current BASEPRI; entering the exception
    // is left to take_exceptions on a later pass.
    if (sleeping) {
      const int top = scs.top_pending();
      if (top != 0 && scs.can_preempt(top, scs.execution_priority(false, basepri()))) sleeping = false;
    }
    // A locked or still sleeping core runs no instructions, so insns does not move with the jump.
    if (locked || sleeping) {
      cycles = target;  // nothing executes until the next event
      continue;
    }
    run_cpu(target - cycles);
  }
}

// Enters the highest pending exception while it can preempt; each entry raises the execution
// priority, and the guard caps the loop at one pass per exception number. A lockup during entry
// ends it.
void Board::Impl::take_exceptions() {
  for (int guard = 0; guard < core::kNumExceptions; ++guard) {
    const int top = scs.top_pending();
    if (top == 0 || !scs.can_preempt(top, execution_priority())) return;
    // The return address is the current PC without the Thumb bit, with the IT state saved for that
    // PC.
    enter_exception(top, reg(UC_ARM_REG_PC) & ~1u, resume_it_at_pc());
    if (locked) return;
  }
}

void Board::Impl::run_cpu(std::uint64_t budget) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  // Unicorn loses IT state between runs, so the state saved at the resume point is given to this
  // run's first block.
  start_it = resume_it_at_pc();
  in_run = true;
  run_base = cycles;
  run_insns = 0;
  // run_target bounds how far a fast-forward skip may go; run_budget is the instruction count
  // on_block keeps to.
  run_target = cycles + budget;
  run_budget = budget;
  have_block = false;
  first_block = true;
  stop_requested = false;
  block_stop = false;
  cause = Cause::None;
  ff_addr = 0;
  ff_have_snap = false;
  ff_taint = false;
  const int top = scs.top_pending();
  // Set when the top pending exception is held back now but would preempt at the priority given
  // for false and 0; on_block then ends the run as soon as PRIMASK or BASEPRI move from the values
  // saved here, so take_exceptions can look again.
  watch_masks = top != 0 && !scs.can_preempt(top, execution_priority()) &&
                scs.can_preempt(top, scs.execution_priority(false, 0));
  if (watch_masks) {
    run_primask = primask();
    run_basepri = basepri();
  }
  // Starts at the PC with the Thumb bit set; the until address is never reached, so only the
  // count, a hook or an error ends the run.
  const uc_err err = uc_emu_start(uc, pc | 1u, kNoUntil, 0, budget);
  // Cleared before after_run so current_cycles and the counts there take the between-runs path.
  in_run = false;
  after_run(err, budget);
}

// The saved IT state applies only while the PC is still at the resume point; anywhere else
// execution is outside an IT block.
std::uint8_t Board::Impl::resume_it_at_pc() const {
  return (reg(UC_ARM_REG_PC) & ~1u) == resume_pc ? resume_it : 0;
}

// Settles a finished run: works out how many instructions really ran, moves the counters, records
// where and in what IT state execution resumes, then acts on the cause a hook recorded or on
// Unicorn's error.
void Board::Impl::after_run(uc_err err, std::uint64_t budget) {
  const auto fetch = [this](std::uint32_t a, std::uint16_t& hw) { return fetch16(a, hw); };
  std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  std::uint64_t done = run_insns;
  std::uint8_t it = 0;
  // A block stopped before running was counted in full on entry, so the PC goes back to its start
  // and all of its instructions come off; a five-instruction block entered with run_insns at 20
  // leaves 15.
  if (block_stop) {
    pc = cur_block;
    set_reg(UC_ARM_REG_PC, pc | 1u);
    done -= thumb::count(cur_block, cur_end, fetch);
    it = cur_block_it;
  } else if (have_block && pc >= cur_block && pc <= cur_end) {
    // Inside the last block, or just past its end having run all of it
    // (a supervisor call ends a block even inside an IT block).
    done -= thumb::count(pc, cur_end, fetch);
    // it_state_at recovers the IT state at the PC from the state the block started with.
    it = thumb::it_state_at(cur_block, pc, cur_block_it, fetch);
  }
  // Instructions and cycles advance together: each instruction is one cycle here.
  cycles += done;
  insns += done;
  // Where execution resumes and the IT state there (Unicorn drops it when a
  // run stops inside an IT block).
  resume_pc = pc;
  resume_it = it;

  // The cause is cleared before it is handled, so an exception entered below leaves the next run
  // starting with none.
  const Cause c = cause;
  cause = Cause::None;
  switch (c) {
    case Cause::None:
      // Both an invalid instruction and Unicorn's exception error become an undefined-instruction
      // UsageFault at the PC.
      if (err == UC_ERR_INSN_INVALID) {
        raise_fault(core::kUsageFault, cf::kUndefInstr, pc, it);
      } else if (err == UC_ERR_EXCEPTION) {
        raise_fault(core::kUsageFault, cf::kUndefInstr, pc, it);
      } else if (err != UC_ERR_OK) {
        // Any other error is recorded and goes straight to HardFault.
        record("fault", uc_strerror(err), pc);
        raise_fault(core::kHardFault, 0, pc, it);
      } else if (done < budget && !stop_requested && !block_stop) {
        // Unicorn ends a run at a sleep instruction.
        std::uint16_t prev = 0;
        // The run ended cleanly short of the budget with no stop asked for; it counts as sleep
        // only if the halfword before the PC matches one of the two encodings checked.
        if (fetch16(pc - 2, prev) && (prev == 0xBF30 || prev == 0xBF20)) sleeping = true;
      }
      break;
    case Cause::ExcReturn:
      // The exit interrupt leaves cause_addr at 0, so the PC is used; a branch to an EXC_RETURN
      // value supplies the fetched address. Setting bit 0 makes it comparable with the EXC_RETURN
      // constants.
      exception_return((cause_addr != 0 ? cause_addr : pc) | 1u);
      break;
    case Cause::Svc:
      // SVCall becomes a forced HardFault when it cannot preempt the current priority.
      if (!scs.can_preempt(core::kSvCall, execution_priority()))
        raise_fault(core::kHardFault, 0, pc, it, hf::kForced);  // SVC that cannot run now
      else
        enter_exception(core::kSvCall, pc, it);
      break;
    case Cause::Bkpt:
      // A debugger callback that returns true takes the breakpoint and nothing more happens;
      // otherwise HardFault with the top HFSR bit set.
      if (debug_bkpt && debug_bkpt(pc)) break;
      raise_fault(core::kHardFault, 0, pc, it, 1u << 31);  // no debugger: DEBUGEVT
      break;
    case Cause::Udef:
      // The Unicorn interrupt number picks the UsageFault status bit; any other undefined case
      // counts as an undefined instruction.
      raise_fault(core::kUsageFault, cause_intno == kExcpInvState  ? cf::kInvState
                                     : cause_intno == kExcpNoCp    ? cf::kNoCp
                                     : cause_intno == kExcpUnaligned ? cf::kUnaligned
                                                                     : cf::kUndefInstr,
                  pc, it);
      break;
    case Cause::Intr:
      record("fault", "unexpected interrupt " + std::to_string(cause_intno), pc);
      raise_fault(core::kHardFault, 0, pc, it);
      break;
    case Cause::DataFault:
    case Cause::MmioFault:
      // Data-side faults note the faulting address in the SCS and raise a precise BusFault
      // returning to the accessing instruction.
      scs.note_fault(0, 0, cause_addr, true);
      raise_fault(core::kBusFault, cf::kPreciseErr, pc, it);
      break;
    case Cause::FetchFault:
      // A fetch fault returns to the address that could not be fetched, outside any IT block.
      raise_fault(core::kBusFault, cf::kIbusErr, cause_addr & ~1u, 0);
      break;
    case Cause::CallReturn:
      // A return to the call-return address ends a host call, reported through call_done.
      call_done = true;
      break;
    case Cause::FastForward: {
      // The loop repeats its state every ff_period instructions: skip whole
      // repetitions up to the stop point, so the rest runs as it would have.
      const std::uint64_t left = run_target > cycles ? run_target - cycles : 0;
      // Example: run_target 1000, cycles 130 and ff_period 24 leave 870; 36 whole periods make
      // 864, so cycles reaches 994 and the last 6 run normally. The skip counts in insns and
      // ff_skipped too.
      const std::uint64_t skip = ff_period == 0 ? 0 : (left / ff_period) * ff_period;
      cycles += skip;
      insns += skip;
      ff_skipped += skip;
      break;
    }
  }
}

// ------------------------------------------------------------------ hooks

const Board::Impl::BlockInfo& Board::Impl::block_info(std::uint32_t addr, std::uint32_t size) {
  // Decodes a block once per start address in flash and caches the facts; an entry is refreshed
  // when Unicorn reports a different size for the same start.
  const auto fetch = [this](std::uint32_t a, std::uint16_t& hw) { return fetch16(a, hw); };
  auto fill = [&](BlockInfo& b) {
    const thumb::BlockFacts f = thumb::analyse(addr, size, fetch);
    b.size = size;
    b.n = f.instructions;
    b.dip = f.sp_dip;
    b.pure = f.pure;
    b.sp_unknown = f.sp_unknown;
  };
  // Both the flash range at its base and its alias at address 0 count as flash.
  const bool in_flash = (addr >= mem::kFlashBase && addr - mem::kFlashBase < mem::kFlashSize) || addr < mem::kFlashSize;
  if (in_flash) {
    // Masking with kFlashSize - 1 makes the alias and base addresses share one entry; this needs a
    // power-of-two flash size and a base that is a multiple of it.
    BlockInfo& b = flash_blocks[(addr & (mem::kFlashSize - 1)) >> 1];
    if (b.size != size) fill(b);
    return b;
  }
  // Code outside flash may change under us: analyse it every time.
  static thread_local BlockInfo scratch;
  // The returned reference stays valid only until the next call for code outside flash on this
  // thread.
  fill(scratch);
  return scratch;
}

void Board::Impl::stop_before_block() {
  // Stopped here, the block has not run; Unicorn's PC still shows the last
  // instruction of the block before (a branch), so the resume point is kept
  // here instead.
  block_stop = true;
  uc_emu_stop(uc);
}

// Runs on every block Unicorn enters: counts it, samples the stack depth, keeps the budget and
// stop requests at block boundaries, and detects idle spin loops for fast-forward.
void Board::Impl::on_block(std::uint32_t addr, std::uint32_t size) {
  const BlockInfo& b = block_info(addr, size);
  const std::uint64_t before = run_insns;
  // The whole block is counted on entry; after_run and current_cycles take back the part that did
  // not run.
  run_insns += b.n;
  const bool first = first_block;
  // Only a run's first block can start inside an IT block, with the state saved from the previous
  // run.
  cur_block_it = first ? start_it : 0;
  first_block = false;
  cur_block = addr;
  cur_end = addr + size;
  have_block = true;

  // b.dip is the block's lowest SP offset below its entry value: SP 0x20001000 and dip -16 give a
  // low mark of 0x20000FF0. After a block whose SP change could not be worked out, the next block
  // samples SP at its entry.
  if (sample_next_block || b.dip < 0) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const std::uint32_t low = sp - static_cast<std::uint32_t>(-b.dip);
    if (low < min_sp) min_sp = low;
    sample_next_block = false;
  }
  if (b.sp_unknown) sample_next_block = true;

  if (stop_requested) {
    stop_before_block();
    return;
  }
  // Unicorn's own count leaves out conditional instructions of an IT block
  // that fail, so over many blocks it would run past the budget. The
  // budget is kept here instead: a block that would cross it is not
  // entered, and the next run (which starts with it) ends inside it on
  // Unicorn's count.
  if (!first && before + b.n > run_budget) {
    // The first block is always entered, so each run makes progress even when one block alone
    // exceeds the budget.
    stop_before_block();
    return;
  }
  // Stopping at the next block after a mask change lets take_exceptions enter the exception the
  // mask was holding back.
  if (watch_masks && (primask() != run_primask || basepri() != run_basepri)) {
    stop_requested = true;
    stop_before_block();
    return;
  }

  // Fast-forward follows a single pure block entering itself again: an impure block, or below any
  // other block, resets the tracking.
  if (!opts.fast_forward || !b.pure) {
    ff_addr = 0;
    return;
  }
  if (addr != ff_addr) {
    ff_addr = addr;
    ff_entries = 0;
    ff_next_check = 1;
    ff_gap = 1;
    ff_have_snap = false;
    return;
  }
  // Registers are compared at the first re-entry and then at gaps that double up to 1024 entries,
  // so checks fall at entries 1, 2, 4, 8 and so on and long loops cost few register reads.
  if (++ff_entries < ff_next_check) return;
  // A pure block entered again with the same registers, nothing else run in
  // between and no changing input read: it will spin like this until an
  // event changes memory or raises an exception.
  static constexpr int kIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                   UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                   UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
  std::array<std::uint32_t, 16> r{};
  void* ptrs[16];
  for (int i = 0; i < 16; ++i) ptrs[i] = &r[static_cast<std::size_t>(i)];
  uc_reg_read_batch(uc, const_cast<int*>(kIds), ptrs, 16);
  // Of xPSR only the flags are compared.
  r[15] &= kXpsrFlags;
  if (ff_have_snap && !ff_taint && r == ff_snap) {
    // The period is the entries between matching snapshots times the block's size: a snapshot at
    // entry 4, a match at entry 8 and a three-instruction block give 12.
    ff_period = (ff_entries - ff_snap_entry) * b.n;
    cause = Cause::FastForward;
    stop_before_block();
    return;
  }
  if (ff_have_snap) ff_gap = std::min<std::uint64_t>(ff_gap * 2, 1024);
  ff_snap = r;
  ff_have_snap = true;
  // A new snapshot restarts taint tracking; device reads and unstable SCS reads set ff_taint
  // again.
  ff_taint = false;
  ff_snap_entry = ff_entries;
  ff_next_check = ff_entries + ff_gap;
}

// A fetch at the call-return address ends a host call, one in the top 16 bytes of memory is an
// exception return, anything else is a fetch fault.
Board::Impl::Cause Board::Impl::fetch_cause(std::uint32_t addr) const {
  if ((addr & ~1u) == mem::kCallReturn) return Cause::CallReturn;
  if (addr >= 0xFFFFFFF0u) return Cause::ExcReturn;  // EXC_RETURN seen as a branch target
  return Cause::FetchFault;
}

// Records the cause for after_run and stops the engine; all handling happens there, after the
// counts are settled.
void Board::Impl::on_intr(std::uint32_t intno) {
  cause_intno = intno;
  cause_addr = 0;
  switch (intno) {
    case kExcpExceptionExit: cause = Cause::ExcReturn; break;
    case kExcpSwi: cause = Cause::Svc; break;
    case kExcpBkpt: cause = Cause::Bkpt; break;
    case kExcpUdef:
    case kExcpNoCp:
    case kExcpInvState:
    case kExcpUnaligned: cause = Cause::Udef; break;
    case kExcpPrefetchAbort:
      // On a prefetch abort the PC holds the address that could not be fetched.
      cause_addr = reg(UC_ARM_REG_PC);
      cause = fetch_cause(cause_addr);
      if (cause == Cause::FetchFault) note_unmodelled(cause_addr, 2, false, true);
      break;
    case kExcpDataAbort: cause = Cause::DataFault; break;
    default: cause = Cause::Intr; break;
  }
  uc_emu_stop(uc);
}

// Returning false leaves the access unhandled, so Unicorn stops with an error; because cause is
// set, after_run acts on the cause and not on the error code.
bool Board::Impl::on_invalid(uc_mem_type type, std::uint32_t addr, int size) {
  cause_addr = addr;
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      cause = fetch_cause(addr);
      if (cause == Cause::FetchFault) note_unmodelled(addr, 2, false, true);
      break;
    default: {
      const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
      cause = Cause::DataFault;
      cause_write = write;
      // Data accesses outside the map are recorded as faulted unmodelled accesses.
      note_unmodelled(addr, static_cast<unsigned>(size), write, true);
      break;
    }
  }
  return false;
}

// -------------------------------------------------------------- exceptions

bool Board::Impl::primask() const { return (reg(UC_ARM_REG_PRIMASK) & 1u) != 0; }
std::uint8_t Board::Impl::basepri() const { return static_cast<std::uint8_t>(reg(UC_ARM_REG_BASEPRI) & 0xFFu); }

// accum collects the handler's own time: preemption pauses it and exception_return restarts it, so
// total and maximum leave out nested handlers.
void Board::Impl::finish_stats(Active& a, std::uint64_t end_cycle) {
  a.accum += end_cycle - a.since;
  auto& s = stats[static_cast<std::size_t>(a.exc)];
  s.total_cycles += a.accum;
  s.max_cycles = std::max(s.max_cycles, a.accum);
}

bool Board::Impl::enter_exception(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain,
                                  std::uint32_t exc_return) {
  const std::uint64_t c0 = cycles;
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  // A tail-chained entry reuses the frame already stacked and only sets LR.
  if (!tail_chain) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    // With STKALIGN set and SP 4 mod 8, the frame moves down one more word to stay 8-byte aligned:
    // SP 0x20000FFC gives a frame at 0x20000FD8, and 0x200 in the stacked xPSR records the extra
    // word.
    const bool realign = scs.stkalign() && (sp & 4u) != 0;
    const std::uint32_t frame = (realign ? sp - 4 : sp) - 32;
    // Frame order: R0-R3, R12, LR, the return address, then xPSR with flags, Thumb bit, IT state,
    // realign bit and the current exception number.
    const std::uint32_t words[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2),
                                    reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR),
                                    return_pc & ~1u,
                                    (xpsr & kXpsrFlags) | kXpsrT | thumb::it_to_xpsr(it) | (realign ? 0x200u : 0u) |
                                        (static_cast<std::uint32_t>(current_exception()) & 0x1FFu)};
    std::uint8_t* dst = host_ptr(frame, 32);
    // A frame is refused if host_ptr cannot place it or it lies below kRamBase, so stacking into
    // flash is refused as well.
    if (dst == nullptr || frame < mem::kRamBase) {
      // The frame does not fit in RAM: a stacking bus fault.
      if (exc == core::kHardFault || execution_priority() <= -1) {
        lockup("stacking fault at " + hex(frame));
        return false;
      }
      record("fault", "stacking", frame);
      scs.note_fault(cf::kStkErr, hf::kForced);
      exc = core::kHardFault;
    } else {
      std::memcpy(dst, words, sizeof words);
    }
    set_reg(UC_ARM_REG_SP, frame);
    // LR tells exception_return where to go back: to Thread if no exception was active, else to
    // the outer handler.
    set_reg(UC_ARM_REG_LR, active.empty() ? kExcReturnThread : kExcReturnHandler);
    if (frame < min_sp) min_sp = frame;
  } else {
    set_reg(UC_ARM_REG_LR, exc_return);
  }
  // The handler starts outside any IT block.
  set_reg(UC_ARM_REG_XPSR, (xpsr & kXpsrFlags) | kXpsrT);

  std::uint32_t vector = 0;
  // Vectors are read relative to VTOR, one word per exception number.
  const std::uint32_t vaddr = scs.vtor() + 4u * static_cast<std::uint32_t>(exc);
  const std::uint8_t* vp = host_ptr(vaddr, 4);
  if (vp == nullptr) {
    if (exc == core::kHardFault) {
      lockup("vector table unreadable at " + hex(vaddr));
      return false;
    }
    scs.note_fault(0, hf::kVectTbl);
    // An unreadable vector becomes HardFault, entered as a tail-chain with the LR just written so
    // no second frame is stacked; an unreadable HardFault vector locks up instead.
    return enter_exception(core::kHardFault, return_pc, it, true, reg(UC_ARM_REG_LR));
  }
  std::memcpy(&vector, vp, 4);

  // The preempted handler's time stops accumulating until it runs again.
  if (!active.empty() && !tail_chain) {
    Active& top = active.back();
    top.accum += c0 - top.since;
  }
  // The entry starts at c0, before kEntryCycles is added, so entry cost counts to the new handler;
  // the flag marks entries whose vector is Default_Handler.
  active.push_back(Active{exc, c0, 0, default_handler.has_value() && (vector & ~1u) == *default_handler});
  scs.activate(exc);
  scs.set_current(exc);
  cycles += kEntryCycles;
  ++stats[static_cast<std::size_t>(exc)].count;
  sleeping = false;
  set_reg(UC_ARM_REG_PC, vector | 1u);
  // Execution resumes at the vector outside any IT block.
  resume_pc = vector & ~1u;
  resume_it = 0;
  record("exc", std::to_string(exc), 1);
  if ((vector & 1u) == 0) {
    // Branching to an ARM-state address: the handler's first fetch faults.
    raise_fault(core::kUsageFault, cf::kInvState, vector & ~1u, 0);
  }
  return true;
}

// Checks EXC_RETURN, pops the active exception, then either tail-chains into a pending exception
// or unstacks the frame.
void Board::Impl::exception_return(std::uint32_t exc_return) {
  if (active.empty()) {
    // Not in a handler: just a branch into the never-executable top of memory.
    raise_fault(core::kMemManage, cf::kIaccViol, exc_return & ~1u, 0);
    return;
  }
  const bool to_thread = exc_return == kExcReturnThread;
  const bool to_handler = exc_return == kExcReturnHandler;
  // Returning to Thread is allowed from the outermost handler, or from a nested one when the SCS
  // permits it; returning to a handler needs at least two active.
  const bool valid = (to_thread && (active.size() == 1 || scs.nonbase_thread_enable())) ||
                     (to_handler && active.size() > 1);
  if (!valid) {
    record("fault", "bad EXC_RETURN", exc_return);
    raise_fault(core::kUsageFault, cf::kInvPc, exc_return & ~1u, 0);
    return;
  }
  // Copied before pop_back so its statistics can still be finished after the SCS has moved on.
  Active me = active.back();
  active.pop_back();
  scs.deactivate(me.exc);
  scs.set_current(current_exception());

  // Tail-chain: a pending exception that may run now is entered straight
  // away, reusing the frame on the stack.
  const int top = scs.top_pending();
  // Tail-chaining skips both unstacking and kReturnCycles; the new handler receives the same
  // EXC_RETURN.
  if (top != 0 && scs.can_preempt(top, execution_priority())) {
    finish_stats(me, cycles);
    record("exc", std::to_string(me.exc), 0);
    enter_exception(top, 0, 0, true, exc_return);
    return;
  }

  // The return's cycles are charged to the handler being left.
  cycles += kReturnCycles;
  finish_stats(me, cycles);
  record("exc", std::to_string(me.exc), 0);

  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  const std::uint8_t* src = host_ptr(sp, 32);
  // An unreadable frame, or one below RAM, leaves registers as they were and raises a precise
  // BusFault.
  if (src == nullptr || sp < mem::kRamBase) {
    record("fault", "unstacking", sp);
    raise_fault(core::kBusFault, cf::kPreciseErr, exc_return & ~1u, 0);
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
  const bool realigned = (xpsr & 0x200u) != 0 && scs.stkalign();
  // SP moves past the frame and regains the realignment word: a frame at 0x20000FD8 restores
  // 0x20000FFC.
  set_reg(UC_ARM_REG_SP, (sp + 32) | (realigned ? 4u : 0u));
  // Flags and IT state come back from the frame; Unicorn's own IPSR stays 0.
  set_reg(UC_ARM_REG_XPSR, (xpsr & (kXpsrFlags | 0x0600FC00u)) | kXpsrT);
  set_reg(UC_ARM_REG_PC, w[6] | 1u);
  resume_pc = w[6] & ~1u;
  resume_it = thumb::it_from_xpsr(xpsr);
  // The handler returned to resumes accumulating its own time from here.
  if (!active.empty()) active.back().since = cycles;
}

// Picks the fault to enter: a configurable fault that is disabled or cannot preempt becomes
// HardFault with the forced bit. Status bits are noted before the lockup check, so a locked core
// still shows them.
void Board::Impl::raise_fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc, std::uint8_t it,
                              std::uint32_t hfsr_extra) {
  int exc = kind;
  std::uint32_t hfsr_bits = hfsr_extra;
  const int exec = execution_priority();
  if (exc != core::kHardFault && (!scs.fault_enabled(exc) || !scs.can_preempt(exc, exec))) {
    exc = core::kHardFault;
    hfsr_bits |= hf::kForced;
  }
  scs.note_fault(cfsr_bits, hfsr_bits);
  // A HardFault at priority -1 or below cannot be entered, so the core locks up instead.
  if (exc == core::kHardFault && exec <= -1) {
    lockup("fault while in HardFault or NMI at " + hex(return_pc));
    return;
  }
  static constexpr const char* kNames[] = {"", "", "", "HardFault", "MemManage", "BusFault", "UsageFault"};
  // The log names the fault asked for, not the one entered after escalation; unknown kinds are
  // logged as HardFault.
  record("fault", kNames[kind >= 3 && kind <= 6 ? kind : 3], return_pc);
  enter_exception(exc, return_pc, it);
}

// Once locked, advance() takes no exceptions and runs no instructions, only moving time on;
// reset_cpu_from_vectors clears it.
void Board::Impl::lockup(std::string_view why) {
  locked = true;
  record("fault", "lockup", 0);
  record("lockup", why, reg(UC_ARM_REG_PC));
}

// -------------------------------------------------------------- registers

std::uint32_t Board::Impl::reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

void Board::Impl::set_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }

// ----------------------------------------------------------------- memory

std::uint8_t* Board::Impl::host_ptr(std::uint32_t addr, std::uint32_t n) {
  // The writable overload defers to the const one, so both follow the same address rules.
  return const_cast<std::uint8_t*>(static_cast<const Impl*>(this)->host_ptr(addr, n));
}

const std::uint8_t* Board::Impl::host_ptr(std::uint32_t addr, std::uint32_t n) const {
  // The end is computed in 64 bits so addr + n cannot wrap. The whole range must lie in one
  // region, so an access straddling RAM's end gets null even if it starts in RAM; the flash alias
  // at 0 is tried last.
  const std::uint64_t end = static_cast<std::uint64_t>(addr) + n;
  if (addr >= mem::kRamBase && end <= static_cast<std::uint64_t>(mem::kRamBase) + mem::kRamSize)
    return ram.data() + (addr - mem::kRamBase);
  if (addr >= mem::kFlashBase && end <= static_cast<std::uint64_t>(mem::kFlashBase) + mem::kFlashSize)
    return flash.data() + (addr - mem::kFlashBase);
  if (end <= mem::kFlashSize) return flash.data() + addr;
  return nullptr;
}

bool Board::Impl::fetch16(std::uint32_t addr, std::uint16_t& hw) const {
  const std::uint8_t* p = host_ptr(addr, 2);
  if (p == nullptr) return false;
  std::memcpy(&hw, p, 2);
  return true;
}

// upper_bound finds the first window starting above addr; the one before it is the only candidate,
// and addr must lie below its end.
const Board::Impl::Mapped* Board::Impl::peripheral_at(std::uint32_t addr) const {
  auto it = std::upper_bound(mapped.begin(), mapped.end(), addr,
                             [](std::uint32_t a, const Mapped& m) { return a < m.base; });
  if (it == mapped.begin()) return nullptr;
  --it;
  return addr < it->end ? &*it : nullptr;
}

// Device accesses during a run lower min_sp too, whenever SP is below it.
void Board::Impl::sample_sp() {
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  if (sp < min_sp) min_sp = sp;
}

std::uint32_t Board::Impl::device_read(const Mapped& m, std::uint32_t offset, unsigned size) {
  // Any device read may return a changing value, so it spoils the fast-forward snapshot.
  ff_taint = true;
  if (in_run) sample_sp();
  // An offset inside the 1 KiB-rounded window but past the peripheral's size, or a word it does
  // not claim, is recorded as unmodelled: reads give 0 and no fault is raised.
  if (offset >= m.p->size() || !m.p->claims(offset & ~3u)) {
    note_unmodelled(m.base + offset, size, false, false);
    return 0;
  }
  return m.p->read(offset, size);
}

void Board::Impl::device_write(const Mapped& m, std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (in_run) sample_sp();
  if (offset >= m.p->size() || !m.p->claims(offset & ~3u)) {
    note_unmodelled(m.base + offset, size, true, false);
    return;
  }
  m.p->write(offset, size, value);
}

std::uint32_t Board::Impl::scs_read(std::uint32_t offset, unsigned size) {
  // Unclaimed SCS reads give 0 and also spoil fast-forward.
  if (!scs.claims(offset)) {
    ff_taint = true;
    note_unmodelled(core::kScsBase + offset, size, false, false);
    return 0;
  }
  // Only SysTick depends on the cycle count; finding it costs a decode.
  const bool timed = offset >= 0x010 && offset < 0x020;
  const auto r = scs.read(offset, size, timed ? current_cycles() : cycles);
  // A value the SCS marks as unstable spoils the fast-forward snapshot like a device read.
  if (!r.stable) ff_taint = true;
  return r.value;
}

void Board::Impl::scs_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!scs.claims(offset)) {
    note_unmodelled(core::kScsBase + offset, size, true, false);
    return;
  }
  const bool timed = offset >= 0x010 && offset < 0x020;
  scs.write(offset, size, value, timed ? current_cycles() : cycles);
}

// Host-side bus access used by the bit-band aliases: RAM and flash directly, then the SCS, then
// peripherals; false means nothing is mapped there or the write targets flash.
bool Board::Impl::bus_access(std::uint32_t addr, unsigned size, std::uint32_t& value, bool write) {
  if (std::uint8_t* p = host_ptr(addr, size)) {
    // Anything host_ptr maps outside RAM is flash or its alias, and refuses writes.
    const bool is_flash = !(addr >= mem::kRamBase && addr < mem::kRamBase + mem::kRamSize);
    if (write) {
      if (is_flash) return false;
      std::memcpy(p, &value, size);
    } else {
      // Zeroed first so a narrow read leaves the upper bytes clear.
      value = 0;
      std::memcpy(&value, p, size);
    }
    return true;
  }
  if (addr >= core::kScsBase && addr < core::kScsBase + core::kScsSize) {
    if (write)
      scs_write(addr - core::kScsBase, size, value);
    else
      value = scs_read(addr - core::kScsBase, size);
    return true;
  }
  if (const Mapped* m = peripheral_at(addr)) {
    if (write)
      device_write(*m, addr - m->base, size, value);
    else
      value = device_read(*m, addr - m->base, size);
    return true;
  }
  return false;
}

namespace {

// Where a bit-band alias access lands: the byte holding the bit, the access
// of the alias's width (at most a word) that covers it, and the bit's place
// within that access.
struct BitBandTarget {
  std::uint32_t byte;
  std::uint32_t aligned;
  unsigned width;
  unsigned shift;
};

// Every 32 alias bytes cover one target byte and every 4 cover one bit. Example: offset 0x64 with
// a word access gives byte base + 3 and bit 1 of it, the aligned word at base (for a word-aligned
// base) and shift 25.
BitBandTarget bitband_target(std::uint32_t target_base, std::uint32_t offset, unsigned size) {
  BitBandTarget t{};
  t.byte = target_base + (offset >> 5);
  t.width = size >= 4 ? 4 : size;
  t.aligned = t.byte & ~(t.width - 1);
  t.shift = 8 * (t.byte - t.aligned) + ((offset >> 2) & 7u);
  return t;
}

}  // namespace

std::uint32_t Board::Impl::bitband_read(std::uint32_t alias_base, std::uint32_t target_base, std::uint32_t offset,
                                        unsigned size) {
  (void)alias_base;
  // A failed read faults at the target byte; otherwise the single bit comes back as 0 or 1.
  const BitBandTarget t = bitband_target(target_base, offset, size);
  std::uint32_t v = 0;
  if (!bus_access(t.aligned, t.width, v, false)) {
    mmio_fault(t.byte, size, false);
    return 0;
  }
  return (v >> t.shift) & 1u;
}

void Board::Impl::bitband_write(std::uint32_t alias_base, std::uint32_t target_base, std::uint32_t offset,
                                unsigned size, std::uint32_t value) {
  (void)alias_base;
  // Read-modify-write of the unit holding the bit, so its other bits are written back as just read
  // and a device sees one read then one write.
  const BitBandTarget t = bitband_target(target_base, offset, size);
  std::uint32_t v = 0;
  if (!bus_access(t.aligned, t.width, v, false)) {
    mmio_fault(t.byte, size, true);
    return;
  }
  const std::uint32_t mask = 1u << t.shift;
  v = (value & 1u) ? (v | mask) : (v & ~mask);
  bus_access(t.aligned, t.width, v, true);
}

// Logged with the time and the accessing instruction's address, and also sent through the record
// stream.
void Board::Impl::note_unmodelled(std::uint32_t addr, unsigned size, bool write, bool faulted) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  unmodelled.push_back(UnmodelledAccess{now(), pc, addr, size, write, faulted});
  record("unmodelled", hex(addr), pc);
}

void Board::Impl::mmio_fault(std::uint32_t addr, unsigned size, bool write) {
  note_unmodelled(addr, size, write, true);
  // Outside a run only the note is made: there is no instruction to fault.
  if (!in_run) return;
  // Stopping here leaves the PC on the accessing instruction: the precise
  // bus fault's return address.
  cause = Cause::MmioFault;
  cause_addr = addr;
  cause_write = write;
  uc_emu_stop(uc);
}

void Board::Impl::record(std::string_view kind, std::string_view name, double value) {
  const Picos t = now();
  // Every record is stamped with now(); DAC1 samples are kept only when the value changes.
  if (kind == "dac" && name == "DAC1") {
    if (dac_history.empty() || dac_history.back().v != value) dac_history.push_back(Sample{t, value});
  } else if (kind == "pin") {
    auto it = pin_history.find(name);
    if (it == pin_history.end()) it = pin_history.emplace(std::string(name), std::vector<Sample>{}).first;
    it->second.push_back(Sample{t, value});
    // Pins PC2 and PC3 also drive LEDs 0 and 1, lit when the pin is below 0.5; LED history keeps
    // changes only.
    const int led = name == "PC2" ? 0 : name == "PC3" ? 1 : -1;
    if (led >= 0) {
      auto& h = led_history[static_cast<std::size_t>(led)];
      const double lit = value < 0.5 ? 1.0 : 0.0;
      if (h.empty() || h.back().v != lit) h.push_back(Sample{t, lit});
    }
  }
  if (record_fn) record_fn(t, kind, name, value);
}

}  // namespace vbsim
