// Host-side logic of voltbench-sim: durations, scripts, escapes, JSON text
// and the VCD writer. No board involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

#include "console_input.hpp"
#include "duration.hpp"
#include "history.hpp"
#include "json.hpp"
#include "script.hpp"
#include "support.hpp"
#include "vcd.hpp"

namespace vbsim::cli {
namespace {

// kMs and kS shorten the expected values below, which are all exact integer counts of picoseconds:
// "7ns" must give 7000 and "3ps" must give 3.
constexpr Picos kMs = kPicosPerMilli;
constexpr Picos kS = kPicosPerSecond;

// --- durations -----------------------------------------------------------

struct GoodDuration {
  const char* text;
  Picos ps;
};

// Each case pairs a text with the exact Picos it must parse to. There is no floating-point
// rounding, so "0.1s" must be exactly 100'000'000'000. Twelve decimals of a second reach 1 ps, so
// "0.000000000001s" gives 1. The last two cases reach UINT64_MAX, the largest value the type can
// hold, once in ps and once in s.
TEST(Duration, ParsesExactlyInEveryUnit) {
  const GoodDuration cases[] = {
      {"5s", 5 * kS},
      {"250ms", 250 * kMs},
      {"40us", 40 * kPicosPerMicro},
      {"1.5s", 1'500'000'000'000},
      {"0.1s", 100'000'000'000},  // not 0.1 in binary floating point
      {".5s", kS / 2},
      {"1.250ms", 1'250'000'000},
      {"7ns", 7000},
      {"3ps", 3},
      {"0s", 0},
      {"0.000000000001s", 1},
      {"2.000000000000000s", 2 * kS},  // trailing zeros below 1 ps are harmless
      {"18446744073709551615ps", UINT64_MAX},
      {"18446744.073709551615s", UINT64_MAX},
  };
  // SCOPED_TRACE labels any failure inside the loop with the text being parsed, so a failing case
  // can be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.ps);
  }
}

// Besides syntax errors such as a sign, an exponent, hex, a comma, a space or an unknown unit,
// these cases include a value finer than 1 ps ("1.0000000000001s" has a 13th decimal). They also
// include values above UINT64_MAX ps: "18446744073709551616ps" is one past it, and "300000000s" is
// 3e20 ps.
TEST(Duration, RejectsMalformedWithTheTextInTheMessage) {
  const char* cases[] = {
      "",
      "5",
      "s",
      "ms",
      "-1s",
      "+1s",
      "1.s",
      "1.5.2s",
      "1e3ms",
      "1 s",
      "5m",
      "5sec",
      "0x10s",
      "1,5s",
      "1.0000000000001s",
      "18446744073709551616ps",
      "300000000s",
      "99999999999999999999999999999999s",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // Every case must throw ParseError. If the call returns, the text was accepted, and that is
    // reported as a failure.
    try {
      (void)parse_duration(c);
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      const std::string what = e.what();
      // The message must be a single line. For non-empty input it must quote the text in single
      // quotes, for example "'5m'". The empty case only gets the one-line check.
      EXPECT_EQ(what.find('\n'), std::string::npos);
      if (*c != '\0') EXPECT_NE(what.find(std::string("'") + c + "'"), std::string::npos) << what;
    }
  }
}

// format_seconds prints seconds with no unit and with trailing fractional zeros dropped, for
// example 1.5 s as "1.5" and 12 s as "12". Parsing that text with "s" appended must give back the
// same Picos, even for UINT64_MAX.
TEST(Duration, FormatsSecondsExactlyAndReadsBack) {
  const std::pair<Picos, const char*> cases[] = {
      {0, "0"},
      {1, "0.000000000001"},
      {1'500'000'000'000, "1.5"},
      {12 * kS, "12"},
      {1'008'123'456'789, "1.008123456789"},
      {UINT64_MAX, "18446744.073709551615"},
  };
  for (const auto& [ps, text] : cases) {
    EXPECT_EQ(format_seconds(ps), text);
    EXPECT_EQ(parse_duration(std::string(text) + "s"), ps);
  }
}

// --- escapes -------------------------------------------------------------

TEST(Escapes, DecodesEveryKnownEscape) {
  // Each raw input must decode to these exact bytes. "\x00" yields a real NUL, so that expected
  // string is built with an explicit length of 4 to keep the NUL and the bytes around it.
  const std::pair<const char*, std::string> cases[] = {
      {R"(plain)", "plain"},
      {R"(A\r\n)", "A\r\n"},
      {R"(\t)", "\t"},
      {R"(\x41\x0d\xFF\x00)", std::string("A\r\xff\0", 4)},
      {R"(say \"hi\")", "say \"hi\""},
      {R"(back\\slash)", "back\\slash"},
      {R"(\\x41)", "\\x41"},  // an escaped backslash ends the escape
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(decode_escapes(in), out);
  }
}

// Rejected inputs: an unknown letter escape, \x followed by fewer than two hex digits or by a
// non-hex digit, a lone trailing backslash, and \0. The only shown way to write a NUL is therefore
// \x00.
TEST(Escapes, RejectsUnknownAndTruncated) {
  for (const char* bad : {R"(\q)", R"(\x4)", R"(\xg0)", R"(\x)", R"(end\)", R"(\0)"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)decode_escapes(bad), ParseError);
  }
}

// --- scripts ---------------------------------------------------------------

using K = Stimulus::Kind;

// The script mixes comments, blank lines, a CRLF ending and leading whitespace, and the stimuli
// come out sorted by time. A click becomes a KeyDown at its time and a KeyUp 50 ms later. The key1
// click at 1.2 s gives 1200 and 1250 ms, and the key2 click at 1.22 s gives 1220 and 1270 ms, so
// the two clicks interleave.
TEST(Script, ParsesEveryActionAndOrdersByTime) {
  const char* text =
      "# demo\n"
      "\n"
      "2s    key2 down   # hold it\n"
      "1.2s  key1 click\n"
      "2.5s  key2 up\n"
      "3s    send \"A#\\r\\n\"  # '#' inside quotes is text\n"
      "3s    send 41 42 0d\n"
      "3.5s  send \"x\" 0A \"y\"\r\n"
      "4s    adc 1.65\n"
      "4.5s  adc 3.3V\n"
      "\t 1.22s key2 click\n";
  const auto s = parse_script(text);
  // Want lists every field of a stimulus, but the loop compares only the fields that matter for
  // each kind, so the zero fillers are never checked.
  struct Want {
    Picos at;
    K kind;
    int key;
    std::string bytes;
    double volts;
    int line;
  };
  const Want want[] = {
      {1200 * kMs, K::KeyDown, 1, "", 0, 4}, {1220 * kMs, K::KeyDown, 2, "", 0, 11},
      {1250 * kMs, K::KeyUp, 1, "", 0, 4},   {1270 * kMs, K::KeyUp, 2, "", 0, 11},
      {2 * kS, K::KeyDown, 2, "", 0, 3},     {2500 * kMs, K::KeyUp, 2, "", 0, 5},
      {3 * kS, K::Send, 0, "A#\r\n", 0, 6},  // equal times keep script order
      {3 * kS, K::Send, 0, "AB\r", 0, 7},    {3500 * kMs, K::Send, 0, "x\ny", 0, 8},
      {4 * kS, K::Adc, 0, "", 1.65, 9},      {4500 * kMs, K::Adc, 0, "", 3.3, 10},
  };
  // This is an ASSERT so that want[i] is never read past its end when the counts differ.
  ASSERT_EQ(s.size(), std::size(want));
  for (std::size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].at, want[i].at);
    EXPECT_EQ(s[i].kind, want[i].kind);
    EXPECT_EQ(s[i].line, want[i].line);
    if (s[i].kind == K::KeyDown || s[i].kind == K::KeyUp) EXPECT_EQ(s[i].key, want[i].key);
    if (s[i].kind == K::Send) EXPECT_EQ(s[i].bytes, want[i].bytes);
    if (s[i].kind == K::Adc) EXPECT_DOUBLE_EQ(s[i].volts, want[i].volts);
  }
}

