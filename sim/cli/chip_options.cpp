/*
 * Parses a 96-bit unique ID. Separators are dropped, every other character must be a hex digit,
 * exactly 24 digits must remain, and each group of 8 digits in turn becomes one word.
 */
#include "chip_options.hpp"

#include <string>

#include "duration.hpp"

namespace vbsim::cli {

Uid parse_uid(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == '-' || c == ':' || c == '_') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) throw ParseError("unique ID '" + std::string(text) + "': '" + std::string(1, c) + "' is not a hex digit");
    digits += c;
  }
  if (digits.size() != 24)
    throw ParseError("unique ID '" + std::string(text) + "' has " + std::to_string(digits.size()) +
                     " hex digits; it needs 24 (96 bits)");
  Uid uid{};
  // For example, "01234567-89ABCDEF-00000001" gives uid[0] = 0x01234567, uid[1] = 0x89ABCDEF and
  // uid[2] = 1.
  for (std::size_t i = 0; i < 3; ++i) uid[i] = static_cast<std::uint32_t>(std::stoul(digits.substr(8 * i, 8), nullptr, 16));
  return uid;
}

}  // namespace vbsim::cli
