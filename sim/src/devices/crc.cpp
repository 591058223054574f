// CRC calculation unit: a word written to DR goes through the polynomial
// division; DR reads the remainder. IDR is a free byte of storage.
#include "devices/timekeeping.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t RESET = bit(0);
constexpr std::array kRegs = {
    Reg{.name = "DR", .offset = 0x00, .reset = 0xFFFFFFFF},  // written words are fed in, see write_reg
    Reg{.name = "IDR", .offset = 0x04, .rw = 0xFF}, Reg{.name = "CR", .offset = 0x08},  // RESET acts and reads 0
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t DR = kTable.at("DR"), CR = kTable.at("CR");
}  // namespace

Crc::Crc(Context& ctx) : Model(ctx, "CRC", kBase, kTable, Gate{Rcc::AHBENR, bit(6)}) {}

std::uint32_t Crc::step(std::uint32_t crc, std::uint32_t word) {
  crc ^= word;
  for (int i = 0; i < 32; ++i) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
  return crc;
}

void Crc::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  // The unit takes words: a narrower write feeds the word with the other
  // byte lanes zero (the manual describes 32-bit writes only).
  if (offset == DR) r(DR) = step(r(DR), value & mask);
  else if (offset == CR && (value & mask & RESET) != 0) r(DR) = 0xFFFFFFFF;
  else store(offset, value, mask);
}

bool Crc::stable_reg(std::uint32_t offset) const {
  (void)offset;
  return true;  // nothing changes but by a write
}

}  // namespace vbsim::dev
