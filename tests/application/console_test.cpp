// The serial console on the running image: port set-up, echo, LED
// commands, and floods of input while reports are being printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "app_harness.hpp"
#include "interleave.hpp"

namespace apptest {
namespace {

const std::string kSteadyReport =
    "The current vol = 0000 \r\n"
    "The current AD value = 0x0800 \r\n"
    "The current AD value = 1.650000 V \r\n";

struct RegCase {
  const char* what;
  const char* periph;
  std::uint32_t offset;
  std::uint32_t mask;
  std::uint32_t expected;
};

TEST(Console, PortSetUpAfterBringUp) {
  const RegCase cases[] = {
      {"CR1: UE RXNEIE TE RE, 8N1", "USART1", 0x0C, 0xFFFF, 0x202C},
      {"CR2: one stop bit", "USART1", 0x10, 0xFFFF, 0x0000},
      {"CR3: no flow control", "USART1", 0x14, 0xFFFF, 0x0000},
      {"PA9 AF push-pull 50 MHz", "GPIOA", 0x04, 0xF << 4, 0xB << 4},
      {"PA10 input with pull", "GPIOA", 0x04, 0xF << 8, 0x8 << 8},
      {"PA10 pull-up", "GPIOA", 0x0C, 1 << 10, 1 << 10},
  };
  for (const bool crystal : {true, false}) {
    SCOPED_TRACE(crystal ? "crystal present" : "crystal absent");
    auto b = boot({.crystal_present = crystal});
    for (const RegCase& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(b->reg(c.periph, c.offset) & c.mask, c.expected);
    }
    // The divisor follows the clock the port really runs on.
    EXPECT_EQ(b->reg("USART1", 0x08), crystal ? 0x0271u : 0x0045u);
    // IRQ 37: priority byte 0x00 (byte 1 of IPR9), enabled (ISER1 bit 5).
    EXPECT_EQ((b->peek(vbreg::NVIC_IPR + 0x24) >> 8) & 0xFF, 0x00u);
    EXPECT_NE(b->peek(vbreg::NVIC_ISER + 4) & (1u << 5), 0u);
    EXPECT_FALSE(b->devices().baud_mismatch());
  }
}

// Boots, lets the first report go out, and returns with the foreground in
// its 1 s delay: the console is quiet.
std::unique_ptr<Board> quiet_board(std::size_t& mark) {
  auto b = boot();
  b->set_adc_volts(volts_for_code(2048));
  mark = next_report(*b, 0).end;
  return b;
}

void make_quiet(Board& b, std::size_t& mark) {
  reboot(b);
  b.set_adc_volts(volts_for_code(2048));
  mark = next_report(b, 0).end;
}

TEST(Console, EveryByteValueEchoedOnceInOrder) {
  std::size_t mark = 0;
  auto b = quiet_board(mark);
  const std::size_t sent_before = b->devices().terminal_sent().size();
  std::string all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  b->send(all);
  b->run_for(256 * kCharTime + 2 * kMs);
  EXPECT_EQ(output_from(*b, mark), all);
  // Each echo leaves at once: it ends one character time after the byte
  // came in, plus the handler's few cycles.
  const auto& in = b->devices().terminal_sent();
  const auto& out = b->output_bytes();
  ASSERT_EQ(in.size(), sent_before + 256);
  for (std::size_t i = 0; i < 256 && mark + i < out.size(); ++i) {
    EXPECT_LT(out[mark + i].time - in[sent_before + i].time, kCharTime + 20 * kUs) << "byte " << i;
  }
  // "A" and "B" were among them, once each.
  EXPECT_TRUE(b->led_lit(1));
  EXPECT_TRUE(b->led_lit(2));
  EXPECT_EQ(b->lost_tx_chars(), 0u);
  EXPECT_EQ(b->devices().rx_overruns(), 0u);
}

struct LedCase {
  std::string input;
  bool led1_lit, led2_lit;
  std::size_t led1_changes, led2_changes;
};

TEST(Console, LedCommandsAreExactBytes) {
  const LedCase cases[] = {
      {"A", true, false, 1, 0},      {"B", false, true, 0, 1},
      {"AA", false, false, 2, 0},    {"BB", false, false, 0, 2},
      {"AB", true, true, 1, 1},      {"a", false, false, 0, 0},
      {"b", false, false, 0, 0},     {std::string("\r\n\x00\xFF\x08\xC1\xC2", 7), false, false, 0, 0},
      {"aAbBBx", true, false, 1, 2},
  };
  auto b = make_board();
  for (const LedCase& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    std::size_t mark = 0;
    make_quiet(*b, mark);
    const std::size_t h1 = b->led_history(1).size();
    const std::size_t h2 = b->led_history(2).size();
    ASSERT_FALSE(b->led_lit(1));
    ASSERT_FALSE(b->led_lit(2));
    b->send(c.input);
    b->run_for((c.input.size() + 2) * kCharTime);
    EXPECT_EQ(output_from(*b, mark), c.input);
    EXPECT_EQ(b->led_lit(1), c.led1_lit);
    EXPECT_EQ(b->led_lit(2), c.led2_lit);
    EXPECT_EQ(b->led_history(1).size() - h1, c.led1_changes);
    EXPECT_EQ(b->led_history(2).size() - h2, c.led2_changes);
  }
}

TEST(Console, HandlerEntryWithoutAByteDoesNothing) {
  std::size_t mark = 0;
  auto b = quiet_board(mark);
  const std::uint64_t entries = b->exception_stats(kExcUSART1).count;
  const std::size_t h1 = b->led_history(1).size();
  const std::size_t h2 = b->led_history(2).size();
  b->write32(vbreg::NVIC_ISPR + 4, 1u << 5);  // NVIC ISPR1: pend IRQ 37 by hand
  b->run_for(1 * kMs);
  EXPECT_EQ(b->exception_stats(kExcUSART1).count, entries + 1);
  EXPECT_EQ(b->output_bytes().size(), mark);
  EXPECT_EQ(b->led_history(1).size(), h1);
  EXPECT_EQ(b->led_history(2).size(), h2);
}

TEST(Console, CommandDuringBringUpIsEchoedAndLedsEndDark) {
  auto b = make_board();
  // Once the first line has begun, the port is up and listening.
  ASSERT_TRUE(b->run_until([&] { return !b->output_bytes().empty(); }, 100 * kMs));
  b->send("A");
  const Report r = next_report(*b, 0, 300 * kMs);
  EXPECT_EQ(interleave_mismatch(output_from(*b, 0).substr(0, r.begin), boot_text(), "A"), std::nullopt);
  EXPECT_EQ(r.begin, kBootBytes + 1);
  EXPECT_FALSE(b->led_lit(1));
  EXPECT_FALSE(b->led_lit(2));
}

// With the board at exactly 115200 baud the phase of the incoming bytes
// against the outgoing frames stays fixed for a whole flood, and whether
// an echo can collide with a report character depends on it; so each flood
// is tried at several phases. On the 8 MHz fallback the port runs 0.64 %
// fast and the phase sweeps through every value within one flood.
struct FloodPhase {
  bool crystal;
  Picos offset;  // after the report's first line has begun
};
constexpr FloodPhase kFloodPhases[] = {
    {true, 0},        {true, 11 * kUs}, {true, 23 * kUs}, {true, 37 * kUs}, {true, 43 * kUs},
    {true, 58 * kUs}, {true, 71 * kUs}, {true, 83 * kUs}, {false, 0},
};

std::string phase_name(const FloodPhase& p) {
  return std::string(p.crystal ? "crystal" : "no crystal") + ", +" + std::to_string(p.offset / kUs) + " us";
}

// A quiet board for the phase's clock (one per clock, reset per use).
Board& flood_board(bool crystal, std::size_t& mark) {
  static std::unique_ptr<Board> boards[2];
  auto& b = boards[crystal ? 1 : 0];
  if (!b) b = make_board({.crystal_present = crystal});
  make_quiet(*b, mark);
  return *b;
}

// Drives `bytes` into the console part-way through the next report, and
// returns the output from the quiet point before it to the quiet point after.
std::string flood_into_report(Board& b, std::size_t mark, const std::string& bytes, Picos offset,
                              std::size_t& report_begin) {
  const std::size_t head = run_until_text(b, "The current vol = ", mark, 12 * kSecond);
  EXPECT_NE(head, std::string::npos);
  report_begin = head - 18;
  b.run_for(offset);
  b.send(bytes);
  b.run_for(bytes.size() * kCharTime + 100 * kMs);
  return output_from(b, mark);
}

void expect_board_clean(const Board& b) {
  EXPECT_EQ(b.lost_tx_chars(), 0u);
  EXPECT_EQ(b.devices().rx_overruns(), 0u);
  EXPECT_EQ(b.unmodelled_access_count(), 0u);
  EXPECT_FALSE(b.faulted());
}

TEST(Console, FloodOfBytesDisjointFromTheReportLosesNothing) {
  // Bytes that never occur in a report, so each output byte can be told
  // apart: echo or report.
  const std::string report_chars = "The current vol = AD value 0x0123456789ABCDEF. V\r\n";
  std::vector<char> alphabet;
  for (int v = 0; v < 256; ++v)
    if (report_chars.find(static_cast<char>(v)) == std::string::npos) alphabet.push_back(static_cast<char>(v));
  std::mt19937 rng(20240611);
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(alphabet[rng() % alphabet.size()]);

  for (const FloodPhase& phase : kFloodPhases) {
    SCOPED_TRACE(phase_name(phase));
    std::size_t mark = 0;
    Board& b = flood_board(phase.crystal, mark);
    const std::size_t in_before = b.devices().terminal_sent().size();
    std::size_t report_begin = 0;
    const std::string out = flood_into_report(b, mark, flood, phase.offset, report_begin);

    std::string echoes;
    std::string text;
    std::vector<std::size_t> echo_at;  // output index of each echo
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (report_chars.find(out[i]) == std::string::npos) {
        echoes.push_back(out[i]);
        echo_at.push_back(mark + i);
      } else {
        text.push_back(out[i]);
      }
    }
    EXPECT_EQ(echoes, flood);
    EXPECT_EQ(text, kSteadyReport);
    // The flood really ran through the report: report bytes on both sides.
    ASSERT_FALSE(echo_at.empty());
    EXPECT_LT(report_begin, echo_at.front());
    EXPECT_GT(mark + out.size() - 1, echo_at.back());
    // Each echo leaves promptly, report or not: at worst it waits for a
    // report character that has just taken the data register to move on
    // (one character time), then for that character's frame (one more),
    // then takes its own frame; plus the handler's few cycles.
    const auto& in = b.devices().terminal_sent();
    const auto& bytes = b.output_bytes();
    ASSERT_EQ(in.size(), in_before + flood.size());
    Picos worst = 0;
    for (std::size_t i = 0; i < echo_at.size() && i < flood.size(); ++i)
      worst = std::max(worst, bytes[echo_at[i]].time - in[in_before + i].time);
    EXPECT_LT(worst, 3 * kCharTime + 20 * kUs);
    std::printf("[ flood    ] %s: worst echo latency %.1f us\n", phase_name(phase).c_str(),
                static_cast<double>(worst) / 1e6);
    expect_board_clean(b);
  }
}

TEST(Console, FloodOfEveryByteValueKeepsBothStreamsWhole) {
  // Any byte, report characters included: the output must be one merge of
  // the flood and whole reports, each in its own order.
  std::mt19937 rng(77031);
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(static_cast<char>(rng() & 0xFF));
  // Make sure the awkward values are in there.
  for (const char c : std::string("The current vol = 0x0800 1.650000 V \r\n")) flood[rng() % flood.size()] = c;

  for (const FloodPhase& phase : kFloodPhases) {
    SCOPED_TRACE(phase_name(phase));
    std::size_t mark = 0;
    Board& b = flood_board(phase.crystal, mark);
    std::size_t report_begin = 0;
    const std::string out = flood_into_report(b, mark, flood, phase.offset, report_begin);

    // Exactly one report falls inside the flood's window.
    ASSERT_EQ(out.size(), flood.size() + kSteadyReport.size());
    std::array<int, 256> count_out{};
    std::array<int, 256> count_expected{};
    for (const char c : out) ++count_out[static_cast<std::uint8_t>(c)];
    for (const char c : flood + kSteadyReport) ++count_expected[static_cast<std::uint8_t>(c)];
    EXPECT_EQ(count_out, count_expected);
    EXPECT_EQ(interleave_mismatch(out, flood, kSteadyReport), std::nullopt);
    expect_board_clean(b);
  }
}

}  // namespace
}  // namespace apptest
