// ADC1: power-up, calibration, regular conversions of the first sequence
// entry (SQ1), single or continuous, with DMA requests. Scan mode, injected
// conversions, the analog watchdog and dual mode are not modelled.
//
// Conversions are not simulated one by one. While the input and settings
// stay put, the converter's state is a phase (end of the next conversion and
// the period); sync() carries out all conversions that ended since, in one
// go, and replan() schedules an event only when a conversion end would be
// visible without a register read: memory that the DMA still has to change,
// a flag with its interrupt enabled, or a DMA source that is not steady.
//
// Simplifications: a conversion's result is the input at its end (so a new
// input shows in memory within one conversion time); a conversion already
// under way when the ADC clock or sample time changes keeps its planned end.
#include <algorithm>
#include <cmath>

#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, SQR1 = 0x2C,
                        SQR2 = 0x30, SQR3 = 0x34, DR = 0x4C;
constexpr std::uint32_t EOC = 1u << 1, STRT = 1u << 4;
constexpr std::uint32_t ADON = 1u << 0, CAL = 1u << 2, RSTCAL = 1u << 3, DMA_EN = 1u << 8, ALIGN = 1u << 11,
                        EXTTRIG = 1u << 20, JSWSTART = 1u << 21, SWSTART = 1u << 22;
constexpr std::uint32_t kCr2Plain = 0x009FF903u;  // ordinary read/write bits
constexpr std::uint32_t EOCIE = 1u << 5;
// Sample times in half ADC clock cycles: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5.
constexpr unsigned kSampleHalves[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr unsigned kConvertHalves = 25;  // 12.5 cycles of successive approximation
}  // namespace

Adc::Adc(Context& ctx, Dma& dma, std::function<double(int)> volts)
    : Model(ctx, "ADC1", kBase, {SR, CR1, CR2, SMPR1, SMPR2, SQR1, SQR2, SQR3, DR}),
      dma_(dma),
      volts_(std::move(volts)),
      rstcal_timer_(ctx),
      cal_timer_(ctx),
      conv_timer_(ctx) {}

std::uint16_t Adc::code_for(double volts) {
  // Nearest code of a 3.3 V, 4096-step scale, halves rounded up, clamped to 12 bits.
  if (!(volts > 0.0)) return 0;  // also NaN
  const double x = volts * 4096.0 / 3.3 + 0.5;
  if (x >= 4095.0) return 4095;
  return static_cast<std::uint16_t>(std::floor(x));
}

void Adc::reset() {
  rstcal_timer_.cancel();
  cal_timer_.cancel();
  conv_timer_.cancel();
  sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = sqr1_ = sqr2_ = sqr3_ = dr_ = 0;
  ready_at_ = busy_until_ = swstart_until_ = 0;
  running_ = cal_waiting_power_ = false;
  next_end_ = 0;
  period_ = 1;
  forget_irqs();
  update_irq();
}

Picos Adc::adc_clocks(unsigned n) const { return cycles_to_picos(n, ctx_.clocks().adcclk); }

Picos Adc::period() const {
  const int ch = channel();
  const std::uint32_t smp = ch < 10 ? (smpr2_ >> (3 * ch)) & 7u : (smpr1_ >> (3 * (ch - 10))) & 7u;
  const Picos p = cycles_to_picos(kSampleHalves[smp] + kConvertHalves, 2ull * ctx_.clocks().adcclk);
  return std::max<Picos>(p, 1);
}

std::uint16_t Adc::result() const {
  const std::uint16_t code = code_for(volts_ ? volts_(channel()) : 0.0);
  return (cr2_ & ALIGN) ? static_cast<std::uint16_t>(code << 4) : code;
}

void Adc::sync() {
  if (in_sync_ || !running_) return;
  const Picos now = ctx_.now();
  if (next_end_ > now) return;
  in_sync_ = true;
  const std::uint64_t m = cont() ? 1 + (now - next_end_) / period_ : 1;
  // Every conversion of the batch saw the same input and settings.
  dr_ = result();
  sr_ |= EOC;
  next_end_ += m * period_;
  if (!cont()) running_ = false;
  update_irq();
  if (cr2_ & DMA_EN) dma_.requests(m);  // each transfer reads DR and so clears EOC
  in_sync_ = false;
  update_irq();
}

void Adc::replan() {
  conv_timer_.cancel();
  if (!running_) return;
  const bool watched = ((cr1_ & EOCIE) && !(sr_ & EOC)) || ((cr2_ & DMA_EN) && dma_.needs_each_request());
  if (!watched) return;
  conv_timer_.arm(next_end_, [this] {
    sync();
    replan();
  });
}

void Adc::input_changed() {
  sync();
  dma_.source_changed();
  replan();
}

void Adc::clocks_changed() {
  sync();
  if (running_) period_ = period();
  replan();
}

void Adc::check_clock() {
  // The converter is specified up to 14 MHz; faster is simulated but reported.
  const std::uint32_t hz = ctx_.clocks().adcclk;
  if (hz > 14'000'000 && hz != warned_hz_) ctx_.record("warning", "ADC1 clock above 14 MHz", hz);
  warned_hz_ = hz;
}

