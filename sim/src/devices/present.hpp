// Blocks of the STM32F103xC/D/E that the board has but the simulator does
// not model: each is a register file at its address with the manual's reset
// values, writes kept and read back, and one warning naming it on the first
// access, so a program that touches one keeps running and says so. Only
// registers the manual lists are claimed; the rest of a block reads 0 and is
// recorded as an unmodelled access, as elsewhere.
#pragma once

#include <initializer_list>

#include "devices/models.hpp"

namespace vbsim::dev::present {

// Consecutive words starting at a byte offset.
struct Run {
  std::uint32_t first;
  std::uint32_t count;
};
struct ResetValue {
  std::uint32_t offset;
  std::uint32_t value;
};
// How a word takes writes where the manual marks bits read-only or cleared
// by software or toggled: the bits in none of rw, w1c, w0c, w1t are read-only.
struct Rule {
  std::uint32_t offset;
  std::uint32_t rw;
  std::uint32_t w1c = 0;
  std::uint32_t w0c = 0;
  std::uint32_t w1t = 0;
};

// N words laid out by runs, zero after reset except where resets says
// otherwise, read/write except where rules says otherwise.
template <std::size_t N>
consteval std::array<Reg, N> file(std::initializer_list<Run> runs, std::initializer_list<ResetValue> resets = {},
                                  std::initializer_list<Rule> rules = {}) {
  std::array<Reg, N> regs{};
  std::size_t n = 0;
  for (const Run& run : runs)
    for (std::uint32_t i = 0; i < run.count; ++i) {
      if (n == N) throw std::logic_error("more words than the table holds");
      regs[n++] = Reg{.name = "", .offset = run.first + 4 * i, .rw = 0xFFFFFFFF};
    }
  if (n != N) throw std::logic_error("fewer words than the table holds");
  for (const ResetValue& rv : resets) {
    bool found = false;
    for (Reg& r : regs)
      if (r.offset == rv.offset) {
        r.reset = rv.value;
        found = true;
      }
    if (!found) throw std::logic_error("reset value for a word not in the table");
  }
  for (const Rule& rule : rules) {
    bool found = false;
    for (Reg& r : regs)
      if (r.offset == rule.offset) {
        r.rw = rule.rw;
        r.w1c = rule.w1c;
        r.w0c = rule.w0c;
        r.w1t = rule.w1t;
        found = true;
      }
    if (!found) throw std::logic_error("write rule for a word not in the table");
  }
  return regs;
}

// Register layouts (RM0008), one per kind of block. Where the manual's
// bits are simple the layout is a plain file of words; where it marks bits
// read-only, write-only or cleared by software the registers say so, so a
// program that writes a whole register does not change what the chip keeps.
// USB: in EPnR, CTR_RX and CTR_TX are cleared by writing 0, DTOG_RX,
// STAT_RX, DTOG_TX and STAT_TX toggle where 1 is written (so a driver can
// change them without a read-modify-write race), SETUP is read-only; ISTR's
// event flags are cleared by writing 0, CTR, DIR and EP_ID are read-only;
// FNR is read-only.
inline constexpr std::uint32_t kEpRw = 0x070F, kEpCtr = 0x8080, kEpToggle = 0x7070;
inline constexpr auto kUsbRegs = file<13>({{0x00, 8}, {0x40, 5}}, {{0x40, 0x0003}},
                                          {{0x00, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x04, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x08, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x0C, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x10, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x14, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x18, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x1C, kEpRw, 0, kEpCtr, kEpToggle},
                                           {0x40, 0xFF1F},        // CNTR
                                           {0x44, 0, 0, 0x7F00},  // ISTR
                                           {0x48, 0},             // FNR
                                           {0x4C, 0xFF},          // DADDR
                                           {0x50, 0xFFF8}});      // BTABLE
inline constexpr auto kPmaRegs = file<256>({{0x000, 256}});       // 512 bytes, 16 bits in each word
// bxCAN: the status bits of MSR, TSR, RF0R/RF1R and ESR are read-only or
// cleared by writing 1; the bits that ask the hardware for an action it
// completes (MCR.RESET, TSR.ABRQx, RFxR.RFOMx) read 0; the receive FIFO
// mailboxes are read-only; FMR keeps FINIT; 14 filter banks in the masks.
inline constexpr auto kCanRegs =
    file<89>({{0x000, 8}, {0x180, 20}, {0x200, 2}, {0x20C, 1}, {0x214, 1}, {0x21C, 1}, {0x240, 56}},
             {{0x000, 0x00010002}, {0x004, 0x00000C02}, {0x008, 0x1C000000}, {0x01C, 0x01230000}, {0x200, 0x2A1C0E01}},
             {{0x000, 0x000100FF},     // MCR
              {0x004, 0, 0x1C},        // MSR
              {0x008, 0, 0x000F0F0F},  // TSR
              {0x00C, 0, 0x18},        // RF0R
              {0x010, 0, 0x18},        // RF1R
              {0x014, 0x00038F7F},     // IER
              {0x018, 0x70},           // ESR: LEC only
              {0x01C, 0xC37F03FF},     // BTR
              {0x1B0, 0},
              {0x1B4, 0},
              {0x1B8, 0},
              {0x1BC, 0},  // FIFO 0 mailbox
              {0x1C0, 0},
              {0x1C4, 0},
              {0x1C8, 0},
              {0x1CC, 0},    // FIFO 1 mailbox
              {0x200, 0x1},  // FMR
              {0x204, 0x3FFF},
              {0x20C, 0x3FFF},
              {0x214, 0x3FFF},
              {0x21C, 0x3FFF}});
// SDIO: the responses, data counter, status and FIFO counter are read-only.
inline constexpr auto kSdioRegs = file<49>({{0x00, 16}, {0x48, 1}, {0x80, 32}}, {},
                                           {{0x00, 0x3},     // POWER
                                            {0x04, 0x7FFF},  // CLKCR
                                            {0x0C, 0x7FFF},  // CMD
                                            {0x10, 0},       // RESPCMD
                                            {0x14, 0},
                                            {0x18, 0},
                                            {0x1C, 0},
                                            {0x20, 0},           // RESP1..4
                                            {0x28, 0x01FFFFFF},  // DLEN
                                            {0x2C, 0xFFF},       // DCTRL
                                            {0x30, 0},           // DCOUNT
                                            {0x34, 0},           // STA
                                            {0x38, 0x00C007FF},  // ICR
                                            {0x3C, 0x00FFFFFF},  // MASK
                                            {0x48, 0}});         // FIFOCNT
// FSMC: BCRx bit 7 is reserved (reads 1); the timing registers' top two
// bits are reserved; PCRx, SRx and the ECC results as the manual gives them.
inline constexpr auto kFsmcRegs = file<27>(
    {{0x00, 8}, {0x60, 4}, {0x74, 1}, {0x80, 4}, {0x94, 1}, {0xA0, 5}, {0x104, 1}, {0x10C, 1}, {0x114, 1}, {0x11C, 1}},
    {{0x00, 0x30DB},     {0x04, 0x0FFFFFFF},  {0x08, 0x30D2},      {0x0C, 0x0FFFFFFF},  {0x10, 0x30D2},
     {0x14, 0x0FFFFFFF}, {0x18, 0x30D2},      {0x1C, 0x0FFFFFFF},  {0x60, 0x18},        {0x64, 0x40},
     {0x68, 0xFCFCFCFC}, {0x6C, 0xFCFCFCFC},  {0x80, 0x18},        {0x84, 0x40},        {0x88, 0xFCFCFCFC},
     {0x8C, 0xFCFCFCFC}, {0xA0, 0x18},        {0xA4, 0x40},        {0xA8, 0xFCFCFCFC},  {0xAC, 0xFCFCFCFC},
     {0xB0, 0xFCFCFCFC}, {0x104, 0x0FFFFFFF}, {0x10C, 0x0FFFFFFF}, {0x114, 0x0FFFFFFF}, {0x11C, 0x0FFFFFFF}},
    {{0x00, 0x0008FF7F},  {0x08, 0x0008FF7F},
     {0x10, 0x0008FF7F},  {0x18, 0x0008FF7F},  // BCR1..4
     {0x04, 0x3FFFFFFF},  {0x0C, 0x3FFFFFFF},
     {0x14, 0x3FFFFFFF},  {0x1C, 0x3FFFFFFF},  // BTR1..4
     {0x104, 0x3FFFFFFF}, {0x10C, 0x3FFFFFFF},
     {0x114, 0x3FFFFFFF}, {0x11C, 0x3FFFFFFF},  // BWTR1..4
     {0x60, 0x000FFE7E},  {0x80, 0x000FFE7E},
     {0xA0, 0x000FFE7E},  // PCR2..4
     {0x64, 0x3F},        {0x84, 0x3F},
     {0xA4, 0x3F},                      // SR2..4: FEMPT read-only
     {0x74, 0},           {0x94, 0}});  // ECCR2, ECCR3

// ADC2, ADC3: no dual mode bits and no internal channels; the bits that
// start a calibration or a conversion read 0 at once, since nothing runs.
inline constexpr std::array kAdcRegs = {
    Reg{.name = "SR", .offset = 0x00, .w0c = 0x1F},
    Reg{.name = "CR1", .offset = 0x04, .rw = 0x00C0FFFF},
    Reg{.name = "CR2", .offset = 0x08, .rw = 0x001EF903},
    Reg{.name = "SMPR1", .offset = 0x0C, .rw = 0x00FFFFFF},
    Reg{.name = "SMPR2", .offset = 0x10, .rw = 0x3FFFFFFF},
    Reg{.name = "JOFR1", .offset = 0x14, .rw = 0xFFF},
    Reg{.name = "JOFR2", .offset = 0x18, .rw = 0xFFF},
    Reg{.name = "JOFR3", .offset = 0x1C, .rw = 0xFFF},
    Reg{.name = "JOFR4", .offset = 0x20, .rw = 0xFFF},
    Reg{.name = "HTR", .offset = 0x24, .reset = 0xFFF, .rw = 0xFFF},
    Reg{.name = "LTR", .offset = 0x28, .rw = 0xFFF},
    Reg{.name = "SQR1", .offset = 0x2C, .rw = 0x00FFFFFF},
    Reg{.name = "SQR2", .offset = 0x30, .rw = 0x3FFFFFFF},
    Reg{.name = "SQR3", .offset = 0x34, .rw = 0x3FFFFFFF},
    Reg{.name = "JSQR", .offset = 0x38, .rw = 0x003FFFFF},
    Reg{.name = "JDR1", .offset = 0x3C},
    Reg{.name = "JDR2", .offset = 0x40},
    Reg{.name = "JDR3", .offset = 0x44},
    Reg{.name = "JDR4", .offset = 0x48},
    Reg{.name = "DR", .offset = 0x4C},
};

inline constexpr RegisterTable kUsb = make_table(kUsbRegs), kPma = make_table(kPmaRegs), kCan = make_table(kCanRegs),
                               kAdc = make_table(kAdcRegs), kSdio = make_table(kSdioRegs),
                               kFsmc = make_table(kFsmcRegs);

struct Block {
  std::string_view name;
  std::uint32_t base;
  const RegisterTable* table;
  Gate gate;
};

constexpr Gate ahb(unsigned b) { return Gate{Rcc::AHBENR, bit(b)}; }
constexpr Gate apb1(unsigned b) { return Gate{Rcc::APB1ENR, bit(b)}; }
constexpr Gate apb2(unsigned b) { return Gate{Rcc::APB2ENR, bit(b)}; }

// Every block of the high-density line the simulator only keeps registers
// for, with its address and the RCC enable bit that clocks it.
inline constexpr std::array kBlocks = {
    Block{"USB", 0x40005C00, &kUsb, apb1(23)},  Block{"USB/CAN SRAM", 0x40006000, &kPma, {}},
    Block{"CAN", 0x40006400, &kCan, apb1(25)},  Block{"ADC2", 0x40012800, &kAdc, apb2(10)},
    Block{"ADC3", 0x40013C00, &kAdc, apb2(15)}, Block{"SDIO", 0x40018000, &kSdio, ahb(10)},
    Block{"FSMC", 0xA0000000, &kFsmc, ahb(8)},
};

}  // namespace vbsim::dev::present

