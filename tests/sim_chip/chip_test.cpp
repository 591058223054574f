// The chip as a program sees it: every block at its address, the device
// signature, reset flags, the slow oscillators and the extra GPIO ports.
// The chip_poke image performs each access on the simulated bus.
#include <cstdlib>
#include <stdexcept>

#include "chip.hpp"

namespace {

using namespace chiptest;
using vbsim::Board;
using vbsim::BoardOptions;
using vbsim::Picos;

// Blocks the board has without a model: each register's reset value as the
// reference manual gives it (registers not listed reset to 0), and the bits
// a write changes (the others are read-only, or cleared by software only
// and 0 after reset).
struct Expect {
  std::uint32_t offset;
  std::uint32_t reset;
  // When a row omits this, every bit is expected to keep what was written.
  std::uint32_t writable = 0xFFFFFFFF;
};
struct BlockCase {
  const char* name;
  std::uint32_t base;
  std::vector<Expect> regs;
};

const std::vector<BlockCase> kUnmodelled = {
    // (EPnR's toggling bits have a test of their own below.)
    {"USB", 0x40005C00, {{0x40, 0x3, 0xFF1F}, {0x44, 0, 0}, {0x50, 0, 0xFFF8}}},
    {"USB/CAN SRAM", 0x40006000, {{0x000, 0}, {0x3FC, 0}}},
    {"CAN",
     0x40006400,
     {{0x000, 0x00010002, 0x000100FF},
      {0x004, 0x00000C02, 0},
      {0x008, 0x1C000000, 0},
      {0x018, 0, 0x70},
      {0x01C, 0x01230000, 0xC37F03FF},
      {0x1B0, 0, 0},
      {0x200, 0x2A1C0E01, 0x1},
      {0x31C, 0}}},
    {"ADC2", 0x40012800, {{0x00, 0, 0}, {0x24, 0xFFF, 0xFFF}, {0x4C, 0, 0}}},
    {"ADC3", 0x40013C00, {{0x24, 0xFFF, 0xFFF}}},
    {"SDIO", 0x40018000, {{0x00, 0, 0x3}, {0x34, 0, 0}, {0x3C, 0, 0x00FFFFFF}, {0x48, 0, 0}, {0x80, 0}}},
    {"FSMC",
     0xA0000000,
     {{0x00, 0x30DB, 0x0008FF7F},
      {0x04, 0x0FFFFFFF, 0x3FFFFFFF},
      {0x08, 0x30D2, 0x0008FF7F},
      {0x60, 0x18, 0x000FFE7E},
      {0x64, 0x40, 0x3F},
      {0x68, 0xFCFCFCFC},
      {0x74, 0, 0},
      {0x104, 0x0FFFFFFF, 0x3FFFFFFF}}},
};

// Reads of unmodelled blocks must not add to unmodelled_access_count. Contrast the reserved-offset
// test below, where all three accesses count.
TEST_F(ChipTest, EveryUnmodelledBlockReadsItsResetValuesKeepsWritesAndWarnsOnce) {
  Chip chip;
  chip.clock_everything();
  // ops holds every reset read first, then a write/read pair for each register on each pass. The
  // checks below walk it in that same order.
  std::vector<Op> ops;
  for (const BlockCase& b : kUnmodelled)
    for (const Expect& e : b.regs) ops.push_back({kRead, b.base + e.offset, 0});
  // Each register written and read back, twice over to see one warning stays one.
  for (int pass = 0; pass < 2; ++pass)
    for (const BlockCase& b : kUnmodelled)
      for (const Expect& e : b.regs) {
        // The value differs per register and per pass, so a read that returns a stale or
        // neighbouring value shows up. CAN +0x018 on pass 1 writes 0x1234+0x18+1 = 0x124D.
        ops.push_back({kWrite, b.base + e.offset, 0x1234u + e.offset + pass});
        ops.push_back({kRead, b.base + e.offset, 0});
      }
  const auto out = chip.run(ops);
  std::size_t i = 0;
  for (const BlockCase& b : kUnmodelled)
    for (const Expect& e : b.regs) EXPECT_EQ(out[i++], e.reset) << b.name << " +0x" << std::hex << e.offset;
  for (int pass = 0; pass < 2; ++pass)
    for (const BlockCase& b : kUnmodelled)
      for (const Expect& e : b.regs) {
        // Skips the write's result slot.
        ++i;
        const std::uint32_t w = 0x1234u + e.offset + pass;
        // Writable bits show the written value, and the rest keep their reset value. For CAN
        // +0x018 on pass 1: 0x124D & 0x70 = 0x40, with reset 0, so 0x40 is expected.
        EXPECT_EQ(out[i++], (w & e.writable) | (e.reset & ~e.writable)) << b.name << " +0x" << std::hex << e.offset;
      }
  EXPECT_FALSE(chip.board.faulted());
  EXPECT_EQ(chip.board.unmodelled_access_count(), 0u);
  for (const BlockCase& b : kUnmodelled)
    EXPECT_EQ(chip.warnings[std::string(b.name) + " is not modelled"], 1) << b.name;
}

// USB_EPnR by the manual's bit types: EA, EP_TYPE and EP_KIND plain;
// DTOG_RX, STAT_RX, DTOG_TX and STAT_TX toggle where 1 is written and keep
// their value where 0 is; CTR_RX and CTR_TX only clear (writing 1 keeps
// them, and only the USB sets them); SETUP is read-only. Each row writes
// one word and reads the endpoint register back, in order from reset.
TEST_F(ChipTest, UsbEndpointRegistersToggleStatusAndDataToggleBitsWhereOneIsWritten) {
  struct Step {
    const char* what;
    std::uint32_t write;
    std::uint32_t read;
  };
  // Rows run in order from reset, so each expected value builds on the last. For example, row 2
  // writes 0x1010 and toggles both STAT low bits from 11 to 10, giving 0x2020. Row 3 writes
  // 0x0305: zeros keep the toggle bits, and EA, EP_TYPE and EP_KIND are set plainly, giving 0x2020
  // | 0x0305 = 0x2325.
  const Step steps[] = {
      {"STAT_RX and STAT_TX from 00 to 11 (VALID)", 0x3030, 0x3030},
      {"their low bits toggled: 10 (NAK) both", 0x1010, 0x2020},
      {"zeros keep them; EA 5, EP_TYPE 01, EP_KIND set", 0x0305, 0x2325},
      {"DTOG_RX and DTOG_TX toggled on", 0x4345, 0x6365},
      {"and off again", 0x4345, 0x2325},
      {"CTR bits and SETUP written 1: nothing sets; EA 4", 0x8B84, 0x2324},
      {"STAT_TX NAK to VALID without disturbing the rest", 0x8395, 0x2335},
      {"all toggles at once; EP_TYPE 11", 0x7775, 0x5745},
      {"all plain bits cleared, toggles kept", 0x0000, 0x5040},
  };
  constexpr std::uint32_t kUsb = 0x40005C00;
  // The first and last endpoint, each on a fresh chip. EPnR sits at base + 4 * n.
  for (const std::uint32_t ep : {0u, 7u}) {
    SCOPED_TRACE("EP" + std::to_string(ep) + "R");
    Chip chip;
    chip.clock_everything();
    std::vector<Op> ops;
    for (const Step& s : steps) {
      ops.push_back({kWrite, kUsb + 4 * ep, s.write});
      ops.push_back({kRead, kUsb + 4 * ep, 0});
    }
    const auto out = chip.run(ops);
    // Reads sit at the odd indices, after each write.
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(out[2 * i + 1], steps[i].read) << steps[i].what;
    // The other endpoints are untouched.
    EXPECT_EQ(chip.read(kUsb + 4 * ((ep + 1) % 8)), 0u);
  }
}

TEST_F(ChipTest, ReservedOffsetsInsideABlockReadZeroWithoutAFault) {
  Chip chip;
  chip.clock_everything();
  // One write and one read inside TIM3, and one read inside a second block, all at offsets with no
  // register.
  const auto out = chip.run({{kWrite, 0x40000430, 7}, {kRead, 0x40000430, 0}, {kRead, 0x40023010, 0}});
  EXPECT_EQ(out[1], 0u);  // TIM3 has no repetition counter
  EXPECT_EQ(out[2], 0u);
  EXPECT_FALSE(chip.board.faulted());
  EXPECT_EQ(chip.board.unmodelled_access_count(), 3u);
}

TEST_F(ChipTest, ReservedGapsOfTheMapRaiseABusFault) {
  // Each address gets a fresh Chip, since a fault leaves the board faulted. The op is posted by
  // hand and the board is run for a fixed time, because run() waits for the image to clear g_go.
  for (std::uint32_t addr : {0x40001800u, 0x40007800u, 0x40014000u, 0x40024000u, 0x50000000u}) {
    SCOPED_TRACE(addr);
    Chip chip;
    chip.board.write_bytes(*chip.board.symbol_address("g_ops"), &addr, 0);  // nothing
    const Op op{kRead, addr, 0};
    chip.board.write_bytes(*chip.board.symbol_address("g_ops"), &op, sizeof op);
    chip.board.write_symbol<std::uint32_t>("g_count", 1);
    chip.board.write_symbol<std::uint32_t>("g_go", 1);
    chip.board.run_for(ms(1));
    EXPECT_TRUE(chip.board.faulted());
  }
}

TEST_F(ChipTest, UnclockedUnmodelledBlockIgnoresWritesLikeTheModelledOnes) {
  Chip chip;
  // Enabling the clock afterwards and still reading 0 shows the earlier write was dropped, not
  // stored.
  const auto out = chip.run({{kWrite, 0x40000424, 55},
                             {kRead, 0x40000424, 0},  // TIM3 CNT, clock off
                             {kWrite, RCC_APB1ENR, 2},
                             {kRead, 0x40000424, 0}});
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[3], 0u);
  bool recorded = false;
  // The test expects the dropped write to be recorded with kind "unclocked" and name "TIM3".
  for (const auto& s : chip.board.record_summaries()) recorded |= s.kind == "unclocked" && s.name == "TIM3";
  EXPECT_TRUE(recorded);
}

