// The tick delays, called by name in the running image while the
// foreground sits between delays (timer stopped), timed in virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app_harness.hpp"

namespace apptest {
namespace {

// Call, set-up and return around the counted ticks, in the core's own
// cycles (about 82 here); the ticks themselves are counted exactly below.
constexpr double kOverheadCycles = 100;

struct DelayCase {
  const char* function;
  std::uint32_t arg;
  std::uint32_t tick_cycles;  // reload argument
  std::uint32_t isr_before;
  std::uint32_t isr_after;
};

TEST(Delay, DurationTicksAndStateLeftBehind) {
  const DelayCase cases[] = {
      {"SysTick_Delay_ms_INT", 1000, 72000, 0, 0},
      {"SysTick_Delay_ms_INT", 2, 72000, 0, 0},
      {"SysTick_Delay_ms_INT", 0, 72000, 0, 0},
      {"SysTick_Delay_us_INT", 1, 72, 0, 0},
      {"SysTick_Delay_us_INT", 250, 72, 0, 0},
      {"SysTick_Delay_us_INT", 0, 72, 7, 0},
      // The handler also runs during the polled delays, wrapping below 0.
      {"SysTick_Delay_ms", 3, 72000, 0, 4294967293u},
      {"SysTick_Delay_ms", 2, 72000, 5, 3},
      {"SysTick_Delay_ms", 0, 72000, 9, 9},
      {"SysTick_Delay_us", 1, 72, 0, 0xFFFFFFFFu},
      {"SysTick_Delay_us", 250, 72, 1000, 750},
      {"SysTick_Delay_us", 0, 72, 0, 0},
  };
  auto b = make_board();
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(std::string(c.function) + "(" + std::to_string(c.arg) + ")");
    reboot(*b);
    b->write_symbol<std::uint32_t>("isr", c.isr_before);
    const std::uint64_t ticks_before = b->exception_stats(kExcSysTick).count;
    const Picos t0 = b->now();
    const std::uint64_t c0 = b->cycles();
    b->call(c.function, {c.arg}, 2 * kSecond);
    const auto cycles = static_cast<double>(b->cycles() - c0);
    // The clock really is 72 MHz: cycles and virtual time agree.
    EXPECT_NEAR(cycles_at_72mhz(b->now() - t0), cycles, 1.0);
    const double counted = static_cast<double>(c.arg) * c.tick_cycles;

    EXPECT_GE(cycles, counted);
    EXPECT_LE(cycles, counted + kOverheadCycles);
    EXPECT_EQ(b->exception_stats(kExcSysTick).count - ticks_before, c.arg);
    EXPECT_EQ(b->read_symbol<std::uint32_t>("isr"), c.isr_after);
    // Stopped, tick interrupt and processor clock still selected.
    EXPECT_EQ(b->peek(kSysTickCtrl) & 7u, 6u);
    EXPECT_EQ(b->peek(kSysTickLoad), c.tick_cycles - 1);
    EXPECT_EQ(b->peek(kShpr3) >> 24, 0xF0u);
    // And no tick afterwards while the foreground goes on printing.
    b->run_for(1 * kMs);
    EXPECT_EQ(b->exception_stats(kExcSysTick).count - ticks_before, c.arg);
    EXPECT_FALSE(b->faulted());
    std::printf("[ delay    ] %s(%u): %.0f cycles (%.0f over the ticks)\n", c.function, c.arg, cycles,
                cycles - counted);
  }
}

TEST(Delay, EveryDelayRewritesTheTickPriority) {
  auto b = boot();
  for (const char* function :
       {"SysTick_Delay_us", "SysTick_Delay_ms", "SysTick_Delay_us_INT", "SysTick_Delay_ms_INT"}) {
    SCOPED_TRACE(function);
    b->write8(kShpr3 + 3, 0x00);
    ASSERT_EQ(b->peek(kShpr3) >> 24, 0u);
    b->call(function, {0});
    EXPECT_EQ(b->peek(kShpr3) >> 24, 0xF0u);
  }
}

TEST(Delay, SysTickConfigLimit) {
  auto b = boot();
  ASSERT_TRUE(b->symbol_address("SysTick_Config")) << "the delays' timer start must keep its own name";
  EXPECT_EQ(b->call("SysTick_Config", {0xFFFFFFu}), 0u);
  EXPECT_EQ(b->peek(kSysTickLoad), 0xFFFFFEu);
  EXPECT_EQ(b->peek(kSysTickCtrl) & 7u, 7u);
  b->write32(kSysTickCtrl, 6);  // stop it again
  const std::uint32_t ctrl = b->peek(kSysTickCtrl);
  const std::uint32_t load = b->peek(kSysTickLoad);
  const std::uint32_t val = b->peek(kSysTickVal);
  const std::uint32_t shpr3 = b->peek(kShpr3);
  EXPECT_EQ(b->call("SysTick_Config", {0x1000000u}), 1u);
  EXPECT_EQ(b->peek(kSysTickCtrl), ctrl);
  EXPECT_EQ(b->peek(kSysTickLoad), load);
  EXPECT_EQ(b->peek(kSysTickVal), val);
  EXPECT_EQ(b->peek(kShpr3), shpr3);
}

}  // namespace
}  // namespace apptest
