// The processor side of the board: Unicorn running the image, memories and
// the address decoder, the exception engine, the run loop in virtual time
// with its events, idle detection and the observers. The public Board is a
// thin API over it. Each concern has its own source file:
//   setup.cpp       construction, memory map, image, power-on and system reset
//   run_loop.cpp    time, events, budgets, running Unicorn and why it stopped
//   block_hook.cpp  per-block bookkeeping: counts, stack depth, spin loops
//   exceptions.cpp  entry, return, tail-chaining, faults, lockup
//   bus.cpp         the address decoder: RAM/flash, models, SCS, bit-band
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dwt.hpp"
#include "core/event_queue.hpp"
#include "core/model_context.hpp"
#include "core/observers.hpp"
#include "core/scs.hpp"
#include "core/spin_detector.hpp"
#include "core/thumb.hpp"
#include "core/traps.hpp"
#include "core/virtual_time.hpp"
#include "vbsim/devices.hpp"
#include "vbsim/elf.hpp"
#include "vbsim/observations.hpp"

namespace vbsim::core {

namespace mem {
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 64 * 1024;
inline constexpr std::uint32_t kRamBitBand = 0x22000000;
inline constexpr std::uint32_t kPeriphBase = 0x40000000;
inline constexpr std::uint32_t kPeriphBitBand = 0x42000000;
inline constexpr std::uint32_t kPeriphBitBandSize = 0x00480000;  // covers 0x40000000-0x40023FFF
// Return address planted by call(): nothing is mapped there, so the
// function's return shows up as a fetch fault at this address.
inline constexpr std::uint32_t kCallReturn = 0xF0000000;
// One MSR CONTROL the core runs to make Unicorn's translator see a
// privilege change (it rebuilds its cached mode only on MSR/CPS). Mapped
// execute-only in reserved SRAM space, so data accesses there still fault.
inline constexpr std::uint32_t kModeStub = 0x3FFFF000;
}  // namespace mem

inline constexpr std::uint32_t kXpsrT = 1u << 24;
inline constexpr std::uint32_t kXpsrFlags = 0xF8000000u;  // N Z C V Q
inline constexpr std::uint32_t kControlNPriv = 1u << 0, kControlSpsel = 1u << 1;

// Why the last stretch of execution stopped (set by the hooks).
enum class Cause { None, ExcReturn, Svc, Bkpt, Udef, Intr, DataFault, FetchFault, MmioFault, CallReturn, Trap };

// One stretch of execution handed to Unicorn.
struct Run {
  bool active = false;
  std::uint64_t base = 0;    // cycles at run start
  std::uint64_t insns = 0;   // instructions of the blocks entered so far
  std::uint64_t target = 0;  // cycle the run must not pass
  std::uint64_t budget = 0;  // instructions the run may execute
  std::uint32_t block = 0, block_end = 0;
  std::uint8_t block_it = 0;  // ITSTATE at the start of the current block
  std::uint8_t start_it = 0;  // ITSTATE where the run started
  bool have_block = false;
  bool first_block = true;
  bool stop_requested = false;
  bool block_stop = false;   // the run was stopped at the start of the current block
  bool watch_masks = false;  // stop when PRIMASK/BASEPRI/FAULTMASK change (a pending exception waits on them)
  bool primask = false;
  bool faultmask = false;
  std::uint8_t basepri = 0;
  bool sample_next_block = false;
  // why it stopped
  Cause cause = Cause::None;
  std::uint32_t cause_addr = 0;
  std::uint32_t cause_intno = 0;
  bool cause_write = false;
  bool cause_precise = false;  // a store fault the bus reports at once (privilege, not a bus error)
  bool msr_control = false;    // a block with MSR CONTROL ran
  // A handler's return was carried out inside the run, which must now stop
  // before anything more runs (see return_in_run).
  bool refuse_all = false;
  // An instruction that traps before it runs (unaligned access, divide by
  // zero): where, with which ITSTATE and fault bit, and how many
  // instructions before it in the refused block run first (its IT).
  std::uint32_t trap_pc = 0, trap_bits = 0, trap_skipped = 0;
  std::uint8_t trap_it = 0;
};

// An exception being handled, innermost last.
struct Active {
  int exc;
  std::uint64_t since;   // cycle the current stretch of own time began
  std::uint64_t accum;   // own cycles so far
  bool default_handler;  // entered through Default_Handler
};

struct Machine {
  Machine(std::string path, BoardOptions options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- setup (setup.cpp) ----
  void map_memory();
  void map_peripherals();
  void add_hooks();
  void load_image();
  void power_on_reset();
  void system_reset();  // core and models; RAM and time kept
  void reset_cpu_from_vectors();
  void fill_ram_at_power_up();  // as --ram-fill says: at power-on and when Standby loses RAM

  // ---- time and running (run_loop.cpp) ----
  [[nodiscard]] std::uint64_t current_cycles() const;
  [[nodiscard]] Picos now() const;
  void set_clocks(const Clocks& c);
  EventId schedule_at(Picos t, EventTarget target);          // a model's event
  EventId schedule_host(Picos t, std::function<void()> fn);  // the API user's callback
  void stop_if_before_target(Picos t);
  // Runs until deadline or until cond() holds; returns cond's value.
  bool advance(Picos deadline, const std::function<bool()>* cond);
  void settle();  // SysTick up to now, then every due event
  [[nodiscard]] bool wakes_from_sleep() const;
  [[nodiscard]] bool core_wakes() const;  // what ends a sleep, as the core sees it
  void run_cpu(std::uint64_t budget);
  void start_run(std::uint64_t budget);
  void arm_mask_watch();
  void after_run(uc_err err);
  std::uint8_t account_run(std::uint32_t& pc);
  void on_plain_stop(uc_err err, std::uint64_t budget, std::uint32_t pc, std::uint8_t it);
  void on_stop_cause(Cause c, std::uint32_t pc, std::uint8_t it);
  void imprecise_bus_fault(std::uint32_t pc, std::uint8_t it);
  [[nodiscard]] std::uint8_t resume_it_at_pc() const;
  void request_stop() {
    if (run.active) run.stop_requested = true;
  }

  // ---- block hook (block_hook.cpp) ----
  struct BlockInfo {
    std::uint16_t size = 0;  // 0: not analysed yet (a block is at most a page)
    std::uint16_t n = 0;
    std::int32_t dip = 0;
    bool pure = false;
    bool sp_unknown = false;
    bool sev = false;
    bool msr_control = false;
    // 0: no instruction that may trap; else the kinds present (kTraps*)
    // | the list's index + 1 in trap_lists (kTrapsScratch: trap_scratch).
    std::uint32_t traps = 0;
  };
  static constexpr std::uint32_t kTrapsAlways = 1u << 31, kTrapsUnaligned = 1u << 30, kTrapsDiv = 1u << 29,
                                 kTrapsScratch = 0x1FFFFFFFu;
  const BlockInfo& block_info(std::uint32_t addr, std::uint32_t size);
  void analyse_block(BlockInfo& b, std::uint32_t addr, std::uint32_t size, bool in_flash);
  void on_block(std::uint32_t addr, std::uint32_t size);
  void track_stack(const BlockInfo& b);
  [[nodiscard]] bool must_stop_before(const BlockInfo& b, std::uint64_t before, bool first);
  void watch_spin(std::uint32_t addr, const BlockInfo& b, std::uint64_t before, bool first);
  void compare_spin(const BlockInfo& b, std::uint64_t before);
  void stop_before_block();
  void on_intr(std::uint32_t intno);
  bool return_in_run();
  bool on_invalid(uc_mem_type type, std::uint32_t addr, int size);
  // Traps checked before the instructions run (traps.hpp); true if the
  // block was refused to take one.
  bool check_traps(std::uint32_t addr, std::uint32_t size, const BlockInfo& b, bool first);
  [[nodiscard]] bool would_trap(const thumb::TrapCheck& c) const;
  [[nodiscard]] Cause fetch_cause(std::uint32_t addr) const;

  // ---- exceptions (exceptions.cpp) ----
  void take_exceptions();
  bool enter_exception(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain = false,
                       std::uint32_t exc_return = 0);
  bool push_frame(int& exc, std::uint32_t return_pc, std::uint8_t it, std::uint32_t xpsr, std::uint32_t control);
  void pop_frame(std::uint32_t exc_return);
  void exception_return(std::uint32_t exc_return);
  [[nodiscard]] bool valid_exc_return(std::uint32_t exc_return) const;
  void raise_fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc, std::uint8_t it,
                   std::uint32_t hfsr_extra = 0);
  void lockup(std::string_view why);
  void set_core_mode(int ipsr, std::uint32_t control, std::uint32_t xpsr, bool resync = false,
                     std::uint32_t old_control = kControlUnknown);
  static constexpr std::uint32_t kControlUnknown = ~0u;
  // Registers put back from outside (a snapshot), whatever mode the core was in.
  struct CoreMode {
    std::uint32_t control, xpsr, msp, psp, primask, basepri, faultmask;
  };
  void load_core_mode(const CoreMode& m);
  [[nodiscard]] CoreMode save_core_mode();
  [[nodiscard]] std::uint32_t return_stack(std::uint32_t exc_return) const;
  [[nodiscard]] bool privileged() const;
  void note_thread_mode();  // records the thread's stack and privilege when they change
  // The thread's CONTROL. In a handler nPRIV is the thread's already (the
  // handler is privileged whatever it says), while the stack is the one the
  // thread was last seen on: its return may choose another.
  [[nodiscard]] std::uint32_t thread_control() const {
    const std::uint32_t live = reg(UC_ARM_REG_CONTROL) & (kControlNPriv | kControlSpsel);
    return active.empty() ? live : (live & kControlNPriv) | (thread_mode_seen & kControlSpsel);
  }
  [[nodiscard]] int current_exception() const { return active.empty() ? 0 : active.back().exc; }
  [[nodiscard]] bool primask() const;
  [[nodiscard]] bool faultmask() const;
  [[nodiscard]] std::uint8_t basepri() const;
  [[nodiscard]] int execution_priority() const { return scs.execution_priority(primask(), basepri(), faultmask()); }