TEST_F(ChipTest, DeviceSignatureFlashSizeAndUniqueId) {
  struct Case {
    vbsim::Uid uid;
  };
  // A second, non-default UID shows that the ID words come from BoardOptions and are not fixed.
  for (const vbsim::Uid& uid : {vbsim::kDefaultUid, vbsim::Uid{0x11223344, 0x55667788, 0x99AABBCC}}) {
    Chip chip(BoardOptions{.uid = uid});
    // Result slot 5 belongs to the write and is not checked. Slot 6 reads back the word the write
    // aimed at.
    const auto out = chip.run({{kRead16, 0x1FFFF7E0, 0},
                               {kRead, 0x1FFFF7E8, 0},
                               {kRead, 0x1FFFF7EC, 0},
                               {kRead, 0x1FFFF7F0, 0},
                               {kRead16, 0x1FFFF800, 0},
                               {kWrite, 0x1FFFF7E8, 0},
                               {kRead, 0x1FFFF7E8, 0}});
    EXPECT_EQ(out[0], 512u);
    EXPECT_EQ(out[1], uid[0]);
    EXPECT_EQ(out[2], uid[1]);
    EXPECT_EQ(out[3], uid[2]);
    EXPECT_EQ(out[4], 0x5AA5u);  // read protection off
    EXPECT_EQ(out[6], uid[0]);   // read-only
    EXPECT_FALSE(chip.board.faulted());
  }
}

