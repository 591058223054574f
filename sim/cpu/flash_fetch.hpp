// The STM32F1 flash interface's cost to the core (reference manual,
// "Embedded Flash memory": read interface, prefetch buffer, access latency).
// The flash array is read a 64-bit line at a time; a read takes LATENCY + 1
// cycles, where the core's timings (timing.hpp) count 1. Code and data in
// other memories (SRAM) take no wait states.
//
// The rule, per instruction, for each line it needs that the core is not
// already fetching from:
//  - the next line while the prefetch buffer is on: the core waits until the
//    controller has read it; the controller starts on the line after as soon
//    as the core takes a line (two 64-bit buffers: one being read, one
//    filling), so sequential code pays only where it outruns the flash;
//  - any other line (a taken branch elsewhere, an exception, every new line
//    with the prefetch buffer off): read on demand, LATENCY cycles more.
// A data read from flash (a literal pool, a constant table; the D-bus does
// not use the prefetch buffer) costs LATENCY cycles more per access.
#pragma once

#include <cstdint>

#include "vbsim/cpu/flash_state.hpp"

namespace vbsim::cpu {

class FlashFetch {
 public:
  // Cycles the instruction of `length` bytes at pc waits for its fetch,
  // starting at cycle `now` of the run. Most instructions lie in the line
  // already being fetched from, and cost nothing here; with no wait state
  // nothing does, and the buffer is not followed.
  // `flash`: pc is in the flash array or its alias (known at decode).
  std::uint32_t fetch(FlashState& f, std::uint32_t pc, unsigned length, std::uint64_t now, bool flash) {
    const std::uint32_t last = (pc + length - 1) >> 3;
    if (last == f.line || f.latency == 0) [[likely]]
      return 0;
    if ((pc >> 3) == last && flash) {
      // One line of flash: the prefetched one when the code runs on into
      // it, else read on demand (a branch elsewhere, the prefetch off).
      keep_undo(f, pc);
      std::uint64_t t = now + f.latency;
      if (last == f.line + 1 && f.prefetch) t = f.ready > now ? f.ready : now;
      f.line = last;
      f.ready = t + f.latency + 1;
      return static_cast<std::uint32_t>(t - now);
    }
    return new_line(f, pc, last, now, flash);  // two lines, or not flash
  }
  // A precise fault leaves the state as it was before the instruction:
  // the buffer too, when that instruction's fetch moved it.
  void undo(FlashState& f, std::uint32_t pc) const {
    if (pc == undo_pc_) {
      f.line = undo_line_;
      f.ready = undo_ready_;
    }
  }

 private:
  void keep_undo(const FlashState& f, std::uint32_t pc) {
    undo_pc_ = pc;
    undo_line_ = f.line;
    undo_ready_ = f.ready;
  }
  [[gnu::noinline]] std::uint32_t new_line(FlashState& f, std::uint32_t pc, std::uint32_t last, std::uint64_t now,
                                           bool flash);
  std::uint32_t undo_pc_ = 1;  // odd: none
  std::uint32_t undo_line_ = FlashState::kNoLine;
  std::uint64_t undo_ready_ = 0;
};

}  // namespace vbsim::cpu
