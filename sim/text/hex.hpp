// Hex text as the scripts, the unique ID and the GDB protocol write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vbsim::cli {

// One hex digit's value 0..15 (either case), or -1 for anything else.
[[nodiscard]] int hex_value(char c);

// Exactly two hex digits ("0d", "FF") as a byte; nullopt otherwise.
[[nodiscard]] std::optional<std::uint8_t> parse_hex_byte(std::string_view two);

// Unsigned hex number (no prefix, no sign), all of text, at most 32 bits;
// nullopt for an empty text, any other character or a larger value.
[[nodiscard]] std::optional<std::uint32_t> parse_hex(std::string_view text);

}  // namespace vbsim::cli