TEST_F(ChipTest, ResetFlagsAcrossPowerOnSoftwareResetAndRemoval) {
  // The reset flags live in the top byte of RCC_CSR, which is why every check below masks with
  // 0xFF000000. Writing RMVF clears them.
  constexpr std::uint32_t PIN = 1u << 26, POR = 1u << 27, SFT = 1u << 28, RMVF = 1u << 24;
  Chip chip;
  EXPECT_EQ(chip.read(RCC_CSR) & 0xFF000000u, PIN | POR);
  chip.write(RCC_CSR, RMVF);
  EXPECT_EQ(chip.read(RCC_CSR) & 0xFF000000u, 0u);
  // SYSRESETREQ: the image starts again; the flags say why.
  ASSERT_TRUE(chip.system_reset());
  // POR was removed before the software reset, and a software reset does not bring it back. Only
  // PIN and SFT are set.
  EXPECT_EQ(chip.read(RCC_CSR) & 0xFF000000u, PIN | SFT);
  // board.reset() acts as a power-on: POR returns and SFT is gone.
  chip.board.reset();
  ASSERT_TRUE(chip.ready());
  EXPECT_EQ(chip.read(RCC_CSR) & 0xFF000000u, PIN | POR);
}

TEST_F(ChipTest, LsiBecomesReadyAfterItsStartupTime) {
  Chip chip;
  EXPECT_EQ(chip.read(RCC_CSR) & 3u, 0u);
  // LSION from the program; the host watches the ready bit come up.
  const Op op{kWrite, RCC_CSR, 1};
  chip.board.write_bytes(*chip.board.symbol_address("g_ops"), &op, sizeof op);
  chip.board.write_symbol<std::uint32_t>("g_count", 1);
  chip.board.write_symbol<std::uint32_t>("g_go", 1);
  ASSERT_TRUE(chip.board.run_until([&] { return (chip.board.reg("RCC", 0x24) & 1u) != 0; }, ms(1)));
  const Picos on = chip.board.now();
  EXPECT_EQ(chip.board.reg("RCC", 0x24) & 2u, 0u);
  ASSERT_TRUE(chip.board.run_until([&] { return (chip.board.reg("RCC", 0x24) & 2u) != 0; }, ms(1)));
  // The start-up time is measured from the moment LSION is seen set, and must be 85 µs give or
  // take 2 µs.
  EXPECT_NEAR(static_cast<double>(chip.board.now() - on), static_cast<double>(us(85)), static_cast<double>(us(2)));
  // A program's wait for it ends.
  EXPECT_GT(chip.run({{kPoll, RCC_CSR, 2}})[0], 0u);
  // Writing 0 clears LSION, and the ready bit drops with it.
  chip.write(RCC_CSR, 0);
  EXPECT_EQ(chip.read(RCC_CSR) & 3u, 0u);
}

