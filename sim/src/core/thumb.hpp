// Static facts about Thumb-2 code that the core needs without executing it:
// instruction lengths (to count what ran), which instructions may change
// memory or processor state (to tell a pure spin loop), how far a block can
// push the stack down, and the IT state between the instructions of a block.
#pragma once

#include <cstdint>
#include <functional>

namespace vbsim::thumb {

// Length in bytes of the instruction whose first halfword is hw.
[[nodiscard]] constexpr unsigned length(std::uint16_t hw) {
  const unsigned top5 = hw >> 11;
  return (top5 == 0x1D || top5 == 0x1E || top5 == 0x1F) ? 4u : 2u;
}

// Reads the halfword at an address (code memory); returns false if unreadable.
using FetchFn = std::function<bool(std::uint32_t addr, std::uint16_t& hw)>;

struct BlockFacts {
  std::uint32_t instructions = 0;
  // No instruction in the block writes memory, changes masks or special
  // registers, sleeps, traps or is undefined: re-running it with the same
  // registers and memory gives the same result.
  bool pure = true;
  // Lowest SP relative to SP at entry reached inside the block (<= 0), for
  // the instructions whose effect on SP is known statically.
  std::int32_t sp_dip = 0;
  // SP is written in a way the static walk cannot follow (mov sp, rX ...).
  bool sp_unknown = false;
  // Holds SEV, which Unicorn runs as a no-op: the core sets the event
  // register for it.
  bool sev = false;
  // Holds MSR CONTROL: the thread's stack or privilege may change.
  bool msr_control = false;
};

// Walks the instructions in [addr, addr + size).
[[nodiscard]] BlockFacts analyse(std::uint32_t addr, std::uint32_t size, const FetchFn& fetch);

// ITSTATE after one instruction has been executed under it.
[[nodiscard]] constexpr std::uint8_t it_advance(std::uint8_t it) {
  if ((it & 0x07) == 0) return 0;
  return static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

// Number of instructions that start in [from, to). Fetch is any
// bool(std::uint32_t, std::uint16_t&) callable.
template <typename Fetch>
[[nodiscard]] std::uint32_t count(std::uint32_t from, std::uint32_t to, const Fetch& fetch) {
  std::uint32_t n = 0;
  for (std::uint32_t pc = from; pc < to; ++n) {
    std::uint16_t hw = 0;
    if (!fetch(pc, hw)) break;
    pc += length(hw);
  }
  return n;
}

// Architectural ITSTATE (IT[7:0]) after executing from `from` up to (not
// including) `to`, starting with ITSTATE `it`.
template <typename Fetch>
[[nodiscard]] std::uint8_t it_state_at(std::uint32_t from, std::uint32_t to, std::uint8_t it, const Fetch& fetch) {
  for (std::uint32_t pc = from; pc < to;) {
    std::uint16_t hw = 0;
    if (!fetch(pc, hw)) break;
    if (it == 0 && (hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0) it = static_cast<std::uint8_t>(hw & 0xFF);
    else it = it_advance(it);
    pc += length(hw);
  }
  return it;
}

// xPSR bit fields of ITSTATE: IT[1:0] in bits 26:25, IT[7:2] in bits 15:10.
[[nodiscard]] constexpr std::uint32_t it_to_xpsr(std::uint8_t it) {
  return (static_cast<std::uint32_t>(it & 0x03) << 25) | (static_cast<std::uint32_t>(it >> 2) << 10);
}
[[nodiscard]] constexpr std::uint8_t it_from_xpsr(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 0x03) | (((xpsr >> 10) & 0x3F) << 2));
}

// Per-instruction classification (first and, for 32-bit ones, second halfword).
struct Insn {
  bool pure = true;
  std::int32_t sp_delta = 0;  // change of SP when known
  bool sp_unknown = false;
  bool is_it = false;
  std::uint8_t it = 0;  // ITSTATE set up by an IT instruction
};
[[nodiscard]] Insn classify(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace vbsim::thumb
