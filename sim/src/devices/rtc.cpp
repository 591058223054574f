// Real-time clock: the counter and divider are functions of RTCCLK cycles
// since the last reload of the divider; the model wakes for the second
// interrupt, the alarm and the overflow interrupt only.
#include <algorithm>
#include <limits>

#include "devices/timekeeping.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t SECF = bit(0), ALRF = bit(1), OWF = bit(2), RSF = bit(3), CNF = bit(4), RTOFF = bit(5);
constexpr std::uint32_t kFlags = SECF | ALRF | OWF;
constexpr std::array kRegs = {
    Reg{.name = "CRH", .offset = 0x00, .rw = 0x7},                       // SECIE ALRIE OWIE
    Reg{.name = "CRL", .offset = 0x04, .rw = CNF, .w0c = kFlags | RSF},  // RTOFF, RSF from time
    Reg{.name = "PRLH", .offset = 0x08, .rw = 0xF},                      // PRL, CNT, ALR: in CNF only, see write_reg
    Reg{.name = "PRLL", .offset = 0x0C, .reset = 0x8000, .rw = 0xFFFF},
    Reg{.name = "DIVH", .offset = 0x10},  // from time
    Reg{.name = "DIVL", .offset = 0x14},
    Reg{.name = "CNTH", .offset = 0x18, .rw = 0xFFFF},
    Reg{.name = "CNTL", .offset = 0x1C, .rw = 0xFFFF},
    Reg{.name = "ALRH", .offset = 0x20, .reset = 0xFFFF, .rw = 0xFFFF},
    Reg{.name = "ALRL", .offset = 0x24, .reset = 0xFFFF, .rw = 0xFFFF},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CRH = 0x00, CRL = 0x04, PRLH = 0x08, PRLL = 0x0C, DIVH = 0x10, DIVL = 0x14, CNTH = 0x18,
                        CNTL = 0x1C, ALRH = 0x20, ALRL = 0x24;
// Events further than this are re-planned when they come (a 32-bit count
// at 32 kHz spans over 4 years).
constexpr Picos kHorizon = 1000ull * kPicosPerSecond;
}  // namespace

Rtc::Rtc(Context& ctx, std::function<std::uint32_t()> clock_hz, std::function<void()> alarm)
    : Model(ctx, "RTC", kBase, kTable),
      clock_hz_(std::move(clock_hz)),
      alarm_(std::move(alarm)),
      timer_(ctx, *this, kWake) {}

void Rtc::power_on() {
  timer_.cancel();
  Model::reset();
  const bool writable = s_.writable;  // PWR's, not the backup domain's
  s_ = State{};
  s_.writable = writable;
  s_.epoch = ctx_.now();
  s_.hz = clock_hz_ ? clock_hz_() : 0;
  s_.rsf_from = ctx_.now();
  forget_irqs();
  update_irq();
}

void Rtc::reset() {
  // CRH and CRL belong to the APB interface and go back to reset; the
  // prescaler, counter and alarm are in the backup domain.
  advance();
  r(CRH) = 0;
  r(CRL) = 0;
  s_.rtoff_at = 0;
  s_.rsf_from = ctx_.now();
  forget_irqs();
  update_irq();
  plan();
}

// RTCCLK cycles that reached the prescaler since epoch: CAL of every 2^20
// are held back, spread evenly.
std::uint64_t Rtc::cycles_now() const {
  if (s_.hz == 0) return s_.base;
  const auto d = static_cast<unsigned __int128>(ctx_.now() - s_.epoch);
  const unsigned __int128 rate = static_cast<unsigned __int128>(s_.hz) * (kCalPeriod - s_.cal);
  return static_cast<std::uint64_t>(((d + 1) * rate - 1) /
                                    (static_cast<unsigned __int128>(kPicosPerSecond) * kCalPeriod));
}

std::uint64_t Rtc::counts_now() const {
  const std::uint64_t c = cycles_now();
  return c <= s_.base ? 0 : (c - s_.base) / (std::uint64_t{s_.prl} + 1);
}

std::uint32_t Rtc::counter() const { return s_.cnt0 + static_cast<std::uint32_t>(counts_now()); }

std::uint32_t Rtc::divider() const {
  const std::uint64_t c = cycles_now();
  const std::uint64_t into = c <= s_.base ? 0 : (c - s_.base) % (std::uint64_t{s_.prl} + 1);
  return s_.prl - static_cast<std::uint32_t>(into);
}

bool Rtc::rsf() const {
  if ((r(CRL) & RSF) != 0) return true;
  return s_.hz != 0 && ctx_.now() >= s_.rsf_from + cycles_to_picos(1, s_.hz);
}

void Rtc::rebase(std::uint32_t cnt) {
  s_.hz = clock_hz_ ? clock_hz_() : 0;
  s_.epoch = ctx_.now();
  s_.base = 0;
  s_.cnt0 = cnt;
  s_.done = 0;
}

void Rtc::advance() {
  const std::uint64_t k = counts_now();
  if (rsf()) r(CRL) |= RSF;
  if (k <= s_.done) return;
  r(CRL) |= SECF;
  if (pulse_) pulse_(false);
  const std::uint32_t from = s_.cnt0 + static_cast<std::uint32_t>(s_.done);
  const std::uint64_t n = k - s_.done;
  // Counter values from + 1 .. from + n: the alarm value among them, a wrap.
  const std::uint32_t to_alarm = s_.alr - from;
  if (to_alarm != 0 && to_alarm <= n) {
    r(CRL) |= ALRF;
    ++s_.alarms;
    if (alarm_) alarm_();
    if (pulse_) pulse_(true);
  }
  if (std::uint64_t{from} + n > 0xFFFFFFFFull) r(CRL) |= OWF;
  s_.done = k;
}