TEST_F(ChipTest, BackupDomainNeedsDbpAndLivesThroughASystemReset) {
  Chip chip;
  chip.write(RCC_BDCR, 1u << 15);  // RTCEN while protected: ignored
  EXPECT_EQ(chip.read(RCC_BDCR), 0u);
  // The ignored write to a protected register raises exactly one warning.
  EXPECT_EQ(chip.warnings.size(), 1u);
  // Order matters. The two clock-enable bits come first, then DBP (PWR_CR bit 8) opens the backup
  // domain, and only then do the RCC_BDCR and backup register writes stick.
  chip.run({{kWrite, RCC_APB1ENR, (1u << 28) | (1u << 27)},
            {kWrite, PWR_CR, 1u << 8},
            {kWrite, RCC_BDCR, (1u << 15) | (1u << 8)},
            {kWrite, 0x40006C04, 0xBEEF}});
  EXPECT_EQ(chip.read(RCC_BDCR), (1u << 15) | (1u << 8));
  ASSERT_TRUE(chip.system_reset());
  // After the reset only clock-enable bit 27 is turned back on, and the reads of RCC_BDCR and
  // BKP_DR1 below still see their values. DBP reads cleared again.
  chip.write(RCC_APB1ENR, 1u << 27);
  EXPECT_EQ(chip.read(RCC_BDCR), (1u << 15) | (1u << 8));
  EXPECT_EQ(chip.read(0x40006C04), 0xBEEFu);  // BKP_DR1
  EXPECT_EQ(chip.read(PWR_CR) & (1u << 8), 0u);
}

