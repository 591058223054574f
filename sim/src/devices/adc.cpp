// ADC1: power-up, calibration, regular conversions, single or continuous,
// of SQ1 alone or (scan mode) of the whole regular sequence SQ1..SQ(L+1),
// with a DMA request after each conversion and EOC at the end of the group.
// Channels 0..15 read their pins (the board tells the volts), 16 the
// temperature sensor and 17 VREFINT while TSVREFE is set, once they have
// started up (a conversion before then reads 0 V, with a warning). Injected
// conversions, the analog watchdog and dual mode are not modelled: asking
// for them records a warning naming them.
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
// SR
constexpr std::uint32_t EOC = bit(1), STRT = bit(4);
constexpr std::uint32_t kFlags = 0x1F;  // AWD, EOC, JEOC, JSTRT, STRT
// CR1
constexpr std::uint32_t EOCIE = bit(5), SCAN = bit(8), JAUTO = bit(10), JDISCEN = bit(12), JAWDEN = bit(22),
                        AWDEN = bit(23);
constexpr Field DUALMOD{16, 4};
// CR2
constexpr std::uint32_t ADON = bit(0), CONT = bit(1), CAL = bit(2), RSTCAL = bit(3), DMA_EN = bit(8), ALIGN = bit(11),
                        JEXTTRIG = bit(15), EXTTRIG = bit(20), JSWSTART = bit(21), SWSTART = bit(22), TSVREFE = bit(23);
constexpr Field EXTSEL{17, 3};
constexpr std::uint32_t kSwstartTrigger = 7;  // EXTSEL
constexpr std::uint32_t kCr2Actions = CAL | RSTCAL | SWSTART | JSWSTART;
// SQR1
constexpr Field L{20, 4};
constexpr int kLastChannel = 17;  // 16 temperature sensor, 17 reference voltage
constexpr int kTempChannel = 16, kVrefChannel = 17;

constexpr std::array kRegs = {
    Reg{.name = "SR", .offset = 0x00, .w0c = kFlags},
    Reg{.name = "CR1", .offset = 0x04, .rw = 0x00CFFFFF},
    // CAL, RSTCAL, SWSTART and JSWSTART start something: see write_reg.
    Reg{.name = "CR2", .offset = 0x08, .rw = 0x009FF903},
    Reg{.name = "SMPR1", .offset = 0x0C, .rw = 0x00FFFFFF},
    Reg{.name = "SMPR2", .offset = 0x10, .rw = 0x3FFFFFFF},
    // Injected group and watchdog registers: kept, not acted on (a warning
    // says so when they are switched on).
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
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t SR = kTable.at("SR"), CR1 = kTable.at("CR1"), CR2 = kTable.at("CR2"),
                        SMPR1 = kTable.at("SMPR1"), SMPR2 = kTable.at("SMPR2"), SQR1 = kTable.at("SQR1"),
                        SQR2 = kTable.at("SQR2"), SQR3 = kTable.at("SQR3"), DR = kTable.at("DR");
static_assert(Adc::kDrAddress == Adc::kBase + DR);

// Sample times in half ADC clock cycles: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5.
constexpr unsigned kSampleHalves[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr unsigned kConvertHalves = 25;  // 12.5 cycles of successive approximation
}  // namespace

Adc::Adc(Context& ctx, Dma& dma, std::function<double(int)> pin_volts, double temperature_c)
    : Model(ctx, "ADC1", kBase, kTable, Gate{Rcc::APB2ENR, bit(9)}),
      dma_(dma),
      volts_(std::move(pin_volts)),
      rstcal_timer_(ctx, *this, kResetCalibrationDone),
      cal_timer_(ctx, *this, kCalibrationDone),
      conv_timer_(ctx, *this, kConversionEnd),
      temperature_c_(temperature_c),
      sensor_timer_(ctx, *this, kSensorReady) {}

void Adc::on_event(std::uint16_t action) {
  switch (action) {
    case kResetCalibrationDone:
      if (rstcal_timer_.fire()) r(CR2) &= ~RSTCAL;
      break;
    case kCalibrationDone:
      if (cal_timer_.fire()) calibration_done();
      break;
    case kConversionEnd:
      if (conv_timer_.fire()) {
        sync();
        replan();
      }
      break;
    case kSensorReady:
      if (sensor_timer_.fire()) input_changed();  // the internal channels' voltage is there now
      break;
    default: break;
  }
}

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
  sensor_timer_.cancel();
  Model::reset();
  sensor_ready_at_ = 0;
  warned_unsettled_ = false;
  ready_at_ = busy_until_ = swstart_until_ = 0;
  running_ = cal_waiting_power_ = false;
  next_end_ = 0;
  period_ = 1;
  rank_ = 0;
  warned_internal_ = false;
  forget_irqs();
  update_irq();
}

