// The set-point keys on the running image: each released key steps `vol` by
// 200 within 0..3300 and toggles its LED once.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.hpp"

namespace bs {
namespace {

constexpr int led_of(int key) { return key; }
constexpr int irq_of(int key) { return key == kKey1 ? kIrqExti0 : kIrqExti15_10; }

std::vector<std::uint16_t> steps(std::uint16_t from, int delta, int n) {
  std::vector<std::uint16_t> out;
  int v = from;
  for (int i = 0; i < n; ++i) {
    v = std::min(3300, std::max(0, v + delta));
    out.push_back(static_cast<std::uint16_t>(v));
  }
  return out;
}

struct Sweep {
  const char* name;
  std::uint16_t start;  // 0 is the value from reset; others are stored first
  int key;
  std::vector<std::uint16_t> after_each;  // vol after each event
};

std::vector<Sweep> sweeps() {
  // Written out where the bounds bite, so the table does not merely restate
  // the saturation rule.
  std::vector<Sweep> s;
  auto up_from_0 = steps(0, 200, 16);  // 200 .. 3200
  up_from_0.insert(up_from_0.end(), {3300, 3300});
  s.push_back({"KEY1 from reset", 0, kKey1, up_from_0});
  std::vector<std::uint16_t> down_from_3300;
  for (int v = 3100; v >= 100; v -= 200) down_from_3300.push_back(static_cast<std::uint16_t>(v));
  down_from_3300.insert(down_from_3300.end(), {0, 0});
  s.push_back({"KEY2 from 3300", 3300, kKey2, down_from_3300});
  s.push_back({"KEY2 from 3200",
               3200,
               kKey2,
               {3000, 2800, 2600, 2400, 2200, 2000, 1800, 1600, 1400, 1200, 1000, 800, 600, 400, 200, 0, 0, 0}});
  s.push_back(
      {"KEY1 from 100",
       100,
       kKey1,
       {300, 500, 700, 900, 1100, 1300, 1500, 1700, 1900, 2100, 2300, 2500, 2700, 2900, 3100, 3300, 3300, 3300}});
  s.push_back({"KEY2 from 100", 100, kKey2, {0, 0}});
  s.push_back({"KEY1 from 3200", 3200, kKey1, {3300, 3300}});
  return s;
}

void PrintTo(const Sweep& s, std::ostream* os) { *os << s.name; }

class KeySweep : public BoardTest, public ::testing::WithParamInterface<Sweep> {};

TEST_P(KeySweep, StepsAndSaturates) {
  const Sweep& p = GetParam();
  ASSERT_NO_FATAL_FAILURE(boot());
  if (p.start != 0) board_.write_symbol<std::uint16_t>("vol", p.start);
  ASSERT_EQ(vol(), p.start);
  const int led = led_of(p.key), other = 3 - led;
  const auto led0 = led_changes(led), other0 = led_changes(other);
  const auto irq0 = entries(irq_exception(irq_of(p.key)));
  for (std::size_t i = 0; i < p.after_each.size(); ++i) {
    key_event(p.key);
    const auto n = i + 1;
    ASSERT_EQ(vol(), p.after_each[i]) << "after event " << n;
    ASSERT_EQ(led_changes(led), led0 + n) << "after event " << n;
    ASSERT_EQ(board_.led_lit(led), n % 2 == 1) << "after event " << n;  // dark after bring-up
  }
  EXPECT_EQ(led_changes(other), other0);
  EXPECT_EQ(entries(irq_exception(irq_of(p.key))), irq0 + p.after_each.size());
  EXPECT_FALSE(irq_pending(kIrqExti0));
  EXPECT_FALSE(irq_pending(kIrqExti15_10));
  EXPECT_EQ(peek(reg::kExtiPr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeySweep, ::testing::ValuesIn(sweeps()), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// Both lines pending at once: KEY1 (priority byte 0x10) is served before
// KEY2 (0x20), the second only after the first has returned, and each LED
// toggles once.
TEST_F(BoardTest, BothKeysPendingTogetherKey1First) {
  struct Case {
    std::uint16_t start, after;
  };
  ASSERT_NO_FATAL_FAILURE(boot());
  const std::string k1 = std::to_string(irq_exception(kIrqExti0));
  const std::string k2 = std::to_string(irq_exception(kIrqExti15_10));
  std::vector<std::string> handler_log;  // "<exception>+" at entry, "-" at return
  board_.on_record([&](Picos, std::string_view kind, std::string_view name, double value) {
    if (kind == "exc" && (name == k1 || name == k2))
      handler_log.push_back(std::string(name) + (value != 0 ? "+" : "-"));
  });
  for (const Case c : {Case{3300, 3100}, Case{0, 0}, Case{1000, 1000}}) {
    SCOPED_TRACE(c.start);
    board_.write_symbol<std::uint16_t>("vol", c.start);
    const auto l1 = led_changes(1), l2 = led_changes(2);
    board_.key_down(kKey1);
    board_.key_down(kKey2);
    board_.run_for(1 * kMs);
    handler_log.clear();
    board_.key_up(kKey1);  // both pins fall at the same virtual instant
    board_.key_up(kKey2);
    board_.run_for(100 * kUs);
    EXPECT_EQ(vol(), c.after);
    EXPECT_EQ(led_changes(1), l1 + 1);
    EXPECT_EQ(led_changes(2), l2 + 1);
    const std::vector<std::string> want{k1 + "+", k1 + "-", k2 + "+", k2 + "-"};
    EXPECT_EQ(handler_log, want);
  }
  board_.on_record(nullptr);
}

// An entry of a key handler whose line is not pending (here forced through
// the NVIC's set-pending register) changes neither LED nor set-point.
TEST_F(BoardTest, HandlerEntryWithoutPendingLineChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(boot());
  board_.write_symbol<std::uint16_t>("vol", 1600);
  for (int key : {kKey1, kKey2}) {
    SCOPED_TRACE(key);
    const int irq = irq_of(key);
    ASSERT_EQ(peek(reg::kExtiPr), 0u);
    const auto l1 = led_changes(1), l2 = led_changes(2);
    const auto n = entries(irq_exception(irq));
    board_.write32(reg::kNvicIspr + 4 * (irq / 32), 1u << (irq % 32));
    board_.run_for(100 * kUs);
    ASSERT_EQ(entries(irq_exception(irq)), n + 1) << "the handler did not run";
    EXPECT_EQ(vol(), 1600);
    EXPECT_EQ(led_changes(1), l1);
    EXPECT_EQ(led_changes(2), l2);
    EXPECT_EQ(peek(reg::kExtiPr), 0u);
    EXPECT_FALSE(irq_pending(irq));
  }
}

// An entry of a key handler while its line is pending but masked: the line
// does not report pending, so LED and set-point stay as they are, yet the
// handler clears the pending bit all the same. Left set, it would raise an
// event nobody made the moment the line is unmasked again.
TEST_F(BoardTest, HandlerEntryWithMaskedPendingLineClearsIt) {
  ASSERT_NO_FATAL_FAILURE(boot());
  board_.write_symbol<std::uint16_t>("vol", 1600);
  for (int key : {kKey1, kKey2}) {
    SCOPED_TRACE(key);
    const int irq = irq_of(key);
    const std::uint32_t line = key == kKey1 ? 1u << 0 : 1u << 13;
    const std::uint32_t nvic_word = 4 * static_cast<std::uint32_t>(irq / 32), nvic_bit = 1u << (irq % 32);
    // The channel held off while the key's falling edge makes the line pending.
    board_.write32(vbreg::NVIC_ICER + nvic_word, nvic_bit);
    board_.key_click(key, 2 * kMs);
    board_.run_for(100 * kUs);
    ASSERT_EQ(peek(reg::kExtiPr) & line, line) << "the release did not make the line pending";
    ASSERT_TRUE(irq_pending(irq));
    const std::uint32_t imr = peek(reg::kExtiImr);
    board_.write32(reg::kExtiImr, imr & ~line);
    const auto l1 = led_changes(1), l2 = led_changes(2);
    const auto n = entries(irq_exception(irq));
    board_.write32(reg::kNvicIser + nvic_word, nvic_bit);
    board_.run_for(100 * kUs);
    ASSERT_EQ(entries(irq_exception(irq)), n + 1) << "the handler did not run";
    EXPECT_EQ(vol(), 1600);
    EXPECT_EQ(led_changes(1), l1);
    EXPECT_EQ(led_changes(2), l2);
    EXPECT_EQ(peek(reg::kExtiPr) & line, 0u) << "the handler left its line pending";

    board_.write32(reg::kExtiImr, imr);
    board_.run_for(1 * kMs);
    EXPECT_EQ(entries(irq_exception(irq)), n + 1) << "unmasking the line raised an event";
    EXPECT_EQ(vol(), 1600);
    EXPECT_EQ(led_changes(1), l1);
    EXPECT_EQ(led_changes(2), l2);
  }
}

// Contact bounce on release: every falling edge that comes after the handler
// cleared its line is one more event; edges that come while it is still
// pending merge into the one being served.
TEST_F(BoardTest, BounceCountsEdgesAfterTheClear) {
  struct Case {
    const char* what;
    int key;
    int edges;
    Picos spacing;
    bool merged;  // all falling edges within one handler run
  };
  ASSERT_NO_FATAL_FAILURE(boot());
  // How long one run of each key handler takes, entry and return included.
  key_event(kKey1);
  key_event(kKey2);
  constexpr Picos kCycle = 13'889;  // at 72 MHz
  const Picos run1 = board_.exception_stats(irq_exception(kIrqExti0)).max_cycles * kCycle;
  const Picos run2 = board_.exception_stats(irq_exception(kIrqExti15_10)).max_cycles * kCycle;
  ASSERT_GT(run1, 24 * kCycle);
  ASSERT_GT(run2, 24 * kCycle);
  // Falling edges come every 2 * spacing (the level toggles at each edge).
  const Case cases[] = {
      {"KEY1 slow bounce", kKey1, 6, 200 * kUs, false},
      {"KEY2 slow bounce", kKey2, 8, 150 * kUs, false},
      // Closer together than the 12-cycle exception entry alone.
      {"KEY1 fast bounce", kKey1, 6, 40'000, true},
      {"KEY2 fast bounce", kKey2, 6, 40'000, true},
      // Second fall half-way through the handler, before its clear.
      {"KEY1 fall mid-handler", kKey1, 4, run1 / 4, true},
      {"KEY2 fall mid-handler", kKey2, 4, run2 / 4, true},
      // Second fall just after the handler has returned.
      {"KEY1 fall after return", kKey1, 4, (run1 + 8 * kCycle) / 2, false},
      {"KEY2 fall after return", kKey2, 4, (run2 + 8 * kCycle) / 2, false},
  };
  const char* const pin_name[] = {"", "PA0", "PC13"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t start = 1600;
    board_.write_symbol<std::uint16_t>("vol", start);
    const std::size_t seen = board_.pin_history(pin_name[c.key]).size();
    const auto leds = led_changes(led_of(c.key));
    const auto n0 = entries(irq_exception(irq_of(c.key)));
    board_.key_bounce(c.key, c.edges, c.spacing);
    board_.run_for(1 * kMs);
    const auto& pin = board_.pin_history(pin_name[c.key]);
    int falls = 0;
    for (std::size_t i = seen; i < pin.size(); ++i) falls += pin[i].v == 0.0;
    ASSERT_GE(falls, 2) << "the bounce gave fewer than two falling edges";
    const int events = c.merged ? 1 : falls;
    const int step = c.key == kKey1 ? 200 : -200;
    EXPECT_EQ(entries(irq_exception(irq_of(c.key))), n0 + events);
    EXPECT_EQ(led_changes(led_of(c.key)), leds + events);
    EXPECT_EQ(vol(), start + step * events);
  }
}

// Key edges before the key bring-up leave nothing behind; a key held through
// the bring-up and released afterwards is an ordinary event.
TEST(KeysBeforeBringUp, EdgesBeforeArmingLeaveNothingPending) {
  struct Case {
    const char* what;
    int stage;          // -1: at reset; otherwise the stage whose line is awaited
    bool release_late;  // release only after the whole bring-up
    int key;
  };
  const Case cases[] = {
      {"KEY1 at reset", -1, false, kKey1},
      {"KEY2 at reset", -1, false, kKey2},
      {"KEY1 during console line", 0, false, kKey1},
      {"KEY2 after LED bring-up", 1, false, kKey2},
      {"KEY1 after LED bring-up", 1, false, kKey1},
      {"KEY1 held through bring-up", 1, true, kKey1},
      {"KEY2 held through bring-up", 1, true, kKey2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vbsim::Board board(image_path());
    if (c.stage >= 0) {
      ASSERT_TRUE(board.run_until_output(kStageLabel[c.stage], 100 * kMs));
    }
    board.key_down(c.key);
    if (!c.release_late) {
      board.run_for(100 * kUs);  // well inside the rest of the line
      board.key_up(c.key);
    }
    ASSERT_TRUE(board.run_until_output(std::string(kStageLabel[4]) + std::string(kDone), 100 * kMs));
    board.run_for(1 * kMs);
    const int irq = irq_of(c.key);
    if (!c.release_late) {
      EXPECT_EQ(board.read_symbol<std::uint16_t>("vol"), 0);
      EXPECT_EQ(board.exception_stats(irq_exception(irq)).count, 0u);
      EXPECT_EQ(board.peek(reg::kExtiPr), 0u);
      EXPECT_EQ(board.peek(reg::kNvicIspr) & (1u << kIrqExti0), 0u);
      EXPECT_EQ(board.peek(reg::kNvicIspr + 4) & (1u << (kIrqExti15_10 - 32)), 0u);
      EXPECT_FALSE(board.led_lit(1));
      EXPECT_FALSE(board.led_lit(2));
    } else {
      board.key_up(c.key);
      board.run_for(100 * kUs);
      EXPECT_EQ(board.read_symbol<std::uint16_t>("vol"), c.key == kKey1 ? 200 : 0);
      EXPECT_EQ(board.exception_stats(irq_exception(irq)).count, 1u);
      EXPECT_TRUE(board.led_lit(led_of(c.key)));
      EXPECT_FALSE(board.led_lit(3 - led_of(c.key)));
    }
  }
}

// Between the arming of line 0 and that of line 13 (the key bring-up arms
// KEY1 first), a KEY2 press and release leaves nothing pending while a KEY1
// press and release at the same instant is an event.
TEST(KeysBeforeBringUp, Key2BeforeItsLineIsArmed) {
  vbsim::Board board(image_path());
  ASSERT_TRUE(board.run_until_output(kStageLabel[static_cast<int>(Stage::Led)], 100 * kMs));
  ASSERT_EQ(board.peek(reg::kExtiImr), 0u);
  // A few nanoseconds at a time, finer than one instruction (13.9 ns).
  constexpr Picos kStep = 5'000;
  // Line 0 is armed once it is unmasked and its falling edge selected.
  auto armed = [&] { return board.peek(reg::kExtiImr) & board.peek(reg::kExtiFtsr); };
  for (int i = 0; i < 2'000'000 && armed() == 0; ++i) board.run_for(kStep);
  ASSERT_EQ(armed(), 0x0001u) << "not caught between the two lines";
  board.key_bounce(kKey1, 2, kStep);
  board.key_bounce(kKey2, 2, kStep);
  ASSERT_EQ(armed() & 0x2000, 0u) << "line 13 armed before the KEY2 edges";
  ASSERT_TRUE(board.run_until_output(std::string(kStageLabel[4]) + std::string(kDone), 100 * kMs));
  board.run_for(1 * kMs);
  EXPECT_EQ(board.read_symbol<std::uint16_t>("vol"), 200);
  EXPECT_EQ(board.exception_stats(irq_exception(kIrqExti0)).count, 1u);
  EXPECT_EQ(board.exception_stats(irq_exception(kIrqExti15_10)).count, 0u);
  EXPECT_TRUE(board.led_lit(1));
  EXPECT_FALSE(board.led_lit(2));
  EXPECT_EQ(board.peek(reg::kExtiPr), 0u);
  EXPECT_EQ(board.peek(reg::kExtiImr), 0x2001u);
}

}  // namespace
}  // namespace bs
