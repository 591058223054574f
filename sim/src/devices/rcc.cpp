// Reset and clock control: oscillators, PLL, system-clock switch, bus
// prescalers and the peripheral clock enables that gate the other models.
#include <algorithm>

#include "models.hpp"

namespace vbsim::dev {

namespace {
// CR
constexpr std::uint32_t HSION = bit(0), HSIRDY = bit(1), HSEON = bit(16), HSERDY = bit(17), HSEBYP = bit(18),
                        CSSON = bit(19), PLLON = bit(24), PLLRDY = bit(25);
constexpr Field HSITRIM{3, 5};
// CFGR
constexpr Field SW{0, 2}, SWS{2, 2}, HPRE{4, 4}, PPRE1{8, 3}, PPRE2{11, 3}, ADCPRE{14, 2}, PLLMUL{18, 4}, MCO{24, 3};
constexpr std::uint32_t PLLSRC = bit(16), PLLXTPRE = bit(17), USBPRE = bit(22);
constexpr std::uint32_t kPllFields = PLLSRC | PLLXTPRE | PLLMUL.mask();  // writable only while the PLL is off
// CIR: ready flags 0..4 (CSSF 7), their enables 8..12, clear bits 16..20 (CSSC 23)
constexpr std::uint32_t HSIRDYF = bit(2), HSERDYF = bit(3), PLLRDYF = bit(4), CSSF = bit(7);
constexpr std::uint32_t kReadyFlags = 0x1F, kReadyEnables = 0x1F00;
// Enable / reset masks of the high-density line.
constexpr std::uint32_t kAhbMask = 0x557, kApb2Mask = 0xFFFD, kApb1Mask = 0x3AFEC83F;
constexpr std::uint32_t SRAMEN = bit(2), FLITFEN = bit(4);
// BDCR (backup domain: only a power-on or BDRST resets it)
constexpr std::uint32_t LSEON = bit(0), LSERDY = bit(1), LSEBYP = bit(2), RTCEN = bit(15), BDRST = bit(16);
constexpr Field RTCSEL{8, 2};
// CSR: LSI, and the reset flags, which only a power-on or RMVF clears
constexpr std::uint32_t LSION = bit(0), LSIRDY = bit(1), RMVF = bit(24);
constexpr std::uint32_t LSIRDYF = bit(0), LSERDYF = bit(1);

constexpr std::array kRegs = {
    Reg{.name = "CR",
        .offset = 0x00,
        .reset = HSION | HSIRDY | HSITRIM.put(0, 0x10),
        .rw = HSION | HSITRIM.mask() | HSEON | HSEBYP | CSSON | PLLON},
    Reg{.name = "CFGR",
        .offset = 0x04,
        .rw = SW.mask() | HPRE.mask() | PPRE1.mask() | PPRE2.mask() | ADCPRE.mask() | kPllFields | USBPRE | MCO.mask()},
    Reg{.name = "CIR", .offset = 0x08, .rw = kReadyEnables},  // clear bits: see write_reg
    Reg{.name = "APB2RSTR", .offset = 0x0C, .rw = kApb2Mask},
    Reg{.name = "APB1RSTR", .offset = 0x10, .rw = kApb1Mask},
    Reg{.name = "AHBENR", .offset = 0x14, .reset = SRAMEN | FLITFEN, .rw = kAhbMask},
    Reg{.name = "APB2ENR", .offset = 0x18, .rw = kApb2Mask},
    Reg{.name = "APB1ENR", .offset = 0x1C, .rw = kApb1Mask},
    Reg{.name = "BDCR", .offset = 0x20, .rw = LSEON | LSEBYP | RTCSEL.mask() | RTCEN | BDRST},
    Reg{.name = "CSR", .offset = 0x24, .reset = Rcc::PORRSTF | Rcc::PINRSTF, .rw = LSION},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CR = kTable.at("CR"), CFGR = kTable.at("CFGR"), CIR = kTable.at("CIR"),
                        BDCR = kTable.at("BDCR"), CSR = kTable.at("CSR");

constexpr std::uint32_t kHsiHz = 8'000'000, kHseHz = 8'000'000;  // board crystal 8 MHz
constexpr std::uint32_t kLseHz = 32'768;                         // watch crystal
constexpr int kRccIrq = 5;

constexpr std::uint32_t ahb_div(std::uint32_t hpre) {
  constexpr std::uint32_t divs[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 8u) ? divs[hpre & 7u] : 1u;
}
constexpr std::uint32_t apb_div(std::uint32_t ppre) { return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u; }
}  // namespace

static_assert(Rcc::AHBENR == kTable.at("AHBENR") && Rcc::APB2ENR == kTable.at("APB2ENR") &&
              Rcc::APB1ENR == kTable.at("APB1ENR") && Rcc::APB2RSTR == kTable.at("APB2RSTR") &&
              Rcc::APB1RSTR == kTable.at("APB1RSTR"));

Rcc::Rcc(Context& ctx, bool crystal_present, std::function<void()> clocks_changed)
    : Model(ctx, "RCC", kBase, kTable),
      crystal_(crystal_present),
      clocks_changed_(std::move(clocks_changed)),
      hse_timer_(ctx, *this, kHseReady),
      pll_timer_(ctx, *this, kPllLocked),
      hsi_timer_(ctx, *this, kHsiReady),
      lsi_timer_(ctx, *this, kLsiReady),
      lse_timer_(ctx, *this, kLseReady) {}

void Rcc::on_event(std::uint16_t action) {
  handle_event(action);
  if (rtc_clock_) rtc_clock_();
}

void Rcc::handle_event(std::uint16_t action) {
  switch (action) {
    case kHseReady:
      if (hse_timer_.fire()) source_ready(HSERDY, HSERDYF);
      break;
    case kPllLocked:
      if (pll_timer_.fire()) source_ready(PLLRDY, PLLRDYF);
      break;
    case kHsiReady:
      if (hsi_timer_.fire()) source_ready(HSIRDY, HSIRDYF);
      break;
    case kLsiReady:
      if (lsi_timer_.fire()) slow_ready(CSR, LSIRDY, LSIRDYF);
      break;
    case kLseReady:
      if (lse_timer_.fire()) slow_ready(BDCR, LSERDY, LSERDYF);
      break;
    default: break;
  }
}

void Rcc::power_on() {
  lse_timer_.cancel();
  reset();
  backup_writable_ = false;
  if (rtc_clock_) rtc_clock_();
}

void Rcc::power_reset() {
  const std::uint32_t bdcr = r(BDCR);
  reset();
  r(BDCR) = bdcr;
  if (rtc_clock_) rtc_clock_();  // the LSI and the HSE are off again
}

void Rcc::enter_stop() {
  hse_timer_.cancel();
  pll_timer_.cancel();
  hsi_timer_.cancel();
  r(CFGR) = SWS.put(SW.put(r(CFGR), kHsi), kHsi);
  r(CR) = (r(CR) & ~(HSEON | HSERDY | PLLON | PLLRDY)) | HSION | HSIRDY;
  publish();
  update_irq();
  if (rtc_clock_) rtc_clock_();
}

void Rcc::system_reset(std::uint32_t cause_flags) {
  // The backup domain and the reset flags live through a system reset.
  const std::uint32_t bdcr = r(BDCR), flags = r(CSR) & kResetFlags;
  reset();
  r(BDCR) = bdcr;
  r(CSR) = (r(CSR) & ~kResetFlags) | flags | (cause_flags & kResetFlags);
  if (rtc_clock_) rtc_clock_();  // the LSI and the HSE are off again
}

void Rcc::reset() {
  hse_timer_.cancel();
  pll_timer_.cancel();
  hsi_timer_.cancel();
  lsi_timer_.cancel();
  Model::reset();
  published_ = false;
  publish();
  forget_irqs();
  update_irq();
}

std::uint32_t Rcc::peek_reg(std::uint32_t offset) const {
  return offset == CIR ? r(CIR) & (kReadyEnables | kReadyFlags | CSSF) : Model::peek_reg(offset);
}

std::uint32_t Rcc::sws() const { return SWS.get(r(CFGR)); }

bool Rcc::hsi_used() const { return sws() == kHsi || (sws() == kPll && !(r(CFGR) & PLLSRC)); }

bool Rcc::hse_used() const { return sws() == kHse || (sws() == kPll && (r(CFGR) & PLLSRC)); }

bool Rcc::pll_src_ready() const { return (r(CFGR) & PLLSRC) ? (r(CR) & HSERDY) : (r(CR) & HSIRDY); }

bool Rcc::src_ready(std::uint32_t src) const {
  switch (src) {
    case kHsi: return r(CR) & HSIRDY;
    case kHse: return r(CR) & HSERDY;
    case kPll: return r(CR) & PLLRDY;
    default: return false;
  }
}

void Rcc::set_ready(std::uint32_t rdy_bit, std::uint32_t flag_bit, bool ready) {
  if (ready && !(r(CR) & rdy_bit)) {
    r(CR) |= rdy_bit;
    // A ready flag is only raised when its interrupt is enabled.
    if (r(CIR) & (flag_bit << 8)) r(CIR) |= flag_bit;
  } else if (!ready) {
    r(CR) &= ~rdy_bit;
  }
}

void Rcc::source_ready(std::uint32_t rdy_bit, std::uint32_t flag_bit) {
  set_ready(rdy_bit, flag_bit, true);
  if (rdy_bit != PLLRDY) try_lock_pll();
  try_switch();
  publish();
  update_irq();
}

void Rcc::try_lock_pll() {
  if (!(r(CR) & PLLON)) return;
  if (!pll_src_ready()) {
    // The PLL loses lock without its input (only possible while it is not the system clock).
    pll_timer_.cancel();
    set_ready(PLLRDY, PLLRDYF, false);
    return;
  }
  if ((r(CR) & PLLRDY) || pll_timer_.armed()) return;
  pll_timer_.arm(ctx_.now() + kPllLock);
}

void Rcc::try_switch() {
  const std::uint32_t sw = SW.get(r(CFGR));
  if (sw == 3u) return;  // not allowed: the switch stays where it is
  // The switch happens once the selected source is ready (at once if it is).
  if (sws() != sw && src_ready(sw)) r(CFGR) = SWS.put(r(CFGR), sw);
}

Clocks Rcc::tree() const {
  const std::uint32_t cfgr = r(CFGR);
  std::uint32_t sys = kHsiHz;
  if (sws() == kHse) sys = kHseHz;
  if (sws() == kPll) {
    const std::uint32_t in = (cfgr & PLLSRC) ? ((cfgr & PLLXTPRE) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
    sys = in * std::min<std::uint32_t>(PLLMUL.get(cfgr) + 2u, 16u);
  }
  Clocks c;
  c.sysclk = sys;
  c.hclk = sys / ahb_div(HPRE.get(cfgr));
  c.pclk1 = c.hclk / apb_div(PPRE1.get(cfgr));
  c.pclk2 = c.hclk / apb_div(PPRE2.get(cfgr));
  c.adcclk = c.pclk2 / (2u * (ADCPRE.get(cfgr) + 1u));
  return c;
}

void Rcc::publish() {
  const Clocks c = tree();
  const bool same = published_ && c.sysclk == clocks_.sysclk && c.hclk == clocks_.hclk && c.pclk1 == clocks_.pclk1 &&
                    c.pclk2 == clocks_.pclk2 && c.adcclk == clocks_.adcclk;
  if (same) return;
  // Out-of-datasheet settings are reported, then simulated as asked.
  if (c.sysclk > 72'000'000 && (!published_ || clocks_.sysclk != c.sysclk))
    ctx_.record("warning", "RCC.SYSCLK above 72 MHz", c.sysclk);
  if (c.pclk1 > 36'000'000 && (!published_ || clocks_.pclk1 != c.pclk1))
    ctx_.record("warning", "RCC.PCLK1 above 36 MHz", c.pclk1);
  clocks_ = c;
  published_ = true;
  ctx_.set_clocks(c);
  if (clocks_changed_) clocks_changed_();
}

void Rcc::slow_ready(std::uint32_t reg, std::uint32_t rdy_bit, std::uint32_t flag_bit) {
  r(reg) |= rdy_bit;
  if (r(CIR) & (flag_bit << 8)) r(CIR) |= flag_bit;
  update_irq();
}

void Rcc::write_csr(std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t old = store(CSR, value, mask);
  if (value & mask & RMVF) r(CSR) &= ~kResetFlags;
  if (!(r(CSR) & LSION)) {
    lsi_timer_.cancel();
    r(CSR) &= ~LSIRDY;
  } else if (!(old & LSION)) {
    lsi_timer_.arm(ctx_.now() + kLsiStartup);
  }
}

void Rcc::write_bdcr(std::uint32_t value, std::uint32_t mask) {
  if (!backup_writable_) {
    ctx_.record("warning", "RCC.BDCR written while the backup domain is write-protected (PWR_CR.DBP)", value);
    return;
  }
  const std::uint32_t old = r(BDCR);
  std::uint32_t nv = written(BDCR, old, value, mask);
  if (old & LSEON) nv = (nv & ~LSEBYP) | (old & LSEBYP);  // LSEBYP only while LSE is off
  // RTCSEL is set once: only a backup domain reset frees it again.
  if (RTCSEL.get(old) != 0) nv = RTCSEL.put(nv, RTCSEL.get(old));
  if (nv & BDRST) {
    nv = BDRST;
    lse_timer_.cancel();
    if (backup_reset_) backup_reset_();
  }
  r(BDCR) = nv;
  if (!(nv & LSEON)) {
    lse_timer_.cancel();
    r(BDCR) &= ~LSERDY;
  } else if (!(old & LSEON)) {
    // A bypassed LSE needs an outside clock the board does not have.
    if (!(nv & LSEBYP)) lse_timer_.arm(ctx_.now() + kLseStartup);
  }
}

void Rcc::update_irq() { irq(kRccIrq, (r(CIR) & kReadyFlags & (r(CIR) >> 8)) != 0); }

void Rcc::write_cr(std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t old = r(CR);
  std::uint32_t nv = written(CR, old, value, mask);
  if (old & HSEON) nv = (nv & ~HSEBYP) | (old & HSEBYP);  // HSEBYP only while HSE is off
  // A source feeding the system clock cannot be stopped.
  if (hsi_used()) nv |= HSION;
  if (hse_used()) nv |= HSEON;
  if (sws() == kPll) nv |= PLLON;
  r(CR) = nv;
  if (!(nv & HSION)) {
    hsi_timer_.cancel();
    set_ready(HSIRDY, HSIRDYF, false);
  } else if (!(old & HSION)) {
    hsi_timer_.arm(ctx_.now() + kHsiStartup);
  }
  if (!(nv & HSEON)) {
    hse_timer_.cancel();
    set_ready(HSERDY, HSERDYF, false);
  } else if (!(old & HSEON) && crystal_ && !(nv & HSEBYP)) {
    // With the crystal missing (or bypass asked for with a crystal fitted)
    // the oscillator never starts and HSERDY stays 0.
    hse_timer_.arm(ctx_.now() + kHseStartup);
  }
  if (!(nv & PLLON)) {
    pll_timer_.cancel();
    set_ready(PLLRDY, PLLRDYF, false);
  }
  try_lock_pll();
  try_switch();
  publish();
  update_irq();
}

void Rcc::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  write_one(offset, value, mask);
  if (rtc_clock_) rtc_clock_();
}

std::uint32_t Rcc::rtc_clock_hz() const {
  const std::uint32_t bdcr = r(BDCR);
  if (!(bdcr & RTCEN)) return 0;
  switch (RTCSEL.get(bdcr)) {
    case 1: return (bdcr & LSERDY) ? kLseHz : 0;
    case 2: return (r(CSR) & LSIRDY) ? kLsiHz : 0;
    case 3: return (r(CR) & HSERDY) ? kHseHz / 128 : 0;
    default: return 0;
  }
}

void Rcc::write_one(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  switch (offset) {
    case CR: write_cr(value, mask); break;
    case CFGR:
      store(CFGR, value, (r(CR) & PLLON) ? mask & ~kPllFields : mask);
      try_lock_pll();
      try_switch();
      publish();
      break;
    case CSR: write_csr(value, mask); break;
    case BDCR: write_bdcr(value, mask); break;
    case CIR:
      store(CIR, value, mask);
      r(CIR) &= ~(((value & mask) >> 16) & (kReadyFlags | CSSF));  // HSIRDYC.. and CSSC clear their flag
      update_irq();
      break;
    default: store(offset, value, mask); break;  // enables and resets: the board wiring acts on them
  }
}

}  // namespace vbsim::dev