namespace vbsim::dev {

class PresentBlock final : public Model {
 public:
  PresentBlock(Context& ctx, const present::Block& b)
      : Model(ctx, std::string(b.name), b.base, *b.table, b.gate), warning_(std::string(b.name) + " is not modelled") {}
  void power_on() {
    Model::reset();
    warned_ = false;
  }

 protected:
  std::uint32_t read_reg(std::uint32_t offset) override {
    warn(offset);
    return Model::read_reg(offset);
  }
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    warn(offset);
    store(offset, value, mask);
  }

 private:
  void warn(std::uint32_t offset) {
    if (warned_) return;
    warned_ = true;
    ctx_.record("warning", warning_, offset);
  }
  bool warned_ = false;
  std::string warning_;
};

// The device signature in system memory: flash size (KiB) and the 96-bit
// unique ID, and the option bytes as an unprotected part ships them.
// Read-only; a write is recorded as a warning and changes nothing.
class SystemMemory final : public Model {
 public:
  static constexpr std::uint32_t kSignatureBase = 0x1FFFF400, kOptionBase = 0x1FFFF800;
  static constexpr std::uint32_t kFlashSizeAddr = 0x1FFFF7E0, kUidAddr = 0x1FFFF7E8;
  static constexpr std::uint32_t kFlashKiB = 512;
  SystemMemory(Context& ctx, std::string name, std::uint32_t base, const RegisterTable& table,
               const std::array<std::uint32_t, 3>* uid)
      : Model(ctx, std::move(name), base, table), uid_(uid) {
    reset();
  }
  void reset() override {
    Model::reset();
    if (uid_ != nullptr)
      for (std::uint32_t i = 0; i < 3; ++i) r(kUidAddr - kSignatureBase + 4 * i) = (*uid_)[i];
  }

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t, std::uint32_t) override {
    ctx_.record("warning", "write to read-only system memory ignored", base() + offset);
  }

 private:
  const std::array<std::uint32_t, 3>* uid_;
};

