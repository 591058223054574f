// SPI1..SPI3 through the chip_poke image: frames on SCK and MOSI in every
// clock mode and format as a receiver on the pins decodes them, MISO held
// high with nothing on the bus, a MOSI-MISO wire, the 25-series flash's
// commands and busy time, overrun, DMA both ways, a slave clocked from
// outside and the mode fault.
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "chip.hpp"
#include "vbsim/checkpoint.hpp"
#include "vbsim/parts.hpp"

namespace {

using namespace chiptest;
using vbsim::Picos;

constexpr std::uint32_t SPI1 = 0x40013000, SPI2 = 0x40003800;
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C;
constexpr std::uint32_t CPHA = 1, CPOL = 2, MSTR = 4, SPE = 1u << 6, LSBFIRST = 1u << 7, SSI = 1u << 8, SSM = 1u << 9,
                        DFF = 1u << 11;
constexpr std::uint32_t RXNE = 1, TXE = 2, MODF = 1u << 5, OVR = 1u << 6, BSY = 1u << 7;
constexpr std::uint32_t br(std::uint32_t v) { return v << 3; }
constexpr std::uint32_t GPIOA = 0x40010800, GPIOA_BSRR = GPIOA + 0x10;
constexpr std::uint32_t DMA1 = 0x40020000;
constexpr std::uint32_t ccr(int n) { return DMA1 + 0x08 + 20u * static_cast<std::uint32_t>(n - 1); }

// PA4 a push-pull output (chip select, high), PA5 SCK and PA7 MOSI
// alternate push-pull, PA6 MISO floating input.
std::vector<Op> spi1_pins() {
  return {{kWrite, RCC_APB2ENR, (1u << 12) | (1u << 2) | 1u},
          {kWrite, GPIOA_BSRR, 1u << 4},
          {kWrite, GPIOA + 0x00, 0xB4B34444u}};
}
// A master with software NSS at PCLK2 / 16 (2 us a bit at 8 MHz).
constexpr std::uint32_t kMaster = MSTR | SSM | SSI | SPE | br(3);

std::vector<Op> xfer(std::uint32_t base, std::initializer_list<std::uint32_t> words) {
  std::vector<Op> v;
  for (std::uint32_t w : words) {
    v.push_back({kWrite, base + DR, w});
    v.push_back({kPoll, base + SR, RXNE});
    v.push_back({kRead, base + DR, 0});
  }
  return v;
}
// The words read back by xfer's ops, starting at ops index `from`.
std::vector<std::uint32_t> replies(const std::vector<std::uint32_t>& out, std::size_t from, std::size_t n) {
  std::vector<std::uint32_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(out.at(from + 3 * i + 2));
  return v;
}

bool level_at(const vbsim::Board& b, const std::string& pin, Picos t, bool before_any) {
  bool v = before_any;
  for (const auto& s : b.pin_history(pin))
    if (s.t <= t) v = s.v != 0;
  return v;
}

class SpiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(SpiTest, EveryClockModeAndFrameFormatOnThePins) {
  struct Case {
    std::uint32_t mode;  // CPOL, CPHA, LSBFIRST, DFF
    std::uint32_t word;
    unsigned bits;
    std::uint32_t wire;  // the bits in the order they leave, first as the top bit
  };
  const Case cases[] = {
      {0, 0xA6, 8, 0xA6},
      {CPHA, 0xA6, 8, 0xA6},
      {CPOL, 0xA6, 8, 0xA6},
      {CPOL | CPHA, 0xA6, 8, 0xA6},
      {LSBFIRST, 0xA6, 8, 0x65},
      {DFF, 0x1234, 16, 0x1234},
      {DFF | LSBFIRST | CPOL, 0x1234, 16, 0x2C48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Chip chip;
    auto ops = spi1_pins();
    ops.push_back({kWrite, SPI1 + CR1, kMaster | c.mode});
    chip.run(ops);
    const Picos start = chip.board.now();
    chip.run(xfer(SPI1, {c.word}));
    const bool cpol = (c.mode & CPOL) != 0;
    EXPECT_EQ(level_at(chip.board, "PA5", start, false), cpol);  // idle level before the frame
    std::vector<Picos> edges;
    for (const auto& s : chip.board.pin_history("PA5"))
      if (s.t >= start) edges.push_back(s.t);
    ASSERT_EQ(edges.size(), 2 * c.bits);
    // One bit every 16 PCLK2 cycles (2 us); data sampled on the first edge
    // of each bit with CPHA 0, on the second with CPHA 1.
    EXPECT_EQ(edges[2] - edges[0], us(2));
    std::uint32_t got = 0;
    for (unsigned i = 0; i < c.bits; ++i)
      got = (got << 1) | (level_at(chip.board, "PA7", edges[2 * i + ((c.mode & CPHA) ? 1 : 0)], false) ? 1u : 0u);
    EXPECT_EQ(got, c.wire);
    EXPECT_EQ(level_at(chip.board, "PA5", edges.back() + 1, false), cpol);
  }
}

TEST_F(SpiTest, MisoHighWithNothingOnTheBusAndAWireBack) {
  {
    Chip chip;
    auto ops = spi1_pins();
    ops.push_back({kWrite, SPI1 + CR1, kMaster});
    const auto x = xfer(SPI1, {0x3C, 0x00});
    ops.insert(ops.end(), x.begin(), x.end());
    const auto out = chip.run(ops);
    EXPECT_EQ(replies(out, ops.size() - x.size(), 2), (std::vector<std::uint32_t>{0xFF, 0xFF}));
  }
  {
    Chip chip;
    chip.board.devices().attach("spi1:loopback");
    auto ops = spi1_pins();
    ops.push_back({kWrite, SPI1 + CR1, kMaster | DFF});
    const auto x = xfer(SPI1, {0x3C5A, 0x0001});
    ops.insert(ops.end(), x.begin(), x.end());
    const auto out = chip.run(ops);
    EXPECT_EQ(replies(out, ops.size() - x.size(), 2), (std::vector<std::uint32_t>{0x3C5A, 0x0001}));
  }
}

// The flash's commands as a driver sends them, chip select by GPIO. Each
// run of the image takes tens of milliseconds of board time; times within
// one run come from the frames' records.
struct FlashChip : Chip {
  explicit FlashChip(const std::string& part = "spi1:nor-flash:cs=PA4") {
    board.on_record([this](Picos t, std::string_view kind, std::string_view, double v) {
      if (kind == "spi_miso") miso.push_back({t, static_cast<std::uint32_t>(v)});
    });
    board.devices().attach(part);
    auto ops = spi1_pins();
    ops.push_back({kWrite, SPI1 + CR1, kMaster | br(1)});
    run(ops);
  }
  static std::vector<Op> ops_of(std::initializer_list<std::uint32_t> bytes, std::size_t repeat_zero = 0) {
    std::vector<Op> ops{{kWrite, GPIOA_BSRR, 1u << 20}};  // CS low
    const auto x = xfer(SPI1, bytes);
    ops.insert(ops.end(), x.begin(), x.end());
    for (std::size_t i = 0; i < repeat_zero; ++i) {
      const auto z = xfer(SPI1, {0});
      ops.insert(ops.end(), z.begin(), z.end());
    }
    ops.push_back({kWrite, GPIOA_BSRR, 1u << 4});  // CS high
    return ops;
  }
  std::vector<std::uint32_t> command(std::initializer_list<std::uint32_t> bytes) {
    return replies(run(ops_of(bytes)), 1, bytes.size());
  }
  std::uint32_t status() { return command({0x05, 0})[1]; }
  // The time from the end of the command (CS high) to WIP clearing, the
  // status register read over and over meanwhile.
  Picos busy_time(std::initializer_list<std::uint32_t> bytes) {
    const Picos from = board.now();
    auto ops = ops_of(bytes);
    const auto poll = ops_of({0x05}, 300);
    ops.insert(ops.end(), poll.begin(), poll.end());
    run(ops);
    Picos end_of_command = 0;
    for (const auto& s : board.pin_history("PA4"))
      if (s.t > from && s.v != 0) {
        end_of_command = s.t;
        break;
      }
    bool was_busy = false;
    for (const auto& [t, v] : miso)
      if (t > end_of_command && v != 0xFF) {
        if (v & 1u) was_busy = true;
        else if (was_busy) return t - end_of_command;
      }
    return 0;
  }
  std::vector<std::pair<Picos, std::uint32_t>> miso;
};

TEST_F(SpiTest, NorFlashIdProgramEraseAndBusyTime) {
  FlashChip chip;
  EXPECT_EQ(chip.command({0x9F, 0, 0, 0}), (std::vector<std::uint32_t>{0xFF, 0xEF, 0x40, 0x15}));
  EXPECT_EQ(chip.status(), 0u);
  // Without write enable a page program changes nothing.
  chip.command({0x02, 0x00, 0x10, 0x00, 0x12});
  EXPECT_EQ(chip.command({0x03, 0x00, 0x10, 0x00, 0})[4], 0xFFu);
  chip.command({0x06});
  EXPECT_EQ(chip.status(), 2u);  // WEL
  // The page program: busy for the datasheet's typical 0.7 ms (one status
  // frame of 8 us later at most), then WEL clear again.
  const Picos t = chip.busy_time({0x02, 0x00, 0x10, 0xFE, 'h', 'e', 'l', 'l', 'o'});  // wraps within its page
  EXPECT_GE(t, us(700));
  EXPECT_LE(t, us(720));
  EXPECT_EQ(chip.status(), 0u);
  const auto r = chip.command({0x03, 0x00, 0x10, 0xFE, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::vector<std::uint32_t>(r.begin() + 4, r.end()),
            (std::vector<std::uint32_t>{'h', 'e', 0xFF, 0xFF, 0xFF}));
  const auto f = chip.command({0x0B, 0x00, 0x10, 0x00, 0xFF, 0, 0, 0});  // fast read: a dummy byte first
  EXPECT_EQ(std::vector<std::uint32_t>(f.begin() + 5, f.end()), (std::vector<std::uint32_t>{'l', 'l', 'o'}));
  // A 4 KiB sector erase: busy (reads ignored), then all ones.
  chip.command({0x06});
  auto ops = FlashChip::ops_of({0x20, 0x00, 0x10, 0x80});
  const auto st = FlashChip::ops_of({0x05, 0});
  const auto rd = FlashChip::ops_of({0x03, 0x00, 0x10, 0x00, 0});
  ops.insert(ops.end(), st.begin(), st.end());
  ops.insert(ops.end(), rd.begin(), rd.end());
  const auto during = chip.run(ops);
  EXPECT_EQ(during[ops.size() - rd.size() - 2] & 3u, 3u);  // WIP and WEL
  EXPECT_EQ(during[ops.size() - 2], 0xFFu);                // nothing read while busy
  chip.board.run_for(ms(50));
  EXPECT_EQ(chip.status(), 0u);
  EXPECT_EQ(chip.command({0x03, 0x00, 0x10, 0x00, 0})[4], 0xFFu);
  const auto parts = chip.board.devices().parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].contents.size(), 2u << 20);
  EXPECT_EQ(parts[0].contents[0x1000], 0xFF);
}

// A part is outside the chip but inside the board's state: a snapshot
// taken before a page program gives the erased page back (in the backing
// file too), a checkpoint taken after gives the data, and a snapshot taken
// during an erase's busy time is still busy.
TEST_F(SpiTest, FlashContentsGoBackWithSnapshotsAndCheckpoints) {
  const auto file = std::filesystem::temp_directory_path() / ("vb-flash-" + std::to_string(::getpid()) + ".bin");
  std::filesystem::remove(file);
  {
    FlashChip chip("spi1:nor-flash:cs=PA4:size=65536:file=" + file.string());
    const auto read_back = [&] {
      const auto r = chip.command({0x03, 0x00, 0x10, 0x00, 0, 0});
      return std::vector<std::uint32_t>(r.begin() + 4, r.end());
    };
    const auto in_file = [&] {
      std::ifstream f(file, std::ios::binary);
      f.seekg(0x1000);
      std::string two(2, '\0');
      f.read(two.data(), 2);
      return two;
    };
    const vbsim::Snapshot erased = chip.board.snapshot();
    chip.command({0x06});
    chip.command({0x02, 0x00, 0x10, 0x00, 'o', 'k'});
    chip.board.run_for(ms(1));
    ASSERT_EQ(read_back(), (std::vector<std::uint32_t>{'o', 'k'}));
    EXPECT_EQ(in_file(), "ok");
    const std::string saved = vbsim::encode_checkpoint(chip.board, chip.board.snapshot(), std::string(64, 'a'));
    chip.command({0x06});
    // A 64 KiB block erase, busy 150 ms (a chip_poke run lasts up to 50 ms).
    chip.command({0xD8, 0x00, 0x00, 0x00});
    const vbsim::Snapshot erasing = chip.board.snapshot();

    chip.board.restore(erased);
    EXPECT_EQ(read_back(), (std::vector<std::uint32_t>{0xFF, 0xFF}));
    EXPECT_EQ(in_file(), "\xFF\xFF");
    chip.board.restore(erasing);
    EXPECT_EQ(chip.status() & 1u, 1u) << "WIP";
    chip.board.run_for(ms(200));
    EXPECT_EQ(chip.status() & 1u, 0u);
    EXPECT_EQ(read_back(), (std::vector<std::uint32_t>{0xFF, 0xFF}));
    chip.board.restore(vbsim::decode_checkpoint(chip.board, saved, std::string(64, 'a'), "saved"));
    EXPECT_EQ(read_back(), (std::vector<std::uint32_t>{'o', 'k'}));
    EXPECT_EQ(in_file(), "ok");
  }
  // A board with other parts cannot take these states.
  FlashChip other;
  other.board.devices().attach("spi2:loopback");
  FlashChip one;
  EXPECT_THROW(other.board.restore(one.board.snapshot()), std::invalid_argument);
  std::filesystem::remove(file);
}

// A reverse-debugging history keeps hundreds of snapshots: those of a
// flash nobody writes must hold its contents once, not once each.
TEST_F(SpiTest, SnapshotsOfAnUnchangedFlashHoldItsContentsOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps malloc's figures to itself";
#endif
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and mapped ones
  };
  FlashChip chip;  // 2 MiB
  chip.command({0x06});
  chip.command({0x02, 0x00, 0x10, 0x00, 'o', 'k'});
  chip.board.run_for(ms(1));
  constexpr std::size_t kFlash = 2u << 20, kKept = 64;
  std::vector<vbsim::Snapshot> kept;
  kept.reserve(kKept);
  const std::size_t before = heap();
  for (std::size_t i = 0; i < kKept; ++i) {
    kept.push_back(chip.board.snapshot());
    chip.board.run_for(us(200));
  }
  const std::size_t per_snapshot = (heap() - before) / kKept;
  EXPECT_LT(per_snapshot, kFlash / 4) << "bytes held per snapshot";
  // Each of them still has the programmed bytes.
  chip.command({0x06});
  chip.command({0x20, 0x00, 0x10, 0x00});
  chip.board.run_for(ms(50));
  for (const std::size_t i : {std::size_t{0}, kKept - 1}) {
    chip.board.restore(kept[i]);
    EXPECT_EQ(chip.command({0x03, 0x00, 0x10, 0x00, 0, 0})[4], std::uint32_t{'o'}) << "snapshot " << i;
  }
}

