// I2C1 as a master through the chip_poke image, following the manual's
// event sequences: a 24C02-class EEPROM written and read (byte and page
// writes, the page wrap, ACK polling through the write cycle, one- and
// two-byte reception with ACK and POS), an address nobody answers, the
// LM75-class sensor following the board's temperature, a bus without
// pull-ups, and contents kept in a file from one run to the next.
#include <unistd.h>

#include <fstream>
#include <string>

#include "chip.hpp"
#include "vbsim/checkpoint.hpp"

namespace {

using namespace chiptest;
using vbsim::Picos;

constexpr std::uint32_t I2C1 = 0x40005400;
constexpr std::uint32_t CR1 = I2C1, CR2 = I2C1 + 0x04, DR = I2C1 + 0x10, SR1 = I2C1 + 0x14, SR2 = I2C1 + 0x18,
                        CCR = I2C1 + 0x1C, TRISE = I2C1 + 0x20;
constexpr std::uint32_t PE = 1, START = 1u << 8, STOP = 1u << 9, ACK = 1u << 10, POS = 1u << 11;
constexpr std::uint32_t SB = 1, ADDR = 2, BTF = 4, RXNE = 1u << 6, TXE = 1u << 7, AF = 1u << 10;
constexpr std::uint32_t BUSY = 2;
constexpr std::uint32_t GPIOB = 0x40010C00;

// PB6 SCL, PB7 SDA alternate open-drain; 100 kHz from the 8 MHz PCLK1.
std::vector<Op> bus_up() {
  return {{kWrite, RCC_APB2ENR, (1u << 3) | 1u},
          {kWrite, RCC_APB1ENR, 1u << 21},
          {kWrite, GPIOB + 0x00, 0xFF444444u},
          {kWrite, CR2, 8},
          {kWrite, CCR, 40},
          {kWrite, TRISE, 9},
          {kWrite, CR1, PE}};
}

struct Seq {
  std::vector<Op> ops;
  Seq& add(std::initializer_list<Op> o) {
    ops.insert(ops.end(), o);
    return *this;
  }
  // START, the address byte, and wait for ADDR or AF; the last op reads SR1.
  Seq& start(std::uint32_t addr_byte, std::uint32_t cr1 = 0) {
    return add({{kWrite, CR1, PE | START | cr1},
                {kPoll, SR1, SB},
                {kWrite, DR, addr_byte},
                {kPoll, SR1, ADDR | AF},
                {kRead, SR1, 0}});
  }
  Seq& clear_addr() { return add({{kRead, SR2, 0}}); }
  Seq& send(std::uint32_t b) { return add({{kPoll, SR1, TXE}, {kWrite, DR, b}}); }
  Seq& stop_after_btf() { return add({{kPoll, SR1, BTF}, {kWrite, CR1, PE | STOP}}); }
  Seq& read_dr() { return add({{kPoll, SR1, RXNE}, {kRead, DR, 0}}); }
  [[nodiscard]] std::size_t at() const { return ops.size() - 1; }  // index of the last op
};

struct I2cChip : Chip {
  explicit I2cChip(bool pullups = true) {
    board.on_record([this](Picos t, std::string_view kind, std::string_view name, double v) {
      if (kind == "warning") ++warnings[std::string(name)];
      if (kind.starts_with("i2c")) events.push_back({t, std::string(kind), static_cast<int>(v)});
    });
    board.devices().set_i2c_pullups(pullups);
  }
  struct Event {
    Picos t;
    std::string kind;
    int v;
  };
  std::vector<Event> events;
};

void write_bytes(I2cChip& chip, std::uint8_t word, std::initializer_list<std::uint8_t> data) {
  Seq s;
  s.start(0xA0).clear_addr().send(word);
  for (std::uint8_t b : data) s.send(b);
  s.stop_after_btf();
  chip.run(s.ops);
}

// Random read of n bytes (1, 2, or more) by the manual's sequences.
std::vector<std::uint32_t> read_bytes(I2cChip& chip, std::uint8_t word, unsigned n) {
  Seq s;
  s.start(0xA0).clear_addr().send(word).add({{kPoll, SR1, BTF}});
  std::vector<std::size_t> at;
  if (n == 1) {
    s.start(0xA1);  // ACK clear before ADDR is cleared, STOP right after
    s.clear_addr().add({{kWrite, CR1, PE | STOP}}).read_dr();
    at.push_back(s.at());
  } else if (n == 2) {
    s.start(0xA1, ACK | POS);  // POS: the NACK goes with the second byte
    s.clear_addr().add({{kWrite, CR1, PE | POS}, {kPoll, SR1, BTF}, {kWrite, CR1, PE | POS | STOP}, {kRead, DR, 0}});
    at.push_back(s.at());
    s.add({{kRead, DR, 0}, {kWrite, CR1, PE}});
    at.push_back(s.at() - 1);
  } else {
    s.start(0xA1, ACK).clear_addr();
    for (unsigned i = 0; i + 3 < n; ++i) {
      s.read_dr();
      at.push_back(s.at());
    }
    // Three left: wait BTF, NACK the last, read, wait BTF, STOP, read two.
    s.add({{kPoll, SR1, BTF}, {kWrite, CR1, PE}, {kRead, DR, 0}});
    at.push_back(s.at());
    s.add({{kPoll, SR1, BTF}, {kWrite, CR1, PE | STOP}, {kRead, DR, 0}});
    at.push_back(s.at());
    s.read_dr();
    at.push_back(s.at());
  }
  const auto out = chip.run(s.ops);
  std::vector<std::uint32_t> v;
  for (std::size_t i : at) v.push_back(out.at(i));
  return v;
}

class I2cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(I2cTest, EepromWriteAckPollingAndReadBack) {
  I2cChip chip;
  chip.board.devices().attach("i2c1:eeprom");
  chip.run(bus_up());
  // A byte write, then the address again at once and again: no ACK while
  // the 5 ms write cycle runs, ACK once it is over.
  Seq s;
  s.start(0xA0).clear_addr().send(0x10).send(0x5A).stop_after_btf();
  for (int i = 0; i < 60; ++i)
    s.start(0xA0).add({{kRead, SR2, 0}, {kWrite, SR1, 0}, {kWrite, CR1, PE | STOP}, {kSpin, 0, 20}});
  chip.run(s.ops);
  Picos stop = 0, first_ack = 0;
  int nacks = 0;
  for (std::size_t i = 0; i < chip.events.size(); ++i) {
    const auto& e = chip.events[i];
    if (e.kind == "i2c_stop" && stop == 0) stop = e.t;
    if (e.kind == "i2c_nack" && stop != 0) ++nacks;
    if (e.kind == "i2c_address" && stop != 0 && first_ack == 0 &&
        (i + 1 == chip.events.size() || chip.events[i + 1].kind != "i2c_nack"))
      first_ack = e.t;
  }
  EXPECT_GT(nacks, 3);
  ASSERT_NE(first_ack, 0u);
  // The address phase ends 90 us (nine bits) after it starts being recorded.
  EXPECT_GE(first_ack - stop, ms(5) - us(200));
  EXPECT_LE(first_ack - stop, ms(5) + us(400));
  EXPECT_EQ(read_bytes(chip, 0x10, 1), (std::vector<std::uint32_t>{0x5A}));
  write_bytes(chip, 0x20, {1, 2, 3});
  chip.board.run_for(ms(6));
  EXPECT_EQ(read_bytes(chip, 0x1F, 2), (std::vector<std::uint32_t>{0xFF, 1}));
  EXPECT_EQ(read_bytes(chip, 0x1F, 5), (std::vector<std::uint32_t>{0xFF, 1, 2, 3, 0xFF}));
}

TEST_F(I2cTest, PageWriteWrapsWithinItsPage) {
  I2cChip chip;
  chip.board.devices().attach("i2c1:eeprom");
  chip.run(bus_up());
  write_bytes(chip, 0x06, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  chip.board.run_for(ms(6));
  const auto c = chip.board.devices().parts().at(0).contents;
  // 8-byte pages: after 0x07 the address goes back to 0x00; the last two
  // bytes land where the first two did.
  EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.begin() + 9),
            (std::vector<std::uint8_t>{12, 13, 14, 15, 16, 17, 18, 19, 0xFF}));
}

