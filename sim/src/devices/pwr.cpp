// Power control: the register interface (low-power mode choice, wake-up and
// standby flags, the voltage detector, backup-domain write access) and the
// WKUP pin. The board wiring hands DBP to the RCC model, which guards BDCR
// with it; the core asks PDDS/LPDS when it enters deep sleep.
#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t LPDS = bit(0), PDDS = bit(1), CWUF = bit(2), CSBF = bit(3), DBP = bit(8);
constexpr std::uint32_t EWUP = bit(8);
constexpr std::array kRegs = {
    // LPDS, PDDS, PVDE, PLS and DBP are kept; CWUF and CSBF act and read 0.
    Reg{.name = "CR", .offset = 0x00, .rw = 0x1F3},
    // PVDO stays 0: the board's 3.3 V supply is above every PVD threshold.
    Reg{.name = "CSR", .offset = 0x04, .rw = EWUP},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CR = kTable.at("CR"), CSR = kTable.at("CSR");
}  // namespace

static_assert(Pwr::CR == CR && Pwr::CSR == CSR);

Pwr::Pwr(Context& ctx) : Model(ctx, "PWR", kBase, kTable, Gate{Rcc::APB1ENR, bit(28)}) {}

void Pwr::reset() {
  Model::reset();
  wakeup_signal_ = false;  // EWUP is clear; the pin stays where the outside holds it
}

bool Pwr::backup_writable() const { return (r(CR) & DBP) != 0; }
bool Pwr::standby_selected() const { return (r(CR) & PDDS) != 0; }
bool Pwr::low_power_regulator() const { return (r(CR) & LPDS) != 0; }

void Pwr::wkup_pin(bool high) {
  wkup_high_ = high;
  update_wakeup();
}

void Pwr::update_wakeup() {
  const bool s = (r(CSR) & EWUP) != 0 && wkup_high_;
  // Enabling EWUP while the pin is already high is an edge too, as the
  // manual warns.
  if (s && !wakeup_signal_) {
    r(CSR) |= WUF;
    ++wakeups_;
  }
  wakeup_signal_ = s;
}

void Pwr::standby_woken(std::uint32_t csr) {
  r(CSR) = csr | SBF;
  wakeup_signal_ = (csr & EWUP) != 0 && wkup_high_;  // no new edge: the signal lived through
}

void Pwr::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  store(offset, value, mask);
  if (offset == CSR) update_wakeup();
  if (offset != CR) return;
  if (value & mask & CWUF) r(CSR) &= ~WUF;
  if (value & mask & CSBF) r(CSR) &= ~SBF;
}

}  // namespace vbsim::dev
