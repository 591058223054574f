/*
 * Hand-rolled JSON text for strings and doubles: strings are escaped byte by byte, and numbers are
 * written by std::to_chars in its shortest round-trip form.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vbsim::cli {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      // Console bytes are not text in any one encoding: keep each byte.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace vbsim::cli
