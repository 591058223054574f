// I2C1 as a slave through the chip_poke image, addressed by a master part
// on the bus, following the manual's slave event sequences: which
// addresses it answers (OAR1, OAR2 with ENDUAL, the general call with
// ENGC, only while ACK is set), the receiver's RXNE, BTF and STOPF, the
// transmitter's TXE and the AF that ends it without STOPF, the clock held
// while ADDR or a full shift register waits, and DMA both ways.
#include <string>

#include "chip.hpp"
#include "vbsim/parts.hpp"

namespace {

using namespace chiptest;
using vbsim::Picos;

// I2C1's registers, each at a fixed offset from the block's base address.
constexpr std::uint32_t I2C1 = 0x40005400;
constexpr std::uint32_t CR1 = I2C1, CR2 = I2C1 + 0x04, OAR1 = I2C1 + 0x08, OAR2 = I2C1 + 0x0C, DR = I2C1 + 0x10,
                        SR1 = I2C1 + 0x14, SR2 = I2C1 + 0x18, CCR = I2C1 + 0x1C, TRISE = I2C1 + 0x20;
constexpr std::uint32_t PE = 1, ENGC = 1u << 6, ACK = 1u << 10;
// SR1 flags; ADDR shares the value 2 with SR2's BUSY below, so each mask only makes sense against
// the register it is read from.
constexpr std::uint32_t ADDR = 2, BTF = 4, STOPF = 1u << 4, RXNE = 1u << 6, TXE = 1u << 7, AF = 1u << 10;
constexpr std::uint32_t BUSY = 2, TRA = 4, GENCALL = 1u << 4, DUALF = 1u << 7;
constexpr std::uint32_t GPIOB = 0x40010C00;
// 7-bit own address. OAR1 takes it shifted left one, so 0x3A is written as 0x74, while the
// master's queue takes the unshifted form.
constexpr std::uint8_t kOwn = 0x3A;

// Chip with a bus master part on i2c1 and the slave set up. The master is attached before the
// setup ops run, so it is on the bus from the moment PE goes on.
struct SlaveChip : Chip {
  // The default PE | ACK answers the own address only. oar2 goes straight into OAR2, and cr2 is
  // ORed onto the FREQ value 8, for example DMAEN.
  explicit SlaveChip(std::uint32_t cr1 = PE | ACK, std::uint32_t oar2 = 0, std::uint32_t cr2 = 0) {
    auto m = vbsim::make_i2c_master();
    // Kept before m is moved into the board on the attach below, after which this pointer is the
    // test's only handle to the master.
    master = m.get();
    // Counts bytes the slave has received. The clock-hold test uses it to see how many bytes got
    // through while the clock was held.
    board.on_record([this](Picos, std::string_view kind, std::string_view, double) {
      if (kind == "i2c_slave_rx") ++rx_events;
    });
    board.devices().attach_i2c("i2c1", std::move(m));
    // CR1 goes last, so PE is set only after clocks, pins, timing and both addresses are already
    // in place.
    run({{kWrite, RCC_APB2ENR, (1u << 3) | 1u},
         {kWrite, RCC_APB1ENR, 1u << 21},
         {kWrite, RCC_AHBENR, 0x15},
         {kWrite, GPIOB + 0x00, 0xFF444444u},  // PB6 SCL, PB7 SDA alternate open-drain
         {kWrite, CR2, 8 | cr2},
         {kWrite, CCR, 40},
         {kWrite, TRISE, 9},
         {kWrite, OAR1, static_cast<std::uint32_t>(kOwn) << 1},
         {kWrite, OAR2, oar2},
         {kWrite, CR1, cr1}});
  }
  vbsim::I2cBusMaster* master = nullptr;
  int rx_events = 0;
};

class I2cSlaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(I2cSlaveTest, ReceiverGetsAddrRxneAndStopf) {
  SlaveChip chip;
  chip.master->queue({kOwn, false, {0x11, 0x22, 0x33}, 0});
  // out[i] is the result of op i: out[2] is SR2 at ADDR, out[4], out[6] and out[8] are the DR
  // reads, out[9] is the STOPF poll, and out[12] and out[13] are read after STOPF is cleared.
  const auto out = chip.run({{kPoll, SR1, ADDR},
                             {kRead, SR1, 0},
                             {kRead, SR2, 0},  // clears ADDR
                             {kPoll, SR1, RXNE},
                             {kRead, DR, 0},
                             {kPoll, SR1, RXNE},
                             {kRead, DR, 0},
                             {kPoll, SR1, RXNE},
                             {kRead, DR, 0},
                             {kPoll, SR1, STOPF},
                             {kRead, SR1, 0},
                             {kWrite, CR1, PE | ACK},  // SR1 then CR1: STOPF clears
                             {kRead, SR1, 0},
                             {kRead, SR2, 0}});
  EXPECT_GT(out[0], 0u) << "never addressed";
  EXPECT_EQ(out[2] & (BUSY | TRA), BUSY) << "receiver: bus busy, not transmitting";
  EXPECT_EQ(out[4], 0x11u);
  EXPECT_EQ(out[6], 0x22u);
  EXPECT_EQ(out[8], 0x33u);
  EXPECT_GT(out[9], 0u) << "STOPF never came";
  // Nothing is left pending once STOPF is cleared.
  EXPECT_EQ(out[12] & (STOPF | ADDR | RXNE), 0u);
  EXPECT_EQ(out[13] & BUSY, 0u) << "the bus is free after STOP";
  ASSERT_EQ(chip.master->results().size(), 1u);
  const auto& r = chip.master->results()[0];
  EXPECT_TRUE(r.address_acked);
  // ACK stays set in CR1 throughout, so the slave ACKs every byte, the last one included.
  EXPECT_EQ(r.acked, (std::vector<bool>{true, true, true}));
}

// Which addresses the block acknowledges, and what SR2 says about it.
TEST_F(I2cSlaveTest, AnswersItsOwnDualAndGeneralCallAddressesOnly) {
  struct Case {
    const char* what;
    std::uint8_t address;
    std::uint32_t cr1, oar2;
    bool acked;
    std::uint32_t sr2;  // GENCALL, DUALF
  };
  // OAR2 holds the second address in bits 7:1 and ENDUAL in bit 0, so 0x51 becomes 0xA3. The case
  // without ENDUAL writes 0xA2.
  constexpr std::uint32_t kDual = (0x51u << 1) | 1u;
  const Case cases[] = {
      {"own address", kOwn, PE | ACK, 0, true, 0},
      {"second address with ENDUAL", 0x51, PE | ACK, kDual, true, DUALF},
      {"second address without ENDUAL", 0x51, PE | ACK, 0x51u << 1, false, 0},
      {"general call with ENGC", 0x00, PE | ACK | ENGC, 0, true, GENCALL},
      {"general call without ENGC", 0x00, PE | ACK, 0, false, 0},
      {"own address with ACK clear", kOwn, PE, 0, false, 0},
      {"another address", kOwn + 1, PE | ACK, kDual, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlaveChip chip(c.cr1, c.oar2);
    chip.master->queue({c.address, false, {0x5C}, 0});
    // A NACKed address ends the master's transfer on its own, while an ACKed one leaves ADDR set
    // with the clock held. Waiting for either covers both outcomes within 2 ms.
    ASSERT_TRUE(chip.board.run_until(
        [&] { return !chip.master->results().empty() || (chip.board.reg("I2C1", 0x14) & ADDR) != 0; }, ms(2)));
    if (!c.acked) {
      ASSERT_EQ(chip.master->results().size(), 1u);
      EXPECT_FALSE(chip.master->results()[0].address_acked);
      EXPECT_EQ(chip.read(SR1) & (ADDR | RXNE | STOPF), 0u) << "a slave not addressed sees nothing";
      continue;
    }
    // Reading SR1 then SR2 clears ADDR, which releases the clock so the single data byte can
    // arrive.
    const auto out = chip.run({{kRead, SR1, 0}, {kRead, SR2, 0}, {kPoll, SR1, RXNE}, {kRead, DR, 0}});
    EXPECT_NE(out[0] & ADDR, 0u);
    EXPECT_EQ(out[1] & (GENCALL | DUALF), c.sr2);
    EXPECT_EQ(out[3], 0x5Cu);
  }
}

TEST_F(I2cSlaveTest, TransmitterEndsWithAfAndNoStopf) {
  SlaveChip chip;
  // A read of three bytes: no data to send, three bytes to take. The master NACKs the third byte,
  // which raises AF in place of STOPF.
  chip.master->queue({kOwn, true, {}, 3});
  // Writing SR1 with every bit but AF set (0xFBFF) clears only AF. The spin gives the master time
  // for its STOP, after which SR2 shows neither BUSY nor TRA.
  const auto out = chip.run({{kPoll, SR1, ADDR},
                             {kRead, SR1, 0},
                             {kRead, SR2, 0},
                             {kPoll, SR1, TXE},
                             {kWrite, DR, 0xA1},
                             {kPoll, SR1, TXE},
                             {kWrite, DR, 0xB2},
                             {kPoll, SR1, TXE},
                             {kWrite, DR, 0xC3},
                             {kPoll, SR1, AF},
                             {kWrite, SR1, ~AF & 0xFFFFu},  // AF cleared by writing 0
                             {kSpin, 0, 2000},
                             {kRead, SR1, 0},
                             {kRead, SR2, 0}});
  // TRA at ADDR time marks the slave as transmitter.
  EXPECT_EQ(out[2] & (BUSY | TRA), BUSY | TRA);
  EXPECT_GT(out[9], 0u) << "the master's NACK gave no AF";
  EXPECT_EQ(out[12] & (AF | STOPF), 0u) << "a transmitter gets no STOPF";
  EXPECT_EQ(out[13] & (BUSY | TRA), 0u);
  ASSERT_EQ(chip.master->results().size(), 1u);
  EXPECT_EQ(chip.master->results()[0].read, (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3}));
}

// The master waits while ADDR is set, and again while a received byte sits
// in the shift register behind a full DR (BTF); reading DR lets it go on.
TEST_F(I2cSlaveTest, ClockHeldWhileAddrAndThenBtfWait) {
  SlaveChip chip;
  chip.master->queue({kOwn, false, {0x11, 0x22, 0x33}, 0});
  chip.run({{kPoll, SR1, ADDR}});
  chip.board.run_for(ms(2));  // 200 bit times
  EXPECT_EQ(chip.rx_events, 0) << "a byte came while ADDR was set";
  EXPECT_TRUE(chip.master->results().empty());
  // Clearing ADDR lets the master clock bytes until DR and the shift register are both full.
  auto out = chip.run({{kRead, SR1, 0}, {kRead, SR2, 0}});
  chip.board.run_for(ms(2));
  EXPECT_EQ(chip.rx_events, 2) << "one byte in DR, one in the shift register, the third held back";
  // RXNE with BTF: DR and the shift register are both full, so the clock is held again.
  EXPECT_EQ(chip.read(SR1) & (RXNE | BTF), RXNE | BTF);
  EXPECT_TRUE(chip.master->results().empty());
  // A snapshot of the held bus goes on the same way.
  const auto held = chip.board.snapshot();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Pass 1 restores the held bus, including the master's empty result list. That is why exactly
    // one result is expected on both passes.
    if (pass == 1) chip.board.restore(held);
    // The first DR read frees DR for the byte in the shift register, and the clock then runs for
    // the third byte.
    out = chip.run({{kRead, DR, 0}, {kRead, DR, 0}, {kPoll, SR1, RXNE}, {kRead, DR, 0}, {kPoll, SR1, STOPF}});
    EXPECT_EQ(out[0], 0x11u);
    EXPECT_EQ(out[1], 0x22u);
    EXPECT_EQ(out[3], 0x33u);
    EXPECT_GT(out[4], 0u);
    ASSERT_EQ(chip.master->results().size(), 1u);
    EXPECT_EQ(chip.master->results()[0].acked, (std::vector<bool>{true, true, true}));
  }
}

