// The peripheral layer's arithmetic, checked against values worked out from
// the reference manual (priority field layout, USARTDIV, clock tree).
#include "fwlib_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

// AIRCR.PRIGROUP field values of the library's grouping constants
// (NVIC_PriorityGroup_n >> 8) and the reset value.
constexpr std::uint32_t kResetGrouping = 0;
constexpr std::uint32_t kGroup0 = 7;  // 0 preemption bits, 4 sub
constexpr std::uint32_t kGroup1 = 6;  // 1 preemption bit, 3 sub
constexpr std::uint32_t kGroup2 = 5;
constexpr std::uint32_t kGroup3 = 4;
constexpr std::uint32_t kGroup4 = 3;  // 4 preemption bits, 0 sub

struct PriorityCase {
  const char* what;
  std::uint32_t prigroup;
  std::uint32_t preemption;
  std::uint32_t sub;
  std::uint8_t byte;
};

TEST(NvicPriorityByte, FollowsTheGroupingInForce) {
  const PriorityCase cases[] = {
      {"console under the reset grouping", kResetGrouping, 0, 1, 0x00},
      {"reset grouping shifts preemption out", kResetGrouping, 1, 0, 0x00},
      {"PRIGROUP 2 behaves like reset", 2, 3, 3, 0x00},
      {"KEY1 under group 1", kGroup1, 0, 1, 0x10},
      {"KEY2 under group 1", kGroup1, 0, 2, 0x20},
      {"lowest under group 1", kGroup1, 1, 7, 0xF0},
      {"preemption bit under group 1", kGroup1, 1, 0, 0x80},
      {"sub-priority beyond 3 bits is masked", kGroup1, 0, 9, 0x10},
      {"group 0: all bits sub-priority", kGroup0, 0, 5, 0x50},
      {"group 2", kGroup2, 2, 1, 0x90},
      {"group 3", kGroup3, 5, 1, 0xB0},
      {"group 4: sub-priority ignored", kGroup4, 15, 3, 0xF0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fwlib::nvic_priority_byte(c.prigroup, c.preemption, c.sub), c.byte) << c.what;
  }
}

struct BaudCase {
  std::uint32_t pclk;
  std::uint32_t baud;
  std::uint32_t brr;
};

