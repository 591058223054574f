// Host logic of the live run: pacing arithmetic, the endpoint forms on the
// command line, and the display decoding of the console's GB2312 text.
#include <gtest/gtest.h>

#include <string>

#include "display_decoder.hpp"
#include "duration.hpp"
#include "live_options.hpp"
#include "pacer.hpp"

namespace vbsim::cli {
namespace {

constexpr Picos kMs = kPicosPerMilli;
constexpr WallNanos kWallMs = 1'000'000;

// --- pacing ------------------------------------------------------------------

TEST(Pacer, VirtualTimeFollowsTheWallAtTheChosenRatio) {
  const struct {
    double speed;
    WallNanos wall;
    Picos expect;
  } cases[] = {
      {1.0, 250 * kWallMs, 250 * kMs},
      {0.5, 250 * kWallMs, 125 * kMs},
      {10.0, 5 * kWallMs, 50 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    Pacer p(c.speed);
    p.anchor(3 * kPicosPerSecond, 1000 * kWallMs);
    // The board kept up: no lag to drop.
    EXPECT_EQ(p.target(1000 * kWallMs + c.wall, 3 * kPicosPerSecond + c.expect - kMs), 3 * kPicosPerSecond + c.expect);
    EXPECT_EQ(p.due(3 * kPicosPerSecond + c.expect), 1000 * kWallMs + c.wall);
    EXPECT_EQ(p.dropped_lag(), 0u);
  }
}

TEST(Pacer, AfterAStallTheBoardCatchesUpAtMost100ms) {
  Pacer p(1.0);
  p.anchor(0, 0);
  // The board is at 1 s when the wall says 3 s: it may run to 1.1 s, and
  // 1.9 s of lag is dropped.
  EXPECT_EQ(p.target(3000 * kWallMs, 1000 * kMs), 1100 * kMs);
  EXPECT_EQ(p.dropped_lag(), 1900 * kMs);
  EXPECT_EQ(p.stalls(), 1u);
  // From then on the pace is the wall's again, from the new anchor: a board
  // that keeps up sees no second burst, and due() agrees.
  EXPECT_EQ(p.target(3500 * kWallMs, 1550 * kMs), 1600 * kMs);
  EXPECT_EQ(p.due(1600 * kMs), 3500 * kWallMs);
  EXPECT_EQ(p.stalls(), 1u);
}

TEST(Pacer, UnpacedNeverWaits) {
  Pacer p(std::nullopt);
  p.anchor(0, 0);
  EXPECT_FALSE(p.paced());
  EXPECT_EQ(p.target(5000 * kWallMs, 42), 42u);
  EXPECT_EQ(p.dropped_lag(), 0u);
}

// --- command-line forms ------------------------------------------------------

TEST(LiveOptions, SerialAndControlEndpoints) {
  using K = Endpoint::Kind;
  const struct {
    bool serial;
    std::string text;
    K kind;
    std::string host;
    unsigned port;
    std::string path;
  } cases[] = {
      {true, "stdio", K::Stdio, "127.0.0.1", 0, ""},
      {true, "pty", K::Pty, "127.0.0.1", 0, ""},
      {true, "pty:/tmp/board", K::Pty, "127.0.0.1", 0, "/tmp/board"},
      {true, "tcp:4000", K::Tcp, "127.0.0.1", 4000, ""},
      {true, "tcp::4000", K::Tcp, "127.0.0.1", 4000, ""},
      {true, "tcp:0.0.0.0:4000", K::Tcp, "0.0.0.0", 4000, ""},
      {true, "tcp:[::1]:0", K::Tcp, "::1", 0, ""},
      {false, "tcp:5555", K::Tcp, "127.0.0.1", 5555, ""},
      {false, "unix:/tmp/vb.sock", K::Unix, "127.0.0.1", 0, "/tmp/vb.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Endpoint e = c.serial ? parse_serial_endpoint(c.text) : parse_control_endpoint(c.text);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.path, c.path);
  }
  EXPECT_EQ(describe(parse_serial_endpoint("tcp:[::1]:80")), "tcp:[::1]:80");
}

TEST(LiveOptions, BadFormsSayWhatIsExpected) {
  const struct {
    bool serial;
    std::string text;
    std::string says;
  } cases[] = {
      {true, "usb", "pty[:LINK], tcp:[HOST:]PORT or stdio"},
      {true, "pty:", "empty link name"},
      {true, "tcp:", "no port"},
      {true, "tcp:host:", "no port"},
      {true, "tcp:70000", "0 to 65535"},
      {true, "tcp:12ab", "0 to 65535"},
      {false, "pty", "tcp:[HOST:]PORT or unix:PATH"},
      {false, "unix:", "empty socket path"},
      {false, "unix:" + std::string(200, 'x'), "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)(c.serial ? parse_serial_endpoint(c.text) : parse_control_endpoint(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(LiveOptions, Speed) {
  EXPECT_EQ(parse_speed("1"), 1.0);
  EXPECT_EQ(parse_speed("0.5"), 0.5);
  EXPECT_EQ(parse_speed("max"), std::nullopt);
  for (const char* bad : {"0", "-1", "fast", "1x", "nan", "inf", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)parse_speed(bad), ParseError);
  }
}

// --- console text on the terminal ----------------------------------------------

const std::string kDoneGb = "\xC5\xE4\xD6\xC3\xCD\xEA\xB3\xC9";
const std::string kDoneUtf8 = "配置完成";

TEST(DisplayDecoder, Gb2312BecomesUtf8EvenWhenSplitAcrossChunks) {
  const std::string line = "USART1_Config" + kDoneGb + "\r\n";
  const std::string want = "USART1_Config" + kDoneUtf8 + "\r\n";
  // Every split point, including inside a two-byte character.
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    SCOPED_TRACE(cut);
    DisplayDecoder d(ConsoleEncoding::Gb2312, "UTF-8");
    std::string got = d.feed(line.substr(0, cut));
    got += d.feed(line.substr(cut));
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.flush(), "");
  }
}

TEST(DisplayDecoder, BytesThatAreNoCharacterShowAsReplacement) {
  const struct {
    ConsoleEncoding from;
    std::string in;
    std::string out;
  } cases[] = {
      {ConsoleEncoding::Gb2312, "a\x80z", "a\xEF\xBF\xBDz"},
      {ConsoleEncoding::Gb2312, "\xC5 ok", "\xEF\xBF\xBD ok"},  // a lead byte without its second
      {ConsoleEncoding::Utf8, "v=\xE2\x82\xAC", "v=\xE2\x82\xAC"},
      {ConsoleEncoding::Utf8, "\xFF!", "\xEF\xBF\xBD!"},
      {ConsoleEncoding::Raw, "\xC5\x80\xFF", "\xC5\x80\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    DisplayDecoder d(c.from, "UTF-8");
    EXPECT_EQ(d.feed(c.in) + d.flush(), c.out);
  }
  // An unfinished character at the very end comes out as one replacement.
  DisplayDecoder d(ConsoleEncoding::Gb2312, "UTF-8");
  EXPECT_EQ(d.feed("x\xC5"), "x");
  EXPECT_EQ(d.flush(), "\xEF\xBF\xBD");
}

TEST(DisplayDecoder, EncodingNames) {
  EXPECT_EQ(parse_console_encoding("raw"), ConsoleEncoding::Raw);
  EXPECT_EQ(parse_console_encoding("gb2312"), ConsoleEncoding::Gb2312);
  EXPECT_EQ(parse_console_encoding("utf-8"), ConsoleEncoding::Utf8);
  EXPECT_THROW((void)parse_console_encoding("latin1"), ParseError);
}

}  // namespace
}  // namespace vbsim::cli
