// Cycle costs of the Cortex-M3 from zero-wait memory, as the Technical
// Reference Manual's "Processor instruction timings" gives them. Each class
// of instruction is one row of a table (timing.cpp): its figure, and the
// part of it known from the encoding alone, resolved once when the
// instruction is decoded. What depends on operands or on the instruction
// before (refills, pipelined loads and stores, early-terminating multiplies
// and divides) the few handlers concerned add through the helpers below.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>

#include "core.hpp"

namespace vbsim::cpu::timing {

// What a row adds at run time on top of its decoded cost.
enum class Rule : std::uint8_t {
  kFixed,       // the decoded cost is all
  kRefill,      // + P when it writes the PC (branches taken, data processing into PC)
  kSingle,      // loads and stores: 2, 1 when pipelined with the one before
  kRegisters,   // + N registers in the list, + P when PC is among them
  kLongMul,     // UMULL/SMULL: 3-5 by the operands' size
  kLongMulAcc,  // UMLAL/SMLAL: 4-7 by the operands' size
  kDivide,      // SDIV/UDIV: 2-12 by the operands
  kFold,        // IT: 0-1; charged 1 (see timing.cpp)
  kSleep,       // + the time asleep, counted by the board
};

struct Row {
  std::string_view mnemonics;  // the encodings' names up to the first '_', space separated
  std::string_view figure;     // as the manual writes it
  std::uint8_t base;           // cycles known from the encoding
  Rule rule;
};

[[nodiscard]] std::span<const Row> rows();
// The row of a decoder table entry (by its index), nullptr for none (1 cycle).
[[nodiscard]] const Row* row_of(std::uint16_t index);

// The cost known at decode time of the instruction `raw` (as in Decoded)
// in decoder row `index`.
[[nodiscard]] std::uint8_t decoded_cost(std::uint16_t index, std::uint32_t raw);

// ---- the dynamic parts, for the handlers ----

// No register loaded (State::pipe_dest), and no address register: apart,
// so that neither matches the other.
inline constexpr unsigned kNoLoad = 16, kNoReg = 17;

// A single load or store (LDR/STR of any size and addressing, LDREX/STREX)
// costs 2 cycles; it costs 1 when it directly follows a single load, or a
// store with an immediate offset, and its address registers (rn, rm) do not
// include the register that load wrote. A store with a register offset, and
// a load into PC, let nothing pipeline after them.
inline void single_access(Core& c, unsigned rn, unsigned rm, unsigned loaded, bool blocks_next) {
  State& s = c.s;
  if (s.r[kPc] == s.pipe_next && rn != s.pipe_dest && rm != s.pipe_dest) c.stall -= 1;
  s.pipe_next = blocks_next ? 1u : c.next_pc;
  s.pipe_dest = static_cast<std::uint8_t>(loaded);
}

// Significant bytes (1-4) of a multiplier operand, signed or not.
[[nodiscard]] inline unsigned operand_bytes(std::uint32_t v, bool is_signed) {
  if (is_signed && (v >> 31) != 0) v = ~v;
  const unsigned bits = 32 - static_cast<unsigned>(std::countl_zero(v)) + (is_signed ? 1u : 0u);
  return bits <= 8 ? 1 : (bits + 7) / 8;
}
// UMULL/SMULL terminate early on small operands: 3 cycles while the larger
// fits in 16 bits, 4 in 24, else 5. UMLAL/SMLAL take 3 + its bytes: 4-7.
inline void long_multiply(Core& c, std::uint32_t a, std::uint32_t b, bool is_signed, bool accumulate) {
  const unsigned q = std::max(operand_bytes(a, is_signed), operand_bytes(b, is_signed));
  const unsigned cycles = accumulate ? 3 + q : 3 + (q > 2 ? q - 2 : 0);
  c.stall += static_cast<std::int32_t>(cycles) - (accumulate ? 4 : 3);
}

// SDIV/UDIV: one cycle to set up and one for every three quotient bits,
// the quotient's bits being those between the top set bits of the
// magnitudes of dividend and divisor; 2 when the divisor is 0 or larger
// than the dividend. 2 to 12.
inline void divide(Core& c, std::uint32_t n, std::uint32_t m, bool is_signed) {
  if (is_signed) {
    n = (n >> 31) != 0 ? 0u - n : n;
    m = (m >> 31) != 0 ? 0u - m : m;
  }
  unsigned cycles = 2;
  if (m != 0 && n >= m) {
    const unsigned q = static_cast<unsigned>(std::countl_zero(m) - std::countl_zero(n)) + 1;  // 1..32
    cycles = 1 + (q + 2) / 3;
  }
  c.stall += static_cast<std::int32_t>(cycles) - 2;
}

}  // namespace vbsim::cpu::timing