// A write after a snapshot changes the flash, never the snapshot: it gives
// the old bytes back (in the backing file too), so does a checkpoint
// written from it after the write, and so it does again after the same
// write once more from the restored state.
TEST_F(SpiTest, AWriteAfterASnapshotLeavesTheSnapshotAsItWas) {
  const struct Case {
    const char* name;
    std::function<void(FlashChip&)> command;  // after a write enable
    Picos busy;
    std::string after;  // at 0x1000..0x1001
  } cases[] = {
      {"page program",
       [](FlashChip& f) {
         f.command({0x02, 0x00, 0x10, 0x00, 'a', 'k'});
       },
       ms(1), "ak"},
      {"sector erase",
       [](FlashChip& f) {
         f.command({0x20, 0x00, 0x10, 0x00});
       },
       ms(50), "\xFF\xFF"},
      {"64 KiB block erase",
       [](FlashChip& f) {
         f.command({0xD8, 0x00, 0x00, 0x00});
       },
       ms(160), "\xFF\xFF"},
  };
  const auto file = std::filesystem::temp_directory_path() / ("vb-cow-" + std::to_string(::getpid()) + ".bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    FlashChip chip("spi1:nor-flash:cs=PA4:size=65536:file=" + file.string());
    const auto flash_at = [&] {
      const auto r = chip.command({0x03, 0x00, 0x10, 0x00, 0, 0});
      return std::string{static_cast<char>(r[4]), static_cast<char>(r[5])};
    };
    const auto file_at = [&] {
      std::ifstream f(file, std::ios::binary);
      f.seekg(0x1000);
      std::string two(2, '\0');
      f.read(two.data(), 2);
      return two;
    };
    const auto write = [&] {
      chip.command({0x06});
      c.command(chip);
      chip.board.run_for(c.busy);
    };
    chip.command({0x06});
    chip.command({0x02, 0x00, 0x10, 0x00, 'o', 'k'});
    chip.board.run_for(ms(1));
    ASSERT_EQ(flash_at(), "ok");
    const vbsim::Snapshot before = chip.board.snapshot();

    write();
    ASSERT_EQ(flash_at(), c.after);
    ASSERT_EQ(file_at(), c.after);
    const std::string saved = vbsim::encode_checkpoint(chip.board, before, std::string(64, 'a'));
    chip.board.restore(before);
    EXPECT_EQ(flash_at(), "ok");
    EXPECT_EQ(file_at(), "ok");

    write();  // from the restored state, whose contents the snapshot holds too
    ASSERT_EQ(flash_at(), c.after);
    chip.board.restore(before);
    EXPECT_EQ(flash_at(), "ok");
    EXPECT_EQ(file_at(), "ok");

    write();
    chip.board.restore(vbsim::decode_checkpoint(chip.board, saved, std::string(64, 'a'), "saved"));
    EXPECT_EQ(flash_at(), "ok");
    EXPECT_EQ(file_at(), "ok");
  }
  std::filesystem::remove(file);
}

