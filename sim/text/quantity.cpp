/*
 * Parses numbers with an optional unit letter, volts and the speed ratio. Partial parses,
 * non-finite values and out-of-range values are refused.
 */
#include "quantity.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace vbsim::cli {

std::optional<double> parse_number_in(std::string_view text, char unit) {
  std::string_view number = text;
  // At most one trailing letter is removed, compared in lower case, so unit must be passed
  // lowercase.
  if (!number.empty() && std::tolower(static_cast<unsigned char>(number.back())) == unit) number.remove_suffix(1);
  double v = 0;
  // The fixed format refuses exponents such as "1e3" but accepts a leading minus, which lets
  // temperatures go below zero.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

double parse_volts(std::string_view text) {
  const auto v = parse_number_in(text, 'v');
  if (!v) throw ParseError("bad voltage '" + std::string(text) + "': expected volts like 1.65");
  if (*v < 0 || *v > kAdcMaxVolts) throw ParseError("voltage '" + std::string(text) + "' is outside 0 to 3.3 V");
  return *v;
}

std::optional<double> parse_speed(std::string_view text) {
  // Here nullopt means no limit on speed, not an error.
  if (text == "max") return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // This uses the general format, so "1e2" is accepted; exactly 1e6 passes.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || !std::isfinite(v) || v <= 0 || v > 1e6) {
    throw ParseError("speed '" + std::string(text) + "' is not a positive ratio (e.g. 1, 0.5, 10) or max");
  }
  return v;
}

}  // namespace vbsim::cli
