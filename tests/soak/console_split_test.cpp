// The console splitter on hand-made wire streams: it must recover the report
// and the echoes where they are interleaved legally, and reject every way a
// byte can go missing, be duplicated, reordered, overwritten, early or late.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_split.hpp"

namespace vbsoak {
namespace {

constexpr Picos T = SplitParams{}.char_time;

std::string report(int vol, const char* hex, const char* volts) {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "The current vol = %04d \r\nThe current AD value = 0x%s \r\nThe current AD value = %s V \r\n", vol, hex,
                volts);
  return buf;
}

// A wire built slot by slot: every output byte takes one character time.
// "Echo" slots are marked by the caller; sent bytes carry their own times.
struct Wire {
  std::vector<WireByte> sent, out;
  Picos t = 1000 * T;
  void text(const std::string& s) {
    for (unsigned char c : s) out.push_back({t += T, c});
  }
  // The terminal's byte arrives `ago` characters before the echo ends.
  void echo(unsigned char c, double ago = 2.0) {
    t += T;
    sent.push_back({t - static_cast<Picos>(ago * static_cast<double>(T)), c});
    out.push_back({t, c});
  }
  // A received byte whose echo never shows.
  void swallow(unsigned char c) { sent.push_back({t, c}); }
};

bool split(const Wire& w, ConsoleSplitter& s, Picos extra = 0) { return s.finish(w.sent, w.out, w.t + extra); }

TEST(ConsoleSplit, BootAndReportsParseIntoLinesWithValues) {
  Wire w;
  w.text(ReportGrammar::boot_text());
  w.text(report(1200, "05D1", "1.199634"));
  w.text(report(3300, "0FFF", "3.299194"));
  ConsoleSplitter s;
  ASSERT_TRUE(split(w, s)) << s.failure();
  const auto lines = s.take_lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[4].kind, LineKind::Boot);
  EXPECT_EQ(lines[4].index, 4u);
  EXPECT_EQ(lines[5].kind, LineKind::Vol);
  EXPECT_EQ(lines[5].number, 1200u);
  EXPECT_EQ(lines[6].number, 0x05D1u);
  EXPECT_EQ(lines[7].field, "1.199634");
  EXPECT_EQ(lines[8].number, 3300u);
  EXPECT_EQ(lines[8].index, 1u);
  EXPECT_EQ(lines[9].number, 0x0FFFu);
  EXPECT_EQ(lines[5].first, w.out[ReportGrammar::kBootBytes].time);
}

// Echoes between report characters, including ones equal to the character
// the report needs next and ones that would also fit the grammar.
TEST(ConsoleSplit, InterleavedEchoesAreSeparatedFromTheReport) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> pieces;  // 0: report text, 1: echoes
  };
  const std::string r = report(200, "0800", "1.650000");
  const std::vector<Case> cases = {
      {"echo between lines", {{0, r.substr(0, 25)}, {1, "xyz"}, {0, r.substr(25)}}},
      {"echo equal to next report byte", {{0, r.substr(0, 18)}, {1, "0"}, {0, r.substr(18)}}},
      {"digits inside digits", {{0, r.substr(0, 19)}, {1, "59"}, {0, r.substr(19)}}},
      {"echo of report-like text", {{0, r.substr(0, 4)}, {1, "The current vol = 0200 \r\n"}, {0, r.substr(4)}}},
      {"CR LF echoed mid-line", {{0, r.substr(0, 60)}, {1, "\r\n\r\n"}, {0, r.substr(60)}}},
      {"every byte value",
       {{0, r.substr(0, 40)},
        {1,
         [] {
           std::string s;
           for (int i = 0; i < 256; ++i) s += char(i);
           return s;
         }()},
        {0, r.substr(40)}}},
  };
  for (const auto& c : cases) {
    Wire w;
    w.text(ReportGrammar::boot_text());
    for (const auto& [kind, text] : c.pieces) {
      if (kind == 0) w.text(text);
      else
        for (unsigned char ch : text) w.echo(ch);
    }
    ConsoleSplitter s;
    ASSERT_TRUE(split(w, s)) << c.name << ": " << s.failure();
    const auto lines = s.take_lines();
    ASSERT_EQ(lines.size(), 8u) << c.name;
    EXPECT_EQ(lines[5].text + lines[6].text + lines[7].text, r) << c.name;
    EXPECT_EQ(s.echoes_settled(), w.sent.size()) << c.name;
  }
}

// "00200 " with one echoed '0': either the first zero is the echo (report
// "0200") or the fifth is (report "0020"). Both fit the grammar to the end;
// only the time the terminal sent the byte tells them apart.
TEST(ConsoleSplit, EchoTimingDecidesBetweenTwoReadings) {
  struct Case {
    double rx_before_first_zero;  // character times
    const char* vol;
  };
  for (const Case c : {Case{3.0, "0200"}, Case{-3.0, "0020"}}) {
    Wire w;
    w.text(ReportGrammar::boot_text());
    w.text("The current vol = ");
    const Picos first_zero = w.t + T;
    w.text("00200 \r\n");
    w.sent.push_back(
        {static_cast<Picos>(static_cast<double>(first_zero) - c.rx_before_first_zero * static_cast<double>(T)), '0'});
    ConsoleSplitter s;
    ASSERT_TRUE(split(w, s)) << c.vol << ": " << s.failure();
    const auto lines = s.take_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5].field, c.vol);
  }
}

