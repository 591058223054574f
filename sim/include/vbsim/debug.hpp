// A debugger's hold on the board: halt and resume, single steps,
// breakpoints and watchpoints, and register and memory access the way a
// debug port sees them. While a DebugPort exists the board is under its
// control: run_for()/run_until() return at once while it is halted, and a
// breakpoint or watchpoint hit ends them early with the board halted.
//
// Nothing is hooked into the processor while no breakpoint or watchpoint is
// set, so a free-running board is as fast as without a debugger. Virtual
// time does not move while halted; a breakpoint stops before its
// instruction, a watchpoint right after the accessing instruction (as the
// Cortex-M3's DWT does), both at an exact cycle count.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vbsim/board.hpp"
#include "vbsim/debug_stop.hpp"

namespace vbsim {

class DebugPort {
 public:
  // Registers in the debugger's numbering.
  enum Reg : int {
    kR0 = 0,
    kSp = 13,
    kLr = 14,
    kPc = 15,
    kXpsr = 16,
    kMsp,
    kPsp,
    kPrimask,
    kBasepri,
    kFaultmask,
    kControl,
    kNumRegs
  };

  // Attaches and halts the board at the current instruction boundary.
  // One port per board at a time; throws std::logic_error otherwise.
  explicit DebugPort(Board& board);
  // Detaches: every breakpoint and watchpoint goes, the board runs on.
  ~DebugPort();
  DebugPort(const DebugPort&) = delete;
  DebugPort& operator=(const DebugPort&) = delete;

  [[nodiscard]] bool halted() const;
  // Halts at the current instruction boundary (between runs).
  void halt();
  // Lets the board run again; a breakpoint at the current PC is stepped over.
  void resume();
  // Executes one instruction (or takes one exception entry or return, or
  // waits out a sleep up to the next wake-up) and stays halted.
  DebugStop step();
  // Runs until the cycle count (Board::cycles()) reaches `cycle`, at the
  // first instruction boundary from there, unless a breakpoint, watchpoint
  // or BKPT stops it first; stays halted. A breakpoint at the current PC
  // stops it at once unless skip_here. Returns that stop, or a Step stop
  // when the cycle was reached. (Going back in time: vbsim/timeline.hpp.)
  DebugStop run_to(std::uint64_t cycle, bool skip_here = true);
  // Why the board last halted.
  [[nodiscard]] DebugStop last_stop() const;

  void add_breakpoint(std::uint32_t addr);
  bool remove_breakpoint(std::uint32_t addr);
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  void clear_breakpoints_and_watchpoints();

  [[nodiscard]] std::uint32_t read_register(int n) const;  // throws std::out_of_range
  void write_register(int n, std::uint32_t value);

  // Debugger's view of memory: RAM and flash as they are, peripheral and
  // system registers through the models' side-effect-free peek. False if
  // any byte is at an address where nothing is.
  bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) const;
  // RAM directly; peripheral and system registers as processor writes (side
  // effects included). Flash is refused: it is programmed, not written.
  bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in);
  // Flash programming (a debugger's `load`): erase sets 0xFF, write copies.
  // False outside the flash. Call flash_done() after the last write.
  bool erase_flash(std::uint32_t addr, std::uint32_t len);
  bool program_flash(std::uint32_t addr, std::span<const std::uint8_t> data);
  void flash_done();

  // System reset (core and models; RAM, time and the outside world kept);
  // the board stays halted at the reset vector.
  void reset();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace vbsim