// I2C1's receive requests go to DMA1 channel 7. With DMAEN and LAST the
// master NACKs the byte that ends the transfer, so the EEPROM sends no more:
// nothing waits in DR after STOP, and a current-address read goes on right
// after the last byte taken. Without LAST it would ACK and clock in one more.
TEST_F(I2cTest, DmaReceptionWithLastNacksTheFinalByte) {
  constexpr std::uint32_t DMA1 = 0x40020000, DMA_ISR = DMA1, TCIF7 = 1u << 25;
  constexpr std::uint32_t CCR7 = DMA1 + 0x08 + 20u * 6, DMAEN = 1u << 11, LAST = 1u << 12;
  constexpr std::uint32_t kIn = 0x20008100;
  I2cChip chip;
  chip.board.devices().attach("i2c1:eeprom");
  chip.run(bus_up());
  write_bytes(chip, 0x40, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  chip.board.run_for(ms(6));
  Seq s;
  s.add({{kWrite, RCC_AHBENR, 0x15},
         {kWrite, CCR7 + 8, DR},
         {kWrite, CCR7 + 12, kIn},
         {kWrite, CCR7 + 4, 4},
         {kWrite, CCR7, (1u << 7) | 1u},
         {kWrite, CR2, 8 | DMAEN | LAST}});
  s.start(0xA0).clear_addr().send(0x40).add({{kPoll, SR1, BTF}});
  s.start(0xA1, ACK).clear_addr().add({{kPoll, DMA_ISR, TCIF7}, {kWrite, CR1, PE | STOP}, {kSpin, 0, 2000}});
  s.add({{kRead, SR1, 0}});
  const std::size_t sr1 = s.at();
  s.add({{kWrite, CCR7, 0}, {kWrite, CR2, 8}});
  std::uint8_t past = 0;
  chip.board.read_bytes(kIn + 4, &past, 1);
  const auto out = chip.run(s.ops);
  std::uint8_t in[5] = {};
  chip.board.read_bytes(kIn, in, 5);
  EXPECT_EQ(std::vector<std::uint8_t>(in, in + 5), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, past}));
  EXPECT_EQ(out.at(sr1) & RXNE, 0u) << "a byte past the transfer was received";
  // One byte from the EEPROM's current address: the fifth, if it sent four.
  Seq next;
  next.start(0xA1).clear_addr().add({{kWrite, CR1, PE | STOP}}).read_dr();
  EXPECT_EQ(chip.run(next.ops).at(next.at()), 0x55u);
}

