/*
 * Turns command-line text for the chip's unique ID, its RAM contents at power-on, an analog pin
 * level and the die temperature into values. Any bad input throws ParseError quoting the offending
 * text. The ID is read with hex_value and parse_hex, the analog level is split at '=' and handed
 * to parse_analog_pin and parse_volts, and the temperature goes through parse_number_in.
 * parse_ram_fill writes into the caller's BoardOptions instead of returning the setting.
 */
#include "chip_options.hpp"

#include <random>
#include <stdexcept>
#include <string>

#include "hex.hpp"
#include "quantity.hpp"

namespace vbsim::cli {

Uid parse_uid(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Separators are dropped before counting, so dashed and undashed forms give the same ID.
    if (c == '-' || c == ':' || c == '_') continue;
    if (hex_value(c) < 0)
      throw ParseError("unique ID '" + std::string(text) + "': '" + std::string(1, c) + "' is not a hex digit");
    digits += c;
  }
  if (digits.size() != 24)
    throw ParseError("unique ID '" + std::string(text) + "' has " + std::to_string(digits.size()) +
                     " hex digits; it needs 24 (96 bits)");
  Uid uid{};
  // Each word is 8 digits at offset 8*i, with the first 8 going to uid[0]. Every digit was checked
  // and 8 digits always fit 32 bits, so parse_hex cannot return nullopt here.
  for (std::size_t i = 0; i < 3; ++i) uid[i] = *parse_hex(std::string_view(digits).substr(8 * i, 8));
  return uid;
}

std::optional<std::uint64_t> parse_ram_fill(std::string_view text, BoardOptions& opts) {
  if (text == "zero") {
    opts.ram_fill = RamFill::kZero;
  } else if (text == "pattern") {
    opts.ram_fill = RamFill::kPattern;
  } else if (text == "random") {
    opts.ram_fill = RamFill::kRandom;
    // Two 32-bit draws make a 64-bit seed, with the first draw in the high half.
    opts.ram_seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    // Only a drawn seed is returned; an explicit seed gives nullopt.
    return opts.ram_seed;
  } else if (text.starts_with("random:")) {
    const std::string seed(text.substr(7));
    std::size_t used = 0;
    try {
      // stoull would accept a minus sign and wrap it, so a sign is refused here through the same
      // catch.
      if (seed.empty() || seed[0] == '-') throw std::invalid_argument("sign");
      // Base 0 takes decimal, 0x-prefixed hex or leading-0 octal, and used counts the characters
      // read.
      opts.ram_seed = std::stoull(seed, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    // Trailing text such as "12abc" leaves used short of the size and is refused.
    if (used == 0 || used != seed.size()) throw ParseError("RAM fill seed '" + seed + "' is not a whole number");
    opts.ram_fill = RamFill::kRandom;
  } else {
    throw ParseError("RAM fill '" + std::string(text) + "': expected zero, pattern or random[:SEED]");
  }
  return std::nullopt;
}

AnalogLevel parse_analog(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos)
    throw ParseError("analog level '" + std::string(text) + "': expected PIN=VOLTS, e.g. PA1=1.2");
  const auto [port, pin] = parse_analog_pin(text.substr(0, eq));
  return AnalogLevel{port, pin, parse_volts(text.substr(eq + 1))};
}

double parse_temperature(std::string_view text) {
  const auto c = parse_number_in(text, 'c');
  if (!c) throw ParseError("bad temperature '" + std::string(text) + "': expected degrees Celsius like 25 or -10.5");
  if (*c < -40 || *c > 125)
    throw ParseError("temperature '" + std::string(text) + "' is outside the sensor's -40 to 125 C");
  return *c;
}

}  // namespace vbsim::cli
