// Whole images in lockstep: the simulated board and Unicorn run the same
// image side by side, one instruction at a time, and after every
// instruction the register files, the flags and the RAM written must agree.
//
// The board leads: it runs the image with its peripherals, interrupts and
// exception engine, and Unicorn only executes. Where Unicorn cannot follow
// (Resync below) its state is set again from the board's and nothing is
// compared for that step. What is adjusted rather than resynchronised:
// - reads of peripheral and system registers return the board's peek from
//   just before its step (a read that sees something else is a kIo resync);
//   the RAM's bit-band alias is done on Unicorn's RAM, so it is compared;
// - Unicorn runs the board's handlers in privileged Thread mode on the main
//   stack: MRS of IPSR and of CONTROL, and MSR CONTROL, are put right as
//   Handler mode reads and writes them;
// - an IT block runs whole (Unicorn cannot stop inside one) and is compared
//   at its end;
// - a store the board makes where Unicorn made none shows at the whole-RAM
//   comparison every 4096 steps.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vbsim/board.hpp"
#include "vbsim/debug.hpp"

namespace vbsim::lockstep {

// Why a step was not compared and Unicorn was set again from the board.
enum class Resync : std::uint8_t {
  kException,   // the board entered or returned from an exception (interrupt, SVC, fault, EXC_RETURN)
  kNoInsn,      // the board executed nothing: asleep, or waiting out a wake-up
  kIo,          // a peripheral, SCS or bit-band read gave the board another value than its peek before
  kDma,         // a DMA transfer wrote RAM during the step
  kInsideIt,    // the step began inside an IT block (after an exception): Unicorn cannot start there
  kItBranch,    // an IT block's last instruction branched: Unicorn's count cannot stop it there
  kKnownFault,  // a fault of Unicorn's from the table of known faults
  kCount
};
[[nodiscard]] const char* resync_name(Resync r);

struct Result {
  std::uint64_t steps = 0;       // board steps taken
  std::uint64_t compared = 0;    // instructions compared (an IT block counts each of its instructions)
  std::uint64_t ram_checks = 0;  // whole-RAM comparisons
  std::array<std::uint64_t, static_cast<std::size_t>(Resync::kCount)> resyncs{};
  std::map<std::string, std::uint64_t> known_faults;  // by the table's name
  std::map<std::string, std::uint64_t> faults;        // the board's faults at an instruction, and what Unicorn did
  std::optional<std::string> divergence;              // the first one, described
  std::uint64_t io_compared = 0;                      // of those, instructions that read or wrote a peripheral register
  std::uint64_t reopens = 0;                          // Unicorn opened afresh between steps (see lockstep.cpp)
  bool stopped_early = false;                         // the board locked up
  bool stopped_asleep = false;                        // the board went to sleep with nothing to wake it
};

class Lockstep {
 public:
  // Attaches to the board (which must not have a debugger attached) and
  // builds Unicorn from its flash, RAM and registers.
  explicit Lockstep(Board& board);
  ~Lockstep();
  Lockstep(const Lockstep&) = delete;
  Lockstep& operator=(const Lockstep&) = delete;

  // Runs up to max_steps board steps, or to the first divergence.
  Result run(std::uint64_t max_steps);

  // Called after each board step, before the comparison, with the board's
  // debug port: lets a test disturb the board to see the divergence caught.
  void after_board_step(std::function<void(DebugPort&, std::uint64_t step)> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vbsim::lockstep