TEST_F(SpiTest, OverrunKeepsTheUnreadWord) {
  Chip chip;
  chip.board.devices().attach("spi1:loopback");
  auto ops = spi1_pins();
  ops.insert(ops.end(), {{kWrite, SPI1 + CR1, kMaster},
                         {kWrite, SPI1 + DR, 0x11},
                         {kPoll, SPI1 + SR, TXE},
                         {kWrite, SPI1 + DR, 0x22},
                         {kSpin, 0, 200},
                         {kRead, SPI1 + SR, 0},
                         {kRead, SPI1 + DR, 0},
                         {kRead, SPI1 + SR, 0},
                         {kRead, SPI1 + SR, 0}});
  const auto out = chip.run(ops);
  const std::size_t n = out.size();
  EXPECT_EQ(out[n - 4] & (OVR | RXNE | BSY), OVR | RXNE);
  EXPECT_EQ(out[n - 3], 0x11u);
  EXPECT_EQ(out[n - 2] & OVR, OVR);  // DR then SR clears it: this read is the SR one
  EXPECT_EQ(out[n - 1] & OVR, 0u);
}

TEST_F(SpiTest, DmaBothWaysThroughAWire) {
  Chip chip;
  chip.board.devices().attach("spi1:loopback");
  constexpr std::uint32_t kOut = 0x20008000, kIn = 0x20008100;
  const char text[] = "wire";
  chip.board.write_bytes(kOut, text, 4);
  auto ops = spi1_pins();
  ops.insert(ops.end(), {{kWrite, RCC_AHBENR, 0x15},
                         {kWrite, ccr(2) + 8, SPI1 + DR},  // channel 2: SPI1 RX
                         {kWrite, ccr(2) + 12, kIn},
                         {kWrite, ccr(2) + 4, 4},
                         {kWrite, ccr(2), (1u << 7) | 1u},
                         {kWrite, ccr(3) + 8, SPI1 + DR},  // channel 3: SPI1 TX
                         {kWrite, ccr(3) + 12, kOut},
                         {kWrite, ccr(3) + 4, 4},
                         {kWrite, ccr(3), (1u << 7) | (1u << 4) | 1u},
                         {kWrite, SPI1 + CR1, kMaster},
                         {kWrite, SPI1 + CR2, 3},  // RXDMAEN, TXDMAEN
                         {kSpin, 0, 400}});
  chip.run(ops);
  char in[4] = {};
  chip.board.read_bytes(kIn, in, 4);
  EXPECT_EQ(std::string(in, 4), "wire");
}

