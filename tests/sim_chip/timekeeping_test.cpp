// The CRC unit, the RTC and the register rules of blocks without a model
// of their own, through the chip_poke image: known CRC-32 vectors, the
// RTC's rate from LSE and LSI, its configuration sequence, alarm and
// synchronisation flag, bits the manual makes read-only, and pins handed
// to a peripheral's alternate function.
#include "chip.hpp"

namespace {

using namespace chiptest;

constexpr std::uint32_t CRC = 0x40023000, CRC_DR = CRC, CRC_IDR = CRC + 4, CRC_CR = CRC + 8;
constexpr std::uint32_t CRCEN = 1u << 6;

TEST_F(ChipTest, CrcOfWordsMatchesKnownVectorsAndItsRemainderProperty) {
  Chip chip;
  struct Case {
    std::vector<std::uint32_t> words;
    std::uint32_t crc;
  };
  // CRC-32 with polynomial 0x04C11DB7 from all ones, MSB first, no final
  // XOR: the word 0x12345678 gives 0xDF8A8A2B, and the bytes "12345678"
  // taken as two big-endian words give CRC-32/MPEG-2 of that string.
  const Case cases[] = {{{0x12345678}, 0xDF8A8A2B}, {{0x31323334, 0x35363738}, 0x49E3C2FB}, {{}, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    std::vector<Op> ops{{kWrite, RCC_AHBENR, 0x14 | CRCEN}, {kWrite, CRC_CR, 1}};
    for (std::uint32_t w : c.words) ops.push_back({kWrite, CRC_DR, w});
    ops.push_back({kRead, CRC_DR, 0});
    // With no final XOR, the remainder fed back in leaves zero.
    ops.push_back({kWrite, CRC_DR, c.crc});
    ops.push_back({kRead, CRC_DR, 0});
    ops.push_back({kRead, CRC_CR, 0});
    const auto out = chip.run(ops);
    EXPECT_EQ(out[out.size() - 4], c.crc) << c.words.size();
    EXPECT_EQ(out[out.size() - 2], 0u);
    EXPECT_EQ(out.back(), 0u);  // RESET reads 0
  }
  EXPECT_EQ(chip.warnings.size(), 0u);
}

TEST_F(ChipTest, CrcIndependentDataKeepsEightBitsAndSurvivesReset) {
  Chip chip;
  const auto out = chip.run({{kRead, CRC_DR, 0},  // clock off: reads 0
                             {kWrite, RCC_AHBENR, 0x14 | CRCEN},
                             {kRead, CRC_DR, 0},
                             {kWrite, CRC_IDR, 0xABCD1234},
                             {kRead, CRC_IDR, 0},
                             {kWrite, CRC_DR, 0x12345678},
                             {kWrite, CRC_CR, 1},
                             {kRead, CRC_DR, 0},
                             {kRead, CRC_IDR, 0}});
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[2], 0xFFFFFFFFu);  // reset value
  EXPECT_EQ(out[4], 0x34u);
  EXPECT_EQ(out[7], 0xFFFFFFFFu);
  EXPECT_EQ(out[8], 0x34u);  // RESET leaves IDR alone
}

TEST_F(ChipTest, ReadOnlyBitsOfUnmodelledBlocksKeepTheirValue) {
  constexpr std::uint32_t RTC = 0x40002800, RTC_CRL = RTC + 4, RTOFF = 1u << 5;
  constexpr std::uint32_t IWDG = 0x40003000, WWDG = 0x40002C00, BKP_CSR = 0x40006C34;
  Chip chip;
  chip.clock_everything();
  chip.write(PWR_CR, 1u << 8);                      // DBP: the RTC and BKP take writes
  const auto out = chip.run({{kWrite, RTC_CRL, 0},  // a program clearing the whole register
                             {kRead, RTC_CRL, 0},
                             {kWrite, RTC_CRL, 0xFFFF},
                             {kRead, RTC_CRL, 0},
                             {kWrite, RTC + 0x14, 0},  // DIVL
                             {kRead, RTC + 0x14, 0},
                             {kWrite, IWDG + 0x0C, 3},  // SR
                             {kRead, IWDG + 0x0C, 0},
                             {kWrite, IWDG, 0x5555},  // KR reads 0
                             {kRead, IWDG, 0},
                             {kWrite, WWDG + 8, 1},  // EWIF: software clears it, never sets it
                             {kRead, WWDG + 8, 0},
                             {kWrite, BKP_CSR, 0x3FF},  // CTE, CTI act; TEF, TIF read-only
                             {kRead, BKP_CSR, 0}});
  EXPECT_EQ(out[1], RTOFF);
  EXPECT_EQ(out[3], RTOFF | (1u << 4));  // CNF set; the flags are not set by software
  EXPECT_EQ(out[5], 0x8000u);
  EXPECT_EQ(out[7], 0u);
  EXPECT_EQ(out[9], 0u);
  EXPECT_EQ(out[11], 0u);
  EXPECT_EQ(out[13], 1u << 2);  // TPIE only
}

TEST_F(ChipTest, AlternateFunctionPinOfAnIdlePeripheralSitsAtItsInactiveLevel) {
  constexpr std::uint32_t GPIOA = 0x40010800, GPIOB = 0x40010C00;
  Chip chip;
  // PA2: USART2 TX, idles at the mark level (high). PB13: SPI2 SCK with
  // CPOL 0 and TIM1 CH1N, both low while idle. PB1: TIM3 CH4 not running.
  const auto out = chip.run({{kWrite, RCC_APB2ENR, (1u << 2) | (1u << 3) | 1u},
                             {kWrite, GPIOA + 0x00, 0x44444B44},  // PA2 AF push-pull 50 MHz
                             {kWrite, GPIOB + 0x00, 0x444444B4},  // PB1
                             {kWrite, GPIOB + 0x04, 0x44B44444},  // PB13
                             {kRead, GPIOA + 0x08, 0},
                             {kRead, GPIOB + 0x08, 0}});
  EXPECT_EQ(out[4] & (1u << 2), 1u << 2);
  EXPECT_EQ(out[5] & ((1u << 13) | (1u << 1)), 0u);
  EXPECT_FALSE(chip.board.faulted());
}

constexpr std::uint32_t RTC = 0x40002800, RTC_CRH = RTC, RTC_CRL = RTC + 0x04, RTC_PRLH = RTC + 0x08,
                        RTC_PRLL = RTC + 0x0C, RTC_DIVH = RTC + 0x10, RTC_DIVL = RTC + 0x14, RTC_CNTH = RTC + 0x18,
                        RTC_CNTL = RTC + 0x1C, RTC_ALRH = RTC + 0x20, RTC_ALRL = RTC + 0x24;
constexpr std::uint32_t SECF = 1u << 0, ALRF = 1u << 1, RSF = 1u << 3, CNF = 1u << 4, RTOFF = 1u << 5;
constexpr std::uint32_t LSEON = 1u << 0, LSERDY = 1u << 1, RTCEN = 1u << 15, LSION = 1u << 0, LSIRDY = 1u << 1;

// The RTC's clock started (LSE: RTCSEL 1, LSI: 2) and PRL, CNT and ALR
// set through the configuration sequence.
void start_rtc(Chip& chip, std::uint32_t rtcsel, std::uint32_t prl, std::uint32_t cnt, std::uint32_t alr) {
  chip.run({{kWrite, RCC_APB1ENR, (1u << 28) | (1u << 27)}, {kWrite, PWR_CR, 1u << 8}});
  if (rtcsel == 1) {
    chip.write(RCC_BDCR, LSEON);
    ASSERT_TRUE(chip.board.run_until([&] { return (chip.board.reg("RCC", 0x20) & LSERDY) != 0; }, ms(3500)));
  } else {
    chip.write(RCC_CSR, LSION);
    ASSERT_TRUE(chip.board.run_until([&] { return (chip.board.reg("RCC", 0x24) & LSIRDY) != 0; }, ms(1)));
  }
  const auto out = chip.run({{kWrite, RCC_BDCR, (rtcsel == 1 ? LSEON : 0) | (rtcsel << 8) | RTCEN},
                             {kPoll, RTC_CRL, RTOFF},
                             {kWrite, RTC_CRL, CNF},
                             {kWrite, RTC_PRLH, prl >> 16},
                             {kWrite, RTC_PRLL, prl & 0xFFFF},
                             {kWrite, RTC_CNTH, cnt >> 16},
                             {kWrite, RTC_CNTL, cnt & 0xFFFF},
                             {kWrite, RTC_ALRH, alr >> 16},
                             {kWrite, RTC_ALRL, alr & 0xFFFF},
                             {kWrite, RTC_CRL, 0},
                             {kRead, RTC_CRL, 0},  // the write into the RTC is under way
                             {kPoll, RTC_CRL, RTOFF}});
  EXPECT_GT(out[1], 0u);
  EXPECT_EQ(out[10] & RTOFF, 0u);
  EXPECT_GT(out[11], 0u);
}

// RTCCLK cycles counted so far, as CNT and DIV show them: CNT whole
// periods of PRL + 1 and PRL - DIV cycles into the present one.
std::uint64_t rtc_cycles(const Chip& chip, std::uint32_t prl) {
  const std::uint64_t cnt = (chip.board.reg("RTC", 0x18) << 16) | chip.board.reg("RTC", 0x1C);
  const std::uint32_t div = (chip.board.reg("RTC", 0x10) << 16) | chip.board.reg("RTC", 0x14);
  return cnt * (prl + 1) + (prl - div);
}

TEST_F(ChipTest, RtcCountsRtcclkOverPrlPlusOneFromLseAndLsi) {
  struct Case {
    const char* what;
    std::uint32_t rtcsel, hz;
  };
  for (const Case& c : {Case{"LSE", 1, 32768}, Case{"LSI", 2, 40000}}) {
    SCOPED_TRACE(c.what);
    Chip chip;
    const std::uint32_t prl = c.hz - 1;  // one count a second
    start_rtc(chip, c.rtcsel, prl, 100, 0xFFFFFFFF);
    const Picos t0 = chip.board.now();
    const std::uint64_t c0 = rtc_cycles(chip, prl);
    EXPECT_EQ(c0 / (prl + 1), 100u);
    chip.board.run_for(ms(2500));
    const double cycles = static_cast<double>(rtc_cycles(chip, prl) - c0);
    EXPECT_NEAR(cycles, static_cast<double>(chip.board.now() - t0) * c.hz / 1e12, 1.0);
    EXPECT_EQ((chip.board.reg("RTC", 0x18) << 16 | chip.board.reg("RTC", 0x1C)), 102u);
    EXPECT_NE(chip.read(RTC_CRL) & SECF, 0u);
    EXPECT_TRUE(chip.warnings.empty());
  }
}

TEST_F(ChipTest, RtcTakesSettingsOnlyInConfigurationModeAndResynchronisesAfterReset) {
  Chip chip;
  // On the LSE: a system reset switches the LSI off, not the LSE.
  start_rtc(chip, 1, 32767, 5, 0xFFFFFFFF);
  // Outside configuration mode CNT does not change.
  chip.write(RTC_CNTL, 1000);
  EXPECT_EQ(chip.warnings.size(), 1u);
  EXPECT_LT(chip.read(RTC_CNTL), 1000u);
  // RSF: cleared by software, set again at the next RTCCLK edge.
  const auto out = chip.run({{kWrite, RTC_CRL, ~RSF & 0xFFFF}, {kRead, RTC_CRL, 0}, {kPoll, RTC_CRL, RSF}});
  EXPECT_EQ(out[1] & RSF, 0u);
  EXPECT_NE(out[1] & RTOFF, 0u);  // a whole-register write keeps RTOFF
  EXPECT_GT(out[2], 0u);
  // A system reset clears CRL (RSF too) but the count goes on.
  chip.board.run_for(ms(2000));
  const std::uint32_t before = chip.board.reg("RTC", 0x1C);
  ASSERT_TRUE(chip.system_reset());
  const std::uint32_t after = chip.board.reg("RTC", 0x1C);
  EXPECT_GE(after, before);
  EXPECT_LE(after, before + 1);
  EXPECT_EQ(chip.read(RTC_CRL) & CNF, 0u);  // CRL back to its reset value
  EXPECT_GT(chip.run({{kPoll, RTC_CRL, RSF}})[0], 0u);
  const std::uint32_t now = chip.board.reg("RTC", 0x1C);
  chip.board.run_for(ms(1000));
  EXPECT_EQ(chip.board.reg("RTC", 0x1C), now + 1);
}

TEST_F(ChipTest, RtcAlarmSetsItsFlagTheInterruptAndExtiLine17AtTheAlarmCount) {
  constexpr std::uint32_t EXTI_IMR = 0x40010400, EXTI_RTSR = 0x40010408, EXTI_PR = 0x40010414, NVIC_ISPR0 = 0xE000E200;
  constexpr std::uint32_t ALRIE = 1u << 1;
  Chip chip;
  start_rtc(chip, 2, 39999, 0, 2);
  chip.run({{kWrite, RTC_CRH, ALRIE}, {kWrite, EXTI_RTSR, 1u << 17}, {kWrite, EXTI_IMR, 1u << 17}});
  // Not at the count before the alarm value; at the alarm value. The
  // board is watched every millisecond: an idle board runs from one event
  // to the next, and the count is no event.
  const auto watch = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; ++i) {
      if (cond()) return true;
      chip.board.run_for(ms(1));
    }
    return cond();
  };
  ASSERT_TRUE(watch([&] { return chip.board.reg("RTC", 0x1C) == 1; }));
  EXPECT_EQ(chip.board.reg("RTC", 0x04) & ALRF, 0u);
  ASSERT_TRUE(watch([&] { return (chip.board.reg("RTC", 0x04) & ALRF) != 0; }));
  EXPECT_EQ(chip.board.reg("RTC", 0x1C), 2u);
  const auto out = chip.run({{kRead, RTC_CRL, 0}, {kRead, EXTI_PR, 0}, {kRead, NVIC_ISPR0, 0}});
  EXPECT_NE(out[0] & ALRF, 0u);
  EXPECT_NE(out[1] & (1u << 17), 0u);
  EXPECT_NE(out[2] & (1u << 3), 0u);  // RTC global interrupt pending (not enabled)
}

}  // namespace
