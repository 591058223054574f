// DMA2's five channels through the chip_poke image: memory-to-memory on
// every channel with its own vector (channels 4 and 5 on one line, held up
// while either wants it), the requests the manual assigns to DMA2 (UART4,
// SPI3, TIM5..TIM8, the DAC channels) reaching their channel and not
// DMA1's, and a block under way kept by snapshots and checkpoints.
#include <numeric>
#include <string>

#include "chip.hpp"
#include "vbsim/checkpoint.hpp"

namespace {

using namespace chiptest;
using vbsim::Picos;

constexpr std::uint32_t DMA1 = 0x40020000, DMA2 = 0x40020400;
constexpr std::uint32_t ccr(std::uint32_t dma, int n) { return dma + 0x08 + 20u * static_cast<std::uint32_t>(n - 1); }
constexpr std::uint32_t cndtr(std::uint32_t dma, int n) { return ccr(dma, n) + 4; }
constexpr std::uint32_t cpar(std::uint32_t dma, int n) { return ccr(dma, n) + 8; }
constexpr std::uint32_t cmar(std::uint32_t dma, int n) { return ccr(dma, n) + 12; }
constexpr std::uint32_t tcif(int n) { return 2u << (4 * (n - 1)); }
constexpr std::uint32_t cgif(int n) { return 1u << (4 * (n - 1)); }
constexpr std::uint32_t EN = 1, TCIE = 2, DIR = 1u << 4, MINC = 1u << 7;
constexpr std::uint32_t kCopyWords = (1u << 14) | (2u << 10) | (2u << 8) | MINC | (1u << 6);
constexpr std::uint32_t kBothDma = 0x17;  // DMA1, DMA2, SRAM, FLITF
constexpr std::uint32_t NVIC_ISER1 = 0xE000E104, NVIC_ISPR1 = 0xE000E204, NVIC_ICPR1 = 0xE000E284;
constexpr std::uint32_t kSrc = 0x20008000, kWords = 64;
constexpr std::uint32_t dst(int n) { return 0x2000A000 + 0x400u * static_cast<std::uint32_t>(n - 1); }

std::vector<std::uint32_t> pattern(std::uint32_t seed, std::uint32_t n = kWords) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

std::vector<Op> copy(int n, std::uint32_t ccr_bits, std::uint32_t words = kWords) {
  return {{kWrite, cpar(DMA2, n), kSrc},
          {kWrite, cmar(DMA2, n), dst(n)},
          {kWrite, cndtr(DMA2, n), words},
          {kWrite, ccr(DMA2, n), kCopyWords | ccr_bits | EN}};
}

// Channels of DMA1 set up as if they were the requester's, to show that a
// request misrouted there would be taken (the count would fall).
std::vector<Op> decoys(std::initializer_list<int> channels, std::uint32_t periph) {
  std::vector<Op> v;
  for (int n : channels)
    v.insert(v.end(), {{kWrite, cpar(DMA1, n), periph},
                       {kWrite, cmar(DMA1, n), 0x2000E000},
                       {kWrite, cndtr(DMA1, n), 4},
                       {kWrite, ccr(DMA1, n), EN}});
  return v;
}

std::array<std::uint32_t, 4> dma2_irqs(Chip& chip) {
  std::array<std::uint32_t, 4> v{};
  chip.board.read_bytes(*chip.board.symbol_address("g_dma2_irqs"), v.data(), sizeof v);
  return v;
}

class Dma2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

// Vectors 56, 57, 58 for channels 1..3; 59 for both 4 and 5 (high density).
TEST_F(Dma2Test, MemoryToMemoryOnEveryChannelInterruptsOnItsVector) {
  struct Case {
    int channel;
    std::size_t vector;  // index into the handlers: 56 + vector
  };
  const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    Chip chip;
    const auto src = pattern(0x100u * static_cast<std::uint32_t>(c.channel));
    chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
    auto ops = std::vector<Op>{{kWrite, RCC_AHBENR, kBothDma}, {kWrite, NVIC_ISER1, 0xFu << 24}};
    const auto cp = copy(c.channel, TCIE);
    ops.insert(ops.end(), cp.begin(), cp.end());
    ops.push_back({kSpin, 0, 2000});
    ops.push_back({kRead, cndtr(DMA2, c.channel), 0});
    const auto out = chip.run(ops);
    EXPECT_EQ(out.back(), 0u);
    std::vector<std::uint32_t> got(kWords);
    chip.board.read_bytes(dst(c.channel), got.data(), got.size() * 4);
    EXPECT_EQ(got, src);
    std::array<std::uint32_t, 4> want{};
    want.at(c.vector) = 1;
    EXPECT_EQ(dma2_irqs(chip), want);
    std::array<std::uint32_t, 4> isr{};
    chip.board.read_bytes(*chip.board.symbol_address("g_dma2_isr"), isr.data(), sizeof isr);
    EXPECT_NE(isr.at(c.vector) & tcif(c.channel), 0u);
    EXPECT_EQ(chip.board.reg("DMA2", 0x00), 0u) << "the handler cleared the flags";
    EXPECT_EQ(chip.board.reg("DMA1", 0x00), 0u);
    std::array<std::uint32_t, 7> dma1{};
    chip.board.read_bytes(*chip.board.symbol_address("g_dma_irqs"), dma1.data(), sizeof dma1);
    EXPECT_EQ(dma1, (std::array<std::uint32_t, 7>{})) << "no DMA1 vector taken";
  }
}

