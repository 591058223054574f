// USART1 and the terminal: frame timing from BRR and PCLK2, the TXE/TC/RXNE/
// ORE flag sequences, lost characters and the baud check.
#include <gtest/gtest.h>

#include "regs.hpp"

namespace vbtest {
namespace {

// 10 bits of 625 cycles at 72 MHz: 86.806 us.
constexpr Picos kFrame = vbsim::cycles_to_picos(6250, 72'000'000);
// The terminal's own 115200 frames, n of them after a start.
constexpr Picos term(std::uint64_t n) { return n * 10 * vbsim::kPicosPerSecond / 115200; }

struct UsartBench : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(boot_72mhz(b));
    b.run_for(us(3));
    t0 = usart_up(b);
  }
  FakeBoard b;
  Picos t0 = 0;
};

TEST_F(UsartBench, FrameTimingTxeAndTcAt115200) {
  ASSERT_EQ(kFrame, 86'805'555u);
  // Enabling the transmitter sends one idle frame first; a byte written now waits for it.
  b.wr(US_DR, 'U');
  EXPECT_EQ(b.rd(US_SR) & (TXE | TC), TC);  // TC still set from reset
  b.wr(US_SR, ~TC);                         // cleared by writing 0
  b.run_until(t0 + kFrame - 1);
  EXPECT_FALSE(b.rd(US_SR) & TXE);
  b.run_until(t0 + kFrame);
  EXPECT_EQ(b.rd(US_SR) & (TXE | TC), TXE);  // moved to the shifter
  b.wr(US_DR, 'V');                          // waits in TDR behind 'U'
  b.run_until(t0 + 2 * kFrame - 1);
  EXPECT_TRUE(b.dev().terminal_received().empty());
  b.run_until(t0 + 2 * kFrame);
  EXPECT_EQ(b.rd(US_SR) & (TXE | TC), TXE);  // 'V' took over the shifter: no TC
  b.run_until(t0 + 3 * kFrame);
  EXPECT_EQ(b.rd(US_SR) & (TXE | TC), TXE | TC);
  const auto& got = b.dev().terminal_received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, 'U');
  EXPECT_EQ(got[0].time, t0 + 2 * kFrame);
  EXPECT_EQ(got[1].value, 'V');
  EXPECT_EQ(got[1].time, t0 + 3 * kFrame);
  // An idle transmitter takes a byte at once: TXE is back before any time passes.
  b.run_until(t0 + 5 * kFrame);
  b.wr(US_DR, 'W');
  EXPECT_TRUE(b.rd(US_SR) & TXE);
  b.run_for(kFrame);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].time, t0 + 6 * kFrame);
  EXPECT_EQ(b.dev().lost_tx_chars(), 0u);
  EXPECT_FALSE(b.dev().baud_mismatch());
}

TEST_F(UsartBench, TcClearsByStatusReadThenDataWriteOnly) {
  b.wr(US_SR, ~TC);
  b.run_until(t0 + 2 * kFrame);
  EXPECT_FALSE(b.rd(US_SR) & TC);  // the idle preamble is not a data frame
  (void)b.rd(US_SR);               // seen while TC is 0
  b.wr(US_DR, 'a');
  b.run_until(t0 + 3 * kFrame);
  ASSERT_EQ(b.dev().terminal_received().size(), 1u);
  // A data write without a status read in between leaves TC set.
  b.wr(US_DR, 'b');
  b.run_for(1);
  // The status read must see TC; then the data write clears it.
  EXPECT_TRUE(b.rd(US_SR) & TC);
  b.run_for(kFrame);
  EXPECT_TRUE(b.rd(US_SR) & TC);
  b.wr(US_DR, 'c');
  EXPECT_FALSE(b.rd(US_SR) & TC);
}

TEST_F(UsartBench, CharacterOverwrittenInTdrIsCountedAndNeverSent) {
  b.run_until(t0 + kFrame);  // idle frame done, shifter free
  b.wr(US_DR, 'a');          // straight into the shifter
  b.wr(US_DR, 'b');          // waits in TDR
  b.wr(US_DR, 'c');          // replaces 'b'
  b.run_for(3 * kFrame);
  std::string seen;
  for (const auto& t : b.dev().terminal_received()) seen += static_cast<char>(t.value);
  EXPECT_EQ(seen, "ac");
  EXPECT_EQ(b.dev().lost_tx_chars(), 1u);
  const auto lost = b.records("lost_tx");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].value, 'b');
}

TEST_F(UsartBench, ReceiveRxneOverrunAndStatusThenDataClearing) {
  const Picos s = b.now();
  const std::uint8_t bytes[] = {'A', 'B', 'C'};
  b.dev().terminal_send(bytes);
  b.run_until(s + term(1) - 1);
  EXPECT_FALSE(b.rd(US_SR) & RXNE);
  EXPECT_FALSE(b.irq(37));
  b.run_until(s + term(1));
  EXPECT_TRUE(b.rd(US_SR) & RXNE);
  EXPECT_TRUE(b.irq(37));  // RXNEIE
  EXPECT_EQ(b.rd(US_DR), 'A');
  EXPECT_FALSE(b.rd(US_SR) & RXNE);
  EXPECT_FALSE(b.irq(37));
  b.run_until(s + term(3));  // 'B' never read, 'C' overruns it
  EXPECT_EQ(b.rd(US_SR) & (RXNE | ORE), RXNE | ORE);
  EXPECT_EQ(b.dev().rx_overruns(), 1u);
  EXPECT_TRUE(b.irq(37));
  EXPECT_EQ(b.rd(US_DR), 'B');                // the unread byte survives
  EXPECT_EQ(b.rd(US_SR) & (RXNE | ORE), 0u);  // status then data read cleared both
  EXPECT_FALSE(b.irq(37));
  const auto& sent = b.dev().terminal_sent();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].value, bytes[i]);
    EXPECT_EQ(sent[i].time, s + term(i + 1));
  }
}