TEST_F(I2cTest, AnAddressNobodyAnswersIsANack) {
  I2cChip chip;
  chip.board.devices().attach("i2c1:eeprom");
  chip.run(bus_up());
  Seq s;
  s.start(0x60);  // 0x30
  s.add({{kRead, SR2, 0}});
  const auto out = chip.run(s.ops);
  EXPECT_EQ(out[s.at() - 1] & (AF | ADDR), AF);
  EXPECT_EQ(out[s.at()] & BUSY, BUSY);  // held until STOP
  const auto after = chip.run({{kWrite, SR1, 0}, {kWrite, CR1, PE | STOP}, {kSpin, 0, 100}, {kRead, SR2, 0}});
  EXPECT_EQ(after[3] & BUSY, 0u);
}

TEST_F(I2cTest, SensorFollowsTheBoardTemperature) {
  I2cChip chip;
  chip.board.devices().attach("i2c1:lm75");
  chip.run(bus_up());
  const auto read_temp = [&] {
    Seq s;
    s.start(0x90).clear_addr().send(0).add({{kPoll, SR1, BTF}});
    s.start(0x91, ACK | POS)
        .clear_addr()
        .add({{kWrite, CR1, PE | POS},
              {kPoll, SR1, BTF},
              {kWrite, CR1, PE | POS | STOP},
              {kRead, DR, 0},
              {kRead, DR, 0}});
    const auto out = chip.run(s.ops);
    return std::pair{out[s.at() - 1], out[s.at()]};
  };
  EXPECT_EQ(read_temp(), (std::pair<std::uint32_t, std::uint32_t>{25, 0}));
  chip.board.set_temperature(31.5);
  EXPECT_EQ(read_temp(), (std::pair<std::uint32_t, std::uint32_t>{31, 0x80}));
  chip.board.set_temperature(-10);
  EXPECT_EQ(read_temp(), (std::pair<std::uint32_t, std::uint32_t>{0xF6, 0}));
}