void Adc::clock_held(Picos since, Picos d) {
  if (running_) next_end_ += d;
  for (Picos* t : {&ready_at_, &busy_until_, &swstart_until_, &sensor_ready_at_})
    if (*t > since) *t += d;
  Model::clock_held(since, d);
}

Picos Adc::adc_clocks(unsigned n) const { return cycles_to_picos(n, ctx_.clocks().adcclk); }

bool Adc::adon() const { return r(CR2) & ADON; }
bool Adc::cont() const { return r(CR2) & CONT; }
int Adc::channel() const { return rank_channel(0); }

int Adc::rank_channel(int rank) const {
  const std::uint32_t reg = rank < 6 ? SQR3 : rank < 12 ? SQR2 : SQR1;
  return static_cast<int>(Field{static_cast<std::uint8_t>(5 * (rank % 6)), 5}.get(r(reg)));
}

int Adc::length() const { return (r(CR1) & SCAN) ? static_cast<int>(L.get(r(SQR1))) + 1 : 1; }

bool Adc::steady() const { return length() == 1; }

Picos Adc::period() const { return conv_period(channel()); }

Picos Adc::conv_period(int ch) const {
  // A channel the chip does not have takes the shortest sample time (it is
  // recorded when the conversion starts).
  const std::uint32_t smp = ch > kLastChannel ? 0u
                            : ch < 10         ? Field{static_cast<std::uint8_t>(3 * ch), 3}.get(r(SMPR2))
                                              : Field{static_cast<std::uint8_t>(3 * (ch - 10)), 3}.get(r(SMPR1));
  const Picos p = cycles_to_picos(kSampleHalves[smp] + kConvertHalves, 2ull * ctx_.clocks().adcclk);
  return std::max<Picos>(p, 1);
}

void Adc::set_temperature(double c) {
  sync();  // conversions that already ended saw the old temperature
  temperature_c_ = c;
  dma_.source_changed(Dma::kAdcChannel);
  replan();
}

double Adc::input(int ch, Picos end) {
  if (ch < kTempChannel) return volts_ ? volts_(ch) : 0.0;
  if (ch > kLastChannel) return 0.0;
  if (!(r(CR2) & TSVREFE)) {
    // Both internal channels are disconnected until TSVREFE is set.
    if (!warned_internal_) ctx_.record("warning", "ADC1 channel 16/17 read with TSVREFE clear (reads 0 V)", ch);
    warned_internal_ = true;
    return 0.0;
  }
  if (end < sensor_ready_at_) {
    // Not started up yet: the output is not there (read as 0 V).
    if (!warned_unsettled_)
      ctx_.record("warning", "ADC1 channel 16/17 converted within tSTART of TSVREFE (reads 0 V)", ch);
    warned_unsettled_ = true;
    return 0.0;
  }
  if (ch == kVrefChannel) return kVrefint;
  return kV25 - (temperature_c_ - 25.0) * kAvgSlope;  // the sensor's voltage falls as it warms
}

std::uint16_t Adc::result(int ch, Picos end) {
  const std::uint16_t code = code_for(input(ch, end));
  return (r(CR2) & ALIGN) ? static_cast<std::uint16_t>(code << 4) : code;
}

