// Power control: the register interface (low-power mode choice, wake-up and
// standby flags, the voltage detector, backup-domain write access). The
// board wiring hands DBP to the RCC model, which guards BDCR with it.
#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t CWUF = bit(2), CSBF = bit(3), DBP = bit(8);
constexpr std::uint32_t WUF = bit(0), SBF = bit(1), EWUP = bit(8);
constexpr std::array kRegs = {
    // LPDS, PDDS, PVDE, PLS and DBP are kept; CWUF and CSBF act and read 0.
    Reg{.name = "CR", .offset = 0x00, .rw = 0x1F3},
    // PVDO stays 0: the board's 3.3 V supply is above every PVD threshold.
    Reg{.name = "CSR", .offset = 0x04, .rw = EWUP},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CR = kTable.at("CR"), CSR = kTable.at("CSR");
}  // namespace

static_assert(Pwr::CR == CR);

Pwr::Pwr(Context& ctx) : Model(ctx, "PWR", kBase, kTable, Gate{Rcc::APB1ENR, bit(28)}) {}

bool Pwr::backup_writable() const { return (r(CR) & DBP) != 0; }

void Pwr::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  store(offset, value, mask);
  if (offset != CR) return;
  if (value & mask & CWUF) r(CSR) &= ~WUF;
  if (value & mask & CSBF) r(CSR) &= ~SBF;
}

}  // namespace vbsim::dev
