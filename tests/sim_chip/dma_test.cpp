// DMA1's seven channels through the chip_poke image: memory-to-memory on
// every channel, arbitration by software priority then channel number, the
// half and full transfer flags with their interrupts, and bus errors.
#include <numeric>
#include <string>

#include "chip.hpp"

namespace {

using namespace chiptest;
using vbsim::Picos;

constexpr std::uint32_t DMA1 = 0x40020000, ISR = DMA1, IFCR = DMA1 + 0x04;
constexpr std::uint32_t ccr(int n) { return DMA1 + 0x08 + 20u * static_cast<std::uint32_t>(n - 1); }
constexpr std::uint32_t cndtr(int n) { return ccr(n) + 4; }
constexpr std::uint32_t cpar(int n) { return ccr(n) + 8; }
constexpr std::uint32_t cmar(int n) { return ccr(n) + 12; }
constexpr std::uint32_t tcif(int n) { return 2u << (4 * (n - 1)); }
constexpr std::uint32_t htif(int n) { return 4u << (4 * (n - 1)); }
constexpr std::uint32_t teif(int n) { return 8u << (4 * (n - 1)); }
// CCR: memory-to-memory, words, both addresses incremented
constexpr std::uint32_t EN = 1, TCIE = 2, HTIE = 4, TEIE = 8;
constexpr std::uint32_t kCopyWords = (1u << 14) | (2u << 10) | (2u << 8) | (1u << 7) | (1u << 6);
constexpr std::uint32_t pl(std::uint32_t p) { return p << 12; }
constexpr std::uint32_t NVIC_ISER0 = 0xE000E100;

constexpr std::uint32_t kSrc = 0x20008000, kWords = 400;
constexpr std::uint32_t dst(int n) { return 0x2000A000 + 0x800u * static_cast<std::uint32_t>(n - 1); }

std::vector<std::uint32_t> pattern(std::uint32_t seed) {
  std::vector<std::uint32_t> v(kWords);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

std::vector<Op> copy(int n, std::uint32_t ccr_bits, std::uint32_t words = kWords) {
  return {{kWrite, cpar(n), kSrc},
          {kWrite, cmar(n), dst(n)},
          {kWrite, cndtr(n), words},
          {kWrite, ccr(n), kCopyWords | ccr_bits | EN}};
}

class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(DmaTest, MemoryToMemoryOnEveryChannel) {
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    Chip chip;
    const auto src = pattern(0x1000u * static_cast<std::uint32_t>(n));
    chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
    auto ops = std::vector<Op>{{kWrite, RCC_AHBENR, 0x15}};
    const auto c = copy(n, 0);
    ops.insert(ops.end(), c.begin(), c.end());
    ops.push_back({kPoll, ISR, tcif(n)});
    ops.push_back({kRead, cndtr(n), 0});
    const auto out = chip.run(ops);
    EXPECT_GT(out[out.size() - 2], 0u);
    EXPECT_EQ(out.back(), 0u);
    std::vector<std::uint32_t> got(kWords);
    chip.board.read_bytes(dst(n), got.data(), got.size() * 4);
    EXPECT_EQ(got, src);
  }
}

// Channel 7 starts a block first; channel 6 asks for the bus a moment later.
// The higher software priority wins, and on a tie the lower channel number.
TEST_F(DmaTest, ArbitrationBySoftwarePriorityThenChannelNumber) {
  struct Case {
    const char* what;
    std::uint32_t pl7, pl6;
    int first;
  };
  const Case cases[] = {{"channel 7 very high, 6 low", 3, 0, 7},
                        {"channel 7 low, 6 high", 0, 2, 6},
                        {"both medium: the lower number", 1, 1, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    const auto src = pattern(7);
    chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
    chip.run({{kWrite, RCC_AHBENR, 0x15}});
    auto ops = copy(7, pl(c.pl7));
    const auto six = copy(6, pl(c.pl6));
    ops.insert(ops.end(), six.begin(), six.end());
    chip.run(ops);
    const auto flags = [&] { return chip.board.reg("DMA1", 0x00); };
    ASSERT_TRUE(chip.board.run_until([&] { return (flags() & (tcif(6) | tcif(7))) != 0; }, ms(5)));
    EXPECT_EQ(flags() & (tcif(6) | tcif(7)), tcif(c.first));
    const Picos first_done = chip.board.now();
    ASSERT_TRUE(chip.board.run_until([&] { return (flags() & (tcif(6) | tcif(7))) == (tcif(6) | tcif(7)); }, ms(5)));
    // One channel at a time: the other block ends (nearly) a whole block
    // later, not interleaved with the first.
    const double block = kWords * 5 * 125'000.0;  // five HCLK cycles a word at 8 MHz
    EXPECT_GT(static_cast<double>(chip.board.now() - first_done), 0.85 * block);
    for (int n : {6, 7}) {
      std::vector<std::uint32_t> got(kWords);
      chip.board.read_bytes(dst(n), got.data(), got.size() * 4);
      EXPECT_EQ(got, src) << "channel " << n;
    }
  }
}

TEST_F(DmaTest, BlockTakesItsTransferTimeAndRaisesHalfThenFull) {
  Chip chip;
  const auto src = pattern(3);
  chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
  chip.run({{kWrite, RCC_AHBENR, 0x15}});
  const auto flags = [&] { return chip.board.reg("DMA1", 0x00); };
  // Handed to the image without waiting: the host watches from the start.
  const auto ops = copy(5, 0);
  chip.board.write_bytes(*chip.board.symbol_address("g_ops"), ops.data(), ops.size() * sizeof(Op));
  chip.board.write_symbol<std::uint32_t>("g_count", static_cast<std::uint32_t>(ops.size()));
  chip.board.write_symbol<std::uint32_t>("g_go", 1);
  const Picos start = chip.board.now();
  ASSERT_TRUE(chip.board.run_until([&] { return (flags() & htif(5)) != 0; }, ms(5)));
  const Picos half = chip.board.now() - start;
  EXPECT_EQ(flags() & tcif(5), 0u);
  ASSERT_TRUE(chip.board.run_until([&] { return (flags() & tcif(5)) != 0; }, ms(5)));
  const Picos full = chip.board.now() - start;
  // Five HCLK cycles a word at 8 MHz, after the few instructions that set
  // the channel up.
  constexpr double kBlock = kWords * 5 * 125'000.0;
  EXPECT_NEAR(static_cast<double>(full), kBlock, 0.08 * kBlock);
  EXPECT_NEAR(static_cast<double>(full - half), kBlock / 2, 2 * 125'000.0);
}

TEST_F(DmaTest, InterruptsForHalfAndFullTransferReachTheirHandlers) {
  Chip chip;
  const auto src = pattern(11);
  chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
  chip.run({{kWrite, RCC_AHBENR, 0x15}, {kWrite, NVIC_ISER0, 0x7Fu << 11}});
  // Channel 3, interrupts on both flags: the handler runs twice, clearing
  // the flags each time.
  auto ops = copy(3, HTIE | TCIE);
  ops.push_back({kSpin, 0, 4000});
  chip.run(ops);
  std::array<std::uint32_t, 7> irqs{}, isr{};
  chip.board.read_bytes(*chip.board.symbol_address("g_dma_irqs"), irqs.data(), sizeof irqs);
  chip.board.read_bytes(*chip.board.symbol_address("g_dma_isr"), isr.data(), sizeof isr);
  EXPECT_EQ(irqs, (std::array<std::uint32_t, 7>{0, 0, 2, 0, 0, 0, 0}));
  EXPECT_NE(isr[2] & tcif(3), 0u) << "the second call saw the transfer complete";
  EXPECT_EQ(chip.board.reg("DMA1", 0x00), 0u);
}

TEST_F(DmaTest, ABusErrorSetsTeifAndStopsTheChannel) {
  Chip chip;
  chip.run({{kWrite, RCC_AHBENR, 0x15}, {kWrite, NVIC_ISER0, 1u << 17}});
  const auto out = chip.run({{kWrite, cpar(7), kSrc},
                             {kWrite, cmar(7), 0x40001800},  // a reserved gap of the map
                             {kWrite, cndtr(7), 4},
                             {kWrite, ccr(7), kCopyWords | TEIE | EN},
                             {kSpin, 0, 200},
                             {kRead, ccr(7), 0},
                             {kRead, cndtr(7), 0}});
  EXPECT_EQ(out[5] & EN, 0u);
  EXPECT_EQ(out[6], 4u);
  std::array<std::uint32_t, 7> irqs{}, isr{};
  chip.board.read_bytes(*chip.board.symbol_address("g_dma_irqs"), irqs.data(), sizeof irqs);
  chip.board.read_bytes(*chip.board.symbol_address("g_dma_isr"), isr.data(), sizeof isr);
  EXPECT_EQ(irqs[6], 1u);
  EXPECT_NE(isr[6] & teif(7), 0u);
  EXPECT_FALSE(chip.board.faulted()) << "the processor does not see the DMA's bus error";
}

TEST_F(DmaTest, ClearingAChannelsFlagsLeavesTheOthers) {
  Chip chip;
  const auto src = pattern(1);
  chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
  auto ops = std::vector<Op>{{kWrite, RCC_AHBENR, 0x15}};
  for (int n : {2, 4}) {
    const auto c = copy(n, 0, 8);
    ops.insert(ops.end(), c.begin(), c.end());
  }
  ops.push_back({kPoll, ISR, tcif(2)});
  ops.push_back({kPoll, ISR, tcif(4)});
  ops.push_back({kRead, ISR, 0});
  ops.push_back({kWrite, IFCR, 1u << 4});  // CGIF2
  ops.push_back({kRead, ISR, 0});
  const auto out = chip.run(ops);
  constexpr std::uint32_t kTwo = 0xFu << 4, kFour = 0xFu << 12;
  EXPECT_EQ(out[out.size() - 3] & kTwo, 0x7u << 4) << "GIF, TCIF, HTIF";
  EXPECT_EQ(out.back() & kTwo, 0u);
  EXPECT_EQ(out.back() & kFour, 0x7u << 12);
}

// USART1 asks channel 4 for each byte to send and channel 5 for each byte
// received.
TEST_F(DmaTest, Usart1SendsAndReceivesThroughChannelsFourAndFive) {
  constexpr std::uint32_t GPIOA_CRH = 0x40010804, US_DR = 0x40013804, US_BRR = 0x40013808, US_CR1 = 0x4001380C,
                          US_CR3 = 0x40013814;
  Chip chip;
  const char text[] = "hello, DMA";
  chip.board.write_bytes(kSrc, text, sizeof text - 1);
  chip.run({{kWrite, RCC_AHBENR, 0x15},
            {kWrite, RCC_APB2ENR, (1u << 14) | (1u << 2)},
            {kWrite, GPIOA_CRH, 0x444444B4},  // PA9 alternate-function push-pull, PA10 input
            {kWrite, US_BRR, 0x45},           // 115200 from 8 MHz
            {kWrite, US_CR3, (1u << 7) | (1u << 6)},
            {kWrite, cpar(5), US_DR},
            {kWrite, cmar(5), dst(5)},
            {kWrite, cndtr(5), 3},
            {kWrite, ccr(5), (1u << 7) | EN},  // peripheral to memory, bytes
            {kWrite, US_CR1, (1u << 13) | (1u << 3) | (1u << 2)},
            {kWrite, cpar(4), US_DR},
            {kWrite, cmar(4), kSrc},
            {kWrite, cndtr(4), sizeof text - 1},
            {kWrite, ccr(4), (1u << 7) | (1u << 4) | EN}});  // memory to peripheral
  chip.board.send("xyz");
  chip.board.run_for(ms(2));
  EXPECT_EQ(chip.board.output(), "hello, DMA");
  char got[4] = {};
  chip.board.read_bytes(dst(5), got, 3);
  EXPECT_STREQ(got, "xyz");
  const auto isr = chip.board.reg("DMA1", 0x00);
  EXPECT_NE(isr & tcif(4), 0u);
  EXPECT_NE(isr & tcif(5), 0u);
  EXPECT_EQ(chip.board.devices().lost_tx_chars(), 0u);
  EXPECT_EQ(chip.board.devices().rx_overruns(), 0u);
}

// A buffer sent by DMA goes out back to back at the line rate; the
// channel's TC comes when the last byte is handed to the USART, whose own
// TC comes only once that byte's stop bit is out.
TEST_F(DmaTest, Usart1TransmitByDmaRunsAtTheLineRateAndEndsWithTheUsartsTc) {
  constexpr std::uint32_t GPIOA_CRH = 0x40010804, US_SR = 0x40013800, US_DR = 0x40013804, US_BRR = 0x40013808,
                          US_CR1 = 0x4001380C, US_CR3 = 0x40013814, TC = 1u << 6;
  constexpr std::uint32_t kBrr = 0x45;  // 115942 baud from PCLK2 = 8 MHz
  Chip chip;
  const std::string text = "The current vol = 1200\r\n";
  chip.board.write_bytes(kSrc, text.data(), text.size());
  const auto out = chip.run({{kWrite, RCC_AHBENR, 0x15},
                             {kWrite, RCC_APB2ENR, (1u << 14) | (1u << 2)},
                             {kWrite, GPIOA_CRH, 0x444444B4},
                             {kWrite, US_BRR, kBrr},
                             {kWrite, US_CR3, 1u << 7},                 // DMAT
                             {kWrite, US_CR1, (1u << 13) | (1u << 3)},  // UE, TE
                             {kWrite, US_SR, ~TC},                      // TC cleared before the transfer
                             {kWrite, cpar(4), US_DR},
                             {kWrite, cmar(4), kSrc},
                             {kWrite, cndtr(4), static_cast<std::uint32_t>(text.size())},
                             {kWrite, ccr(4), (1u << 7) | (1u << 4) | EN},
                             {kPoll, ISR, tcif(4)},
                             {kRead, US_SR, 0},
                             {kPoll, US_SR, TC}},
                            ms(20));
  EXPECT_GT(out[11], 0u) << "channel 4 never completed";
  EXPECT_EQ(out[12] & TC, 0u) << "USART TC before the last byte was out";
  EXPECT_GT(out[13], 0u) << "USART TC never came";
  EXPECT_EQ(chip.board.output(), text);
  const auto& sent = chip.board.devices().terminal_received();
  ASSERT_EQ(sent.size(), text.size());
  const Picos frame = vbsim::cycles_to_picos(10 * kBrr, 8'000'000);  // start, 8 data, stop
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].time - sent[i - 1].time, frame) << i;
  EXPECT_EQ(chip.board.devices().lost_tx_chars(), 0u);
}

// What the models add (mem-to-mem progress, arbitration, ADC ranks, pin
// warnings) is part of a snapshot: a board restored mid-block runs on the same.
TEST_F(DmaTest, ARestoredBoardFinishesTheBlockAtTheSameTime) {
  Chip chip;
  const auto src = pattern(5);
  chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
  chip.run({{kWrite, RCC_AHBENR, 0x15}});
  auto ops = copy(7, pl(0) | TCIE);
  const auto six = copy(6, pl(2));
  ops.insert(ops.end(), six.begin(), six.end());
  chip.run(ops);
  const auto snap = chip.board.snapshot();
  const auto finish = [&] {
    EXPECT_TRUE(chip.board.run_until([&] { return (chip.board.reg("DMA1", 0x00) & tcif(7)) != 0; }, ms(5)));
    std::vector<std::uint32_t> got(kWords);
    chip.board.read_bytes(dst(7), got.data(), got.size() * 4);
    return std::pair{chip.board.now(), got};
  };
  const auto first = finish();
  chip.board.restore(snap);
  const auto again = finish();
  EXPECT_EQ(again.first, first.first);
  EXPECT_EQ(again.second, src);
}

}  // namespace