void Adc::sync() {
  if (in_sync_ || !running_) return;
  const Picos now = ctx_.now();
  if (next_end_ > now) return;
  in_sync_ = true;
  if (length() > 1) {
    sync_scan(now);
    in_sync_ = false;
    update_irq();
    return;
  }
  const std::uint64_t m = cont() ? 1 + (now - next_end_) / period_ : 1;
  // Every conversion of the batch saw the same input and settings (the
  // sensor's start-up ends with an event, so no batch spans it).
  r(DR) = result(channel(), next_end_ + ((m - 1) * period_));
  r(SR) |= EOC;
  next_end_ += m * period_;
  if (!cont()) running_ = false;
  update_irq();
  if (r(CR2) & DMA_EN) dma_.requests(Dma::kAdcChannel, m);  // each transfer reads DR and so clears EOC
  in_sync_ = false;
  update_irq();
}

void Adc::sync_scan(Picos now) {
  // One conversion at a time: each rank has its own channel and sample
  // time. EOC rises at the end of the group; DMA takes every result.
  const int len = length();
  while (running_ && next_end_ <= now) {
    if (rank_ >= len) rank_ = 0;  // the sequence was shortened meanwhile
    r(DR) = result(rank_channel(rank_), next_end_);
    const bool last = ++rank_ == len;
    if (last) {
      rank_ = 0;
      r(SR) |= EOC;
      update_irq();
      if (!cont()) running_ = false;
    }
    if (r(CR2) & DMA_EN) dma_.requests(Dma::kAdcChannel, 1);
    if (!running_) break;
    next_end_ += conv_period(rank_channel(rank_));
    // Nobody took the results meanwhile: whole groups that ended long ago
    // leave nothing but the last one behind.
    if (rank_ == 0 && !(r(CR2) & DMA_EN)) {
      Picos group = 0;
      for (int i = 0; i < len; ++i) group += conv_period(rank_channel(i));
      if (group > 0 && next_end_ + group <= now) next_end_ += ((now - next_end_) / group) * group;
    }
  }
}

void Adc::replan() {
  conv_timer_.cancel();
  if (!running_) return;
  const bool watched =
      ((r(CR1) & EOCIE) && !(r(SR) & EOC)) || ((r(CR2) & DMA_EN) && dma_.needs_each_request(Dma::kAdcChannel));
  if (!watched) return;
  conv_timer_.arm(next_end_);
}

void Adc::input_changed() {
  sync();
  dma_.source_changed(Dma::kAdcChannel);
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
  for (int i = 0; i < length(); ++i)
    if (rank_channel(i) > kLastChannel)
      ctx_.record("warning", "ADC1 channel above 17", rank_channel(i));  // invalid input
  const Picos start = std::max({ctx_.now(), ready_at_, busy_until_});
  swstart_until_ = start;
  r(SR) |= STRT;
  running_ = true;
  rank_ = 0;
  period_ = period();
  next_end_ = start + period_;
  dma_.source_changed(Dma::kAdcChannel);
}

void Adc::start_calibration() {
  cal_waiting_power_ = false;
  check_clock();
  const Picos end = std::max({ctx_.now(), ready_at_, busy_until_}) + adc_clocks(kCalClocks);
  busy_until_ = end;
  cal_timer_.arm(end);
}

void Adc::calibration_done() {
  sync();
  r(CR2) &= ~CAL;
  r(DR) = 0;  // the calibration code lands in DR; this converter has no offset
  replan();
}

void Adc::update_irq() { irq(kIrq, (r(CR1) & EOCIE) && (r(SR) & EOC)); }

std::uint32_t Adc::peek_reg(std::uint32_t offset) const {
  const_cast<Adc*>(this)->sync();
  const std::uint32_t v = Model::peek_reg(offset);
  return offset == CR2 && ctx_.now() < swstart_until_ ? v | SWSTART : v;  // until the conversion starts
}

