// The processor side of the board, composed of owners of their own state:
//   Clock            time, the clock tree and scheduled events (clock.cpp)
//   AddressMap       flash, RAM, the models, SCS, debug blocks, bit-band (bus.cpp)
//   Recorder         records into the observers (recorder.cpp)
//   Power            sleep, Stop and Standby (sleep.cpp, low_power.cpp)
//   ExceptionEngine  entry, return, tail-chaining, faults, lockup (exceptions.cpp)
//   Debugging        a debugger's halt, steps, breakpoints and watchpoints,
//                    reached only as RunControl (debugging.cpp)
// The machine itself is the run loop that drives them (run_loop.cpp) and
// their construction and resets (setup.cpp). The public Board is a thin
// API over it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/address_map.hpp"
#include "core/clock.hpp"
#include "core/debugging.hpp"
#include "core/dwt.hpp"
#include "core/exception_engine.hpp"
#include "core/model_context.hpp"
#include "core/power.hpp"
#include "core/recorder.hpp"
#include "core/scs.hpp"
#include "vbsim/cpu/cpu.hpp"
#include "vbsim/device.hpp"
#include "vbsim/elf.hpp"
#include "vbsim/observations.hpp"

namespace vbsim::core {

class Machine {
 public:
  // The board's peripheral set, made on the context the core gives its models.
  using DeviceFactory = std::function<std::unique_ptr<DeviceSet>(Context&, const BoardOptions&)>;
  Machine(std::string path, BoardOptions options, const DeviceFactory& make_devices);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- resets (setup.cpp) ----
  void power_on_reset();
  void system_reset();  // core and models; RAM and time kept
  // A reset requested by the firmware or a model, taken at the next turn
  // of the run loop.
  void request_reset(ResetCause cause);
  void cancel_reset_request() { reset_requested_ = false; }

  // ---- running (run_loop.cpp) ----
  // Runs until deadline or until cond() holds; returns cond's value.
  bool advance(Picos deadline, const std::function<bool()>* cond);

  // ---- the debugger's way in (debugging.cpp) ----
  [[nodiscard]] RunControl& run_control() { return debug_; }
  // One step of the loop for RunControl::step(): an instruction, the entry
  // into the handler taken first, or (asleep) the wait for the wake-up, at
  // most until sleep_limit. A hit on the way ends it early.
  void step_one(Picos sleep_limit);

  // ---- call(): a function of the image run from the thread ----
  // While calling, a return to the planted address ends the call.
  void set_calling(bool on) { calling_ = on; }
  [[nodiscard]] bool call_done() const { return call_done_; }
  void clear_call_done() { call_done_ = false; }

  // ---- registers ----
  [[nodiscard]] cpu::State& st() { return cpu.state(); }
  [[nodiscard]] const cpu::State& st() const { return cpu.state(); }
  [[nodiscard]] std::uint32_t pc() const { return cpu.state().r[cpu::kPc]; }
  // CCR's traps changed from outside (a restore).
  void refresh_traps() { apply_traps(cpu, scs); }

  // The state a snapshot keeps that is the run loop's own.
  auto tied() { return std::tie(reset_requested_, reset_cause_, call_done_, dwt, dbgmcu); }

  // ======================================================================
  const std::string elf_path;
  const BoardOptions opts;
  const ElfFile elf;
  Scs scs;
  Dwt dwt;
  Dbgmcu dbgmcu;
  Clock clock{cpu};
  Recorder rec{clock, cpu};
  AddressMap map{cpu, scs, dwt, dbgmcu, clock, rec};
  cpu::Cpu cpu{map};
  Power power{cpu, scs, clock, rec, map, opts};
  ExceptionEngine exceptions{cpu, scs, map, clock, rec, power};
  std::unique_ptr<DeviceSet> devices;

 private:
  void run_cpu(std::uint64_t budget);
  void on_exit(const cpu::Exit& e);
  void settle();  // SysTick up to now, then every due event
  void reset_cpu_from_vectors();

  // Whether a debugger holds the board halted, its breakpoints and
  // watchpoints (declared before the models' context, which tells it of DMA
  // writes).
  Debugging debug_{*this};
  ModelContext ctx_{*this, debug_};
  bool reset_requested_ = false;
  ResetCause reset_cause_ = ResetCause::kSoftware;  // of the reset requested
  bool calling_ = false;                            // a call() is under way: a branch to kCallReturn is its return
  bool call_done_ = false;                          // call()'s function returned
};

}  // namespace vbsim::core