// A report byte that ends less than one frame after an equal byte arrived
// cannot be that byte's echo: the echo is the later one.
TEST(ConsoleSplit, AnEchoIsAWholeFrameBehindItsByte) {
  Wire w;
  w.text(ReportGrammar::boot_text());
  w.text("The current vol = ");
  const Picos first_three = w.t + 2 * T;
  w.text("23030 \r\n");
  w.sent.push_back({first_three - T * 93 / 100, '3'});
  ConsoleSplitter s;
  ASSERT_TRUE(split(w, s)) << s.failure();
  const auto lines = s.take_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5].field, "2300");
}

TEST(ConsoleSplit, RejectsEveryKindOfDamage) {
  const std::string r = report(1200, "05D1", "1.199634");
  struct Case {
    const char* name;
    void (*build)(Wire&, const std::string&);
  };
  const std::vector<Case> cases = {
      {"echo missing",
       [](Wire& w, const std::string& r) {
         w.text(r.substr(0, 10));
         w.swallow('q');
         w.text(r.substr(10));
         w.t += 20 * T;
       }},
      {"echo duplicated",
       [](Wire& w, const std::string& r) {
         w.text(r.substr(0, 10));
         w.echo('q');
         w.text("q");
         w.text(r.substr(10));
       }},
      {"echoes reordered",
       [](Wire& w, const std::string& r) {
         w.text(r.substr(0, 10));
         w.sent.push_back({w.t - T, 'A'});
         w.sent.push_back({w.t, 'B'});
         w.text("BA");
         w.text(r.substr(10));
       }},
      {"report byte overwritten by an echo",
       [](Wire& w, const std::string& r) {
         w.text(r.substr(0, 10));
         w.echo('q');
         w.text(r.substr(11));
       }},
      {"report byte lost", [](Wire& w, const std::string& r) { w.text(r.substr(0, 30) + r.substr(31)); }},
      {"echo before its byte arrived",
       [](Wire& w, const std::string& r) {
         w.text(r.substr(0, 10));
         w.echo('q', 0.5);
         w.text(r.substr(10));
       }},
      {"echo far too late",
       [](Wire& w, const std::string& r) {
         w.text(r.substr(0, 10));
         w.echo('q', 9);
         w.text(r.substr(10));
       }},
      {"malformed vol field", [](Wire& w, const std::string& r) { w.text(r.substr(0, 18) + "12x0" + r.substr(22)); }},
      {"lower-case hex", [](Wire& w, const std::string& r) { w.text(r.substr(0, 50) + "5d1" + r.substr(53)); }},
      {"garbage boot byte",
       [](Wire& w, const std::string&) { w.text("USART1_Config\xC5\xE4\xD6\xC3\xCD\xEA\xB3\xC8\r\n"); }},
  };
  for (const auto& c : cases) {
    Wire w;
    const bool boot = std::string(c.name) != "garbage boot byte";
    if (boot) w.text(ReportGrammar::boot_text());
    c.build(w, r);
    ConsoleSplitter s;
    EXPECT_FALSE(split(w, s)) << c.name;
    EXPECT_FALSE(s.failure().empty()) << c.name;
  }
}

// Fed in pieces as the run goes, the answer is the same as in one go, and
// an echo that does not come is reported once its deadline has passed.
TEST(ConsoleSplit, IncrementalFeedingAndDeadline) {
  Wire w;
  w.text(ReportGrammar::boot_text());
  const std::string r = report(0, "0000", "0.000000");
  w.text(r.substr(0, 30));
  w.echo('7');
  w.text(r.substr(30));
  ConsoleSplitter s;
  for (std::size_t n = 1; n <= w.out.size(); n += 7) {
    const std::size_t m = std::min(n, w.out.size());
    std::vector<WireByte> out(w.out.begin(), w.out.begin() + static_cast<long>(m));
    std::vector<WireByte> sent;
    for (const auto& b : w.sent)
      if (b.time <= out.back().time) sent.push_back(b);
    ASSERT_TRUE(s.feed(sent, out, out.back().time)) << s.failure();
  }
  ASSERT_TRUE(s.finish(w.sent, w.out, w.t)) << s.failure();
  EXPECT_EQ(s.take_lines().size(), 8u);

  // A byte received at the end that is never echoed.
  ConsoleSplitter late;
  auto sent = w.sent;
  sent.push_back({w.t, 'z'});
  EXPECT_TRUE(late.feed(sent, w.out, w.t + 2 * T)) << late.failure();
  EXPECT_FALSE(late.feed(sent, w.out, w.t + 10 * T));
  EXPECT_NE(late.failure().find("not on the wire"), std::string::npos) << late.failure();
}

}  // namespace
}  // namespace vbsoak