// The shared line stays up while either channel's enabled flag is set: a
// pending bit cleared by software comes back until both are cleared.
TEST_F(Dma2Test, ChannelsFourAndFiveHoldTheirSharedLineTogether) {
  Chip chip;
  const auto src = pattern(9);
  chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
  auto ops = std::vector<Op>{{kWrite, RCC_AHBENR, kBothDma}};
  for (int n : {4, 5}) {
    const auto cp = copy(n, TCIE, 8);
    ops.insert(ops.end(), cp.begin(), cp.end());
  }
  constexpr std::uint32_t kLine = 1u << (59 - 32);
  ops.insert(ops.end(), {{kPoll, DMA2, tcif(4)},
                         {kPoll, DMA2, tcif(5)},
                         {kWrite, NVIC_ICPR1, kLine},
                         {kRead, NVIC_ISPR1, 0},
                         {kWrite, DMA2 + 0x04, cgif(5)},
                         {kWrite, NVIC_ICPR1, kLine},
                         {kRead, NVIC_ISPR1, 0},
                         {kWrite, DMA2 + 0x04, cgif(4)},
                         {kWrite, NVIC_ICPR1, kLine},
                         {kRead, NVIC_ISPR1, 0}});
  const auto out = chip.run(ops);
  const std::size_t e = out.size();
  EXPECT_NE(out[e - 7] & kLine, 0u) << "both channels want it";
  EXPECT_NE(out[e - 4] & kLine, 0u) << "channel 4 still wants it";
  EXPECT_EQ(out[e - 1] & kLine, 0u) << "neither wants it";
  EXPECT_EQ(out[e - 1] & (0x7u << 24), 0u) << "channels 1..3 never raised theirs";
}

