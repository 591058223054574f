/*
 * Converts hex digits of either case into a single digit's value, a two-digit byte or an unsigned
 * number of up to 32 bits. Bad input is reported as -1 or nullopt rather than thrown.
 */
#include "hex.hpp"

namespace vbsim::cli {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint8_t> parse_hex_byte(std::string_view two) {
  if (two.size() != 2) return std::nullopt;
  const int hi = hex_value(two[0]), lo = hex_value(two[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    // Accumulating in 64 bits and checking after each digit stops before wrapping; leading zeros
    // never trip it.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace vbsim::cli