TEST_F(ChipTest, PortsBThroughGDriveTheirPadsAndReadOutsideLevels) {
  struct Port {
    char letter;
    std::uint32_t base;
    unsigned enable_bit;
  };
  const Port ports[] = {
      {'B', 0x40010C00, 3}, {'D', 0x40011400, 5}, {'E', 0x40011800, 6}, {'F', 0x40011C00, 7}, {'G', 0x40012000, 8}};
  for (const Port& p : ports) {
    SCOPED_TRACE(p.letter);
    Chip chip;
    // Pin 5 push-pull output driven high, pin 9 input with pull-up, pin 6 floating input.
    chip.run({{kWrite, RCC_APB2ENR, 1u << p.enable_bit},
              {kWrite, p.base + 0x00, 0x44344444},
              {kWrite, p.base + 0x04, 0x44444484},
              {kWrite, p.base + 0x10, (1u << 5) | (1u << 9)}});
    EXPECT_TRUE(chip.board.devices().pin_level(p.letter, 5));
    chip.board.devices().drive_pin(p.letter, 6, true);
    // Bits 5, 6 and 9 of IDR: the driven output, the externally driven-high floating pin, and the
    // pulled-up input.
    EXPECT_EQ(chip.read(p.base + 0x08) & 0x260u, 0x260u);
    chip.board.devices().drive_pin(p.letter, 6, false);
    chip.board.devices().drive_pin(p.letter, 9, false);
    chip.write(p.base + 0x14, 1u << 5);  // BRR
    EXPECT_FALSE(chip.board.devices().pin_level(p.letter, 5));
    // Pin 9 is driven low from outside, which overrides its pull-up. All three bits now read 0.
    EXPECT_EQ(chip.read(p.base + 0x08) & 0x260u, 0u);
    EXPECT_FALSE(chip.board.pin_history(std::string("P") + p.letter + "5").empty());
    // The port's clock gates it as for A and C.
    chip.write(RCC_APB2ENR, 0);
    // ODR still holds bit 9, so reading 0 here shows the clock gating and not an empty register.
    EXPECT_EQ(chip.read(p.base + 0x0C), 0u);
  }
}

}  // namespace