// I2C1's requests: TX on DMA1 channel 6, RX on channel 7.
TEST_F(I2cSlaveTest, DmaReceivesAndTransmits) {
  constexpr std::uint32_t DMA1 = 0x40020000, DMAEN = 1u << 11;
  // Channel n's CCR: channel 7 is at 0x40020080. CNDTR is at +4, the peripheral address at +8 and
  // the memory address at +12.
  constexpr auto ccr = [](int n) { return DMA1 + 0x08 + 20u * static_cast<std::uint32_t>(n - 1); };
  constexpr std::uint32_t kIn = 0x20008100, kOut = 0x20008000;
  SlaveChip chip(PE | ACK, 0, DMAEN);
  const std::uint8_t out_bytes[] = {0xD1, 0xD2, 0xD3, 0xD4};
  chip.board.write_bytes(kOut, out_bytes, sizeof out_bytes);
  // Both channels increment memory (bit 7) and are enabled (bit 0). Only channel 6, the transmit
  // one, sets bit 4 to read from memory toward DR.
  chip.run({{kWrite, ccr(7) + 8, DR},
            {kWrite, ccr(7) + 12, kIn},
            {kWrite, ccr(7) + 4, 3},
            {kWrite, ccr(7), (1u << 7) | 1u},
            {kWrite, ccr(6) + 8, DR},
            {kWrite, ccr(6) + 12, kOut},
            {kWrite, ccr(6) + 4, 4},
            {kWrite, ccr(6), (1u << 7) | (1u << 4) | 1u}});
  // The two transfers run in queue order: a three-byte write, then a four-byte read.
  chip.master->queue({kOwn, false, {0x71, 0x72, 0x73}, 0});
  chip.master->queue({kOwn, true, {}, 4});
  // The CPU handles only ADDR, STOPF and AF, while DMA moves every data byte. STOPF is cleared by
  // reading SR1 then writing CR1, before the second ADDR is awaited.
  chip.run({{kPoll, SR1, ADDR},
            {kRead, SR1, 0},
            {kRead, SR2, 0},
            {kPoll, SR1, STOPF},
            {kRead, SR1, 0},
            {kWrite, CR1, PE | ACK},
            {kPoll, SR1, ADDR},
            {kRead, SR1, 0},
            {kRead, SR2, 0},
            {kPoll, SR1, AF}});
  std::uint8_t in[3] = {};
  chip.board.read_bytes(kIn, in, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(in, in + 3), (std::vector<std::uint8_t>{0x71, 0x72, 0x73}));
  ASSERT_EQ(chip.master->results().size(), 2u);
  // The read result is the second transfer's, filled from kOut through channel 6.
  EXPECT_EQ(chip.master->results()[1].read, (std::vector<std::uint8_t>{0xD1, 0xD2, 0xD3, 0xD4}));
}

}  // namespace
