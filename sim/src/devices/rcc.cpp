// Reset and clock control: oscillators, PLL, system-clock switch, bus
// prescalers and the peripheral clock enables that gate the other models.
#include <algorithm>

#include "models.hpp"

namespace vbsim::dev {

namespace {
// CR
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17,
                        HSEBYP = 1u << 18, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr std::uint32_t kCrWritable = HSION | (0x1Fu << 3) | HSEON | HSEBYP | (1u << 19) | PLLON;
constexpr std::uint32_t kCrReset = HSION | HSIRDY | (0x10u << 3);  // HSITRIM mid-scale
// CFGR
constexpr std::uint32_t kPllFields = 0x3Fu << 16;  // PLLSRC, PLLXTPRE, PLLMUL
constexpr std::uint32_t kCfgrWritable = 0x3u | 0xFFF0u | kPllFields | (1u << 22) | (0x7u << 24);
// CIR: ready flags 0..4 (CSSF 7), their enables 8..12, clear bits 16..20 (CSSC 23)
constexpr std::uint32_t HSIRDYF = 1u << 2, HSERDYF = 1u << 3, PLLRDYF = 1u << 4;
// Enable / reset masks of the high-density line.
constexpr std::uint32_t kAhbMask = 0x557, kApb2Mask = 0xFFFD, kApb1Mask = 0x3AFEC83F;
constexpr std::uint32_t kAhbReset = 0x14;  // SRAM and FLITF clocked from reset
constexpr std::uint32_t kHsiHz = 8'000'000, kHseHz = 8'000'000;  // board crystal 8 MHz
constexpr int kRccIrq = 5;

constexpr std::uint32_t ahb_div(std::uint32_t hpre) {
  constexpr std::uint32_t divs[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 8u) ? divs[hpre & 7u] : 1u;
}
constexpr std::uint32_t apb_div(std::uint32_t ppre) { return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u; }
}  // namespace

Rcc::Rcc(Context& ctx, bool crystal_present, Hooks hooks)
    : Model(ctx, "RCC", kBase, {CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR}),
      crystal_(crystal_present),
      hooks_(std::move(hooks)),
      cr_(kCrReset),
      ahbenr_(kAhbReset),
      hse_timer_(ctx),
      pll_timer_(ctx),
      hsi_timer_(ctx) {}

void Rcc::reset() {
  hse_timer_.cancel();
  pll_timer_.cancel();
  hsi_timer_.cancel();
  cr_ = kCrReset;
  cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = apb2enr_ = apb1enr_ = 0;
  ahbenr_ = kAhbReset;
  published_ = false;
  publish();
  forget_irqs();
  update_irq();
}

const std::uint32_t* Rcc::reg_ptr(std::uint32_t reg) const {
  switch (reg) {
    case AHBENR: return &ahbenr_;
    case APB2ENR: return &apb2enr_;
    case APB1ENR: return &apb1enr_;
    default: return nullptr;
  }
}

std::uint32_t Rcc::read_reg(std::uint32_t reg) { return peek_reg(reg); }

std::uint32_t Rcc::peek_reg(std::uint32_t reg) const {
  switch (reg) {
    case CR: return cr_;
    case CFGR: return cfgr_;
    case CIR: return cir_ & 0x1F9Fu;
    case APB2RSTR: return apb2rstr_;
    case APB1RSTR: return apb1rstr_;
    case AHBENR: return ahbenr_;
    case APB2ENR: return apb2enr_;
    case APB1ENR: return apb1enr_;
    default: return 0;
  }
}

bool Rcc::hsi_used() const {
  const std::uint32_t sws = (cfgr_ >> 2) & 3u;
  return sws == kHsi || (sws == kPll && !(cfgr_ & (1u << 16)));
}

bool Rcc::hse_used() const {
  const std::uint32_t sws = (cfgr_ >> 2) & 3u;
  return sws == kHse || (sws == kPll && (cfgr_ & (1u << 16)));
}

bool Rcc::pll_src_ready() const { return (cfgr_ & (1u << 16)) ? (cr_ & HSERDY) : (cr_ & HSIRDY); }

bool Rcc::src_ready(std::uint32_t src) const {
  switch (src) {
    case kHsi: return cr_ & HSIRDY;
    case kHse: return cr_ & HSERDY;
    case kPll: return cr_ & PLLRDY;
    default: return false;
  }
}

void Rcc::set_ready(std::uint32_t rdy_bit, std::uint32_t flag_bit, bool ready) {
  if (ready && !(cr_ & rdy_bit)) {
    cr_ |= rdy_bit;
    // A ready flag is only raised when its interrupt is enabled.
    if (cir_ & (flag_bit << 8)) cir_ |= flag_bit;
  } else if (!ready) {
    cr_ &= ~rdy_bit;
  }
}

void Rcc::try_lock_pll() {
  if (!(cr_ & PLLON)) return;
  if (!pll_src_ready()) {
    // The PLL loses lock without its input (only possible while it is not the system clock).
    pll_timer_.cancel();
    set_ready(PLLRDY, PLLRDYF, false);
    return;
  }
  if ((cr_ & PLLRDY) || pll_timer_.armed()) return;
  pll_timer_.arm(ctx_.now() + kPllLock, [this] {
    set_ready(PLLRDY, PLLRDYF, true);
    try_switch();
    publish();
    update_irq();
  });
}

void Rcc::try_switch() {
  const std::uint32_t sw = cfgr_ & 3u;
  if (sw == 3u) return;  // not allowed: the switch stays where it is
  // The switch happens once the selected source is ready (at once if it is).
  if (((cfgr_ >> 2) & 3u) != sw && src_ready(sw)) cfgr_ = (cfgr_ & ~0xCu) | (sw << 2);
}

void Rcc::publish() {
  std::uint32_t sys = kHsiHz;
  switch ((cfgr_ >> 2) & 3u) {
    case kHse: sys = kHseHz; break;
    case kPll: {
      const std::uint32_t in =
          (cfgr_ & (1u << 16)) ? ((cfgr_ & (1u << 17)) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
      const std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ >> 18) & 0xFu) + 2u, 16u);
      sys = in * mul;
      break;
    }
    default: break;
  }
  Clocks c;
  c.sysclk = sys;
  c.hclk = sys / ahb_div((cfgr_ >> 4) & 0xFu);
  c.pclk1 = c.hclk / apb_div((cfgr_ >> 8) & 7u);
  c.pclk2 = c.hclk / apb_div((cfgr_ >> 11) & 7u);
  c.adcclk = c.pclk2 / (2u * (((cfgr_ >> 14) & 3u) + 1u));
  const bool same = published_ && c.sysclk == clocks_.sysclk && c.hclk == clocks_.hclk &&
                    c.pclk1 == clocks_.pclk1 && c.pclk2 == clocks_.pclk2 && c.adcclk == clocks_.adcclk;
  if (same) return;
  // Out-of-datasheet settings are reported, then simulated as asked.
  if (c.sysclk > 72'000'000 && (!published_ || clocks_.sysclk != c.sysclk))
    ctx_.record("warning", "RCC.SYSCLK above 72 MHz", c.sysclk);
  if (c.pclk1 > 36'000'000 && (!published_ || clocks_.pclk1 != c.pclk1))
    ctx_.record("warning", "RCC.PCLK1 above 36 MHz", c.pclk1);
  clocks_ = c;
  published_ = true;
  ctx_.set_clocks(c);
  if (hooks_.clocks_changed) hooks_.clocks_changed(c);
}