namespace {

TEST_F(ChipTest, PowerOnRamHoldsTheChosenFill) {
  struct Case {
    vbsim::RamFill fill;
    std::uint64_t seed;
  };
  const Case cases[] = {{vbsim::RamFill::kZero, 0},
                        {vbsim::RamFill::kPattern, 0},
                        {vbsim::RamFill::kRandom, 1},
                        {vbsim::RamFill::kRandom, 2}};
  std::vector<std::vector<std::uint8_t>> seen;
  for (const Case& c : cases) {
    // Above the image's data and below its stack: untouched by start-up.
    Board board(image("chip_poke"), BoardOptions{.ram_fill = c.fill, .ram_seed = c.seed});
    std::vector<std::uint8_t> ram(256);
    board.read_bytes(0x20008000, ram.data(), ram.size());
    seen.push_back(ram);
    board.reset();
    std::vector<std::uint8_t> again(256);
    board.read_bytes(0x20008000, again.data(), again.size());
    // Resetting must reproduce the same bytes: each fill mode and seed gives a repeatable power-on
    // image.
    EXPECT_EQ(again, ram) << "a power-on fills the same way again";
  }
  EXPECT_EQ(seen[0], std::vector<std::uint8_t>(256, 0));
  EXPECT_EQ(seen[1], std::vector<std::uint8_t>(256, vbsim::kRamFillPattern));
  // Different seeds must differ, and random RAM must not be all zeros.
  EXPECT_NE(seen[2], seen[3]);
  EXPECT_NE(seen[2], seen[0]);
}

// Boards built without a fill take VBSIM_RAM_FILL, so a whole suite can run
// under another fill; a fill given in the options still wins.
TEST_F(ChipTest, TheEnvironmentChoosesTheFillOnlyWhereTheOptionsDoNot) {
  // A fresh Board per call, so the environment is read again at each construction.
  const auto ram_of = [](const BoardOptions& opts) {
    Board board(image("chip_poke"), opts);
    std::vector<std::uint8_t> ram(64);
    board.read_bytes(0x20008000, ram.data(), ram.size());
    return ram;
  };
  ::setenv("VBSIM_RAM_FILL", "zero", 1);
  EXPECT_EQ(ram_of({}), std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(ram_of({.ram_fill = vbsim::RamFill::kPattern}), std::vector<std::uint8_t>(64, vbsim::kRamFillPattern));
  ::setenv("VBSIM_RAM_FILL", "random:5", 1);
  const auto five = ram_of({});
  EXPECT_EQ(five, ram_of({.ram_fill = vbsim::RamFill::kRandom, .ram_seed = 5}));
  ::setenv("VBSIM_RAM_FILL", "noise", 1);
  // An unrecognised fill name makes Board construction throw.
  EXPECT_THROW(ram_of({}), std::invalid_argument);
  ::unsetenv("VBSIM_RAM_FILL");
  // With the variable unset, a board without options gets the pattern fill.
  EXPECT_EQ(ram_of({}), std::vector<std::uint8_t>(64, vbsim::kRamFillPattern));
}

}  // namespace

namespace {

constexpr std::uint32_t GPIOA_CRH = 0x40010804, US_SR = 0x40013800, US_DR = 0x40013804, US_BRR = 0x40013808,
                        US_CR1 = 0x4001380C;

TEST_F(ChipTest, ConsoleHearsUsart1OnlyThroughAProperlySetUpPa9AndPa10) {
  struct Case {
    const char* what;
    bool gpioa_clocked;
    // Each nibble is placed into GPIOA_CRH at bits 4–7 for PA9 and 8–11 for PA10.
    std::uint32_t pa9, pa10;  // CNF:MODE nibbles
    bool tx_heard, rx_heard;
  };
  const Case cases[] = {
      {"AF push-pull out, floating in", true, 0xB, 0x4, true, true},
      {"AF open-drain out, pulled in", true, 0xF, 0x8, true, true},
      {"PA9 a plain output", true, 0x3, 0x4, false, true},
      {"PA9 left an input", true, 0x4, 0x4, false, true},
      {"PA10 analog", true, 0xB, 0x0, true, false},
      {"PA10 an output", true, 0xB, 0x3, true, false},
      {"GPIOA unclocked", false, 0xB, 0x4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    // GPIOA's clock is on for the CRH write so the configuration takes, then it is turned off in
    // the unclocked case. For AF push-pull the CRH value is 0x44444004 | 0x400 | 0xB0 =
    // 0x444444B4. CR1 sets UE, TE and RE, and the poll waits for TC (SR bit 6).
    chip.run({{kWrite, RCC_APB2ENR, (1u << 14) | (1u << 2)},
              {kWrite, GPIOA_CRH, 0x44444004u | (c.pa10 << 8) | (c.pa9 << 4)},
              {kWrite, RCC_APB2ENR, (1u << 14) | (c.gpioa_clocked ? 1u << 2 : 0u)},
              {kWrite, US_BRR, 0x45},  // 115200 from 8 MHz
              {kWrite, US_CR1, (1u << 13) | (1u << 3) | (1u << 2)},
              {kWrite, US_DR, 'x'},
              {kPoll, US_SR, 1u << 6}});
    // 200 µs is longer than one 10-bit frame at 115200 baud, which takes about 87 µs.
    chip.board.run_for(us(200));
    EXPECT_EQ(chip.board.output(), c.tx_heard ? "x" : "");
    chip.board.send("y");
    chip.board.run_for(us(200));
    const auto got = chip.run({{kRead, US_SR, 0}, {kRead, US_DR, 0}});
    // RXNE is SR bit 5.
    EXPECT_EQ((got[0] & (1u << 5)) != 0, c.rx_heard);
    if (c.rx_heard) EXPECT_EQ(got[1], std::uint32_t{'y'});
    const bool warned = chip.warnings.size() > 0;
    // Any case where one direction is cut off must warn, and the fully working cases must not.
    EXPECT_EQ(warned, !c.tx_heard || !c.rx_heard);
  }
}

}  // namespace

namespace {

constexpr std::uint32_t GPIOC_CRL = 0x40011000, GPIOC_BSRR = 0x40011010;

TEST_F(ChipTest, AnLedIsLitOnlyWhileItsPinIsAnOutputDrivingLow) {
  struct Case {
    const char* what;
    // Placed at bits 8–11 of GPIOC_CRL.
    std::uint32_t pc2;  // CNF:MODE
    bool odr_high;
    bool lit;
  };
  const Case cases[] = {
      {"floating input (reset)", 0x4, false, false}, {"input, pull-down", 0x8, false, false},
      {"input, pull-up", 0x8, true, false},          {"analog", 0x0, false, false},
      {"push-pull driving low", 0x3, false, true},   {"push-pull driving high", 0x3, true, false},
      {"open drain pulling low", 0x7, false, true},  {"open drain released", 0x7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    EXPECT_FALSE(chip.board.led_lit(1)) << "dark from reset";
    // ODR is set through BSRR (bit 2 sets it, bit 18 resets it) before the mode changes. The pin
    // therefore drives its chosen level from the moment it becomes an output.
    chip.run({{kWrite, RCC_APB2ENR, 1u << 4},
              {kWrite, GPIOC_BSRR, c.odr_high ? 1u << 2 : 1u << 18},
              {kWrite, GPIOC_CRL, 0x44444044u | (c.pc2 << 8)}});
    EXPECT_EQ(chip.board.led_lit(1), c.lit);
    EXPECT_FALSE(chip.board.led_lit(2));
    const auto& h = chip.board.led_history(1);
    // A lit case leaves exactly one history entry, the change to lit. The dark cases leave none.
    EXPECT_EQ(h.size(), c.lit ? 1u : 0u);
    if (!h.empty()) EXPECT_EQ(h.back().v, 1.0);
  }
}

TEST_F(ChipTest, LedsGoDarkWhenAResetLetsGoOfTheirPins) {
  Chip chip;
  // Pins 2 and 3 get nibble 3, push-pull outputs. ODR is 0 from reset, so both drive low.
  chip.run({{kWrite, RCC_APB2ENR, 1u << 4}, {kWrite, GPIOC_CRL, 0x44443344}});  // both driving low
  EXPECT_TRUE(chip.board.led_lit(1));
  EXPECT_TRUE(chip.board.led_lit(2));
  ASSERT_TRUE(chip.system_reset());
  EXPECT_FALSE(chip.board.led_lit(1));
  EXPECT_FALSE(chip.board.led_lit(2));
  // Two entries: lit, then dark after the reset returns the pins to inputs.
  ASSERT_EQ(chip.board.led_history(1).size(), 2u);
  EXPECT_EQ(chip.board.led_history(1).back().v, 0.0);
}

}  // namespace
