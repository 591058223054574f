// The run as a debugger drives it: attach and detach, halt, resume, single
// steps and runs to a cycle, breakpoints and watchpoints, and why the run
// last stopped. The debug port reaches the run through this alone; the
// run's own flags stay with the object that implements it (debugging.hpp).
#pragma once

#include <cstdint>

#include "vbsim/debug_stop.hpp"

namespace vbsim::core {

class RunControl {
 public:
  RunControl() = default;
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;
  virtual ~RunControl() = default;

  // A debugger comes (the board halts at the current instruction boundary)
  // and goes (its breakpoints and watchpoints with it; the board runs on).
  // attach() throws std::logic_error from inside a run or when one is
  // attached already.
  virtual void attach() = 0;
  virtual void detach() = 0;

  [[nodiscard]] virtual bool halted() const = 0;
  // Halts with `why` as the reason; asked from inside a run, the run ends
  // after the instruction under way.
  virtual void halt(const DebugStop& why) = 0;
  // Lets the board run; a breakpoint at the current PC does not stop the
  // first instruction.
  virtual void resume() = 0;
  // One instruction, one exception entry or return, or the wait in sleep
  // up to the next wake-up (bounded); the board stays halted.
  virtual DebugStop step() = 0;
  // Runs until the cycle count reaches `cycle` unless a breakpoint,
  // watchpoint or BKPT stops it first (a breakpoint at the current PC too,
  // unless skip_here); stays halted. Returns that stop, or Step.
  virtual DebugStop run_to(std::uint64_t cycle, bool skip_here) = 0;
  // Why the board last halted (a breakpoint the PC has left is a Step).
  [[nodiscard]] virtual DebugStop last_stop() const = 0;

  virtual void add_breakpoint(std::uint32_t addr) = 0;
  virtual bool remove_breakpoint(std::uint32_t addr) = 0;
  // len > 0 (std::invalid_argument otherwise).
  virtual void add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
  virtual bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
  virtual void clear_breakpoints_and_watchpoints() = 0;
};

}  // namespace vbsim::core