// Empty text and lines holding only whitespace or '#' comments give an empty result, not an error.
TEST(Script, EmptyAndCommentOnlyScriptsHaveNoStimuli) {
  EXPECT_TRUE(parse_script("").empty());
  EXPECT_TRUE(parse_script("# nothing\n   \n\t# more\n").empty());
}

struct BadScript {
  const char* text;
  int line;
  // This is a substring searched for in the message, not the whole message.
  const char* reason;  // part of the message
};

// Each script must throw ScriptError. Its line() and the message prefix "line N: " must name the
// offending line, and the reason must appear in the one-line message. Quoted tokens are refused
// where a time or an action belongs. The adc range includes 3.3, as the previous test accepts, and
// NaN is refused. The last case uses UINT64_MAX ps, the largest Picos, and that click is refused
// as too late.
TEST(Script, MalformedLinesNameTheirLineNumber) {
  const BadScript cases[] = {
      {"1s key1 click\nkey1 click\n", 2, "bad duration 'key1'"},
      {"1s\n", 1, "expected an action"},
      {"# c\n\n1s key3 down\n", 3, "unknown action 'key3'"},
      {"1s key1\n", 1, "key1 needs one of down, up, click"},
      {"1s key1 press\n", 1, "unknown key action 'press'"},
      {"1s key2 down now\n", 1, "key2 needs"},
      {"1s send\n", 1, "send needs"},
      {"1s send \"abc\n", 1, "unterminated string"},
      {"1s send \"a\\qb\"\n", 1, "unknown escape \\q"},
      {"1s send 4\n", 1, "bad hex byte '4'"},
      {"1s send 0x41\n", 1, "bad hex byte '0x41'"},
      {"1s send zz\n", 1, "bad hex byte 'zz'"},
      {"1s send \"a\"b\n", 1, "space after the closing quote"},
      {"1s adc\n", 1, "adc needs one voltage"},
      {"1s adc high\n", 1, "bad voltage 'high'"},
      {"1s adc 3.4\n", 1, "outside 0 to 3.3 V"},
      {"1s adc -0.1\n", 1, "outside 0 to 3.3 V"},
      {"1s adc 1 2\n", 1, "adc needs one voltage"},
      {"1s adc nan\n", 1, "bad voltage"},
      {"\"1s\" key1 down\n", 1, "expected a time first"},
      {"1s \"key1\" down\n", 1, "expected an action"},
      {"1s 2s\n", 1, "unknown action '2s'"},
      {"18446744073709551615ps key1 click\n", 1, "too late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse_script(c.text);
      // Reaching this line means the script parsed without error, which counts as a failure.
      ADD_FAILURE() << "accepted";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.line(), c.line);
      const std::string what = e.what();
      // rfind with start position 0 returns 0 only when the message begins with the prefix.
      EXPECT_EQ(what.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

// --- interactive console keys ---------------------------------------------

TEST(ConsoleInput, EscapeKeyTurnsTheNextByteIntoACommand) {
  using CK = ConsoleCommand::Kind;
  // A Step is one byte fed in and the command it must produce, or nullopt when the byte is
  // consumed and yields nothing.
  struct Step {
    std::uint8_t in;
    std::optional<CK> kind;
    std::uint8_t byte = 0;
  };
  // 0x1d produces nothing and makes the next byte a command: '1' Key1, '2' Key2, 'u' AdcUp, '-'
  // AdcDown, 'x' Help, 'Q' Quit. Two 0x1d in a row send one 0x1d as data. Only the single byte
  // after it is special, so a later '1' or 'q' is sent as data, and 0x03 is passed through rather
  // than ending the session.
  const Step steps[] = {
      {'a', CK::Send, 'a'},   {'\r', CK::Send, '\r'}, {0x1d, std::nullopt},   {'1', CK::Key1},
      {'1', CK::Send, '1'},   {0x1d, std::nullopt},   {'2', CK::Key2},        {0x1d, std::nullopt},
      {'u', CK::AdcUp},       {0x1d, std::nullopt},   {'-', CK::AdcDown},     {0x1d, std::nullopt},
      {0x1d, CK::Send, 0x1d}, {0x1d, std::nullopt},   {'x', CK::Help},        {'q', CK::Send, 'q'},
      {0x1d, std::nullopt},   {'Q', CK::Quit},        {0x03, CK::Send, 0x03},
  };
  // One ConsoleInput carries the pending-escape state from byte to byte, so the steps must run in
  // this order on the same object.
  ConsoleInput in;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto got = in.feed(steps[i].in);
    // This is an ASSERT because a command where none was expected, or the reverse, would make the
    // following comparisons meaningless.
    ASSERT_EQ(got.has_value(), steps[i].kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *steps[i].kind);
    if (got->kind == CK::Send) EXPECT_EQ(got->byte, steps[i].byte);
  }
}

// --- JSON text -------------------------------------------------------------

TEST(Json, StringsStayValidForAnyBytes) {
  EXPECT_EQ(json_string("vol"), "\"vol\"");
  EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_string(std::string("\r\n\0\xc5", 4)), R"("\u000d\u000a\u0000\u00c5")");
  // A round trip through the test's flat JSON parser must return the original bytes, including the
  // 0x01 control byte, the quote and the backslash.
  const auto parsed = test::parse_flat_json("{\"k\":" + json_string("x\"\\\x01y") + "}");
  EXPECT_EQ(parsed.at("k"), "x\"\\\x01y");
}

// json_number must print enough digits that std::stod gives back the identical double, even for
// 0.1 and 1e-12. Integral values print without a fraction. NaN, which JSON cannot represent,
// prints as null.
TEST(Json, NumbersReadBackExactly) {
  for (const double v : {0.0, 1.0, 3723.0, 2.999267578125, 0.1, 1e-12, -4.5}) {
    EXPECT_EQ(std::stod(json_number(v)), v);
  }
  EXPECT_EQ(json_number(1241), "1241");
  EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "null");
}

