// The flash interface's cost, measured by the image itself with DWT CYCCNT
// over loops of known instructions (core_flash). The figures come from the
// reference manual's flash interface and the core's instruction timings:
// a 64-bit line read takes LATENCY + 1 cycles where the core counts 1; the
// prefetch buffer reads the next line while the core runs the current one;
// any other line (a taken branch away from the two buffered lines, every
// new line with prefetch off) is read on demand, W = LATENCY cycles more;
// data reads from flash pay W each; SRAM pays nothing. A loop run 2n times
// less the same loop run n times leaves n times its steady cost.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace coretest {
namespace {

enum Loop : std::uint32_t { kNarrow, kWide, kLiteral, kRamNarrow, kRamTable };

struct Case {
  Loop loop;
  std::uint32_t latency;
  bool prefetch;
  std::uint32_t cycles;  // per time round the loop
  const char* rule;
};

// Narrow: two lines, 6 ADDS + SUBS + BNE = 6 + 1 + (1 + P2) = 10 from
// zero-wait memory. Wide: four lines, 7 ADD.W + SUBS + BNE = 11; each of
// its lines holds two 1-cycle instructions, so the prefetch (3 cycles a
// line at W = 2) falls behind by one per line. Literal: one line,
// LDR + ADDS + SUBS + BNE = 2 + 1 + 1 + 3 = 7, its branch back to the line
// being fetched from.
const Case kCases[] = {
    {kNarrow, 0, true, 10, "no wait state"},
    {kNarrow, 0, false, 10, "no wait state, prefetch off"},
    {kNarrow, 1, true, 11, "10 + W for the branch target's line; the next line prefetched in time"},
    {kNarrow, 2, true, 12, "10 + W; the 4 cycles in the first line hide the second's 3"},
    {kNarrow, 1, false, 12, "10 + 2 lines x W"},
    {kNarrow, 2, false, 14, "10 + 2 lines x W"},
    {kWide, 0, true, 11, "no wait state"},
    {kWide, 1, true, 12, "11 + W; 2-cycle reads keep up with two 32-bit instructions a line"},
    {kWide, 2, true, 16, "11 + W + 3 lines x (3 - 2)"},
    {kWide, 1, false, 15, "11 + 4 lines x W"},
    {kWide, 2, false, 19, "11 + 4 lines x W"},
    {kLiteral, 0, true, 7, "no wait state"},
    {kLiteral, 2, true, 9, "7 + W for the literal on the D-bus; the loop's line stays buffered"},
    {kLiteral, 2, false, 9, "7 + W: the line read last stays in the buffer"},
    {kRamNarrow, 2, true, 10, "SRAM: zero wait"},
    {kRamNarrow, 2, false, 10, "SRAM: zero wait"},
    {kRamTable, 0, true, 7, "LDR + ADDS + SUBS + BNE, no wait state"},
    {kRamTable, 2, true, 9, "7 + W: code in SRAM, the table in flash"},
};

TEST(FlashInterface, LoopsCostWhatTheWaitStatesAndPrefetchGive) {
  auto b = booted("core_flash");
  constexpr std::uint32_t kN = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "loop " << c.loop << ", LATENCY " << c.latency << ", prefetch " << c.prefetch
                                    << ": " << c.rule);
    b->call("flash_set", {c.latency, c.prefetch ? 1u : 0u});
    std::uint32_t once = 0, twice = 0;
    ASSERT_NO_THROW({
      once = b->call("flash_time", {c.loop, kN});
      twice = b->call("flash_time", {c.loop, 2 * kN});
    });
    EXPECT_EQ(twice - once, kN * c.cycles);
  }
  EXPECT_FALSE(b->faulted());
}

// The settings are the flash interface's, not the core's: a snapshot taken
// with wait states set brings them back, and the same loop then takes the
// same cycles.
TEST(FlashInterface, SettingsAndBufferComeBackWithASnapshot) {
  auto b = booted("core_flash");
  b->call("flash_set", {2, 1});
  const vbsim::Snapshot s = b->snapshot();
  const std::uint32_t slow = b->call("flash_time", {kWide, 10});
  b->call("flash_set", {0, 1});
  EXPECT_LT(b->call("flash_time", {kWide, 10}), slow);
  b->restore(s);
  EXPECT_EQ(b->call("flash_time", {kWide, 10}), slow);
}

}  // namespace
}  // namespace coretest
