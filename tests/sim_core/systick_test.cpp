// SysTick on the executing core: the reload period in processor cycles, the
// first tick one period after the start, COUNTFLAG cleared by a read, VAL
// cleared by any write, and the delays built on them.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace coretest {
namespace {

constexpr std::uint32_t kCtrl = vbreg::SYSTICK_CTRL, kVal = vbreg::SYSTICK_VAL;
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kCore = 4, kCountFlag = 1u << 16;
constexpr int kSysTick = 15;

std::uint64_t cycles_between(Picos a, Picos b) { return (b - a) / kCycle; }
// An interrupt is taken once the instruction under way completes.
constexpr std::uint64_t kTakenWithin = 4;

TEST(SysTick, ReloadPeriodIsExactInCycles) {
  const struct Case {
    std::uint32_t load;
    bool core_clock;
  } cases[] = {{99, true}, {999, true}, {7999, true}, {71999, true}, {249, false}, {999, false}};
  for (const auto& c : cases) {
    const std::uint64_t period = (c.load + 1ull) * (c.core_clock ? 1 : 8);
    SCOPED_TRACE(testing::Message() << "LOAD " << c.load << (c.core_clock ? " processor clock" : " HCLK/8"));
    auto b = booted("core_systick");
    EntryLog ticks(*b, kSysTick);
    b->call("st_start", {c.load, kEnable | kTickInt | (c.core_clock ? kCore : 0u)});
    const Picos started = b->now();           // a few cycles after the CTRL write
    b->run_for((20 * period + 40) * kCycle);  // the 20th handler finishes
    ASSERT_EQ(ticks.times.size(), 20u);
    // First tick one full period after the start (entry adds 12 cycles).
    const std::uint64_t first = cycles_between(started, ticks.times[0]);
    EXPECT_LE(first, period + 12);
    EXPECT_GE(first + 20, period + 12);
    // The ticks come exactly a period apart; each is taken at the end of
    // the instruction under way (at most a few cycles in the image's loop).
    for (std::size_t i = 1; i < ticks.times.size(); ++i) {
      const Picos due = ticks.times[0] + i * period * kCycle;
      ASSERT_GE(ticks.times[i] + kTakenWithin * kCycle, due) << "tick " << i;
      ASSERT_LE(ticks.times[i], due + kTakenWithin * kCycle) << "tick " << i;
    }
    EXPECT_EQ(b->read_symbol<std::uint32_t>("g_ticks"), 20u);
  }
}

TEST(SysTick, CountFlagClearsOnReadOnly) {
  auto b = booted("core_systick");
  b->call("st_start", {999, kEnable | kCore});  // no TICKINT
  b->run_for(1500 * kCycle);
  EXPECT_NE(b->peek(kCtrl) & kCountFlag, 0u);
  EXPECT_NE(b->reg("SysTick", 0) & kCountFlag, 0u) << "looking does not clear it";
  EXPECT_NE(b->call("st_read_ctrl") & kCountFlag, 0u);
  EXPECT_EQ(b->call("st_read_ctrl") & kCountFlag, 0u) << "the firmware's read cleared it";
  EXPECT_EQ(b->exception_stats(kSysTick).count, 0u) << "no exception without TICKINT";

  // Any value written to VAL clears the counter and the flag.
  b->run_for(1000 * kCycle);
  ASSERT_NE(b->peek(kCtrl) & kCountFlag, 0u);
  b->call("st_write_val", {0x123456});
  EXPECT_EQ(b->peek(kCtrl) & kCountFlag, 0u);
  const std::uint32_t val = b->peek(kVal);
  EXPECT_LE(val, 999u);
  EXPECT_GE(val, 999u - 20) << "restarted from the reload a few cycles ago";
  // Counting down at one per cycle from there (a run ends with the
  // instruction under way: count the cycles it took).
  const Picos t = b->now();
  b->run_for(100 * kCycle);
  EXPECT_EQ(b->peek(kVal), val - cycles_between(t, b->now()));
}

TEST(SysTick, DelaysTakeTheirTicks) {
  auto b = booted("core_systick");
  // Polled: five wraps of 1000 cycles, no exception.
  Picos t0 = b->now();
  b->call("st_poll_wraps", {5, 999});
  std::uint64_t took = cycles_between(t0, b->now());
  EXPECT_GE(took, 5000u);
  EXPECT_LT(took, 5000u + 80);
  EXPECT_EQ(b->exception_stats(kSysTick).count, 0u);

  // Countdown: seven ticks counted by the handler, then the timer stops.
  t0 = b->now();
  b->call("st_countdown", {7, 999});
  took = cycles_between(t0, b->now());
  EXPECT_GE(took, 7000u);
  EXPECT_LT(took, 7000u + 80);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_ticks"), 7u);
  b->run_for(20 * kMs);
  EXPECT_EQ(b->exception_stats(kSysTick).count, 7u) << "no tick after the delay stopped the timer";

  // Sleeping between ticks gives the same delay.
  t0 = b->now();
  b->call("st_sleep_ticks", {4, 999});
  took = cycles_between(t0, b->now());
  EXPECT_GE(took, 4000u);
  EXPECT_LT(took, 4000u + 80);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_ticks"), 11u);
}

}  // namespace
}  // namespace coretest