void Rcc::update_irq() { irq(kRccIrq, (cir_ & 0x1Fu & (cir_ >> 8)) != 0); }

void Rcc::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  switch (reg) {
    case CR: {
      const std::uint32_t old = cr_;
      std::uint32_t nv = merge(cr_, value, mask, kCrWritable);
      if (old & HSEON) nv = (nv & ~HSEBYP) | (old & HSEBYP);  // HSEBYP only while HSE is off
      // A source feeding the system clock cannot be stopped.
      if (hsi_used()) nv |= HSION;
      if (hse_used()) nv |= HSEON;
      if (((cfgr_ >> 2) & 3u) == kPll) nv |= PLLON;
      cr_ = nv;
      if (!(nv & HSION)) {
        hsi_timer_.cancel();
        set_ready(HSIRDY, HSIRDYF, false);
      } else if (!(old & HSION)) {
        hsi_timer_.arm(ctx_.now() + kHsiStartup, [this] {
          set_ready(HSIRDY, HSIRDYF, true);
          try_lock_pll();
          try_switch();
          publish();
          update_irq();
        });
      }
      if (!(nv & HSEON)) {
        hse_timer_.cancel();
        set_ready(HSERDY, HSERDYF, false);
      } else if (!(old & HSEON) && crystal_ && !(nv & HSEBYP)) {
        // With the crystal missing (or bypass asked for with a crystal fitted)
        // the oscillator never starts and HSERDY stays 0.
        hse_timer_.arm(ctx_.now() + kHseStartup, [this] {
          set_ready(HSERDY, HSERDYF, true);
          try_lock_pll();
          try_switch();
          publish();
          update_irq();
        });
      }
      if (!(nv & PLLON)) {
        pll_timer_.cancel();
        set_ready(PLLRDY, PLLRDYF, false);
      }
      try_lock_pll();
      try_switch();
      publish();
      update_irq();
      break;
    }
    case CFGR: {
      std::uint32_t writable = kCfgrWritable;
      if (cr_ & PLLON) writable &= ~kPllFields;  // PLL settings only while it is off
      cfgr_ = merge(cfgr_, value, mask, writable);
      try_lock_pll();
      try_switch();
      publish();
      break;
    }
    case CIR: {
      cir_ = merge(cir_, value, mask, 0x1F00u);
      const std::uint32_t clr = (value & mask) >> 16;
      cir_ &= ~(clr & 0x9Fu);
      update_irq();
      break;
    }
    case APB2RSTR:
    case APB1RSTR: {
      std::uint32_t& r = reg == APB2RSTR ? apb2rstr_ : apb1rstr_;
      const std::uint32_t old = r;
      r = merge(r, value, mask, reg == APB2RSTR ? kApb2Mask : kApb1Mask);
      if ((r & ~old) && hooks_.periph_reset) hooks_.periph_reset(reg, r & ~old);
      break;
    }
    case AHBENR: ahbenr_ = merge(ahbenr_, value, mask, kAhbMask); break;
    case APB2ENR: apb2enr_ = merge(apb2enr_, value, mask, kApb2Mask); break;
    case APB1ENR: apb1enr_ = merge(apb1enr_, value, mask, kApb1Mask); break;
    default: break;
  }
}

}  // namespace vbsim::dev