std::uint32_t Adc::read_reg(std::uint32_t reg) {
  const std::uint32_t v = peek_reg(reg);
  if (reg == DR && (r(SR) & EOC)) {  // reading the result (processor or DMA) clears EOC
    r(SR) &= ~EOC;
    update_irq();
    if (!in_sync_) replan();  // the next EOC is watched again
  }
  return v;
}

void Adc::write_cr2(std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t ones = value & mask;
  const std::uint32_t old = r(CR2);
  const std::uint32_t old_visible = old | (ctx_.now() < swstart_until_ ? SWSTART : 0u);
  store(CR2, value, mask);
  // Writing 1 to ADON while it is already 1 starts a conversion, unless
  // another bit changes in the same write.
  const std::uint32_t new_visible = r(CR2) | (ones & kCr2Actions);
  const bool others_changed = ((new_visible ^ old_visible) & ~ADON) != 0;
  if (!(old & TSVREFE) && (r(CR2) & TSVREFE)) {
    sensor_ready_at_ = ctx_.now() + kTStart;
    sensor_timer_.arm(sensor_ready_at_);
  } else if (!(r(CR2) & TSVREFE)) {
    sensor_timer_.cancel();
  }
  if (!(old & ADON) && (r(CR2) & ADON)) {
    ready_at_ = ctx_.now() + kStab;  // first ADON only powers up
    if (cal_waiting_power_) start_calibration();
  } else if ((old & ADON) && (ones & ADON) && !others_changed) {
    start_conversion();
  } else if ((old & ADON) && !(r(CR2) & ADON)) {  // power down
    running_ = false;
    if (cal_timer_.armed()) {
      cal_timer_.cancel();
      cal_waiting_power_ = true;
    }
    busy_until_ = 0;
  }
  if ((ones & RSTCAL) && !(r(CR2) & RSTCAL)) {
    r(CR2) |= RSTCAL;
    rstcal_timer_.arm(ctx_.now() + adc_clocks(kRstCalClocks));
  }
  if ((ones & CAL) && !(r(CR2) & CAL)) {
    r(CR2) |= CAL;
    // Calibration needs the converter powered; until then CAL stays set.
    if (r(CR2) & ADON) start_calibration();
    else cal_waiting_power_ = true;
  }
  // SWSTART starts the regular group only when the software trigger is
  // selected and external triggering is on (EXTTRIG, EXTSEL = 111).
  if ((ones & SWSTART) && (r(CR2) & EXTTRIG) && EXTSEL.get(r(CR2)) == kSwstartTrigger && (r(CR2) & ADON))
    start_conversion();
  if ((ones & JSWSTART) || ((ones & JEXTTRIG) && !(old & JEXTTRIG)))
    ctx_.record("warning", "ADC1 injected conversions not modelled", r(CR2));
}

void Adc::external_trigger(std::uint32_t n) {
  sync();
  if ((r(CR2) & EXTTRIG) && EXTSEL.get(r(CR2)) == n && (r(CR2) & ADON)) {
    start_conversion();
    update_irq();
    replan();
  }
}

void Adc::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  sync();
  if (offset == CR2) {
    write_cr2(value, mask);
  } else {
    const std::uint32_t old = store(offset, value, mask);
    const std::uint32_t now_on = r(offset) & ~old;
    if (offset == CR1 && (now_on & DUALMOD.mask()) != 0) ctx_.record("warning", "ADC1 dual mode not modelled", r(CR1));
    if (offset == CR1 && (now_on & (AWDEN | JAWDEN)) != 0)
      ctx_.record("warning", "ADC1 analog watchdog not modelled", r(CR1));
    if (offset == CR1 && (now_on & (JAUTO | JDISCEN)) != 0)
      ctx_.record("warning", "ADC1 injected conversions not modelled", r(CR1));
  }
  // New settings apply from the next conversion on; the one under way ends as planned.
  if (running_) period_ = period();
  dma_.source_changed(Dma::kAdcChannel);
  update_irq();
  replan();
}

}  // namespace vbsim::dev
