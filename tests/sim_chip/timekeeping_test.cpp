// The CRC unit and the register rules of blocks without a model of their
// own, through the chip_poke image: known CRC-32 vectors, bits the manual
// makes read-only, and pins handed to a peripheral's alternate function.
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

}  // namespace