void Rtc::plan() {
  if (s_.hz == 0) {
    timer_.cancel();
    return;
  }
  const std::uint32_t now_cnt = s_.cnt0 + static_cast<std::uint32_t>(s_.done);
  std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
  const std::uint32_t crh = r(CRH);
  if ((crh & SECF) != 0 || s_.seconds) next = s_.done + 1;
  const std::uint32_t to_alarm = s_.alr - now_cnt;
  constexpr std::uint64_t kWrap = 0x100000000ull;
  next = std::min<std::uint64_t>(next, s_.done + (to_alarm == 0 ? kWrap : to_alarm));
  if (crh & OWF) next = std::min<std::uint64_t>(next, s_.done + (kWrap - now_cnt));
  const auto cycles = static_cast<unsigned __int128>(s_.base) + static_cast<unsigned __int128>(next) * (s_.prl + 1ull);
  const unsigned __int128 ps =
      cycles * kPicosPerSecond * kCalPeriod / (static_cast<unsigned __int128>(s_.hz) * (kCalPeriod - s_.cal)) +
      s_.epoch;
  const Picos limit = ctx_.now() + kHorizon;
  const Picos at = ps > limit ? limit : static_cast<Picos>(ps);
  if (!timer_.armed() || timer_.at() != at) timer_.arm(at);
}

void Rtc::update_irq() { irq(kIrq, (r(CRL) & r(CRH) & kFlags) != 0); }

void Rtc::on_event(std::uint16_t action) {
  if (action != kWake || !timer_.fire()) return;
  advance();
  update_irq();
  plan();
}

void Rtc::clock_changed() {
  const std::uint32_t hz = clock_hz_ ? clock_hz_() : 0;
  if (hz == s_.hz) return;
  advance();
  rebase(counter());
  s_.rsf_from = ctx_.now();
  plan();
}

void Rtc::set_calibration(std::uint32_t cal) {
  if (cal == s_.cal) return;
  // The divider starts again from the count it is at (as on a clock change).
  advance();
  const std::uint32_t cnt = counter();
  s_.cal = cal;
  rebase(cnt);
  plan();
}

void Rtc::want_seconds(bool on) {
  if (on == s_.seconds) return;
  advance();
  s_.seconds = on;
  plan();
}

void Rtc::clock_held(Picos since, Picos d) {
  // RTCCLK runs on in Stop.
  (void)since;
  (void)d;
}

std::uint32_t Rtc::read_reg(std::uint32_t offset) {
  advance();
  update_irq();
  plan();
  return peek_reg(offset);
}

std::uint32_t Rtc::peek_reg(std::uint32_t offset) const {
  switch (offset) {
    case CRL: {
      std::uint32_t v = r(CRL) & ~(RSF | RTOFF);
      if (rsf()) v |= RSF;
      if (ctx_.now() >= s_.rtoff_at) v |= RTOFF;
      return v;
    }
    case DIVH: return divider() >> 16;
    case DIVL: return divider() & 0xFFFF;
    case CNTH: return counter() >> 16;
    case CNTL: return counter() & 0xFFFF;
    default: return Model::peek_reg(offset);
  }
}

bool Rtc::stable_reg(std::uint32_t offset) const {
  // RTOFF and RSF come with time, the counter and divider with every cycle.
  return offset == CRH || offset == PRLH || offset == PRLL || offset == ALRH || offset == ALRL;
}

void Rtc::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (!s_.writable) {
    ctx_.record("warning", "RTC register written while the backup domain is write-protected (PWR_CR.DBP): ignored",
                offset);
    return;
  }
  advance();
  const bool configuring = (r(CRL) & CNF) != 0;
  if (offset == CRL) {
    const std::uint32_t old = r(CRL);
    store(CRL, value, mask);
    if ((r(CRL) & RSF) == 0) s_.rsf_from = ctx_.now();
    if ((old & CNF) != 0 && (r(CRL) & CNF) == 0) {
      // Leaving configuration mode starts the write into the RTC core.
      s_.rtoff_at = s_.hz == 0 ? std::numeric_limits<Picos>::max() : ctx_.now() + cycles_to_picos(kWriteCycles, s_.hz);
    }
  } else if (offset == CRH) {
    store(CRH, value, mask);
  } else if (configuring && offset != DIVH && offset != DIVL) {
    // The value takes effect at once (the model does not hold it back to
    // the end of the configuration); a new PRL or CNT restarts the divider.
    store(offset, value, mask);
    if (offset == PRLH || offset == PRLL) {
      const std::uint32_t cnt = counter();
      s_.prl = (r(PRLH) << 16) | r(PRLL);
      rebase(cnt);
    } else if (offset == CNTH || offset == CNTL) {
      rebase((r(CNTH) << 16) | r(CNTL));
    } else {
      s_.alr = (r(ALRH) << 16) | r(ALRL);
    }
  } else if (offset != DIVH && offset != DIVL) {
    ctx_.record("warning", "RTC register written outside configuration mode (CRL.CNF): ignored", offset);
  }
  update_irq();
  plan();
}

}  // namespace vbsim::dev