  // ---- sleep (sleep.cpp) ----
  // The one way into sleep (WFI, WFE, sleep-on-exit); deep sleep is where
  // the power model takes over.
  void enter_sleep(bool wfe);
  [[nodiscard]] bool wfe_at(std::uint32_t pc) const;
  void on_wfe(std::uint32_t pc);
  void finish_stats(Active& a, std::uint64_t end_cycle);

  // ---- Stop and Standby (low_power.cpp) ----
  // Deep sleep as the power controller sets it up. While in either mode
  // the processor clock is off: no exception is taken and SysTick holds.
  enum LowPower : std::uint8_t { kAwake, kStop, kStandby };
  void enter_low_power();
  // Wake-up detection and the wake-up time; called where the run loop
  // checks for a wake-up. The cycle the next step is due at, or kNever.
  void poll_low_power();
  [[nodiscard]] std::uint64_t low_power_due() const;
  [[nodiscard]] bool clock_off() const { return low_power != kAwake; }
  void leave_stop();
  void leave_standby(bool by_reset);
  [[nodiscard]] bool faulted() const;

  // ---- registers ----
  [[nodiscard]] std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t v);

  // ---- memory and bus (bus.cpp) ----
  [[nodiscard]] std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n);
  [[nodiscard]] const std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n) const;
  bool fetch16(std::uint32_t addr, std::uint16_t& hw) const;
  [[nodiscard]] thumb::FetchFn fetcher() const {
    return [this](std::uint32_t a, std::uint16_t& hw) { return fetch16(a, hw); };
  }
  struct Mapped {
    std::uint32_t base, end;
    Peripheral* p;
  };
  [[nodiscard]] const Mapped* peripheral_at(std::uint32_t addr) const;
  // Side-effecting access through the address decoder (DMA, bit-band, API).
  bool bus_access(std::uint32_t addr, unsigned size, std::uint32_t& value, bool write);
  std::uint32_t device_read(const Mapped& m, std::uint32_t offset, unsigned size);
  void device_write(const Mapped& m, std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t scs_read(std::uint32_t offset, unsigned size);
  std::uint32_t debug_read(std::uint32_t addr, unsigned size);  // DWT, DBGMCU
  void debug_write(std::uint32_t addr, unsigned size, std::uint32_t value);
  // An access from unprivileged code to the private peripheral bus: a
  // precise bus fault. Returns whether it was refused.
  bool refuse_unprivileged(std::uint32_t addr, unsigned size, bool write);
  void scs_write(std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t bitband_read(std::uint32_t target_base, std::uint32_t offset, unsigned size);
  void bitband_write(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t value);
  void note_unmodelled(std::uint32_t addr, unsigned size, bool write, bool faulted);
  void mmio_fault(std::uint32_t addr, unsigned size, bool write);
  void sample_sp();

  // ---- observations ----
  void record(std::string_view kind, std::string_view name, double value);

  // ======================================================================
  std::string elf_path;
  BoardOptions opts;
  ElfFile elf;
  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> flash, ram;
  ModelContext ctx{*this};
  std::unique_ptr<Devices> devices;
  std::vector<Mapped> mapped;  // sorted by base
  struct MmioCtx {
    Machine* m;
    std::size_t index;  // into mapped
  };
  std::vector<std::unique_ptr<MmioCtx>> mmio_ctx;
  Scs scs;
  Dwt dwt;
  Dbgmcu dbgmcu;
  Clocks clocks;
  EventQueue events;
  std::vector<uc_hook> hooks;
  std::optional<std::uint32_t> default_handler;

  // time
  std::uint64_t cycles = 0;  // completed processor cycles (valid between runs)
  std::uint64_t insns = 0;   // completed instructions, skipped ones included
  VirtualTime vtime;
  mutable Picos last_now = 0;  // time never steps back for the models
  bool in_event = false;
  Picos event_time = 0;

  Run run;

  // state between runs
  std::uint32_t resume_pc = 0;  // PC where execution continues (set at every stop)
  std::uint8_t resume_it = 0;   // ITSTATE there
  bool sleeping = false;
  bool sleep_wfe = false;             // asleep in WFE: an event wakes it too
  bool event_register = false;        // WFE's event latch
  std::uint64_t sleep_pend_mark = 0;  // pend count when the sleep began (SEVONPEND)
  bool deep_sleep_warned = false;
  std::uint8_t low_power = kAwake;
  bool low_power_waking = false;  // a wake-up was seen; the core runs at low_power_wake_at
  Picos low_power_wake_at = 0;
  std::uint64_t low_power_since = 0;  // cycle the processor clock stopped
  bool in_mode_stub = false;
  std::uint32_t thread_mode_seen = 0;  // CONTROL of the thread last recorded
  bool locked = false;
  bool reset_requested = false;
  ResetCause reset_cause = ResetCause::kSoftware;  // of the reset requested
  bool call_done = false;                          // call()'s function returned
  std::vector<Active> active;
  std::array<ExceptionStats, kNumExceptions> stats{};

  // idle detection
  SpinDetector spin;
  std::uint64_t ff_skipped = 0;  // instructions skipped so far (statistics)

  // debugger (debug.cpp): while halted a run returns at once; a BKPT halts
  // instead of faulting when debug_bkpt says so; DMA writes are shown to it.
  bool debug_halt = false;
  std::function<bool(std::uint32_t pc)> debug_bkpt;
  std::function<void(std::uint32_t addr, unsigned size)> debug_dma_write;

  // observations
  std::uint32_t initial_sp = 0;
  std::uint32_t min_sp = 0;
  Observers obs;
  std::array<bool, 3> key_pressed{};

  // analysed blocks in flash (by halfword index)
  std::vector<BlockInfo> flash_blocks;
  // their trap checks (BlockInfo::traps), and those of the last block
  // outside flash; the count the next run is limited to, to stop at an
  // instruction to check (0: none)
  std::vector<std::vector<thumb::TrapCheck>> trap_lists;
  std::vector<thumb::TrapCheck> trap_scratch;
  std::uint64_t trap_run_limit = 0;
  // The kinds of trap that apply now (kTrapsAlways and those CCR enables),
  // refreshed at each run's start and at every SCS write.
  std::uint32_t trap_mask = kTrapsAlways;
  void refresh_trap_mask() {
    trap_mask = kTrapsAlways | (scs.unalign_trap() ? kTrapsUnaligned : 0u) | (scs.div0_trap() ? kTrapsDiv : 0u);
  }

  // advance()'s stop condition and deadline while it runs (nullptr
  // otherwise): a run that goes on past a handler's return checks them
  // where the run loop would have.
  const std::function<bool()>* advance_cond = nullptr;
  Picos advance_deadline = 0;
  bool in_advance = false;

  // snapshots: counts writes to flash from outside the image load (the
  // debugger's programming, Board::write_bytes, restore), so a snapshot
  // shares the last one's copy of flash without comparing 512 KiB.
  std::uint64_t flash_writes = 0;
};

}  // namespace vbsim::core