namespace sysmem {
inline constexpr std::array kSignatureRegs = {
    // F_SIZE in the low half; the half-word above it reads as erased flash.
    Reg{.name = "F_SIZE",
        .offset = SystemMemory::kFlashSizeAddr - SystemMemory::kSignatureBase,
        .reset = 0xFFFF0000u | SystemMemory::kFlashKiB},
    Reg{.name = "U_ID0", .offset = SystemMemory::kUidAddr - SystemMemory::kSignatureBase},
    Reg{.name = "U_ID1", .offset = SystemMemory::kUidAddr - SystemMemory::kSignatureBase + 4},
    Reg{.name = "U_ID2", .offset = SystemMemory::kUidAddr - SystemMemory::kSignatureBase + 8},
};
// Each option byte is followed by its complement: read protection off
// (RDP 0xA5), user options, data bytes and write protection all erased.
inline constexpr std::array kOptionRegs = {
    Reg{.name = "RDP_USER", .offset = 0x00, .reset = 0x00FF5AA5},
    Reg{.name = "DATA", .offset = 0x04, .reset = 0x00FF00FF},
    Reg{.name = "WRP01", .offset = 0x08, .reset = 0x00FF00FF},
    Reg{.name = "WRP23", .offset = 0x0C, .reset = 0x00FF00FF},
};
inline constexpr RegisterTable kSignature = make_table(kSignatureRegs), kOptions = make_table(kOptionRegs);
}  // namespace sysmem

}  // namespace vbsim::dev
