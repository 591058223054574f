// USART2, USART3, UART4 and UART5 through the chip_poke image: each frame
// checked on its TX pin against the manual's frame format (start bit low,
// data LSB first, the parity bit in the last data bit's place, stop bits
// high), reception from the outside, overrun, DMA both ways, the remap of
// USART2's pins and a TX pin left as an input.
#include <bit>
#include <string>

#include "chip.hpp"

namespace {

using namespace chiptest;
using vbsim::Picos;

constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14;
constexpr std::uint32_t TXE = 1u << 7, TC = 1u << 6, RXNE = 1u << 5, ORE = 1u << 3;
constexpr std::uint32_t UE = 1u << 13, M = 1u << 12, PCE = 1u << 10, PS = 1u << 9, TE = 1u << 3, RE = 1u << 2;
constexpr std::uint32_t DMAT = 1u << 7, DMAR = 1u << 6;
constexpr std::uint32_t GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOC = 0x40011000, GPIOD = 0x40011400;
constexpr std::uint32_t AFIO_MAPR = 0x40010004;
constexpr std::uint32_t USART2 = 0x40004400;
// 8 MHz PCLK1 / 800: 10 000 baud, 100 us a bit.
constexpr std::uint32_t kBrr = 800;
constexpr Picos kBit = us(100);

// A CRL/CRH value with one pin's nibble changed from the reset 0x4 (floating input).
constexpr std::uint32_t nibble(int pin, std::uint32_t v) {
  return (0x44444444u & ~(0xFu << ((pin & 7) * 4))) | (v << ((pin & 7) * 4));
}
constexpr std::uint32_t kAfPushPull = 0xB, kInputPullUp = 0x8;

struct Recorded {
  Picos t;
  std::string kind, name;
  double v;
};

struct SerialChip : Chip {
  SerialChip() {
    board.on_record([this](Picos t, std::string_view kind, std::string_view name, double v) {
      if (kind == "warning") ++warnings[std::string(name)];
      records.push_back({t, std::string(kind), std::string(name), v});
    });
  }
  [[nodiscard]] std::vector<Recorded> of(std::string_view kind, std::string_view name) const {
    std::vector<Recorded> out;
    for (const Recorded& r : records)
      if (r.kind == kind && r.name == name) out.push_back(r);
    return out;
  }
  // Level of a pin at t from its history (high before the first record: idle).
  [[nodiscard]] bool level(const std::string& pin, Picos t) const {
    bool v = true;
    for (const auto& s : board.pin_history(pin))
      if (s.t <= t) v = s.v != 0;
    return v;
  }
  std::vector<Recorded> records;
};

// One frame as a receiver on the pin sees it: the start bit's falling edge
// after `after`, then `bits` bits sampled mid-bit. Returns the start time.
struct Frame {
  Picos start = 0;
  std::uint32_t bits = 0;
  bool found = false;
};
Frame decode(const SerialChip& chip, const std::string& pin, Picos after, unsigned bits) {
  Frame f;
  bool prev = true;
  for (const auto& s : chip.board.pin_history(pin)) {
    const bool v = s.v != 0;
    if (s.t > after && prev && !v) {
      f.start = s.t;
      f.found = true;
      break;
    }
    prev = v;
  }
  if (!f.found) return f;
  for (unsigned i = 0; i < bits; ++i)
    if (chip.level(pin, f.start + kBit * (i + 1) + kBit / 2)) f.bits |= 1u << i;
  return f;
}

std::vector<Op> usart2_on_pa2_pa3(std::uint32_t cr1, std::uint32_t cr2 = 0) {
  return {{kWrite, RCC_APB2ENR, (1u << 2) | 1u},
          {kWrite, RCC_APB1ENR, 1u << 17},
          {kWrite, GPIOA + 0x00, (nibble(2, kAfPushPull) & ~0xF000u) | (kInputPullUp << 12)},
          {kWrite, GPIOA + 0x0C, 1u << 3},  // PA3's pull-up
          {kWrite, USART2 + BRR, kBrr},
          {kWrite, USART2 + CR2, cr2},
          {kWrite, USART2 + CR1, cr1 | UE}};
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(SerialTest, FramesOnThePinInEveryFormat) {
  struct Case {
    const char* what;
    std::uint32_t cr1, stop_field;
    std::uint32_t value;
    unsigned data_bits;  // on the wire, parity included
    std::uint32_t wire;  // what the data bits must be
    unsigned stop_halves;
  };
  // Parity: even makes the number of ones in data and parity even, odd odd.
  const Case cases[] = {
      {"8N1", 0, 0, 0x35, 8, 0x35, 2},
      {"9N1", M, 0, 0x1A5, 9, 0x1A5, 2},
      {"7E1 (three ones)", PCE, 0, 0x43, 8, 0x43 | 0x80, 2},
      {"7O1 (three ones)", PCE | PS, 0, 0x43, 8, 0x43, 2},
      {"8E1 in nine bits", M | PCE, 0, 0x0F, 9, 0x0F, 2},
      {"8N2", 0, 2, 0xF0, 8, 0xF0, 4},
      {"8N1.5", 0, 3, 0x81, 8, 0x81, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SerialChip chip;
    auto ops = usart2_on_pa2_pa3(c.cr1 | TE, c.stop_field << 12);
    ops.push_back({kSpin, 0, 2000});  // past the idle frame TE sends first
    const Picos before = chip.board.now();
    chip.run(ops);
    const Picos sent = chip.board.now();
    chip.run({{kRead, USART2 + SR, 0}, {kWrite, USART2 + DR, c.value}, {kPoll, USART2 + SR, TC}}, ms(10));
    const Frame f = decode(chip, "PA2", sent > before ? sent - 1 : sent, c.data_bits);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.bits, c.wire);
    // The stop bits: high from the end of the data to the frame's end.
    const Picos stop_at = f.start + kBit * (1 + c.data_bits);
    for (Picos t = stop_at + kBit / 4; t < stop_at + kBit * c.stop_halves / 2; t += kBit / 4)
      EXPECT_TRUE(chip.level("PA2", t));
    // TC rises when the last stop bit ends.
    const auto tx = chip.of("uart_tx", "USART2");
    ASSERT_EQ(tx.size(), 1u);
    const Picos end = stop_at + kBit * c.stop_halves / 2;
    EXPECT_NEAR(static_cast<double>(tx[0].t), static_cast<double>(end), 1e3);
    EXPECT_EQ(static_cast<std::uint32_t>(tx[0].v), c.value & (c.cr1 & M ? 0x1FFu : 0xFFu));
  }
}

TEST_F(SerialTest, EveryPortSendsOnItsOwnPin) {
  struct Port {
    const char* name;
    std::uint32_t base, apb1_bit, gpio, apb2_bit;
    int pin;
    const char* pin_name;
  };
  const Port ports[] = {{"USART2", 0x40004400, 17, GPIOA, 2, 2, "PA2"},
                        {"USART3", 0x40004800, 18, GPIOB, 3, 10, "PB10"},
                        {"UART4", 0x40004C00, 19, GPIOC, 4, 10, "PC10"},
                        {"UART5", 0x40005000, 20, GPIOC, 4, 12, "PC12"}};
  for (const Port& p : ports) {
    SCOPED_TRACE(p.name);
    SerialChip chip;
    chip.run({{kWrite, RCC_APB2ENR, 1u << p.apb2_bit},
              {kWrite, RCC_APB1ENR, 1u << p.apb1_bit},
              {kWrite, p.gpio + (p.pin < 8 ? 0x00u : 0x04u), nibble(p.pin, kAfPushPull)},
              {kWrite, p.base + BRR, kBrr},
              {kWrite, p.base + CR1, UE | TE},
              {kSpin, 0, 2000}});
    const Picos sent = chip.board.now();
    chip.run({{kRead, p.base + SR, 0}, {kWrite, p.base + DR, 0x5A}, {kPoll, p.base + SR, TC}}, ms(10));
    const Frame f = decode(chip, p.pin_name, sent - 1, 8);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.bits, 0x5Au);
    EXPECT_EQ(chip.board.devices().serial_received(p.name).size(), 1u);
    EXPECT_EQ(chip.board.devices().serial_line(p.name).baud, 10000u);
    EXPECT_TRUE(chip.board.pin_history("PA9").empty());
  }
}

TEST_F(SerialTest, LineSettingsAsAClientMustMatchThem) {
  SerialChip chip;
  chip.run(usart2_on_pa2_pa3(TE | RE | M | PCE | PS, 2u << 12));
  const vbsim::SerialLine l = chip.board.devices().serial_line("USART2");
  EXPECT_TRUE(l.transmitter);
  EXPECT_TRUE(l.receiver);
  EXPECT_EQ(l.baud, 10000u);
  EXPECT_EQ(l.data_bits, 8u);
  EXPECT_EQ(l.parity, 'O');
  EXPECT_EQ(l.stop_halves, 4u);
  EXPECT_FALSE(chip.board.devices().serial_line("UART5").enabled());
  EXPECT_THROW((void)chip.board.devices().serial_line("USART9"), std::invalid_argument);
}

TEST_F(SerialTest, BytesFromOutsideAndOverrun) {
  SerialChip chip;
  chip.run(usart2_on_pa2_pa3(RE));
  const std::uint8_t one[] = {'a'};
  chip.board.devices().serial_send("USART2", one);
  const auto got = chip.run({{kPoll, USART2 + SR, RXNE}, {kRead, USART2 + DR, 0}, {kRead, USART2 + SR, 0}}, ms(5));
  EXPECT_NE(got[0], 0u);
  EXPECT_EQ(got[1], 'a');
  EXPECT_EQ(got[2] & RXNE, 0u);
  // Two bytes while nobody reads: the second is lost, the first stays.
  const std::uint8_t two[] = {'b', 'c'};
  chip.board.devices().serial_send("USART2", two);
  chip.board.run_for(ms(3));
  const auto after = chip.run({{kRead, USART2 + SR, 0}, {kRead, USART2 + DR, 0}, {kRead, USART2 + SR, 0}});
  EXPECT_EQ(after[0] & (ORE | RXNE), ORE | RXNE);
  EXPECT_EQ(after[1], 'b');
  EXPECT_EQ(after[2] & (ORE | RXNE), 0u);  // SR then DR clears ORE
  // Frames at the port's rate: 10 bits of 100 us each.
  const auto rx = chip.board.devices().serial_sent("USART2");
  ASSERT_EQ(rx.size(), 3u);
  EXPECT_EQ(rx[2].time - rx[1].time, 10 * kBit);
}

TEST_F(SerialTest, DmaBothWays) {
  SerialChip chip;
  constexpr std::uint32_t DMA1 = 0x40020000;
  const auto ccr = [](int n) { return DMA1 + 0x08 + 20u * static_cast<std::uint32_t>(n - 1); };
  constexpr std::uint32_t kOut = 0x20008000, kIn = 0x20008100;
  const char text[] = "DMA!";
  chip.board.write_bytes(kOut, text, 4);
  auto ops = usart2_on_pa2_pa3(TE | RE);
  ops.insert(ops.end(), {{kWrite, RCC_AHBENR, 0x15},
                         // channel 7: memory to USART2_DR, bytes, memory incremented
                         {kWrite, ccr(7) + 8, USART2 + DR},
                         {kWrite, ccr(7) + 12, kOut},
                         {kWrite, ccr(7) + 4, 4},
                         {kWrite, ccr(7), (1u << 7) | (1u << 4) | 1u},
                         // channel 6: USART2_DR to memory
                         {kWrite, ccr(6) + 8, USART2 + DR},
                         {kWrite, ccr(6) + 12, kIn},
                         {kWrite, ccr(6) + 4, 3},
                         {kWrite, ccr(6), (1u << 7) | 1u},
                         {kWrite, USART2 + CR3, DMAT | DMAR}});
  chip.run(ops);
  const std::uint8_t back[] = {'x', 'y', 'z'};
  chip.board.devices().serial_send("USART2", back);
  chip.board.run_for(ms(8));
  std::string out;
  for (const auto& b : chip.board.devices().serial_received("USART2")) out.push_back(static_cast<char>(b.value));
  EXPECT_EQ(out, "DMA!");
  char in[4] = {};
  chip.board.read_bytes(kIn, in, 3);
  EXPECT_EQ(std::string(in, 3), "xyz");
  EXPECT_EQ(decode(chip, "PA2", 0, 8).bits, static_cast<std::uint32_t>('D'));
}

TEST_F(SerialTest, RemappedPinsAndAPinSetUpWrong) {
  {
    SerialChip chip;  // USART2_REMAP: TX on PD5, RX on PD6
    chip.run({{kWrite, RCC_APB2ENR, (1u << 5) | (1u << 2) | 1u},
              {kWrite, RCC_APB1ENR, 1u << 17},
              {kWrite, AFIO_MAPR, 1u << 3},
              {kWrite, GPIOD + 0x00, nibble(5, kAfPushPull)},
              {kWrite, GPIOA + 0x00, nibble(2, kAfPushPull)},
              {kWrite, USART2 + BRR, kBrr},
              {kWrite, USART2 + CR1, UE | TE | RE},
              {kSpin, 0, 2000}});
    chip.run({{kRead, USART2 + SR, 0}, {kWrite, USART2 + DR, 0x3C}, {kPoll, USART2 + SR, TC}}, ms(10));
    EXPECT_EQ(decode(chip, "PD5", 0, 8).bits, 0x3Cu);
    EXPECT_FALSE(decode(chip, "PA2", 0, 8).found);
    const std::uint8_t b[] = {'r'};
    chip.board.devices().serial_send("USART2", b);  // PD6 is a floating input: it gets through
    EXPECT_EQ(chip.run({{kPoll, USART2 + SR, RXNE}, {kRead, USART2 + DR, 0}}, ms(5))[1], 'r');
  }
  {
    SerialChip chip;  // PA2 left an input: nothing on the wire, and a warning saying why
    chip.run({{kWrite, RCC_APB2ENR, 1u << 2},
              {kWrite, RCC_APB1ENR, 1u << 17},
              {kWrite, USART2 + BRR, kBrr},
              {kWrite, USART2 + CR1, UE | TE},
              {kRead, USART2 + SR, 0},
              {kWrite, USART2 + DR, 0x11},
              {kPoll, USART2 + SR, TC}},
             ms(10));
    EXPECT_TRUE(chip.board.devices().serial_received("USART2").empty());
    EXPECT_EQ(chip.warnings["USART2 TX not on the wire: PA2 not an alternate-function output or GPIOA unclocked"], 1);
  }
}

// Hardware flow control on USART2 (RTS on PA1, CTS on PA0). RTS: nRTS is
// low while the receiver can take a byte and rises with RXNE; a peer that
// honours it starts no frame while it is high, so a slow reader loses
// nothing. CTS: a frame starts only while nCTS is low; one under way when
// it rises is finished.
constexpr std::uint32_t CTSF = 1u << 9, RTSE = 1u << 8, CTSE = 1u << 9;

TEST_F(SerialTest, RtsHoldsThePeerWhileTheReceiveRegisterIsFull) {
  struct Case {
    const char* what;
    std::uint32_t cr3;
    bool overrun;  // what a burst into an unread register does
  };
  const Case cases[] = {{"with RTSE", RTSE, false}, {"without", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SerialChip chip;
    auto ops = usart2_on_pa2_pa3(RE);
    // PA1 (RTS) and PA2 (TX) alternate-function outputs, PA3 (RX) input with pull-up.
    ops.push_back({kWrite, GPIOA + 0x00,
                   (0x44444444u & ~0xFFF0u) | (kInputPullUp << 12) | (kAfPushPull << 8) | (kAfPushPull << 4)});
    ops.push_back({kWrite, USART2 + CR3, c.cr3});
    chip.run(ops);
    const std::uint8_t burst[] = {'w', 'x', 'y', 'z'};
    const Picos sent = chip.board.now();
    chip.board.devices().serial_send("USART2", burst);
    // Nobody reads for ten frame times.
    chip.run({{kSpin, 0, 1}});
    chip.board.run_for(10 * 10 * kBit);
    const std::uint32_t sr = chip.read(USART2 + SR);
    EXPECT_EQ((sr & ORE) != 0, c.overrun);
    if (c.overrun) continue;
    // One byte in, the rest waiting at the peer with nRTS high.
    EXPECT_EQ(chip.board.devices().serial_sent("USART2").size(), 1u);
    // nRTS was low while the first byte came in and rose as it landed.
    const auto& rts = chip.board.pin_history("PA1");
    ASSERT_FALSE(rts.empty());
    EXPECT_EQ(rts.front().v, 1);
    EXPECT_EQ(rts.front().t, chip.board.devices().serial_sent("USART2")[0].time);
    EXPECT_GT(rts.front().t, sent + 9 * kBit);
    EXPECT_TRUE(chip.level("PA1", chip.board.now()));
    std::string got;
    for (int i = 0; i < 4; ++i) {
      const auto r = chip.run({{kPoll, USART2 + SR, RXNE}, {kRead, USART2 + DR, 0}, {kRead, USART2 + SR, 0}}, ms(10));
      got += static_cast<char>(r[1]);
      EXPECT_EQ(r[2] & ORE, 0u);
    }
    EXPECT_EQ(got, "wxyz");
    // Each byte after the first started once nRTS had fallen.
    const auto& in = chip.board.devices().serial_sent("USART2");
    ASSERT_EQ(in.size(), 4u);
    for (std::size_t i = 1; i < in.size(); ++i) {
      Picos fell = 0;
      for (const auto& s : chip.board.pin_history("PA1"))
        if (s.v == 0 && s.t <= in[i].time) fell = s.t;
      EXPECT_GE(in[i].time - fell, 10 * kBit - 1000) << i;
    }
    EXPECT_FALSE(chip.level("PA1", chip.board.now()));
  }
}

TEST_F(SerialTest, CtsPinLevelFromOutsideStopsTheTransmitter) {
  SerialChip chip;
  auto ops = usart2_on_pa2_pa3(TE);
  ops.push_back({kWrite, USART2 + CR3, CTSE});
  ops.push_back({kSpin, 0, 2000});
  chip.run(ops);
  auto& dev = chip.board.devices();
  // PA0 is KEY1's pin on this board: pulled down, so nCTS starts asserted.
  dev.drive_pin('A', 0, true);
  EXPECT_NE(chip.read(USART2 + SR) & CTSF, 0u) << "the toggle of nCTS is flagged";
  chip.run({{kWrite, USART2 + SR, ~CTSF}, {kWrite, USART2 + DR, 'h'}});
  chip.board.run_for(5 * 10 * kBit);
  EXPECT_TRUE(chip.of("uart_tx", "USART2").empty()) << "no frame while nCTS is high";
  const Picos released = chip.board.now();
  dev.drive_pin('A', 0, false);
  chip.run({{kPoll, USART2 + SR, TC}}, ms(10));
  auto tx = chip.of("uart_tx", "USART2");
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_GE(tx[0].t, released + 10 * kBit - 1000);
  const Frame f = decode(chip, "PA2", released - 1, 8);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.bits, static_cast<std::uint32_t>('h'));

  // nCTS rising within a frame: that frame is finished, the next waits.
  chip.run({{kWrite, USART2 + DR, '1'}, {kPoll, USART2 + SR, TXE}, {kWrite, USART2 + DR, '2'}});
  chip.board.run_for(3 * kBit);
  dev.drive_pin('A', 0, true);
  chip.board.run_for(4 * 10 * kBit);
  tx = chip.of("uart_tx", "USART2");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(static_cast<int>(tx[1].v), '1');
  dev.drive_pin('A', 0, false);
  chip.board.run_for(2 * 10 * kBit);
  tx = chip.of("uart_tx", "USART2");
  ASSERT_EQ(tx.size(), 3u);
  EXPECT_EQ(static_cast<int>(tx[2].v), '2');
}

}  // namespace
