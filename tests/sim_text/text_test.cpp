// Every parser the command line, scripts, the control socket and the GDB
// monitor share, against the forms the README and --help give: what each
// accepts and the value it reads, and what each refuses and the reason it
// gives (the offending text quoted, so a user sees which value was wrong).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "chip_options.hpp"
#include "duration.hpp"
#include "hex.hpp"
#include "pins.hpp"
#include "quantity.hpp"

namespace vbsim::cli {
namespace {

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

template <typename T>
T must(const std::optional<T>& v) {
  if (!v) throw ParseError("refused");
  return *v;
}

// Each parser with its value written as text; a refusal is a ParseError.
const std::map<std::string, std::function<std::string(std::string_view)>>& parsers() {
  static const std::map<std::string, std::function<std::string(std::string_view)>> kParsers = {
      {"duration", [](std::string_view t) { return std::to_string(parse_duration(t)); }},
      {"volts", [](std::string_view t) { return num(parse_volts(t)); }},
      {"speed",
       [](std::string_view t) {
         const auto s = parse_speed(t);
         return s ? num(*s) : std::string("max");
       }},
      {"temperature", [](std::string_view t) { return num(parse_temperature(t)); }},
      {"hex", [](std::string_view t) { return std::to_string(must(parse_hex(t))); }},
      {"hex byte", [](std::string_view t) { return std::to_string(must(parse_hex_byte(t))); }},
      {"uid",
       [](std::string_view t) {
         const Uid u = parse_uid(t);
         char buf[40];
         std::snprintf(buf, sizeof buf, "%08x %08x %08x", u[0], u[1], u[2]);
         return std::string(buf);
       }},
      {"ram fill",
       [](std::string_view t) {
         BoardOptions o;
         const auto drawn = parse_ram_fill(t, o);
         const char* names[] = {"zero", "pattern", "random"};
         std::string s = names[static_cast<int>(o.ram_fill.value())];
         if (o.ram_fill == RamFill::kRandom && !drawn) s += ":" + std::to_string(o.ram_seed);
         return s;
       }},
      {"analog pin",
       [](std::string_view t) {
         const auto [port, pin] = parse_analog_pin(t);
         return std::string(1, port) + std::to_string(pin);
       }},
      {"analog level",
       [](std::string_view t) {
         const AnalogLevel l = parse_analog(t);
         return std::string(1, l.port) + std::to_string(l.pin) + "=" + num(l.volts);
       }},
  };
  return kParsers;
}

struct Case {
  const char* parser;
  const char* input;
  // The value read, or '!' and a part of the refusal's message.
  const char* want;
};

const Case kCases[] = {
    // Durations: exact in every unit, no floating point on the way.
    {"duration", "5s", "5000000000000"},
    {"duration", "250ms", "250000000000"},
    {"duration", "40us", "40000000"},
    {"duration", "1.5s", "1500000000000"},
    {"duration", "0.1s", "100000000000"},
    {"duration", "7ns", "7000"},
    {"duration", "3ps", "3"},
    {"duration", "0s", "0"},
    {"duration", "18446744073709551615ps", "18446744073709551615"},
    {"duration", "", "!empty duration"},
    {"duration", "5", "!bad duration '5': expected a number with a unit"},
    {"duration", "s", "!bad duration 's'"},
    {"duration", "1.s", "!bad duration '1.s'"},
    {"duration", "-1s", "!bad duration '-1s'"},
    {"duration", "1e3ms", "!bad duration '1e3ms'"},
    {"duration", "1.5ps", "!duration '1.5ps' is finer than 1 ps"},
    {"duration", "18446744073709551616ps", "!duration '18446744073709551616ps' is too long"},
    {"duration", "100000000s", "!is too long"},
    // Volts on an analog pin: 0 to the converter's 3.3 V reference.
    {"volts", "1.65", "1.65"},
    {"volts", "1.65V", "1.65"},
    {"volts", "0.8v", "0.8"},
    {"volts", "0", "0"},
    {"volts", "3.3", "3.3"},
    {"volts", "", "!bad voltage ''"},
    {"volts", "V", "!bad voltage 'V'"},
    {"volts", "1,5", "!bad voltage '1,5': expected volts like 1.65"},
    {"volts", "1.65 V", "!bad voltage '1.65 V'"},
    {"volts", "nan", "!bad voltage 'nan'"},
    {"volts", "inf", "!bad voltage 'inf'"},
    {"volts", "3.31", "!voltage '3.31' is outside 0 to 3.3 V"},
    {"volts", "-0.1", "!voltage '-0.1' is outside 0 to 3.3 V"},
    // Speed of a live run: a positive ratio or max.
    {"speed", "1", "1"},
    {"speed", "0.5", "0.5"},
    {"speed", "10", "10"},
    {"speed", "max", "max"},
    {"speed", "1000000", "1000000"},
    {"speed", "0", "!speed '0' is not a positive ratio"},
    {"speed", "-1", "!speed '-1'"},
    {"speed", "1000001", "!speed '1000001'"},
    {"speed", "MAX", "!speed 'MAX'"},
    {"speed", "fast", "!speed 'fast'"},
    {"speed", "", "!speed ''"},
    // The die temperature the ADC's sensor reads: -40 to 125 C.
    {"temperature", "25", "25"},
    {"temperature", "-10.5", "-10.5"},
    {"temperature", "85C", "85"},
    {"temperature", "-40c", "-40"},
    {"temperature", "125", "125"},
    {"temperature", "126", "!temperature '126' is outside the sensor's -40 to 125 C"},
    {"temperature", "-41", "!outside the sensor's -40 to 125 C"},
    {"temperature", "warm", "!bad temperature 'warm': expected degrees Celsius"},
    {"temperature", "C", "!bad temperature 'C'"},
    // Hex numbers (GDB's addresses and lengths): no prefix, 32 bits.
    {"hex", "0", "0"},
    {"hex", "8000000", "134217728"},
    {"hex", "DeadBeef", "3735928559"},
    {"hex", "ffffffff", "4294967295"},
    {"hex", "000000000ffffffff", "4294967295"},
    {"hex", "100000000", "!"},
    {"hex", "", "!"},
    {"hex", "0x10", "!"},
    {"hex", "-1", "!"},
    {"hex", "12g", "!"},
    // A byte as two hex digits (scripts' send, \xHH, GDB's memory).
    {"hex byte", "0d", "13"},
    {"hex byte", "FF", "255"},
    {"hex byte", "a5", "165"},
    {"hex byte", "d", "!"},
    {"hex byte", "0d0", "!"},
    {"hex byte", "g0", "!"},
    {"hex byte", "", "!"},
    // The unique ID: three words, 24 digits, separators allowed.
    {"uid", "0035003150484E4220314843", "00350031 50484e42 20314843"},
    {"uid", "00350031-50484e42-20314843", "00350031 50484e42 20314843"},
    {"uid", "00:35:00:31:50:48:4e:42:20:31:48:43", "00350031 50484e42 20314843"},
    {"uid", "ffffffff_00000000_12345678", "ffffffff 00000000 12345678"},
    {"uid", "0035003150484E422031484", "!has 23 hex digits; it needs 24 (96 bits)"},
    {"uid", "0035003150484E42203148430", "!has 25 hex digits"},
    {"uid", "0035003150484E42203148g3", "!'g' is not a hex digit"},
    {"uid", "0x35003150484E4220314843", "!'x' is not a hex digit"},
    // What RAM holds at power-on.
    {"ram fill", "zero", "zero"},
    {"ram fill", "pattern", "pattern"},
    {"ram fill", "random:42", "random:42"},
    {"ram fill", "random:0x10", "random:16"},
    {"ram fill", "random:-1", "!RAM fill seed '-1' is not a whole number"},
    {"ram fill", "random:", "!RAM fill seed '' is not a whole number"},
    {"ram fill", "random:12ab", "!RAM fill seed '12ab'"},
    {"ram fill", "ones", "!RAM fill 'ones': expected zero, pattern or random[:SEED]"},
    {"ram fill", "Zero", "!RAM fill 'Zero'"},
    // Free ADC pins: PA1-PA7, PB0, PB1, PC0, PC1, PC4, PC5 (PA0 carries
    // KEY1, PC2 and PC3 the LEDs).
    {"analog pin", "PA1", "A1"},
    {"analog pin", "pa7", "A7"},
    {"analog pin", "PB0", "B0"},
    {"analog pin", "PB1", "B1"},
    {"analog pin", "PC1", "C1"},
    {"analog pin", "PC5", "C5"},
    {"analog pin", "PA0", "!PA0 carries KEY1 on this board"},
    {"analog pin", "PC2", "!PC2 carries LED1 on this board"},
    {"analog pin", "PC3", "!PC3 carries LED2 on this board"},
    {"analog pin", "PA8", "!PA8 has no ADC channel"},
    {"analog pin", "PC13", "!PC13 has no ADC channel"},
    {"analog pin", "PB2", "!PB2 has no ADC channel"},
    {"analog pin", "A1", "!'A1' is not a pin name such as PA0 or PC1"},
    {"analog pin", "PA", "!'PA' is not a pin name"},
    {"analog pin", "PA1x", "!'PA1x' is not a pin name"},
    {"analog pin", "PA100", "!'PA100' is not a pin name"},
    // PIN=VOLTS, both halves by the rules above.
    {"analog level", "PA1=1.2", "A1=1.2"},
    {"analog level", "pc4=3.3V", "C4=3.3"},
    {"analog level", "PA1", "!analog level 'PA1': expected PIN=VOLTS, e.g. PA1=1.2"},
    {"analog level", "PA0=1", "!PA0 carries KEY1"},
    {"analog level", "PA1=4", "!voltage '4' is outside 0 to 3.3 V"},
    {"analog level", "PA1=", "!bad voltage ''"},
};

TEST(Text, EachParserReadsWhatItAcceptsAndNamesWhatItRefuses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.parser) + " '" + c.input + "'");
    const auto& parse = parsers().at(c.parser);
    const std::string want = c.want;
    if (want.empty() || want[0] != '!') {
      try {
        EXPECT_EQ(parse(c.input), want);
      } catch (const ParseError& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
      continue;
    }
    try {
      const std::string got = parse(c.input);
      ADD_FAILURE() << "accepted as " << got;
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(want.substr(1)), std::string::npos) << "message: " << e.what();
    }
  }
}

// random without a seed draws one and says which, so the run can be repeated.
TEST(Text, RandomRamFillWithoutASeedTellsTheSeedItDrew) {
  BoardOptions o;
  const auto drawn = parse_ram_fill("random", o);
  ASSERT_TRUE(drawn.has_value());
  EXPECT_EQ(o.ram_fill, RamFill::kRandom);
  EXPECT_EQ(*drawn, o.ram_seed);
}

// Every byte value reads back from both cases of its two digits.
TEST(Text, EveryHexByteReadsBackInEitherCase) {
  for (unsigned b = 0; b < 256; ++b) {
    char lower[3], upper[3];
    std::snprintf(lower, sizeof lower, "%02x", b);
    std::snprintf(upper, sizeof upper, "%02X", b);
    EXPECT_EQ(parse_hex_byte(lower), b) << lower;
    EXPECT_EQ(parse_hex_byte(upper), b) << upper;
    EXPECT_EQ(parse_hex(lower), b) << lower;
  }
}

}  // namespace
}  // namespace vbsim::cli
