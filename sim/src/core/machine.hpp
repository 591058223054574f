// The processor side of the board: our own processor running the image,
// memories and the address decoder, the exception engine, the run loop in
// virtual time with its events, and the observers. The public Board is a
// thin API over it. Each concern has its own source file:
//   setup.cpp       construction, memory map, image, power-on and system reset
//   run_loop.cpp    time, events, budgets, running the processor and why it stopped
//   exceptions.cpp  entry, return, tail-chaining, faults, lockup
//   bus.cpp         the address decoder: RAM/flash, models, SCS, bit-band
#pragma once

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
#include "core/virtual_time.hpp"
#include "vbsim/cpu/cpu.hpp"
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
}  // namespace mem

inline constexpr std::uint32_t kXpsrT = 1u << 24;
inline constexpr std::uint32_t kXpsrFlags = 0xF8000000u;  // N Z C V Q
inline constexpr std::uint32_t kControlNPriv = 1u << 0, kControlSpsel = 1u << 1;

// One stretch of execution handed to the processor.
struct Run {
  bool active = false;
  std::uint64_t base = 0;    // cycles at run start
  std::uint64_t target = 0;  // cycle the run must not pass
};

struct Machine;

// What an attached debugger hears from the run.
class DebugHooks {
 public:
  DebugHooks() = default;
  DebugHooks(const DebugHooks&) = delete;
  DebugHooks& operator=(const DebugHooks&) = delete;
  virtual ~DebugHooks() = default;
  // A BKPT instruction at pc: true if the debugger takes it (the board halts).
  virtual bool bkpt(std::uint32_t pc) = 0;
  // About to run the instruction at a breakpoint.
  virtual void breakpoint(std::uint32_t pc) = 0;
  // A data access by the processor (while watching) or a write by DMA.
  virtual void accessed(std::uint32_t addr, unsigned size, bool write) = 0;
  virtual void dma_wrote(std::uint32_t addr, unsigned size) = 0;
};

// The processor's way to everything outside RAM and flash.
class MachineBus final : public cpu::Bus {
 public:
  explicit MachineBus(Machine& m) : m_(m) {}
  cpu::Access read(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value) override;
  cpu::Access write(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t value) override;
  void watched(std::uint32_t addr, unsigned size, bool write) override;

 private:
  Machine& m_;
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
  void load_image();
  void power_on_reset();
  void system_reset();  // core and models; RAM and time kept
  void reset_cpu_from_vectors();
  void fill_ram_at_power_up();  // as --ram-fill says: at power-on and when Standby loses RAM
  // Flash changed from outside (programming, a restore): decoded code goes.
  void flash_changed(std::uint32_t addr, std::uint32_t size);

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
  void on_exit(const cpu::Exit& e);
  void imprecise_bus_fault();
  void request_stop() {
    if (run.active) cpu.request_stop();
  }

  // ---- the debugger's way in (run_loop.cpp) ----
  void attach_debugger(DebugHooks* hooks);  // nullptr detaches
  // Halted, nothing runs; a halt from inside a run ends it after the
  // instruction under way.
  void halt();
  void resume() { debug_halt = false; }
  [[nodiscard]] bool halted() const { return debug_halt; }
  // One step of the halted board: an instruction, the entry into the
  // handler taken first, or (asleep) the wait for the wake-up, at most
  // until sleep_limit.
  void step(Picos sleep_limit);

