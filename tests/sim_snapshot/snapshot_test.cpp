// Board::snapshot and Board::restore on the executing firmware: a board put
// back to a moment of a busy run (console flood arriving, keys bouncing,
// the analog input moving) must run on exactly as the uninterrupted run did.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app_harness.hpp"
#include "vbsim/history.hpp"

namespace {

using apptest::Board;
using apptest::kBootBytes;
using apptest::kMs;
using apptest::kUs;
using apptest::Picos;
using vbsim::Snapshot;

using Step = std::function<void(Board&)>;

// Boot, then a 1000-byte flood starts arriving while both keys bounce
// (edges 13..160 us apart) and the input voltage moves; then a second
// and a half of reports, key handling and DAC updates.
std::vector<Step> busy_run() {
  std::vector<Step> steps;
  steps.emplace_back(
      [](Board& b) { ASSERT_TRUE(b.run_until([&] { return b.output_bytes().size() >= kBootBytes; }, 200 * kMs)); });
  std::mt19937 rng(15);
  std::string flood(1000, '\0');
  for (char& c : flood) c = static_cast<char>(rng() & 0xFF);
  steps.emplace_back([flood](Board& b) { b.send(flood); });
  for (int i = 0; i < 60; ++i) {
    const int key = 1 + (i / 6) % 2;
    const bool down = i % 2 == 0;
    const Picos gap = (13 + rng() % 148) * kUs;
    steps.emplace_back([=](Board& b) {
      if (down) b.key_down(key);
      else b.key_up(key);
      b.run_for(gap);
    });
    if (i == 30) steps.emplace_back([](Board& b) { b.set_adc_volts(1.7); });
  }
  steps.emplace_back([](Board& b) { b.key_click(1, 80 * kMs); });
  steps.emplace_back([](Board& b) { b.run_for(1500 * kMs); });
  return steps;
}

// Where the snapshot is taken: mid-storm, the flood still on the wire.
constexpr std::size_t kSnapAt = 40;

void run_steps(Board& b, const std::vector<Step>& steps, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) steps[i](b);
}

using Trace = std::vector<std::pair<Picos, double>>;
Trace trace(const std::vector<vbsim::Sample>& h) {
  Trace t;
  for (const auto& s : h) t.emplace_back(s.t, s.v);
  return t;
}

// Everything a user of the board sees at the end of a run.
struct Outcome {
  std::vector<std::pair<Picos, int>> console;
  Trace dac, pa0, pc13, led1, led2;
  std::uint64_t cycles, instructions, skipped, exti0_count, exti0_cycles, usart_count;
  Picos now;
  std::uint16_t dac_code;
  std::uint64_t terminal_sent;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome(const Board& b) {
  Outcome o{};
  for (const auto& t : b.output_bytes()) o.console.emplace_back(t.time, t.value);
  o.dac = trace(b.dac_history());
  o.pa0 = trace(b.pin_history("PA0"));
  o.pc13 = trace(b.pin_history("PC13"));
  o.led1 = trace(b.led_history(1));
  o.led2 = trace(b.led_history(2));
  o.cycles = b.cycles();
  o.instructions = b.instructions();
  o.skipped = b.skipped_instructions();
  o.exti0_count = b.exception_stats(apptest::kExcEXTI0).count;
  o.exti0_cycles = b.exception_stats(apptest::kExcEXTI0).total_cycles;
  o.usart_count = b.exception_stats(apptest::kExcUSART1).count;
  o.now = b.now();
  o.dac_code = b.dac_code();
  o.terminal_sent = b.devices().terminal_sent().size();
  return o;
}

class SnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    steps_ = new std::vector<Step>(busy_run());
    Board b(apptest::firmware_elf());
    run_steps(b, *steps_, 0, steps_->size());
    straight_ = new Outcome(outcome(b));
  }
  static void TearDownTestSuite() {
    delete steps_;
    delete straight_;
  }
  static std::vector<Step>* steps_;
  static Outcome* straight_;  // the uninterrupted run
};
std::vector<Step>* SnapshotTest::steps_ = nullptr;
Outcome* SnapshotTest::straight_ = nullptr;

TEST_F(SnapshotTest, RestoredMidRunRunsOnAsTheUninterruptedRun) {
  const auto& steps = *steps_;
  Board b(apptest::firmware_elf());
  run_steps(b, steps, 0, kSnapAt);
  // The moment is a busy one: bytes still to come, edges just made.
  ASSERT_LT(b.devices().terminal_sent().size(), 1000u);
  ASSERT_GT(b.pin_history("PA0").size(), 4u);
  const Snapshot s = b.snapshot();
  EXPECT_EQ(s.time(), b.now());
  EXPECT_EQ(s.cycles(), b.cycles());

  // Straight on from the snapshot.
  run_steps(b, steps, kSnapAt, steps.size());
  EXPECT_EQ(outcome(b), *straight_);

  // Back to it, twice, on this board and on one that lived another life.
  for (int round = 0; round < 2; ++round) {
    b.restore(s);
    EXPECT_EQ(b.now(), s.time());
    run_steps(b, steps, kSnapAt, steps.size());
    EXPECT_EQ(outcome(b), *straight_) << "round " << round;
  }
  Board other(apptest::firmware_elf());
  other.key_click(2, 300 * kMs);
  other.send("noise\r\n");
  other.run_for(400 * kMs);
  other.restore(s);
  run_steps(other, steps, kSnapAt, steps.size());
  EXPECT_EQ(outcome(other), *straight_);
}

