// Instruction decoding from tables written the way the architecture manual
// writes encodings: one line per encoding, a bit pattern with fixed bits
// ('0', '1'), field letters and 'x' for bits that do not matter.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core.hpp"

namespace vbsim::cpu {

struct Pattern {
  std::uint32_t mask = 0, value = 0;
  unsigned bits = 0;
};

consteval Pattern parse_pattern(std::string_view text) {
  Pattern p;
  for (const char ch : text) {
    if (ch == ' ') continue;
    p.mask <<= 1;
    p.value <<= 1;
    ++p.bits;
    if (ch == '0' || ch == '1') {
      p.mask |= 1;
      p.value |= ch == '1' ? 1u : 0u;
    }
  }
  if (p.bits != 16 && p.bits != 32) throw "a pattern has 16 or 32 bits";
  return p;
}

struct Encoding {
  std::string_view pattern;
  std::string_view name;
  Handler fn;
  std::uint8_t flags;
  std::uint32_t mask, value;
  unsigned fixed;  // number of fixed bits: the most specific match wins
};

consteval Encoding enc(std::string_view pattern, std::string_view name, Handler fn, std::uint8_t flags = 0) {
  const Pattern p = parse_pattern(pattern);
  unsigned fixed = 0;
  for (std::uint32_t m = p.mask; m != 0; m &= m - 1) ++fixed;
  return Encoding{pattern, name, fn, flags, p.mask, p.value, fixed};
}

[[nodiscard]] std::span<const Encoding> thumb16_table();
[[nodiscard]] std::span<const Encoding> thumb32_table();

// Whether the first halfword starts a 32-bit instruction.
[[nodiscard]] constexpr bool is_32bit(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// The table row for an instruction (raw as in Decoded), or nullptr for
// none. Rows are numbered 16-bit first, then 32-bit.
struct Match {
  const Encoding* encoding = nullptr;
  std::uint16_t index = 0;
};
[[nodiscard]] Match decode(std::uint32_t raw, bool wide);
[[nodiscard]] const Encoding& encoding_at(std::uint16_t index);

// Handler for instructions no table matches.
bool exec_undefined(Core& c, std::uint32_t insn);

}  // namespace vbsim::cpu
