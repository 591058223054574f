// Backup registers: the data registers and RTCCR as a plain file, the
// tamper detector on the pin's level, and the tamper pin's outputs timed
// from RTCCLK (the calibration clock) or from the RTC's pulses.
#include "devices/timekeeping.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t TPE = bit(0), TPAL = bit(1);                                            // CR
constexpr std::uint32_t CTE = bit(0), CTI = bit(1), TPIE = bit(2), TEF = bit(8), TIF = bit(9);  // CSR
constexpr std::uint32_t CCO = bit(7), ASOE = bit(8), ASOS = bit(9);                             // RTCCR
constexpr std::uint32_t RTCCR = 0x2C, CR = 0x30, CSR = 0x34;
constexpr std::size_t kLowData = 10, kHighData = 32;

// DR1..DR10 below RTCCR, DR11..DR42 from 0x40; CSR's CTE and CTI act and
// read 0, TEF and TIF are the hardware's.
consteval std::array<Reg, kLowData + 3 + kHighData> regs() {
  std::array<Reg, kLowData + 3 + kHighData> t{};
  std::size_t n = 0;
  for (std::uint32_t i = 0; i < kLowData; ++i) t[n++] = Reg{.name = "DR", .offset = 0x04 + 4 * i, .rw = 0xFFFF};
  t[n++] = Reg{.name = "RTCCR", .offset = RTCCR, .rw = 0x3FF};
  t[n++] = Reg{.name = "CR", .offset = CR, .rw = TPE | TPAL};
  t[n++] = Reg{.name = "CSR", .offset = CSR, .rw = TPIE};
  for (std::uint32_t i = 0; i < kHighData; ++i) t[n++] = Reg{.name = "DR", .offset = 0x40 + 4 * i, .rw = 0xFFFF};
  return t;
}
constexpr auto kRegs = regs();
constexpr RegisterTable kTable = make_table(kRegs);

constexpr bool is_data(std::uint32_t offset) { return offset != RTCCR && offset != CR && offset != CSR; }

enum Mode : std::uint8_t { kNone, kCco, kPulse };
}  // namespace

Bkp::Bkp(Context& ctx, Hooks hooks)
    : Model(ctx, "BKP", kBase, kTable, Gate{Rcc::APB1ENR, bit(27)}),
      hooks_(std::move(hooks)),
      timer_(ctx, *this, kEdge) {}

void Bkp::reset() {
  // Only CSR's interrupt enable and flags belong to the reset domain.
  r(CSR) = 0;
  forget_irqs();
  update_irq();
}

void Bkp::power_on() {
  timer_.cancel();
  Model::reset();
  const bool writable = s_.writable, pin = s_.pin_high;  // PWR's and the outside's
  s_ = State{};
  s_.writable = writable;
  s_.pin_high = pin;
  drive(false, false);
  if (hooks_.calibrate) hooks_.calibrate(0);
  if (hooks_.seconds) hooks_.seconds(false);
  forget_irqs();
  update_irq();
}

void Bkp::tamper_pin(bool high) {
  if (high == s_.pin_high) return;
  s_.pin_high = high;
  detect();
}

// The detector sees TPE and the pin's active level together, so a pin
// already active when TPE is set is an event too.
void Bkp::detect() {
  const std::uint32_t cr = r(CR);
  const bool signal = (cr & TPE) != 0 && s_.pin_high != ((cr & TPAL) != 0);
  const bool event = signal && !s_.signal;
  s_.signal = signal;
  if (!event) return;
  r(CSR) |= TEF;
  if ((r(CSR) & TPIE) != 0) r(CSR) |= TIF;
  clear_data();
  update_irq();
}

void Bkp::clear_data() {
  for (const Reg& reg : kRegs)
    if (is_data(reg.offset)) r(reg.offset) = 0;
}

void Bkp::update_irq() { irq(kIrq, (r(CSR) & TIF) != 0); }