TEST_F(SnapshotTest, RestoreUndoesFlashPatchedSinceAndItsTranslatedCode) {
  const auto& steps = *steps_;
  Board b(apptest::firmware_elf());
  run_steps(b, steps, 0, kSnapAt);
  const Snapshot s = b.snapshot();
  // An undefined instruction at the key handler's entry: the next press
  // faults, and the patched code is what the processor has decoded.
  const std::uint32_t handler = *b.symbol_address("EXTI0_IRQHandler") & ~1u;
  b.write16(handler, 0xDE00);
  run_steps(b, steps, kSnapAt, steps.size());
  ASSERT_TRUE(b.faulted());

  b.restore(s);
  EXPECT_EQ(b.read16(handler), Board(apptest::firmware_elf()).read16(handler));
  run_steps(b, steps, kSnapAt, steps.size());
  EXPECT_FALSE(b.faulted());
  EXPECT_EQ(outcome(b), *straight_);
}

TEST(Snapshot, HostCallbacksAreNotPartOfIt) {
  Board b(apptest::firmware_elf());
  b.run_for(50 * kMs);
  int calls = 0;
  const vbsim::EventId id = b.schedule_at(b.now() + 10 * kMs, [&] { ++calls; });
  EXPECT_THROW((void)b.snapshot(), std::logic_error);
  (void)b.devices();  // the board is untouched by the refusal
  b.run_for(20 * kMs);
  EXPECT_EQ(calls, 1);
  (void)id;

  // A pending callback of the abandoned present is dropped by restore().
  const Snapshot s = b.snapshot();
  b.schedule_at(b.now() + 10 * kMs, [&] { ++calls; });
  b.restore(s);
  b.run_for(30 * kMs);
  EXPECT_EQ(calls, 1);
}

TEST(Snapshot, RefusesAnotherImageAndAnEmptySnapshot) {
  Board app(apptest::firmware_elf());
  Board other(std::string(VB_IMAGES_DIR) + "/core_busy.elf");
  other.run_for(1 * kMs);
  const Snapshot s = other.snapshot();
  const std::uint64_t before = app.cycles();
  try {
    app.restore(s);
    ADD_FAILURE() << "restored another image's snapshot";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("core_busy"), std::string::npos) << e.what();
  }
  EXPECT_EQ(app.cycles(), before);
  EXPECT_THROW(app.restore(Snapshot{}), std::invalid_argument);
}

}  // namespace

namespace {

// A ring far smaller than the run: bounded, the start of history kept,
// recent time dense, and any snapshot in it leads back to the same timeline.
TEST(SnapshotHistory, BoundedThinnedAndEachEntryRunsOnTheSame) {
  Board b(apptest::firmware_elf());
  vbsim::History h(5 * kMs, 8);
  std::vector<std::pair<Picos, std::uint64_t>> cycles_at;  // the run's own record
  for (int ms = 0; ms < 300; ++ms) {
    if (ms == 120) b.key_down(1);
    if (ms == 200) b.key_up(1);
    h.offer(b);
    cycles_at.emplace_back(b.now(), b.cycles());
    b.run_for(1 * kMs);
  }
  ASSERT_LE(h.size(), 8u);
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h.oldest(), 0u);
  const auto& snaps = h.snapshots();
  for (std::size_t i = 1; i < snaps.size(); ++i) EXPECT_LT(snaps[i - 1].time(), snaps[i].time());
  // The newest two are one interval apart; older gaps only grow.
  EXPECT_EQ(snaps[snaps.size() - 1].time() - snaps[snaps.size() - 2].time(), 5 * kMs);
  EXPECT_GT(snaps[2].time() - snaps[1].time(), 5 * kMs);

  const std::string output = b.output();
  const std::uint64_t end_cycles = b.cycles();
  const Picos end = b.now();
  for (const Snapshot& s : snaps) {
    Board r(apptest::firmware_elf());
    r.restore(s);
    const auto at =
        std::find_if(cycles_at.begin(), cycles_at.end(), [&](const auto& p) { return p.first == s.time(); });
    ASSERT_NE(at, cycles_at.end());
    EXPECT_EQ(r.cycles(), at->second);
    for (int ms = static_cast<int>(at - cycles_at.begin()); ms < 300; ++ms) {
      if (ms == 120) r.key_down(1);
      if (ms == 200) r.key_up(1);
      r.run_for(1 * kMs);
    }
    EXPECT_EQ(r.now(), end);
    EXPECT_EQ(r.cycles(), end_cycles);
    EXPECT_EQ(r.output(), output);
  }

  EXPECT_EQ(h.at_or_before(snaps[3].time() + 1)->time(), snaps[3].time());
  h.truncate_after(snaps[3].time());
  EXPECT_EQ(h.size(), 4u);
  EXPECT_THROW(vbsim::History(5 * kMs, 3), std::invalid_argument);
}

}  // namespace