TEST(UsartBrr, MatchesWorkedDivisors) {
  const BaudCase cases[] = {
      {72'000'000, 115'200, 0x0271},  // 39 + 1/16: exactly 115200 baud
      {8'000'000, 115'200, 0x0045},   // HSI fall-back: 4 + 5/16
      {36'000'000, 115'200, 0x0138},  // 19 + 8/16
      {72'000'000, 9'600, 0x1D4C},    // 468 + 12/16
      {8'000'000, 1'202, 0x1A00},     // fraction rounds up to 16/16: carries
      {72'000'000, 11'750, 0x17F0},   // ditto
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fwlib::usart_brr(c.pclk, c.baud), c.brr) << c.pclk << " Hz, " << c.baud << " baud";
  }
}

// BRR is USARTDIV in sixteenths, ideally pclk / baud. The computation keeps
// USARTDIV to 1/100 and then rounds to 1/16, so it may be off by at most
// half a sixteenth plus 16/100 of one.
TEST(UsartBrr, StaysWithinRoundingOfTheIdealDivisor) {
  const std::uint32_t clocks[] = {8'000'000, 24'000'000, 36'000'000, 48'000'000, 72'000'000};
  for (const std::uint32_t pclk : clocks) {
    for (std::uint32_t baud = 1'200; baud <= 1'000'000; baud += 37) {
      const double ideal = static_cast<double>(pclk) / baud;
      const double brr = fwlib::usart_brr(pclk, baud);
      ASSERT_LE(std::fabs(brr - ideal), 0.5 + 0.16) << pclk << " Hz, " << baud << " baud";
    }
  }
}

// The library's prescaler tables (the values the data area is initialised
// with): bus prescaler field to right shift, ADC prescaler field to divisor.
constexpr std::uint8_t kShift[16] = {0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t kAdcDiv[4] = {2, 4, 6, 8};
constexpr std::uint32_t kHse = 8'000'000;
constexpr std::uint32_t kHsi = 8'000'000;

// RCC_CFGR fields.
constexpr std::uint32_t kSwsHse = 1u << 2;
constexpr std::uint32_t kSwsPll = 2u << 2;
constexpr std::uint32_t kSwPll = 2u << 0;
constexpr std::uint32_t hpre(std::uint32_t v) { return v << 4; }
constexpr std::uint32_t ppre1(std::uint32_t v) { return v << 8; }
constexpr std::uint32_t ppre2(std::uint32_t v) { return v << 11; }
constexpr std::uint32_t adcpre(std::uint32_t v) { return v << 14; }
constexpr std::uint32_t kPllSrcHse = 1u << 16;
constexpr std::uint32_t kPllXtpre = 1u << 17;
constexpr std::uint32_t pllmul(std::uint32_t v) { return v << 18; }

// What start-up leaves with a working crystal: PLL = HSE × 9 selected,
// APB1 = HCLK / 2.
constexpr std::uint32_t kStartup72 = kSwsPll | kSwPll | ppre1(4) | kPllSrcHse | pllmul(7);

struct TreeCase {
  const char* what;
  std::uint32_t cfgr;
  fwlib::ClockTree tree;
};

void expect_tree(const TreeCase& c) {
  const fwlib::ClockTree got = fwlib::clock_tree(c.cfgr, kShift, kAdcDiv, kHse, kHsi);
  EXPECT_EQ(got.sysclk, c.tree.sysclk) << c.what;
  EXPECT_EQ(got.hclk, c.tree.hclk) << c.what;
  EXPECT_EQ(got.pclk1, c.tree.pclk1) << c.what;
  EXPECT_EQ(got.pclk2, c.tree.pclk2) << c.what;
  EXPECT_EQ(got.adcclk, c.tree.adcclk) << c.what;
}

TEST(ClockTree, SeventyTwoMegahertzStartUp) {
  const TreeCase cases[] = {
      {"ADC / 2", kStartup72 | adcpre(0), {72'000'000, 72'000'000, 36'000'000, 72'000'000, 36'000'000}},
      {"ADC / 4", kStartup72 | adcpre(1), {72'000'000, 72'000'000, 36'000'000, 72'000'000, 18'000'000}},
      {"ADC / 6", kStartup72 | adcpre(2), {72'000'000, 72'000'000, 36'000'000, 72'000'000, 12'000'000}},
      {"ADC / 8 (the board's)", kStartup72 | adcpre(3), {72'000'000, 72'000'000, 36'000'000, 72'000'000, 9'000'000}},
  };
  for (const auto& c : cases) {
    expect_tree(c);
  }
}

TEST(ClockTree, HsiFallBackRunsEverythingAtEightMegahertz) {
  // The crystal never started: switch status still HSI, prescalers /1,
  // and the PLL bits as the interrupted set-up never got to write them.
  const TreeCase cases[] = {
      {"reset CFGR", 0, {8'000'000, 8'000'000, 8'000'000, 8'000'000, 4'000'000}},
      {"ADC / 8 (the board's)", adcpre(3), {8'000'000, 8'000'000, 8'000'000, 8'000'000, 1'000'000}},
      {"ADC / 6", adcpre(2), {8'000'000, 8'000'000, 8'000'000, 8'000'000, 1'333'333}},
  };
  for (const auto& c : cases) {
    expect_tree(c);
  }
}

TEST(ClockTree, OtherSourcesAndPrescalers) {
  const TreeCase cases[] = {
      {"HSE direct", kSwsHse, {8'000'000, 8'000'000, 8'000'000, 8'000'000, 4'000'000}},
      {"PLL from HSI / 2, x16", kSwsPll | pllmul(14), {64'000'000, 64'000'000, 64'000'000, 64'000'000, 32'000'000}},
      {"PLLMUL 1111 is also x16", kSwsPll | pllmul(15), {64'000'000, 64'000'000, 64'000'000, 64'000'000, 32'000'000}},
      {"PLL from HSE / 2, x9",
       kSwsPll | kPllSrcHse | kPllXtpre | pllmul(7),
       {36'000'000, 36'000'000, 36'000'000, 36'000'000, 18'000'000}},
      {"AHB / 2, APB1 / 2", kStartup72 | hpre(8), {72'000'000, 36'000'000, 18'000'000, 36'000'000, 18'000'000}},
      {"AHB / 512", kStartup72 | hpre(15), {72'000'000, 140'625, 70'312, 140'625, 70'312}},
      {"AHB field 0xxx is not divided",
       kStartup72 | hpre(5),
       {72'000'000, 72'000'000, 36'000'000, 72'000'000, 36'000'000}},
      {"APB2 / 16, APB1 0xx not divided",
       kSwsPll | kPllSrcHse | pllmul(7) | ppre1(3) | ppre2(7),
       {72'000'000, 72'000'000, 72'000'000, 4'500'000, 2'250'000}},
  };
  for (const auto& c : cases) {
    expect_tree(c);
  }
}

// The computation must be usable where the firmware needs it at compile time.
static_assert(fwlib::usart_brr(72'000'000, 115'200) == 0x0271);
static_assert(fwlib::nvic_priority_byte(kGroup1, 0, 2) == 0x20);

}  // namespace