void Adc::start_conversion() {
  if (running_) return;
  check_clock();
  const Picos start = std::max({ctx_.now(), ready_at_, busy_until_});
  swstart_until_ = start;
  sr_ |= STRT;
  running_ = true;
  period_ = period();
  next_end_ = start + period_;
  dma_.source_changed();
}

void Adc::start_calibration() {
  cal_waiting_power_ = false;
  check_clock();
  const Picos end = std::max({ctx_.now(), ready_at_, busy_until_}) + adc_clocks(kCalClocks);
  busy_until_ = end;
  cal_timer_.arm(end, [this] {
    sync();
    cr2_ &= ~CAL;
    dr_ = 0;  // the calibration code lands in DR; this converter has no offset
    replan();
  });
}

void Adc::update_irq() { irq(kIrq, (cr1_ & EOCIE) && (sr_ & EOC)); }

std::uint32_t Adc::peek_reg(std::uint32_t reg) const {
  const_cast<Adc*>(this)->sync();
  switch (reg) {
    case SR: return sr_;
    case CR1: return cr1_;
    case CR2: return cr2_ | (ctx_.now() < swstart_until_ ? SWSTART : 0u);
    case SMPR1: return smpr1_;
    case SMPR2: return smpr2_;
    case SQR1: return sqr1_;
    case SQR2: return sqr2_;
    case SQR3: return sqr3_;
    case DR: return dr_;
    default: return 0;
  }
}

std::uint32_t Adc::read_reg(std::uint32_t reg) {
  const std::uint32_t v = peek_reg(reg);
  if (reg == DR && (sr_ & EOC)) {  // reading the result (processor or DMA) clears EOC
    sr_ &= ~EOC;
    update_irq();
    if (!in_sync_) replan();  // the next EOC is watched again
  }
  return v;
}

void Adc::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  sync();
  const std::uint32_t ones = value & mask;
  switch (reg) {
    case SR: sr_ &= ~(mask & 0x1Fu & ~value); break;  // every flag clears by writing 0
    case CR1:
      cr1_ = merge(cr1_, value, mask, 0x00CFFFFFu);
      if (cr1_ & ((1u << 8) | (0xFu << 16)))
        ctx_.record("warning", "ADC1 scan/dual mode not modelled", cr1_);
      break;
    case CR2: {
      const std::uint32_t old = cr2_;
      const std::uint32_t old_visible = old | (ctx_.now() < swstart_until_ ? SWSTART : 0u);
      cr2_ = merge(cr2_, value, mask, kCr2Plain);
      // Writing 1 to ADON while it is already 1 starts a conversion, unless
      // another bit changes in the same write.
      const std::uint32_t new_visible = cr2_ | (ones & (CAL | RSTCAL | SWSTART | JSWSTART));
      const bool others_changed = ((new_visible ^ old_visible) & ~ADON) != 0;
      if (!(old & ADON) && (cr2_ & ADON)) {
        ready_at_ = ctx_.now() + kStab;  // first ADON only powers up
        if (cal_waiting_power_) start_calibration();
      } else if ((old & ADON) && (ones & ADON) && !others_changed) {
        start_conversion();
      } else if ((old & ADON) && !(cr2_ & ADON)) {  // power down
        running_ = false;
        if (cal_timer_.armed()) {
          cal_timer_.cancel();
          cal_waiting_power_ = true;
        }
        busy_until_ = 0;
      }
      if ((ones & RSTCAL) && !(cr2_ & RSTCAL)) {
        cr2_ |= RSTCAL;
        rstcal_timer_.arm(ctx_.now() + adc_clocks(kRstCalClocks), [this] { cr2_ &= ~RSTCAL; });
      }
      if ((ones & CAL) && !(cr2_ & CAL)) {
        cr2_ |= CAL;
        // Calibration needs the converter powered; until then CAL stays set.
        if (cr2_ & ADON) start_calibration();
        else cal_waiting_power_ = true;
      }
      // SWSTART starts the regular group only when the software trigger is
      // selected and external triggering is on (EXTTRIG, EXTSEL = 111).
      if ((ones & SWSTART) && (cr2_ & EXTTRIG) && ((cr2_ >> 17) & 7u) == 7u && (cr2_ & ADON)) start_conversion();
      if (ones & JSWSTART) ctx_.record("warning", "ADC1 injected conversions not modelled", cr2_);
      break;
    }
    case SMPR1: smpr1_ = merge(smpr1_, value, mask, 0x00FFFFFFu); break;
    case SMPR2: smpr2_ = merge(smpr2_, value, mask, 0x3FFFFFFFu); break;
    case SQR1: sqr1_ = merge(sqr1_, value, mask, 0x00FFFFFFu); break;
    case SQR2: sqr2_ = merge(sqr2_, value, mask, 0x3FFFFFFFu); break;
    case SQR3: sqr3_ = merge(sqr3_, value, mask, 0x3FFFFFFFu); break;
    default: break;  // DR is read-only
  }
  // New settings apply from the next conversion on; the one under way ends as planned.
  if (running_) period_ = period();
  dma_.source_changed();
  update_irq();
  replan();
}

}  // namespace vbsim::dev