// --- VCD writer ------------------------------------------------------------

TEST(Vcd, IdentifierCodesAreShortDistinctPrintable) {
  // Codes are drawn only from the printable characters '!' to '~', of which there are 94. n below
  // 94 gets one character, n below 94*94 gets two, and larger n gets three. Counting to 94*94+5
  // crosses both length boundaries, and the set proves no two codes repeat.
  std::set<std::string> seen;
  for (std::size_t n = 0; n < 94 * 94 + 5; ++n) {
    const std::string c = VcdWriter::code(n);
    for (char ch : c) ASSERT_TRUE(ch >= '!' && ch <= '~');
    ASSERT_TRUE(seen.insert(c).second) << n;
    ASSERT_EQ(c.size(), n < 94 ? 1u : n < 94 * 94 ? 2u : 3u) << n;
  }
}

TEST(Vcd, WritesHeaderInitialValuesAndChangesInTimeOrder) {
  std::ostringstream out;
  // The writer only appends text to out, so the whole trace can be read from the stream after
  // finish().
  VcdWriter w(out);
  // Variables must be added before begin(), which writes the header. Codes follow declaration
  // order, so PA4_V gets '!', PC2_LED1 gets '"' and USART1_TX gets '#'.
  const auto dac = w.add_real("PA4_V", 0.0);
  const auto led = w.add_wire("PC2_LED1", true);
  const auto tx = w.add_vector("USART1_TX", 8);
  w.begin("board");
  w.set_real(1000, dac, 2.999267578125);
  w.set_wire(1000, led, true);  // unchanged: nothing written
  // The last argument is how long the value is held before the vector returns to z. 0x41 at 2000
  // with 500 would release at 2500, until the repeat at 2400 moves the release to 2900.
  w.set_vector(2000, tx, 0x41, 500);
  w.set_wire(2200, led, false);
  w.set_vector(2400, tx, 0x41, 500);  // before the release: value stays, release moves
  w.set_vector(3000, tx, 0x42, 100);  // release of the 0x41 at 2900 comes first
  w.finish(5000);

  const std::string text = out.str();
  // The timescale is 1 ps, so Picos values are written as VCD times without conversion.
  EXPECT_NE(text.find("$timescale 1ps $end"), std::string::npos);
  EXPECT_NE(text.find("$var real 64 ! PA4_V $end"), std::string::npos);
  EXPECT_NE(text.find("$var wire 1 \" PC2_LED1 $end"), std::string::npos);
  EXPECT_NE(text.find("$var wire 8 # USART1_TX $end"), std::string::npos);

  // parse_vcd gives each variable's changes as (time, text) pairs, with reals prefixed r, vectors
  // prefixed b and wires bare. Initial values appear at time 0, and the vector starts as z.
  const auto vcd = test::parse_vcd(text);
  using C = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(vcd.vars.at("PA4_V").changes, (C{{0, "r0"}, {1000, "r2.999267578125"}}));
  EXPECT_EQ(vcd.vars.at("PC2_LED1").changes, (C{{0, "1"}, {2200, "0"}}));
  EXPECT_EQ(vcd.vars.at("USART1_TX").changes,
            (C{{0, "bz"}, {2000, "b01000001"}, {2900, "bz"}, {3000, "b01000010"}, {3100, "bz"}}));
  // The end time is the one passed to finish(), even though the last change is at 3100.
  EXPECT_EQ(vcd.end_time, 5000u);
  // Once finish() has run, any further change throws std::logic_error.
  EXPECT_THROW(w.set_wire(4000, led, true), std::logic_error);
}