TEST_F(SpiTest, SlaveClockedFromOutside) {
  Chip chip;
  chip.run({{kWrite, RCC_APB1ENR, 1u << 14},
            {kWrite, SPI2 + CR1, SSM | SPE},  // slave, selected by software (SSI clear)
            {kWrite, SPI2 + DR, 0x5A}});
  EXPECT_EQ(chip.board.devices().spi_clock_in("SPI2", 0xC3), 0x5Au);
  const auto out = chip.run({{kRead, SPI2 + SR, 0}, {kRead, SPI2 + DR, 0}});
  EXPECT_EQ(out[0] & (RXNE | TXE), RXNE | TXE);
  EXPECT_EQ(out[1], 0xC3u);
  chip.run({{kWrite, SPI2 + CR1, SSM | SSI | SPE}});  // deselected: no answer, nothing received
  EXPECT_EQ(chip.board.devices().spi_clock_in("SPI2", 0x01), 0xFFu);
  EXPECT_EQ(chip.run({{kRead, SPI2 + SR, 0}})[0] & RXNE, 0u);
}

TEST_F(SpiTest, MasterWithNssLowIsAModeFault) {
  Chip chip;
  const auto out = chip.run({{kWrite, RCC_APB2ENR, 1u << 12},
                             {kWrite, SPI1 + CR1, MSTR | SSM | SPE},  // SSI clear: NSS reads low
                             {kRead, SPI1 + SR, 0},
                             {kRead, SPI1 + CR1, 0},
                             {kWrite, SPI1 + CR1, MSTR | SSM | SSI},
                             {kRead, SPI1 + SR, 0}});
  EXPECT_EQ(out[2] & MODF, MODF);
  EXPECT_EQ(out[3] & (MSTR | SPE), 0u);
  EXPECT_EQ(out[5] & MODF, 0u);  // SR read then CR1 written clears it
}

}  // namespace
