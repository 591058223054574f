// The timers' input side against the fake board at 8 MHz: a capture
// register in input mode, its flags, and the trigger chain between timers.
#include <gtest/gtest.h>

#include "regs.hpp"

namespace vbtest {
namespace {

constexpr std::uint32_t TIM5 = 0x40000C00, TIM3 = 0x40000400, TIM4 = 0x40000800;
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, SR = 0x10, CCMR1 = 0x18, CCER = 0x20, CNT = 0x24,
                        PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, EGR = 0x14;
constexpr std::uint32_t CEN = 1, CC1IF = 1u << 1, CC1OF = 1u << 9, UIF = 1;

// KEY1's pin PA0 is TIM5_CH1.
TEST(TimerInputs, CaptureRegisterIsReadOnlyItsReadClearsTheFlagAndAnUnreadOneOvercaptures) {
  FakeBoard b;
  b.set_bits(RCC_APB2ENR, 1u << 2);  // GPIOA
  b.set_bits(RCC_APB1ENR, 1u << 3);
  b.wr(TIM5 + CCMR1, 1);  // IC1 on TI1
  b.wr(TIM5 + CCER, 1);
  b.wr(TIM5 + CR1, CEN);
  b.run_for(us(100));
  b.dev().drive_pin('A', 0, true);
  const std::uint32_t first = b.rd(TIM5 + CNT);
  EXPECT_EQ(b.rd(TIM5 + SR) & (CC1IF | CC1OF), CC1IF);
  b.wr(TIM5 + CCR1, 0x1234);  // read-only while the channel captures
  EXPECT_EQ(b.rd(TIM5 + CCR1), first);
  EXPECT_EQ(b.rd(TIM5 + SR) & CC1IF, 0u);  // cleared by that read
  // Falling edges are not active with CC1P clear; two rising edges, the
  // first capture unread: overcapture.
  b.run_for(us(10));
  b.dev().drive_pin('A', 0, false);
  EXPECT_EQ(b.rd(TIM5 + SR) & CC1IF, 0u);
  b.dev().drive_pin('A', 0, true);
  b.run_for(us(10));
  b.dev().drive_pin('A', 0, false);
  b.dev().drive_pin('A', 0, true);
  EXPECT_EQ(b.rd(TIM5 + SR) & (CC1IF | CC1OF), CC1IF | CC1OF);
  // CCxOF is cleared by writing 0, as the other flags.
  b.wr(TIM5 + SR, ~CC1OF & 0xFFFF);
  EXPECT_EQ(b.rd(TIM5 + SR) & CC1OF, 0u);
}

// A chain: TIM4 counts TIM3's updates (ITR2 of TIM4 is TIM3), TIM3 counts
// at 8 MHz / 8. Stopping the master stops the slave; a UG of the master is
// a TRGO pulse with MMS update.
TEST(TimerInputs, SlaveInExternalClockModeFollowsItsMasterUpdateByUpdate) {
  FakeBoard b;
  b.set_bits(RCC_APB1ENR, (1u << 1) | (1u << 2));
  b.wr(TIM4 + SMCR, (2u << 4) | 7u);  // TS ITR2, external clock mode 1
  b.wr(TIM4 + ARR, 3);
  b.wr(TIM4 + CR1, CEN);
  b.wr(TIM3 + PSC, 7);
  b.wr(TIM3 + ARR, 9);  // an update each 10 us
  b.wr(TIM3 + CR2, 2u << 4);
  b.wr(TIM3 + EGR, 1);
  EXPECT_EQ(b.rd(TIM4 + CNT), 1u);
  b.wr(TIM3 + CR1, CEN);
  b.run_for(us(25));
  EXPECT_EQ(b.rd(TIM4 + CNT), 3u);
  b.run_for(us(10));
  EXPECT_EQ(b.rd(TIM4 + CNT), 0u);  // wrapped at ARR 3, with its own update
  EXPECT_EQ(b.rd(TIM4 + SR) & UIF, UIF);
  b.wr(TIM3 + CR1, 0);
  b.run_for(us(100));
  EXPECT_EQ(b.rd(TIM4 + CNT), 0u);
}

}  // namespace
}  // namespace vbtest
