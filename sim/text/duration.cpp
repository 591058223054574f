/*
 * Parses a decimal number with a time unit into picoseconds using integer arithmetic only, and
 * formats picoseconds back as decimal seconds. A unit's decimals field is its size as a power of
 * ten of picoseconds. The whole part is scaled by that size, and each fraction digit is added at
 * its own place. The work is done in 128 bits so that going past 64 bits can be checked before
 * narrowing.
 */
#include "duration.hpp"

#include <array>
#include <cstdint>

namespace vbsim::cli {

namespace {

struct Unit {
  std::string_view suffix;
  int decimals;  // picoseconds per unit = 10^decimals
};

// Longest suffixes first so "ms" is not read as "m" + "s".
constexpr std::array<Unit, 5> kUnits{{{"ms", 9}, {"us", 6}, {"ns", 3}, {"ps", 0}, {"s", 12}}};

constexpr unsigned __int128 pow10(int n) {
  unsigned __int128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Picos parse_duration(std::string_view text) {
  const std::string quoted = "'" + std::string(text) + "'";
  if (text.empty()) throw ParseError("empty duration");

  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    // The text must be longer than the suffix, so a bare "ms" finds no unit. Because "ms" is tried
    // before "s", "5ms" is read as milliseconds.
    if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
      unit = &u;
      break;
    }
  }
  if (unit == nullptr) {
    throw ParseError("bad duration " + quoted + ": expected a number with a unit (s, ms, us, ns, ps), e.g. 250ms");
  }
  const std::string_view number = text.substr(0, text.size() - unit->suffix.size());

  const auto dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  const bool digits_ok = [&] {
    // Refuses a lone dot such as ".s"; ".5s" passes with an empty whole part.
    if (whole.empty() && frac.empty()) return false;
    if (dot != std::string_view::npos && frac.empty()) return false;  // "1.s"
    for (char c : whole)
      if (!is_digit(c)) return false;
    for (char c : frac)
      if (!is_digit(c)) return false;
    return true;
  }();
  if (!digits_ok) {
    throw ParseError("bad duration " + quoted + ": expected a number with a unit (s, ms, us, ns, ps), e.g. 250ms");
  }

  constexpr unsigned __int128 kMax = UINT64_MAX;
  const unsigned __int128 scale = pow10(unit->decimals);
  unsigned __int128 value = 0;
  for (char c : whole) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value small, so the 128-bit product cannot overflow even on
    // a long digit string.
    if (value * scale > kMax) throw ParseError("duration " + quoted + " is too long");
  }
  value *= scale;
  for (std::size_t i = 0; i < frac.size(); ++i) {
    const unsigned digit = static_cast<unsigned>(frac[i] - '0');
    // For "1.5ms" (decimals 9), the digit 5 at i=0 has place 8 and adds 500'000'000 to
    // 1'000'000'000.
    const int place = unit->decimals - 1 - static_cast<int>(i);
    if (place < 0) {
      // Zeros finer than 1 ps are accepted, so "1.0ps" parses but "1.5ps" throws.
      if (digit != 0) throw ParseError("duration " + quoted + " is finer than 1 ps");
      continue;
    }
    value += digit * pow10(place);
  }
  // The fraction can carry a whole part just under the limit past it.
  if (value > kMax) throw ParseError("duration " + quoted + " is too long");
  return static_cast<Picos>(value);
}

std::string format_seconds(Picos t) {
  std::string s = std::to_string(t / kPicosPerSecond);
  std::string frac = std::to_string(t % kPicosPerSecond);
  // Left-padding to 12 digits makes 5'000'000'000 ps read "0.005" rather than "0.5".
  frac.insert(0, 12 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) s += "." + frac;
  return s;
}

}  // namespace vbsim::cli