TEST_F(UsartBench, OverrunNeedsTheStatusReadBeforeTheDataRead) {
  const std::uint8_t bytes[] = {'x', 'y'};
  (void)b.rd(US_SR);  // an old status read that saw no overrun
  b.dev().terminal_send(bytes);
  b.run_for(term(2));
  (void)b.rd(US_DR);  // no status read since ORE rose
  EXPECT_TRUE(b.rd(US_SR) & ORE);
  (void)b.rd(US_DR);
  EXPECT_FALSE(b.rd(US_SR) & ORE);
}

TEST_F(UsartBench, TerminalBytesQueueBackToBackAndIdleFollowsTheBurst) {
  b.set_bits(US_CR1, 1u << 4);  // IDLEIE
  const Picos s = b.now();
  const std::uint8_t one[] = {'1'}, two[] = {'2'};
  b.dev().terminal_send(one);
  b.run_for(term(1) / 2);
  b.dev().terminal_send(two);  // line busy: starts right after '1'
  b.run_until(s + term(1));
  EXPECT_EQ(b.rd(US_DR), '1');
  b.run_until(s + term(2));
  EXPECT_EQ(b.rd(US_DR), '2');
  EXPECT_FALSE(b.rd(US_SR) & IDLE);
  b.run_until(s + term(2) + kFrame);  // one idle frame at the board's rate
  EXPECT_TRUE(b.rd(US_SR) & IDLE);
  EXPECT_TRUE(b.irq(37));
  (void)b.rd(US_DR);
  EXPECT_FALSE(b.rd(US_SR) & IDLE);
  b.run_for(ms(1));  // IDLE does not come back without a new byte
  EXPECT_FALSE(b.rd(US_SR) & IDLE);
}

TEST_F(UsartBench, BytesArrivingWithTheReceiverOffAreDropped) {
  b.wr(US_CR1, b.rd(US_CR1) & ~(1u << 2));  // RE off
  const std::uint8_t bytes[] = {'q'};
  b.dev().terminal_send(bytes);
  b.run_for(term(1));
  EXPECT_FALSE(b.rd(US_SR) & RXNE);
  EXPECT_EQ(b.dev().rx_dropped(), 1u);
  EXPECT_EQ(b.dev().terminal_sent().size(), 1u);  // it was on the wire all the same
}

TEST_F(UsartBench, TransmitInterruptFollowsTxeAndTc) {
  b.run_until(t0 + kFrame);
  b.wr(US_SR, ~TC);
  b.set_bits(US_CR1, 1u << 7);  // TXEIE
  EXPECT_TRUE(b.irq(37));
  b.wr(US_DR, 'a');
  b.wr(US_DR, 'b');
  EXPECT_FALSE(b.irq(37));
  b.wr(US_CR1, (b.rd(US_CR1) & ~(1u << 7)) | (1u << 6));  // TCIE instead
  b.run_for(kFrame);
  EXPECT_FALSE(b.irq(37));  // 'b' still going out
  b.run_for(kFrame);
  EXPECT_TRUE(b.irq(37));
}

TEST(Usart, BaudMismatchIsFlaggedBeyondTwoPercent) {
  struct Case {
    bool pll;  // 72 MHz, else 8 MHz HSI
    std::uint32_t brr;
    bool mismatch;
    Picos frame;
  };
  const Case cases[] = {
      {true, 0x271, false, vbsim::cycles_to_picos(6250, 72'000'000)},
      {false, 0x45, false, vbsim::cycles_to_picos(690, 8'000'000)},   // 115942 baud, +0.64 %
      {false, 0x271, true, vbsim::cycles_to_picos(6250, 8'000'000)},  // 72 MHz divisor at 8 MHz
      {true, 0x45, true, vbsim::cycles_to_picos(690, 72'000'000)},
      {true, 613, false, vbsim::cycles_to_picos(6130, 72'000'000)},  // +1.96 %
      {true, 610, true, vbsim::cycles_to_picos(6100, 72'000'000)},   // +2.46 %
      {true, 638, true, vbsim::cycles_to_picos(6380, 72'000'000)},   // -2.04 %
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brr);
    FakeBoard b;
    if (c.pll) ASSERT_TRUE(boot_72mhz(b));
    const Picos t0 = usart_up(b, c.brr);
    b.wr(US_DR, 'k');
    b.run_for(3 * c.frame);
    EXPECT_EQ(b.dev().baud_mismatch(), c.mismatch);
    EXPECT_EQ(b.records("baud_mismatch").size(), c.mismatch ? 1u : 0u);
    // The bytes still reach the terminal, timed by the board's own rate.
    ASSERT_EQ(b.dev().terminal_received().size(), 1u);
    EXPECT_EQ(b.dev().terminal_received()[0].time, t0 + 2 * c.frame);
  }
}

}  // namespace
}  // namespace vbtest