TEST_F(I2cTest, WithoutPullUpsTheBusNeverFrees) {
  I2cChip chip(false);
  chip.board.devices().attach("i2c1:eeprom");
  auto ops = bus_up();
  ops.insert(ops.end(), {{kWrite, CR1, PE | START}, {kSpin, 0, 1000}, {kRead, SR1, 0}, {kRead, SR2, 0}});
  const auto out = chip.run(ops);
  EXPECT_EQ(out[out.size() - 2] & SB, 0u);
  EXPECT_EQ(out.back() & BUSY, BUSY);
  EXPECT_EQ(chip.warnings["I2C1: SCL and SDA cannot go high: no pull-ups on the bus"], 1);
}

// The EEPROM's contents go with the board's snapshots: a page written
// after one leaves it as it was, to a restore (and the backing file with
// it) and to a checkpoint written from it afterwards.
TEST_F(I2cTest, AWriteAfterASnapshotLeavesTheSnapshotAsItWas) {
  const auto path = std::filesystem::temp_directory_path() / ("vb_eeprom_cow_" + std::to_string(::getpid()) + ".bin");
  std::filesystem::remove(path);
  {
    I2cChip chip;
    chip.board.devices().attach("i2c1:eeprom:file=" + path.string());
    chip.run(bus_up());
    const auto in_file = [&] {
      std::ifstream f(path, std::ios::binary);
      f.seekg(0x40);
      return std::vector<std::uint32_t>{static_cast<std::uint32_t>(f.get()), static_cast<std::uint32_t>(f.get())};
    };
    write_bytes(chip, 0x40, {0xC0, 0xDE});
    chip.board.run_for(ms(6));
    const vbsim::Snapshot before = chip.board.snapshot();
    const std::vector<std::uint32_t> old{0xC0, 0xDE}, fresh{0x12, 0x34};
    write_bytes(chip, 0x40, {0x12, 0x34});
    chip.board.run_for(ms(6));
    ASSERT_EQ(read_bytes(chip, 0x40, 2), fresh);
    ASSERT_EQ(in_file(), fresh);
    const std::string saved = vbsim::encode_checkpoint(chip.board, before, std::string(64, 'e'));
    chip.board.restore(before);
    EXPECT_EQ(read_bytes(chip, 0x40, 2), old);
    EXPECT_EQ(in_file(), old);
    write_bytes(chip, 0x40, {0x12, 0x34});  // again, from the contents the snapshot holds too
    chip.board.run_for(ms(6));
    ASSERT_EQ(read_bytes(chip, 0x40, 2), fresh);
    chip.board.restore(vbsim::decode_checkpoint(chip.board, saved, std::string(64, 'e'), "saved"));
    EXPECT_EQ(read_bytes(chip, 0x40, 2), old);
    EXPECT_EQ(in_file(), old);
  }
  std::filesystem::remove(path);
}

TEST_F(I2cTest, AFileKeepsTheContentsAcrossRuns) {
  const auto path = std::filesystem::temp_directory_path() / ("vb_eeprom_" + std::to_string(::getpid()) + ".bin");
  std::filesystem::remove(path);
  {
    I2cChip chip;
    chip.board.devices().attach("i2c1:eeprom:file=" + path.string());
    chip.run(bus_up());
    write_bytes(chip, 0x40, {0xC0, 0xDE});
    chip.board.run_for(ms(6));
  }
  EXPECT_EQ(std::filesystem::file_size(path), 256u);
  {
    I2cChip chip;
    chip.board.devices().attach("i2c1:eeprom:file=" + path.string());
    chip.run(bus_up());
    EXPECT_EQ(read_bytes(chip, 0x40, 2), (std::vector<std::uint32_t>{0xC0, 0xDE}));
  }
  std::filesystem::resize_file(path, 100);
  {
    I2cChip chip;
    try {
      chip.board.devices().attach("i2c1:eeprom:file=" + path.string());
      ADD_FAILURE() << "a file of the wrong size was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("holds 100 bytes; the part holds 256"), std::string::npos) << e.what();
    }
    // A folder in the file's place cannot be read.
    EXPECT_THROW(chip.board.devices().attach("i2c2:eeprom:file=" + path.parent_path().string()), std::runtime_error);
  }
  std::filesystem::remove(path);
}

}  // namespace