// UART4 asks channel 5 for each byte to send and channel 3 for each byte
// received, at 10 000 baud (PCLK1 8 MHz / 800), TX on PC10, RX on PC11.
TEST_F(Dma2Test, Uart4SendsAndReceivesThroughChannelsFiveAndThree) {
  constexpr std::uint32_t UART4 = 0x40004C00, GPIOC = 0x40011000;
  constexpr std::uint32_t kOut = 0x20008000, kIn = 0x20008100;
  Chip chip;
  const char text[] = "DMA2";
  chip.board.write_bytes(kOut, text, 4);
  auto ops = std::vector<Op>{{kWrite, RCC_AHBENR, kBothDma},
                             {kWrite, RCC_APB2ENR, 1u << 4},
                             {kWrite, RCC_APB1ENR, 1u << 19},
                             {kWrite, GPIOC + 0x04, 0x44448B44},  // PC10 AF push-pull, PC11 input pulled up
                             {kWrite, GPIOC + 0x0C, 1u << 11},
                             {kWrite, UART4 + 0x08, 800},
                             {kWrite, UART4 + 0x0C, (1u << 13) | (1u << 3) | (1u << 2)}};
  const auto d = decoys({3, 5}, UART4 + 0x04);
  ops.insert(ops.end(), d.begin(), d.end());
  ops.insert(ops.end(), {{kWrite, cpar(DMA2, 5), UART4 + 0x04},
                         {kWrite, cmar(DMA2, 5), kOut},
                         {kWrite, cndtr(DMA2, 5), 4},
                         {kWrite, ccr(DMA2, 5), MINC | DIR | EN},
                         {kWrite, cpar(DMA2, 3), UART4 + 0x04},
                         {kWrite, cmar(DMA2, 3), kIn},
                         {kWrite, cndtr(DMA2, 3), 3},
                         {kWrite, ccr(DMA2, 3), MINC | EN},
                         {kWrite, UART4 + 0x14, (1u << 7) | (1u << 6)}});  // DMAT, DMAR
  chip.run(ops);
  const std::uint8_t back[] = {'x', 'y', 'z'};
  chip.board.devices().serial_send("UART4", back);
  chip.board.run_for(ms(8));
  std::string out;
  for (const auto& b : chip.board.devices().serial_received("UART4")) out.push_back(static_cast<char>(b.value));
  EXPECT_EQ(out, "DMA2");
  char in[4] = {};
  chip.board.read_bytes(kIn, in, 3);
  EXPECT_EQ(std::string(in, 3), "xyz");
  EXPECT_EQ(chip.board.reg("DMA2", 0x00) & (tcif(3) | tcif(5)), tcif(3) | tcif(5));
  EXPECT_EQ(chip.board.reg("DMA1", 0x0C + 20 * 2), 4u) << "DMA1 channel 3 took a request";
  EXPECT_EQ(chip.board.reg("DMA1", 0x0C + 20 * 4), 4u) << "DMA1 channel 5 took a request";
}

// SPI3 (SCK PB3, MISO PB4, MOSI PB5) with MOSI wired to MISO: channel 2
// feeds the transmitter, channel 1 empties the receiver.
TEST_F(Dma2Test, Spi3LoopbackThroughChannelsTwoAndOne) {
  constexpr std::uint32_t SPI3 = 0x40003C00, GPIOB = 0x40010C00;
  constexpr std::uint32_t kOut = 0x20008000, kIn = 0x20008100;
  Chip chip;
  chip.board.devices().attach("spi3:loopback");
  const char text[] = "spi3 wire";
  constexpr std::uint32_t n = sizeof text - 1;
  chip.board.write_bytes(kOut, text, n);
  auto ops = std::vector<Op>{{kWrite, RCC_AHBENR, kBothDma},
                             {kWrite, RCC_APB2ENR, 1u << 3},
                             {kWrite, RCC_APB1ENR, 1u << 15},
                             {kWrite, GPIOB + 0x00, 0x44B4B444}};
  const auto d = decoys({1, 2}, SPI3 + 0x0C);
  ops.insert(ops.end(), d.begin(), d.end());
  ops.insert(ops.end(), {{kWrite, cpar(DMA2, 1), SPI3 + 0x0C},
                         {kWrite, cmar(DMA2, 1), kIn},
                         {kWrite, cndtr(DMA2, 1), n},
                         {kWrite, ccr(DMA2, 1), MINC | EN},
                         {kWrite, cpar(DMA2, 2), SPI3 + 0x0C},
                         {kWrite, cmar(DMA2, 2), kOut},
                         {kWrite, cndtr(DMA2, 2), n},
                         {kWrite, ccr(DMA2, 2), MINC | DIR | EN},
                         // master, software NSS, PCLK1 / 16
                         {kWrite, SPI3 + 0x00, (1u << 2) | (1u << 9) | (1u << 8) | (1u << 6) | (3u << 3)},
                         {kWrite, SPI3 + 0x04, 3},  // RXDMAEN, TXDMAEN
                         {kPoll, DMA2, tcif(1)}});
  const auto out = chip.run(ops);
  EXPECT_GT(out.back(), 0u) << "the receive channel never completed";
  std::string in(n, '\0');
  chip.board.read_bytes(kIn, in.data(), n);
  EXPECT_EQ(in, std::string(text, n));
  EXPECT_EQ(chip.board.reg("DMA1", 0x0C), 4u);
  EXPECT_EQ(chip.board.reg("DMA1", 0x0C + 20), 4u);
}