  // ---- exceptions (exceptions.cpp) ----
  void take_exceptions();
  bool enter_exception(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain = false,
                       std::uint32_t exc_return = 0);
  bool push_frame(int& exc, std::uint32_t return_pc, std::uint8_t it);
  void pop_frame(std::uint32_t exc_return);
  void exception_return(std::uint32_t exc_return);
  [[nodiscard]] bool valid_exc_return(std::uint32_t exc_return) const;
  void raise_fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc, std::uint8_t it,
                   std::uint32_t hfsr_extra = 0);
  void lockup(std::string_view why);
  [[nodiscard]] std::uint32_t return_stack(std::uint32_t exc_return) const;
  [[nodiscard]] bool privileged() const { return cpu.state().privileged(); }
  void note_thread_mode();  // records the thread's stack and privilege when they change
  // The thread's CONTROL. In a handler nPRIV is the thread's already (the
  // handler is privileged whatever it says), while the stack is the one the
  // thread was last seen on: its return may choose another.
  [[nodiscard]] std::uint32_t thread_control() const {
    const std::uint32_t live = cpu.state().control & (kControlNPriv | kControlSpsel);
    return active.empty() ? live : (live & kControlNPriv) | (thread_mode_seen & kControlSpsel);
  }
  [[nodiscard]] int current_exception() const { return active.empty() ? 0 : active.back().exc; }
  [[nodiscard]] bool primask() const { return (cpu.state().primask & 1u) != 0; }
  [[nodiscard]] bool faultmask() const { return (cpu.state().faultmask & 1u) != 0; }
  [[nodiscard]] std::uint8_t basepri() const { return cpu.state().basepri; }
  [[nodiscard]] int execution_priority() const { return scs.execution_priority(primask(), basepri(), faultmask()); }

  // ---- sleep (sleep.cpp) ----
  // The one way into sleep (WFI, WFE, sleep-on-exit); deep sleep is where
  // the power model takes over.
  void enter_sleep(bool wfe);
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
  [[nodiscard]] cpu::State& st() { return cpu.state(); }
  [[nodiscard]] const cpu::State& st() const { return cpu.state(); }
  [[nodiscard]] std::uint32_t pc() const { return cpu.state().r[cpu::kPc]; }
  [[nodiscard]] std::uint32_t stack_low() const { return std::min(min_sp, cpu.stack_low()); }

  // ---- memory and bus (bus.cpp) ----
  [[nodiscard]] std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n);
  [[nodiscard]] const std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n) const;
  struct Mapped {
    std::uint32_t base, end;
    Peripheral* p;
  };
  [[nodiscard]] const Mapped* peripheral_at(std::uint32_t addr) const;
  // Side-effecting access through the address decoder (DMA, bit-band, API).
  bool bus_access(std::uint32_t addr, unsigned size, std::uint32_t& value, bool write);
  // The processor's own accesses outside RAM and flash (MachineBus).
  cpu::Access cpu_access(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value, bool write);
  std::uint32_t device_read(const Mapped& m, std::uint32_t offset, unsigned size);
  void device_write(const Mapped& m, std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t scs_read(std::uint32_t offset, unsigned size);
  std::uint32_t debug_read(std::uint32_t addr, unsigned size);  // DWT, DBGMCU
  void debug_write(std::uint32_t addr, unsigned size, std::uint32_t value);
  void scs_write(std::uint32_t offset, unsigned size, std::uint32_t value);
  bool bitband_read(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t& value);
  bool bitband_write(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t value);
  void note_unmodelled(std::uint32_t addr, unsigned size, bool write, bool faulted);
  void refresh_traps() { cpu.set_traps(scs.unalign_trap(), scs.div0_trap()); }

  // ---- observations ----
  void record(std::string_view kind, std::string_view name, double value);

  // ======================================================================
  std::string elf_path;
  BoardOptions opts;
  ElfFile elf;
  std::vector<std::uint8_t> flash, ram;
  MachineBus bus{*this};
  cpu::Cpu cpu{bus};
  ModelContext ctx{*this};
  std::unique_ptr<Devices> devices;
  std::vector<Mapped> mapped;  // sorted by base
  Scs scs;
  Dwt dwt;
  Dbgmcu dbgmcu;
  Clocks clocks;
  EventQueue events;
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
  bool sleeping = false;
  bool sleep_wfe = false;             // asleep in WFE: an event wakes it too
  std::uint64_t sleep_pend_mark = 0;  // pend count when the sleep began (SEVONPEND)
  std::uint8_t low_power = kAwake;
  bool low_power_waking = false;  // a wake-up was seen; the core runs at low_power_wake_at
  Picos low_power_wake_at = 0;
  std::uint64_t low_power_since = 0;   // cycle the processor clock stopped
  std::uint32_t thread_mode_seen = 0;  // CONTROL of the thread last recorded
  bool locked = false;
  bool reset_requested = false;
  ResetCause reset_cause = ResetCause::kSoftware;  // of the reset requested
  bool calling = false;                            // a call() is under way: a branch to kCallReturn is its return
  bool call_done = false;                          // call()'s function returned
  std::vector<Active> active;
  std::array<ExceptionStats, kNumExceptions> stats{};

  std::uint64_t ff_skipped = 0;  // instructions skipped by idle fast-forward (statistics)

  // The attached debugger, if any (debug_port.cpp), and whether it holds
  // the board halted: a halted board runs nothing.
  DebugHooks* debugger = nullptr;
  bool debug_halt = false;

  // observations
  std::uint32_t initial_sp = 0;
  std::uint32_t min_sp = 0;  // lowest stacked frame; the processor keeps the rest (stack_low)
  Observers obs;
  std::array<bool, 3> key_pressed{};

  // snapshots: counts writes to flash from outside the image load (the
  // debugger's programming, Board::write_bytes, restore), so a snapshot
  // shares the last one's copy of flash without comparing 512 KiB.
  std::uint64_t flash_writes = 0;
};

}  // namespace vbsim::core