void Bkp::drive(bool on, bool high) {
  if (on == s_.driving && (!on || high == s_.level)) return;
  s_.driving = on;
  s_.level = on && high;
  if (hooks_.drive) hooks_.drive(on, s_.level);
}

void Bkp::output() {
  const std::uint32_t rtccr = r(RTCCR);
  const std::uint32_t hz = hooks_.rtcclk_hz ? hooks_.rtcclk_hz() : 0;
  // The pin is the tamper detector's input while TPE is set.
  Mode mode = kNone;
  if ((r(CR) & TPE) == 0) {
    if ((rtccr & CCO) != 0) mode = kCco;
    else if ((rtccr & ASOE) != 0) mode = kPulse;
  }
  if (hooks_.seconds) hooks_.seconds(mode == kPulse && (rtccr & ASOS) != 0);
  if (mode == kCco) {
    if (s_.cco_hz == hz && timer_.armed()) return;  // running already at this clock
    s_.cco_hz = hz;
    s_.cco_epoch = ctx_.now();
    s_.cco_edges = 0;
    drive(true, false);
    plan_cco();
    return;
  }
  if (s_.cco_hz != 0) timer_.cancel();
  s_.cco_hz = 0;
  if (mode == kPulse) {
    if (!timer_.armed()) drive(true, false);  // low between pulses
    return;
  }
  timer_.cancel();
  drive(false, false);
}

void Bkp::plan_cco() {
  if (s_.cco_hz == 0) {
    timer_.cancel();
    return;
  }
  // Each half period is 32 RTCCLK cycles; edges counted from the epoch.
  const std::uint64_t half = kCcoDivider / 2;
  timer_.arm(s_.cco_epoch + cycles_to_picos((s_.cco_edges + 1) * half, s_.cco_hz));
}

void Bkp::clock_changed() { output(); }

void Bkp::rtc_pulse(bool alarm) {
  const std::uint32_t rtccr = r(RTCCR);
  if ((r(CR) & TPE) != 0 || (rtccr & CCO) != 0 || (rtccr & ASOE) == 0) return;
  if (((rtccr & ASOS) != 0) == alarm) return;  // ASOS: seconds, else the alarm
  const std::uint32_t hz = hooks_.rtcclk_hz ? hooks_.rtcclk_hz() : 0;
  if (hz == 0) return;
  drive(true, true);
  timer_.arm(ctx_.now() + cycles_to_picos(1, hz));
}

void Bkp::on_event(std::uint16_t action) {
  if (action != kEdge || !timer_.fire()) return;
  if (s_.cco_hz != 0) {
    ++s_.cco_edges;
    drive(true, (s_.cco_edges & 1u) != 0);
    plan_cco();
    return;
  }
  if (s_.driving) drive(true, false);  // the end of a pulse
}

void Bkp::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (!s_.writable) {
    ctx_.record("warning", "BKP register written while the backup domain is write-protected (PWR_CR.DBP): ignored",
                offset);
    return;
  }
  if (is_data(offset)) {
    // Held in reset while a tamper event is flagged.
    if ((r(CSR) & TEF) == 0) store(offset, value, mask);
    return;
  }
  store(offset, value, mask);
  if (offset == CSR) {
    const std::uint32_t v = value & mask;
    if ((v & CTE) != 0) r(CSR) &= ~TEF;
    if ((v & CTI) != 0 || (r(CSR) & TPIE) == 0) r(CSR) &= ~TIF;
    update_irq();
  } else if (offset == RTCCR) {
    if (hooks_.calibrate) hooks_.calibrate(r(RTCCR) & kCalMask);
    output();
  } else {
    detect();
    output();
  }
}

bool Bkp::stable_reg(std::uint32_t offset) const {
  // The data registers and CSR change with the tamper pin.
  return offset == RTCCR || offset == CR;
}

}  // namespace vbsim::dev