// A time stamp is written only when some value changes at that time. The unchanged wire at 10
// leaves no "#10", while at 20 the stamp is followed directly by the change of the variable coded
// '!'.
TEST(Vcd, StampsOnlyTimesWithChanges) {
  std::ostringstream out;
  VcdWriter w(out);
  const auto led = w.add_wire("LED", false);
  w.begin("board");
  w.set_wire(10, led, false);
  w.set_wire(20, led, true);
  w.finish(20);
  const std::string text = out.str();
  EXPECT_EQ(text.find("#10\n"), std::string::npos);
  EXPECT_NE(text.find("#20\n1!\n"), std::string::npos);
}

// GTKWave's own converter must accept the trace and keep every change.
TEST(Vcd, GtkwaveToolsReadItBack) {
  // The tools are run through the shell, and the test is skipped when either is not on PATH.
  if (std::system("command -v vcd2fst >/dev/null 2>&1 && command -v fst2vcd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gtkwave tools (vcd2fst, fst2vcd) not installed";
  }
  const std::string dir = test::temp_dir();
  std::ostringstream out;
  VcdWriter w(out);
  const auto dac = w.add_real("PA4_V", 0.0);
  const auto key = w.add_wire("PA0_KEY1", false);
  const auto tx = w.add_vector("USART1_TX", 8);
  w.begin("board");
  // The times are picoseconds: the key goes high at 1.2 s and the DAC changes at 2 s, followed 100
  // ns later by a byte on the vector.
  w.set_wire(1'200'000'000'000, key, true);
  w.set_real(2'000'000'000'000, dac, 0.999755859375);
  w.set_vector(2'000'000'100'000, tx, 0x0d, 78'125'000);
  w.finish(10'000'000'000'000);
  test::write_file(dir + "/t.vcd", out.str());
  ASSERT_EQ(std::system(("vcd2fst " + dir + "/t.vcd " + dir + "/t.fst >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system(("fst2vcd " + dir + "/t.fst > " + dir + "/back.vcd 2>/dev/null").c_str()), 0);
  const auto back = test::parse_vcd(test::read_file(dir + "/back.vcd"));
  EXPECT_EQ(back.end_time, 10'000'000'000'000u);
  ASSERT_TRUE(back.vars.contains("PA4_V"));
  ASSERT_TRUE(back.vars.contains("PA0_KEY1"));
  // After the round trip the vector may carry its bit range in its name, so either form is
  // accepted.
  ASSERT_TRUE(back.vars.contains("USART1_TX[7:0]") || back.vars.contains("USART1_TX"));
  const auto& dac_changes = back.vars.at("PA4_V").changes;
  ASSERT_FALSE(dac_changes.empty());
  EXPECT_EQ(dac_changes.back().first, 2'000'000'000'000u);
  // substr(1) drops the leading 'r' of a real value before it is parsed.
  EXPECT_DOUBLE_EQ(std::stod(dac_changes.back().second.substr(1)), 0.999755859375);
  // The temporary directory is removed only when every assertion above passed, because a failed
  // ASSERT returns before this line.
  std::system(("rm -rf " + dir).c_str());
}

// The control socket's history: the newest events within the bound in
// bytes of their JSON lines, the oldest dropped first and counted.
TEST(EventHistory, KeepsTheNewestWithinItsBoundAndCountsWhatItDropped) {
  // led(i) differs from one event to the next only in t = 100 + i.
  const auto led = [](int i) {
    return nlohmann::json{{"event", "led"}, {"t", 100.0 + i}, {"name", "LED1"}, {"lit", true}};
  };
  const std::size_t line = led(0).dump().size() + 1;  // every one the same length, newline included
  // The bound holds five lines and half of a sixth. After twelve adds only i = 7 to 11 remain, in
  // order, and seven were dropped. bytes counts the kept lines, 5 * line, not the bound.
  const std::size_t bound = 5 * line + line / 2;
  EventHistory h(bound);
  for (int i = 0; i < 12; ++i) h.add(led(i));
  const nlohmann::json j = h.to_json();
  ASSERT_EQ(j.at("events").size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(j.at("events")[k], led(static_cast<int>(7 + k))) << k;
  EXPECT_EQ(j.at("dropped"), 7);
  EXPECT_EQ(j.at("bytes"), 5 * line);
  EXPECT_EQ(j.at("bound_bytes"), bound);

  // One event larger than the whole bound is not kept either.
  h.add({{"event", "console"}, {"t", 13.0}, {"dir", "out"}, {"data", std::string(bound, 'x')}});
  // Adding the oversized event also evicted the five kept ones. Nothing remains, dropped becomes 7
  // + 5 + 1 = 13, and bytes falls to 0.
  EXPECT_TRUE(h.to_json().at("events").empty());
  EXPECT_EQ(h.dropped(), 13u);
  EXPECT_EQ(h.bytes(), 0u);
}

}  // namespace
}  // namespace vbsim::cli