// Each timer request the manual maps to DMA2, one at a time: a period of
// 100 us (8 MHz / 8 / 100), compare channels matching once a period; the
// assigned channel of DMA2 takes one transfer a period, no other channel
// of either controller any.
TEST_F(Dma2Test, TimerRequestsGoToTheirDma2Channel) {
  constexpr std::uint32_t TIM5 = 0x40000C00, TIM6 = 0x40001000, TIM7 = 0x40001400, TIM8 = 0x40013400;
  constexpr std::uint32_t DIER = 0x0C, EGR = 0x14, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, UDE = 1u << 8;
  constexpr auto CCDE = [](int ch) { return 1u << (9 + ch); };
  struct Case {
    const char* what;
    std::uint32_t tim, dier;
    bool basic;
    int channel;
  };
  const Case cases[] = {
      {"TIM5 UP", TIM5, UDE, false, 2},      {"TIM5 CC1", TIM5, CCDE(0), false, 5},
      {"TIM5 CC2", TIM5, CCDE(1), false, 4}, {"TIM5 CC3", TIM5, CCDE(2), false, 2},
      {"TIM5 CC4", TIM5, CCDE(3), false, 1}, {"TIM6 UP", TIM6, UDE, true, 3},
      {"TIM7 UP", TIM7, UDE, true, 4},       {"TIM8 UP", TIM8, UDE, false, 1},
      {"TIM8 CC1", TIM8, CCDE(0), false, 3}, {"TIM8 CC2", TIM8, CCDE(1), false, 5},
      {"TIM8 CC3", TIM8, CCDE(2), false, 1}, {"TIM8 CC4", TIM8, CCDE(3), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    std::vector<Op> ops{{kWrite, RCC_AHBENR, kBothDma},
                        {kWrite, RCC_APB1ENR, 0x38},  // TIM5, TIM6, TIM7
                        {kWrite, RCC_APB2ENR, 1u << 13}};
    for (std::uint32_t dma : {DMA1, DMA2})
      for (int n = 1; n <= (dma == DMA1 ? 7 : 5); ++n)
        ops.insert(ops.end(), {{kWrite, cndtr(dma, n), 100},
                               {kWrite, cpar(dma, n), 0x20004000},
                               {kWrite, cmar(dma, n), 0x20004100},
                               {kWrite, ccr(dma, n), 0xA00 | EN}});
    ops.insert(ops.end(), {{kWrite, c.tim + PSC, 7}, {kWrite, c.tim + ARR, 99}});
    if (!c.basic)
      for (std::uint32_t k = 0; k < 4; ++k) ops.push_back({kWrite, c.tim + CCR1 + 4 * k, 50});
    ops.insert(ops.end(), {{kWrite, c.tim + EGR, 1}, {kWrite, c.tim + DIER, c.dier}, {kWrite, c.tim, 1}});
    chip.run(ops);
    const auto left = [&] { return chip.board.reg("DMA2", 0x0C + 20 * static_cast<std::uint32_t>(c.channel - 1)); };
    ASSERT_TRUE(chip.board.run_until([&] { return left() <= 99; }, ms(1)));
    const Picos first = chip.board.now();
    ASSERT_TRUE(chip.board.run_until([&] { return left() <= 89; }, ms(2)));
    EXPECT_NEAR(static_cast<double>(chip.board.now() - first), static_cast<double>(us(1000)), 1e6)
        << "one request a period";
    for (int n = 1; n <= 5; ++n)
      EXPECT_EQ(chip.board.reg("DMA2", 0x0C + 20 * static_cast<std::uint32_t>(n - 1)), n == c.channel ? 89u : 100u)
          << "DMA2 channel " << n;
    for (int n = 1; n <= 7; ++n)
      EXPECT_EQ(chip.board.reg("DMA1", 0x0C + 20 * static_cast<std::uint32_t>(n - 1)), 100u) << "DMA1 channel " << n;
  }
}

// DAC channel 1 triggered by TIM6's TRGO every 100 us with DMAEN: each
// hardware trigger moves DHR to DOR and asks channel 3 for the next sample,
// so DOR steps through the initial DHR then the table, one per trigger,
// and stays on the last once the channel is done.
TEST_F(Dma2Test, DacTakesItsNextSampleFromChannelThreeAtEachTrigger) {
  constexpr std::uint32_t DAC = 0x40007400, TIM6 = 0x40001000;
  struct DacChip : Chip {
    DacChip() {
      board.on_record([this](Picos t, std::string_view kind, std::string_view name, double v) {
        if (kind == "dac" && name == "DAC1") dor.emplace_back(t, static_cast<std::uint32_t>(v));
      });
    }
    std::vector<std::pair<Picos, std::uint32_t>> dor;
  };
  DacChip chip;
  const std::array<std::uint16_t, 4> samples = {0x123, 0x800, 0xFFF, 0x010};
  chip.board.write_bytes(kSrc, samples.data(), sizeof samples);
  chip.run({{kWrite, RCC_AHBENR, kBothDma},
            {kWrite, RCC_APB2ENR, 1u << 2},
            {kWrite, RCC_APB1ENR, (1u << 29) | (1u << 4)},
            {kWrite, 0x40010800, 0x44404444},     // PA4 analog
            {kWrite, cpar(DMA2, 3), DAC + 0x08},  // DHR12R1
            {kWrite, cmar(DMA2, 3), kSrc},
            {kWrite, cndtr(DMA2, 3), 4},
            {kWrite, ccr(DMA2, 3), (2u << 8) | (1u << 10) | MINC | DIR | EN},  // half-words to a word register
            {kWrite, DAC + 0x00, (1u << 12) | (1u << 2) | 1u},                 // DMAEN1, TEN1 (TIM6 TRGO), EN1
            {kWrite, DAC + 0x08, 100},
            {kWrite, TIM6 + 0x28, 7},
            {kWrite, TIM6 + 0x2C, 99},
            {kWrite, TIM6 + 0x04, 0x20},  // TRGO on update
            {kWrite, TIM6, 1}});
  chip.board.run_for(us(810));
  std::vector<std::uint32_t> values;
  for (const auto& [t, v] : chip.dor) values.push_back(v);
  EXPECT_EQ(values, (std::vector<std::uint32_t>{100, 0x123, 0x800, 0xFFF, 0x010}));
  for (std::size_t i = 1; i < chip.dor.size(); ++i) EXPECT_EQ(chip.dor[i].first - chip.dor[i - 1].first, us(100));
  EXPECT_NE(chip.board.reg("DMA2", 0x00) & tcif(3), 0u);
}

// A DMA2 block under way is part of the board's state: a snapshot and a
// checkpoint taken mid-block both finish it at the same time with the same data.
TEST_F(Dma2Test, SnapshotAndCheckpointFinishABlockUnderWay) {
  constexpr std::uint32_t kLong = 400;
  Chip chip;
  const auto src = pattern(77, kLong);
  chip.board.write_bytes(kSrc, src.data(), src.size() * 4);
  chip.run({{kWrite, RCC_AHBENR, kBothDma}});
  const auto c = copy(4, 0, kLong);
  chip.board.write_bytes(*chip.board.symbol_address("g_ops"), c.data(), c.size() * sizeof(Op));
  chip.board.write_symbol<std::uint32_t>("g_count", static_cast<std::uint32_t>(c.size()));
  chip.board.write_symbol<std::uint32_t>("g_go", 1);
  ASSERT_TRUE(chip.board.run_until(
      [&] { return (chip.board.reg("DMA2", 0x08 + 60) & EN) != 0 && chip.board.reg("DMA2", 0x0C + 60) <= kLong / 2; },
      ms(5)));
  ASSERT_EQ(chip.board.reg("DMA2", 0x00) & tcif(4), 0u) << "the snapshot is mid-block";
  const auto snap = chip.board.snapshot();
  const std::string saved = vbsim::encode_checkpoint(chip.board, snap, std::string(64, 'b'));
  const auto finish = [&] {
    EXPECT_TRUE(chip.board.run_until([&] { return (chip.board.reg("DMA2", 0x00) & tcif(4)) != 0; }, ms(5)));
    std::vector<std::uint32_t> got(kLong);
    chip.board.read_bytes(dst(4), got.data(), got.size() * 4);
    return std::pair{chip.board.now(), got};
  };
  const auto first = finish();
  EXPECT_EQ(first.second, src);
  chip.board.restore(snap);
  const auto again = finish();
  EXPECT_EQ(again.first, first.first);
  EXPECT_EQ(again.second, src);
  chip.board.restore(vbsim::decode_checkpoint(chip.board, saved, std::string(64, 'b'), "saved"));
  EXPECT_NE(chip.board.reg("DMA2", 0x0C + 60), 0u) << "the checkpoint is mid-block";
  const auto third = finish();
  EXPECT_EQ(third.first, first.first);
  EXPECT_EQ(third.second, src);
}

}  // namespace
