// The instructions of a block that may trap before they touch anything:
// word and halfword accesses that the Cortex-M3 faults on when unaligned
// (always for the multiple, dual and exclusive ones; for the others only
// with CCR.UNALIGN_TRP) and divides by zero (CCR.DIV_0_TRP). Unicorn does
// neither, so the core checks them with the registers at the start of the
// block, where it can still stop before anything has run, and otherwise
// has a run stop at the instruction (or at its IT instruction: Unicorn
// cannot stop inside an IT block) to check there.
#pragma once

#include <cstdint>
#include <vector>

#include "core/thumb.hpp"

namespace vbsim::thumb {

enum class TrapKind : std::uint8_t {
  Align,          // unaligned: always a UsageFault
  AlignTrapping,  // unaligned: a UsageFault with CCR.UNALIGN_TRP
  DivZero,        // divisor 0: a UsageFault with CCR.DIV_0_TRP
};

inline constexpr std::uint8_t kNoReg = 0xFF;
inline constexpr std::uint8_t kCondAlways = 0xE;

struct TrapCheck {
  std::uint32_t pc = 0;
  std::uint32_t anchor_pc = 0;    // where a run can stop to check it: itself, or its IT instruction
  std::int32_t anchor_index = 0;  // instruction index of the anchor; -1 if the IT block began before the block
  std::uint32_t index = 0;        // instruction index within the block
  TrapKind kind = TrapKind::Align;
  // Address (or divisor) = R[rn] + offset + (R[rm] << shift); a register
  // kNoReg is left out. For a divide, rm is the divisor and the rest unused.
  std::uint8_t rn = kNoReg, rm = kNoReg, shift = 0;
  std::int32_t offset = 0;
  std::uint8_t mask = 0;            // low address bits that must be clear
  std::uint8_t cond = kCondAlways;  // condition inside an IT block
  std::uint8_t it = 0;              // ITSTATE at the instruction
  bool known = true;                // rn, rm (and the flags, if conditional) are those at the block's start
  bool only_it_before = false;      // nothing but its IT instruction runs between the anchor and it
  // Instructions a run from the block's start is limited to, to end at the
  // anchor or as near as Unicorn's count can: before the block's first IT
  // instruction, or (from one) after its IT block, since the count leaves
  // out conditional instructions that fail and cannot end inside IT.
  std::uint32_t stop_count = 0;
};

// The checks of the block [addr, addr + size) entered with ITSTATE start_it.
[[nodiscard]] std::vector<TrapCheck> trap_checks(std::uint32_t addr, std::uint32_t size, std::uint8_t start_it,
                                                 const FetchFn& fetch);

// Whether condition code cond holds for the flags in xPSR (N Z C V at 31..28).
[[nodiscard]] bool condition_passes(std::uint8_t cond, std::uint32_t xpsr);

// Registers an instruction may write (bit n: Rn; bit 16: the flags).
// Unrecognised instructions may write everything.
[[nodiscard]] std::uint32_t writes(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace vbsim::thumb
