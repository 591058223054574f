// TIM1..TIM8: counter, prescaler, auto-reload and repetition counter with
// their preload rules; update and compare events with their flags and
// interrupts; output compare and PWM on the channels' outputs; input
// capture with its filter and prescaler; the slave mode controller (reset,
// gated, trigger, external clock, encoder) and TRGO.
#include <algorithm>
#include <bit>
#include <limits>

#include "devices/timekeeping.hpp"

namespace vbsim::dev {

namespace {
// CR1
constexpr std::uint32_t CEN = bit(0), UDIS = bit(1), URS = bit(2), OPM = bit(3), DIR = bit(4), ARPE = bit(7);
constexpr Field CMS{5, 2}, CKD{8, 2};
// CR2, SMCR. SMCR.MSM is kept and has no effect: in this model a trigger
// reaches TRGO and the slaves' ITR inputs at the same instant, so master
// and slaves start together with or without it.
constexpr std::uint32_t TI1S = bit(7), CCPC = bit(0), CCUS = bit(2);
constexpr std::uint32_t ETP = bit(15), ECE = bit(14);
constexpr Field MMS{4, 3}, SMS{0, 3}, TS{4, 3}, ETPS{12, 2}, ETF{8, 4};
// The CCxE and CCxNE bits CCPC preloads (the channels with a complementary output).
constexpr std::uint32_t kPreloadedCcer = 0x555;
// DCR
constexpr Field DBA{0, 5}, DBL{8, 5};
enum SlaveMode : std::uint32_t { kSlaveOff, kEncoder1, kEncoder2, kEncoder3, kReset, kGated, kTrigger, kExternal1 };
enum TriggerSource : std::uint32_t { kItr0, kItr3 = 3, kTi1Edge, kTi1Fp1, kTi2Fp2, kEtrf };
// SR / DIER / EGR
constexpr std::uint32_t UIF = bit(0), TIF = bit(6), BIF = bit(7), COMIF = bit(5);
constexpr std::uint32_t UG = bit(0), COMG = bit(5), TG = bit(6), BG = bit(7);
constexpr std::uint32_t kCcFlags = 0x1E;  // CC1IF..CC4IF
// BDTR
constexpr std::uint32_t MOE = bit(15), OSSI = bit(10), OSSR = bit(11), BKE = bit(12), BKP = bit(13), AOE = bit(14);
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20,
                        CNT = 0x24, PSC = 0x28, ARR = 0x2C, RCR = 0x30, CCR1 = 0x34, BDTR = 0x44, SMCR = 0x08,
                        DCR = 0x48, DMAR = 0x4C;

constexpr std::array kAdvancedRegs = {
    Reg{.name = "CR1", .offset = CR1, .rw = 0x3FF},      Reg{.name = "CR2", .offset = CR2, .rw = 0x7FFD},
    Reg{.name = "SMCR", .offset = 0x08, .rw = 0xFFF7},   Reg{.name = "DIER", .offset = DIER, .rw = 0x7FFF},
    Reg{.name = "SR", .offset = SR, .w0c = 0x1EFF},      Reg{.name = "EGR", .offset = EGR, .write_only = true},
    Reg{.name = "CCMR1", .offset = CCMR1, .rw = 0xFFFF}, Reg{.name = "CCMR2", .offset = 0x1C, .rw = 0xFFFF},
    Reg{.name = "CCER", .offset = CCER, .rw = 0x3FFF},   Reg{.name = "CNT", .offset = CNT, .rw = 0xFFFF},
    Reg{.name = "PSC", .offset = PSC, .rw = 0xFFFF},     Reg{.name = "ARR", .offset = ARR, .rw = 0xFFFF},
    Reg{.name = "RCR", .offset = RCR, .rw = 0xFF},       Reg{.name = "CCR1", .offset = 0x34, .rw = 0xFFFF},
    Reg{.name = "CCR2", .offset = 0x38, .rw = 0xFFFF},   Reg{.name = "CCR3", .offset = 0x3C, .rw = 0xFFFF},
    Reg{.name = "CCR4", .offset = 0x40, .rw = 0xFFFF},   Reg{.name = "BDTR", .offset = BDTR, .rw = 0xFFFF},
    Reg{.name = "DCR", .offset = 0x48, .rw = 0x1F1F},    Reg{.name = "DMAR", .offset = 0x4C, .rw = 0xFFFF},
};
constexpr std::array kGeneralRegs = {
    Reg{.name = "CR1", .offset = CR1, .rw = 0x3FF},      Reg{.name = "CR2", .offset = CR2, .rw = 0xF8},
    Reg{.name = "SMCR", .offset = 0x08, .rw = 0xFFF7},   Reg{.name = "DIER", .offset = DIER, .rw = 0x5F5F},
    Reg{.name = "SR", .offset = SR, .w0c = 0x1E5F},      Reg{.name = "EGR", .offset = EGR, .write_only = true},
    Reg{.name = "CCMR1", .offset = CCMR1, .rw = 0xFFFF}, Reg{.name = "CCMR2", .offset = 0x1C, .rw = 0xFFFF},
    Reg{.name = "CCER", .offset = CCER, .rw = 0x3333},   Reg{.name = "CNT", .offset = CNT, .rw = 0xFFFF},
    Reg{.name = "PSC", .offset = PSC, .rw = 0xFFFF},     Reg{.name = "ARR", .offset = ARR, .rw = 0xFFFF},
    Reg{.name = "CCR1", .offset = 0x34, .rw = 0xFFFF},   Reg{.name = "CCR2", .offset = 0x38, .rw = 0xFFFF},
    Reg{.name = "CCR3", .offset = 0x3C, .rw = 0xFFFF},   Reg{.name = "CCR4", .offset = 0x40, .rw = 0xFFFF},
    Reg{.name = "DCR", .offset = 0x48, .rw = 0x1F1F},    Reg{.name = "DMAR", .offset = 0x4C, .rw = 0xFFFF},
};
constexpr std::array kBasicRegs = {
    Reg{.name = "CR1", .offset = CR1, .rw = 0x8F},         Reg{.name = "CR2", .offset = CR2, .rw = 0x70},
    Reg{.name = "DIER", .offset = DIER, .rw = 0x101},      Reg{.name = "SR", .offset = SR, .w0c = 0x1},
    Reg{.name = "EGR", .offset = EGR, .write_only = true}, Reg{.name = "CNT", .offset = CNT, .rw = 0xFFFF},
    Reg{.name = "PSC", .offset = PSC, .rw = 0xFFFF},       Reg{.name = "ARR", .offset = ARR, .rw = 0xFFFF},
};
constexpr RegisterTable kAdvanced = make_table(kAdvancedRegs), kGeneral = make_table(kGeneralRegs),
                        kBasic = make_table(kBasicRegs);
constexpr const RegisterTable& table_of(Tim::Kind k) {
  return k == Tim::Kind::kAdvanced ? kAdvanced : k == Tim::Kind::kGeneral ? kGeneral : kBasic;
}

// Output compare modes (CCMRx OCxM).
enum OcMode : std::uint32_t { kFrozen, kActive, kInactive, kToggle, kForceLow, kForceHigh, kPwm1, kPwm2 };
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// The input filter (ICxF): the sampling clock, as a divider of the timer
// clock (fCK_INT) or of fDTS (CKD), and the number of equal samples a new
// level needs before it passes.
struct InputFilter {
  bool dts;          // sampled at fDTS / div, else at fCK_INT
  std::uint8_t div;  // divider of the sampling clock
  std::uint8_t n;    // samples
};
constexpr std::array<InputFilter, 16> kFilters = {{{true, 1, 0},
                                                   {false, 1, 2},
                                                   {false, 1, 4},
                                                   {false, 1, 8},
                                                   {true, 2, 6},
                                                   {true, 2, 8},
                                                   {true, 4, 6},
                                                   {true, 4, 8},
                                                   {true, 8, 6},
                                                   {true, 8, 8},
                                                   {true, 16, 5},
                                                   {true, 16, 6},
                                                   {true, 16, 8},
                                                   {true, 32, 5},
                                                   {true, 32, 6},
                                                   {true, 32, 8}}};

// A channel's fields in CCMR1/CCMR2 (a byte each) and CCER (a nibble each).
constexpr std::uint32_t ccmr_of(int ch) { return CCMR1 + (4 * static_cast<std::uint32_t>(ch / 2)); }
constexpr unsigned ccmr_shift(int ch) { return 8u * static_cast<unsigned>(ch % 2); }
constexpr std::uint32_t cc_enable(int ch) { return bit(4 * static_cast<unsigned>(ch)); }
constexpr std::uint32_t cc_polarity(int ch) { return bit((4 * static_cast<unsigned>(ch)) + 1); }
constexpr std::uint32_t ccif(int ch) { return bit(1 + static_cast<unsigned>(ch)); }
constexpr std::uint32_t ccof(int ch) { return bit(9 + static_cast<unsigned>(ch)); }

// Busy while a model's access or event is under way.
class Busy {
 public:
  explicit Busy(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() { flag_ = was_; }

 private:
  bool& flag_;
  bool was_;
};
}  // namespace

Tim::Tim(Context& ctx, const Instance& inst)
    : Model(ctx, std::string(inst.name), inst.base, table_of(inst.kind), inst.gate),
      inst_(inst),
      timer_(ctx, *this, kWake),
      filter_(ctx, *this, kFilter),
      deferred_(ctx, *this, kDeferred),
      dead_(ctx, *this, kDead),
      burst_(ctx, *this, kBurst) {}

int Tim::channels() const { return inst_.kind == Kind::kBasic ? 0 : 4; }

std::uint32_t Tim::timer_hz() const {
  // The APB prescaler feeds the timers twice its output unless it divides by 1.
  const Clocks& k = ctx_.clocks();
  const std::uint32_t pclk = inst_.apb2 ? k.pclk2 : k.pclk1;
  return pclk == k.hclk ? pclk : 2 * pclk;
}

bool Tim::centre() const { return inst_.kind != Kind::kBasic && CMS.get(r(CR1)) != 0; }

void Tim::reset() {
  const bool had_outputs = c_.outs != 0 || c_.driven != 0;
  timer_.cancel();
  filter_.cancel();
  deferred_.cancel();
  dead_.cancel();
  burst_.cancel();
  Model::reset();
  c_ = Count{};
  const std::uint8_t pins = in_.pins;
  const bool bkin = in_.bkin, etr = in_.etr;
  in_ = Inputs{};
  in_.bkin = bkin;
  in_.etr = etr;
  seed_inputs(pins);
  forget_irqs();
  settle();
  if (had_outputs && outputs_changed_) outputs_changed_();
}

std::uint64_t Tim::cycle_at(Picos t) const {
  // The last clock edge at or before t: n with cycles_to_picos(n) <= t - epoch.
  const auto d = static_cast<unsigned __int128>(t - c_.epoch);
  return static_cast<std::uint64_t>(((d + 1) * c_.hz - 1) / kPicosPerSecond);
}

Picos Tim::time_of_tick(std::uint64_t k) const {
  return c_.epoch + cycles_to_picos(c_.anchor + (k * (c_.psc + 1)), c_.hz);
}

std::uint64_t Tim::ticks_now() const {
  if (!c_.running) return c_.seen;
  const std::uint64_t cyc = c_.external ? c_.edges : cycle_at(ctx_.now());
  return cyc <= c_.anchor ? 0 : (cyc - c_.anchor) / (c_.psc + 1);
}

std::uint64_t Tim::ticks_to_update() const {
  const std::uint32_t arr = c_.arr, v = c_.cnt0;
  if (arr == 0) return kNever;  // the counter is blocked while ARR is 0
  if (!centre()) {
    if (c_.down) return std::uint64_t{v} + 1;
    return v <= arr ? arr + 1 - v : 0x10000 - v;
  }
  if (c_.down) return v == 0 ? kNever : v;  // 0 counting down cannot be: the anchor turns there
  return v < arr ? arr - v : 0x10000 - v;
}

std::uint32_t Tim::value_at(std::uint64_t k) const {
  const auto kk = static_cast<std::uint32_t>(k);
  return (c_.down ? c_.cnt0 - kk : c_.cnt0 + kk) & 0xFFFF;
}

std::uint32_t Tim::counter_now() const {
  if (!c_.running) return r(CNT);
  return value_at(std::min(ticks_now(), ticks_to_update() == kNever ? 0 : ticks_to_update() - 1));
}

bool Tim::output_compare(int ch) const {
  const std::uint32_t ccmr = r(CCMR1 + 4 * static_cast<std::uint32_t>(ch / 2));
  return ((ccmr >> (8 * (ch % 2))) & 3u) == 0;
}

bool Tim::wakes_for(int ch) const {
  if (!output_compare(ch)) return false;
  const std::uint32_t mode = oc_mode(ch);
  const std::uint32_t wanted = bit(1 + ch) | bit(9 + ch);  // CCxIE, CCxDE
  return mode == kActive || mode == kInactive || mode == kToggle || mode == kPwm1 || mode == kPwm2 ||
         (r(DIER) & wanted) != 0;
}

std::uint64_t Tim::match_tick(int ch) const {
  const std::uint32_t c = c_.ccr.at(static_cast<std::size_t>(ch));
  const std::uint32_t v = c_.cnt0;
  std::uint64_t k = 0;
  if (!c_.down && c > v) k = c - v;
  else if (c_.down && c < v) k = v - c;
  else return 0;
  return k > c_.seen && k < ticks_to_update() ? k : 0;
}

void Tim::start(bool external) {
  c_.external = external;
  c_.edges = 0;
  c_.hz = timer_hz();
  c_.epoch = ctx_.now();
  c_.anchor = 0;
  c_.seen = 0;
  c_.cnt0 = r(CNT);
  if (!centre()) c_.down = (r(CR1) & DIR) != 0;
  c_.running = true;
}

void Tim::restart() {
  if (c_.external) {
    c_.anchor = c_.edges;
  } else {
    c_.hz = timer_hz();
    c_.epoch = ctx_.now();
    c_.anchor = 0;
  }
  c_.seen = 0;
  c_.cnt0 = r(CNT);
}

std::uint32_t Tim::smcr() const { return inst_.kind == Kind::kBasic ? 0 : r(SMCR); }

bool Tim::trgi() const {
  const std::uint32_t ts = TS.get(smcr());
  // Only the TI inputs read CCER: a basic timer has none (its TS reads 0).
  switch (ts) {
    case kTi1Edge: return (in_.ti & 1u) != 0;
    case kTi1Fp1: return ((in_.ti & 1u) != 0) != ((r(CCER) & cc_polarity(0)) != 0);
    case kTi2Fp2: return ((in_.ti & 2u) != 0) != ((r(CCER) & cc_polarity(1)) != 0);
    case kEtrf: return ((in_.ti >> 4) & 1u) != 0;
    default: return ((in_.itr >> ts) & 1u) != 0;
  }
}

void Tim::sync_run() {
  const std::uint32_t sms = SMS.get(smcr());
  // External clock mode 2 (ECE) counts ETRF's edges whatever the slave mode.
  const bool external =
      (smcr() & ECE) != 0 || sms == kEncoder1 || sms == kEncoder2 || sms == kEncoder3 || sms == kExternal1;
  const bool run = (r(CR1) & CEN) != 0 && (sms != kGated || trgi());
  if (c_.running && (!run || external != c_.external)) {
    r(CNT) = counter_now();
    c_.running = false;
  }
  if (run && !c_.running) start(external);
}

void Tim::rebase(std::uint64_t k) {
  c_.cnt0 = value_at(k);
  c_.anchor += k * (c_.psc + 1);
  c_.seen = 0;
}

void Tim::advance() {
  while (c_.running) {
    std::uint64_t next = ticks_to_update();
    for (int ch = 0; ch < channels(); ++ch)
      if (output_compare(ch))
        if (const std::uint64_t k = match_tick(ch); k != 0) next = std::min(next, k);
    if (next == kNever || next > ticks_now()) break;
    if (next < ticks_to_update()) {
      for (int ch = 0; ch < channels(); ++ch)
        if (output_compare(ch) && match_tick(ch) == next) match(ch);
      c_.seen = next;
    } else {
      overflow();
    }
  }
  if (c_.running) r(CNT) = counter_now();
}

void Tim::count_edge(bool down) {
  advance();
  if (!c_.running || !c_.external) return;
  if (down != c_.down) {
    rebase(ticks_now());
    c_.down = down;
  }
  ++c_.edges;
  advance();
}

// An input changed: taken at once, or, when told from inside this timer's
// own work (its output read back, a chain of triggers), as soon as that work
// is done, at this time.
void Tim::inputs_changed() {
  if (busy_) {
    if (!deferred_.armed()) deferred_.arm(ctx_.now());
    return;
  }
  const Busy busy(busy_);
  advance();
  take_inputs();
  settle();
  flush_dma();
}

void Tim::input(int ch, bool level) {
  const auto b = static_cast<std::uint8_t>(1u << ch);
  if (((in_.pins & b) != 0) == level) return;
  in_.pins = static_cast<std::uint8_t>(level ? in_.pins | b : in_.pins & ~b);
  if (inst_.kind == Kind::kBasic) return;
  if (!listening()) {
    // Nothing takes the inputs (an output pin read back, most often): they
    // follow the pins with no filter to wait for and no event.
    seed_inputs(in_.pins);
    return;
  }
  inputs_changed();
}

bool Tim::listening() const {
  // A channel in input mode, or a slave mode on TI1/TI2 (encoder, or TS TI1F_ED/TI1FP1/TI2FP2).
  const std::uint32_t ccs = r(CCMR1) | r(CCMR1 + 4);
  if ((ccs & 0x0303u) != 0) return true;
  const std::uint32_t smcr = r(SMCR), sms = SMS.get(smcr), ts = TS.get(smcr);
  const bool on_ti = ts >= kTi1Edge && ts <= kTi2Fp2;
  const bool commutes = inst_.kind == Kind::kAdvanced && (r(CR2) & (CCPC | CCUS)) == (CCPC | CCUS);
  return (sms != kSlaveOff && (sms <= kEncoder3 || on_ti)) || (commutes && on_ti);
}

std::uint8_t Tim::selected_inputs(std::uint8_t pins) const {
  // TI1 is CH1's pin, or with TI1S the XOR of CH1..CH3; TI2..TI4 are their pins.
  if (inst_.kind == Kind::kBasic) return pins & 0xFu;
  const auto etr = static_cast<std::uint8_t>(etrp() ? 0x10u : 0u);
  if ((r(CR2) & TI1S) == 0) return static_cast<std::uint8_t>((pins & 0xFu) | etr);
  const std::uint32_t x = (pins ^ (pins >> 1) ^ (pins >> 2)) & 1u;
  return static_cast<std::uint8_t>((pins & 0xEu) | x | etr);
}

bool Tim::etrp() const {
  // ETR through its polarity (ETP), then the prescaler (ETPS): divided by
  // 2^ETPS, ETRP rises once every 2^ETPS active edges.
  const std::uint32_t sm = smcr();
  const std::uint32_t div = ETPS.get(sm);
  if (div == 0) return in_.etr != ((sm & ETP) != 0);
  return ((in_.etr_rises >> (div - 1)) & 1u) != 0;
}

void Tim::etr_input(bool level, bool seed) {
  if (inst_.kind == Kind::kBasic) return;
  if (level == in_.etr && !seed) return;
  const bool inverted = (smcr() & ETP) != 0;
  if (!seed && level != inverted && in_.etr == inverted) in_.etr_rises = static_cast<std::uint8_t>(in_.etr_rises + 1);
  in_.etr = level;
  const std::uint32_t sm = smcr();
  if (seed || ((sm & ECE) == 0 && TS.get(sm) != kEtrf)) {
    // Nothing takes ETRF: it follows the pin, with no filter to wait for and no event.
    const auto b = static_cast<std::uint8_t>(etrp() ? 0x10u : 0u);
    in_.raw = static_cast<std::uint8_t>((in_.raw & 0xFu) | b);
    in_.ti = static_cast<std::uint8_t>((in_.ti & 0xFu) | b);
    in_.settle_at.at(4) = 0;
    return;
  }
  inputs_changed();
}

void Tim::seed_inputs(std::uint8_t levels) {
  in_.pins = levels;
  in_.raw = selected_inputs(levels);
  in_.ti = in_.raw;
}

void Tim::itr(int x, bool level) {
  const auto b = static_cast<std::uint8_t>(1u << x);
  if (((in_.itr & b) != 0) == level) return;
  in_.itr = static_cast<std::uint8_t>(level ? in_.itr | b : in_.itr & ~b);
  if (level) in_.itr_rose = static_cast<std::uint8_t>(in_.itr_rose | b);
  else in_.itr_fell = static_cast<std::uint8_t>(in_.itr_fell | b);
  if (inst_.kind == Kind::kBasic) return;
  inputs_changed();
}

Picos Tim::filter_time(int ti) const {
  // ICxF for TI1..TI4, SMCR.ETF for ETR (4): the same table.
  const std::uint32_t sel = ti == 4 ? ETF.get(smcr()) : (r(ccmr_of(ti)) >> (ccmr_shift(ti) + 4)) & 0xFu;
  const InputFilter& f = kFilters.at(sel);
  if (f.n == 0) return 0;
  const std::uint64_t dts = std::uint64_t{1} << std::min<std::uint32_t>(CKD.get(r(CR1)), 2);
  return cycles_to_picos(std::uint64_t{f.n} * f.div * (f.dts ? dts : 1), timer_hz());
}

void Tim::take_inputs() {
  const std::uint8_t raw = selected_inputs(in_.pins);
  const std::uint8_t changed = raw ^ in_.raw;
  in_.raw = raw;
  for (int ti = 0; ti < 5; ++ti) {
    if (((changed >> ti) & 1u) == 0) continue;
    const bool level = ((raw >> ti) & 1u) != 0;
    const auto slot = static_cast<std::size_t>(ti);
    if (level == (((in_.ti >> ti) & 1u) != 0)) {
      in_.settle_at.at(slot) = 0;  // back before the filter let it through: a glitch
      continue;
    }
    const Picos wait = filter_time(ti);
    if (wait == 0) {
      in_.settle_at.at(slot) = 0;
      ti_changed(ti, level);
    } else {
      in_.settle_at.at(slot) = ctx_.now() + wait;
    }
  }
  // Internal trigger rises since the last look.
  const std::uint32_t ts = TS.get(smcr());
  const bool rose = ((in_.itr_rose >> ts) & 1u) != 0, fell = ((in_.itr_fell >> ts) & 1u) != 0;
  in_.itr_rose = in_.itr_fell = 0;
  if (ts <= kItr3) {
    // A pulse (up and down again) is a rising edge all the same.
    const bool high = trgi();
    if (high && fell) trigger_edge(false);
    if (rose) trigger_edge(true);
    if (!high && fell) trigger_edge(false);
  }
  plan_filter();
}

void Tim::plan_filter() {
  Picos next = 0;
  for (const Picos t : in_.settle_at)
    if (t != 0 && (next == 0 || t < next)) next = t;
  if (next == 0) filter_.cancel();
  else if (!filter_.armed() || filter_.at() != next) filter_.arm(next);
}

void Tim::ti_changed(int ti, bool level) {
  const auto b = static_cast<std::uint8_t>(1u << ti);
  in_.ti = static_cast<std::uint8_t>(level ? in_.ti | b : in_.ti & ~b);
  if (ti == 4) {
    // ETRF: a clock edge in external clock mode 2 (counted once when it is
    // also TRGI in external clock mode 1), and TRGI when TS selects it.
    const std::uint32_t sm = smcr(), sms = SMS.get(sm), ts = TS.get(sm);
    if (level && (sm & ECE) != 0 && !(sms == kExternal1 && ts == kEtrf)) count_edge(c_.down);
    if (ts == kEtrf) trigger_edge(level);
    return;
  }
  const std::uint32_t ccer = r(CCER);
  // Captures first: in reset mode the capture takes the count before the reset.
  for (int ch = 0; ch < channels(); ++ch) {
    const std::uint32_t sel = (r(ccmr_of(ch)) >> ccmr_shift(ch)) & 3u;
    const int from = sel == 1 ? ch : sel == 2 ? (ch ^ 1) : -1;
    if (from != ti || (ccer & cc_enable(ch)) == 0) continue;
    // TIxFPx: the filtered input through the channel's polarity; ICx
    // takes its rising edges (CCxP set: the input's falling edges).
    if (level != ((ccer & cc_polarity(ch)) != 0)) ic_edge(ch);
  }
  if (ti < 2) encoder_edge(ti, level);
  const std::uint32_t ts = TS.get(smcr());
  if (ts == kTi1Edge && ti == 0) {
    trigger_edge(true);
    trigger_edge(false);
  } else if ((ts == kTi1Fp1 && ti == 0) || (ts == kTi2Fp2 && ti == 1)) {
    trigger_edge(trgi());
  }
}

void Tim::ic_edge(int ch) {
  const auto slot = static_cast<std::size_t>(ch);
  const std::uint32_t psc = (r(ccmr_of(ch)) >> (ccmr_shift(ch) + 2)) & 3u;  // every 1, 2, 4 or 8 edges
  if (++in_.events.at(slot) < (1u << psc)) return;
  in_.events.at(slot) = 0;
  capture(ch);
}

void Tim::capture(int ch) {
  if ((r(SR) & ccif(ch)) != 0) r(SR) |= ccof(ch);  // the last capture was not read
  r(CCR1 + (4 * static_cast<std::uint32_t>(ch))) = counter_now();
  raise(ccif(ch));
  pulse(static_cast<Signal>(kCc1 + ch));
  if (ch == 0) trgo(3);  // compare pulse: a capture too
}

void Tim::encoder_edge(int ti, bool level) {
  const std::uint32_t sms = SMS.get(smcr());
  if (sms != kEncoder1 && sms != kEncoder2 && sms != kEncoder3) return;
  // Mode 1 counts TI2's edges, mode 2 TI1's, mode 3 both; the direction
  // comes from the other input's level (the manual's table).
  if (ti == 0 && sms == kEncoder1) return;
  if (ti == 1 && sms == kEncoder2) return;
  const std::uint32_t ccer = r(CCER);
  const bool fp1 = ((in_.ti & 1u) != 0) != ((ccer & cc_polarity(0)) != 0);
  const bool fp2 = ((in_.ti & 2u) != 0) != ((ccer & cc_polarity(1)) != 0);
  const bool rising = ti == 0 ? fp1 : fp2;
  (void)level;
  const bool up = ti == 0 ? rising != fp2 : rising == fp1;
  count_edge(!up);
}

void Tim::trigger_edge(bool level) {
  // With CCPC and CCUS a rising edge of TRGI is a commutation event too.
  if (level && inst_.kind == Kind::kAdvanced && (r(CR2) & (CCPC | CCUS)) == (CCPC | CCUS)) commutation(true);
  const std::uint32_t sms = SMS.get(smcr());
  switch (sms) {
    case kReset:
      if (!level) return;
      raise(TIF);
      update_event();
      break;
    case kGated:
      raise(TIF);  // at the start and at the stop
      sync_run();
      break;
    case kTrigger:
      if (!level) return;
      raise(TIF);
      if ((r(CR1) & CEN) == 0) {
        r(CR1) |= CEN;
        sync_run();
      }
      break;
    case kExternal1:
      if (!level) return;
      raise(TIF);
      count_edge(c_.down);
      break;
    default: return;
  }
  // A capture channel on TRC takes the trigger's rising edges.
  if (level)
    for (int ch = 0; ch < channels(); ++ch)
      if (((r(ccmr_of(ch)) >> ccmr_shift(ch)) & 3u) == 3u && (r(CCER) & cc_enable(ch)) != 0) ic_edge(ch);
}

void Tim::auto_output_enable() {
  if (inst_.kind == Kind::kAdvanced && (r(BDTR) & AOE) != 0 && !break_active()) r(BDTR) |= MOE;
}

void Tim::raise(std::uint32_t flags) {
  r(SR) |= flags;
  // Each flag's DMA enable sits 8 bits above it (UDE, CCxDE, COMDE, TDE).
  dma_due_ = static_cast<std::uint8_t>(dma_due_ | (flags & (r(DIER) >> 8) & 0x7Fu));
}

void Tim::flush_dma() {
  // After the timer's own work: a transfer may access the timer again.
  while (dma_due_ != 0) {
    const int n = std::countr_zero(dma_due_);
    dma_due_ = static_cast<std::uint8_t>(dma_due_ & (dma_due_ - 1));
    const int ch = inst_.dma.at(static_cast<std::size_t>(n));
    if (ch == 0 || !dma_) continue;
    // A burst through DMAR asks this channel again after each of its transfers.
    if (c_.dma_index == 0) c_.burst_channel = static_cast<std::uint8_t>(ch);
    dma_(ch);
  }
}

void Tim::set_trgo(bool level) {
  if (level == in_.trgo) return;
  in_.trgo = level;
  if (level) pulse(kTrgo);
  if (trgo_changed_) trgo_changed_(level);
}

void Tim::match(int ch) {
  const std::uint32_t mode = oc_mode(ch);
  // Centre-aligned mode 1 flags matches counting down only, mode 2 up only.
  const std::uint32_t cms = inst_.kind == Kind::kBasic ? 0 : CMS.get(r(CR1));
  const bool flag = cms == 0 || cms == 3 || (cms == 1) == c_.down;
  if (flag) raise(ccif(ch));
  pulse(static_cast<Signal>(kCc1 + ch));
  if (ch == 0) trgo(3);  // compare pulse
  const auto b = static_cast<std::uint8_t>(1u << ch);
  switch (mode) {
    case kActive: c_.ref |= b; break;
    case kInactive: c_.ref &= static_cast<std::uint8_t>(~b); break;
    case kToggle: c_.ref ^= b; break;
    default: break;
  }
}

void Tim::load_shadows() {
  c_.psc = r(PSC);
  if ((r(CR1) & ARPE) != 0) c_.arr = r(ARR);
  for (int ch = 0; ch < channels(); ++ch) {
    const std::uint32_t ccmr = r(CCMR1 + 4 * static_cast<std::uint32_t>(ch / 2));
    if ((ccmr >> (8 * (ch % 2) + 3)) & 1u)
      c_.ccr.at(static_cast<std::size_t>(ch)) = r(CCR1 + 4 * static_cast<std::uint32_t>(ch));
  }
  if (inst_.kind == Kind::kAdvanced) c_.rep = r(RCR);
}

void Tim::overflow() {
  const std::uint64_t k = ticks_to_update();
  const std::uint32_t old_psc = c_.psc;
  // Where the counter goes on: up wraps to 0, down reloads, centre turns.
  bool down = c_.down;
  std::uint32_t next = 0;
  if (!centre()) {
    next = c_.down ? 0xFFFFFFFF : 0;  // down: ARR, after the reload below
  } else if (!c_.down && value_at(k - 1) + 1 == c_.arr) {
    next = c_.arr;
    down = true;
  } else {
    next = 0;
    down = false;
  }
  // The repetition counter lets an update through only when it is down to 0.
  bool update = true;
  if (inst_.kind == Kind::kAdvanced) {
    if (c_.rep != 0) {
      --c_.rep;
      update = false;
    }
  }
  const bool stop = update && (r(CR1) & OPM) != 0;
  if (update && (r(CR1) & UDIS) == 0) {
    load_shadows();
    raise(UIF);
    auto_output_enable();
    trgo(2);
  } else if (update && inst_.kind == Kind::kAdvanced) {
    c_.rep = r(RCR);
  }
  c_.anchor += k * (old_psc + 1);
  c_.seen = 0;
  c_.down = down;
  c_.cnt0 = next == 0xFFFFFFFF ? c_.arr : next;
  if (stop) {
    r(CR1) &= ~CEN;
    c_.running = false;
    r(CNT) = c_.cnt0;
    return;
  }
  for (int ch = 0; ch < channels(); ++ch)
    if (output_compare(ch) && c_.ccr.at(static_cast<std::size_t>(ch)) == c_.cnt0) match(ch);
  refresh_pwm();
}

void Tim::update_event() {
  // UG: counter and prescaler start again; the shadows load unless UDIS.
  const bool down = !centre() && (r(CR1) & DIR) != 0;
  if ((r(CR1) & UDIS) == 0) {
    load_shadows();
    if (inst_.kind == Kind::kAdvanced) c_.rep = r(RCR);
    if ((r(CR1) & URS) == 0) raise(UIF);
    auto_output_enable();
    trgo(2);
  }
  trgo(0);  // reset: UG
  if (!(r(CR1) & ARPE)) c_.arr = r(ARR);
  r(CNT) = down ? c_.arr : 0;
  if (c_.running) restart();
  c_.down = down;
}

void Tim::refresh_pwm() {
  const std::uint32_t v = counter_now();
  const bool down = c_.down;
  for (int ch = 0; ch < channels(); ++ch) {
    if (!output_compare(ch)) continue;
    const std::uint32_t mode = oc_mode(ch);
    const std::uint32_t ccr = c_.ccr.at(static_cast<std::size_t>(ch));
    bool level = false;
    if (mode == kForceLow) level = false;
    else if (mode == kForceHigh) level = true;
    else if (mode == kPwm1 || mode == kPwm2) {
      // Mode 1: active while CNT < CCR counting up, while CNT <= CCR down.
      const bool active = down ? v <= ccr : v < ccr;
      level = mode == kPwm1 ? active : !active;
    } else {
      continue;
    }
    const auto b = static_cast<std::uint8_t>(1u << ch);
    c_.ref = static_cast<std::uint8_t>(level ? (c_.ref | b) : (c_.ref & ~b));
  }
}

void Tim::plan() {
  if (!c_.running || c_.external) {  // an outside clock's edges come as inputs
    timer_.cancel();
    return;
  }
  std::uint64_t next = ticks_to_update();
  for (int ch = 0; ch < channels(); ++ch)
    if (wakes_for(ch))
      if (const std::uint64_t k = match_tick(ch); k != 0) next = std::min(next, k);
  if (next == kNever) {
    timer_.cancel();
    return;
  }
  const Picos t = time_of_tick(next);
  if (!timer_.armed() || timer_.at() != t) timer_.arm(std::max(t, ctx_.now()));
}

void Tim::on_event(std::uint16_t action) {
  const Busy busy(busy_);
  switch (action) {
    case kWake:
      if (!timer_.fire()) return;
      advance();
      break;
    case kFilter:
      if (!filter_.fire()) return;
      advance();
      for (int ti = 0; ti < 5; ++ti) {
        Picos& t = in_.settle_at.at(static_cast<std::size_t>(ti));
        if (t == 0 || t > ctx_.now()) continue;
        t = 0;
        ti_changed(ti, ((in_.raw >> ti) & 1u) != 0);
      }
      plan_filter();
      break;
    case kDeferred:
      if (!deferred_.fire()) return;
      advance();
      take_inputs();
      take_break();
      break;
    case kDead:
      if (!dead_.fire()) return;
      advance();
      break;
    case kBurst:
      if (!burst_.fire()) return;
      advance();
      if (c_.burst_channel != 0 && dma_) dma_(c_.burst_channel);
      break;
    default: return;
  }
  settle();
  flush_dma();
}

void Tim::settle() {
  refresh_pwm();
  if (inst_.kind == Kind::kAdvanced) {
    // Dead time counts from each change of OCxREF; the outputs change again when it ends.
    const std::uint8_t changed = c_.ref ^ c_.ref_was;
    c_.ref_was = c_.ref;
    for (int ch = 0; ch < 3; ++ch)
      if ((changed >> ch) & 1u) c_.ref_at.at(static_cast<std::size_t>(ch)) = ctx_.now();
    Picos next = 0;
    const Picos dt = dead_time();
    for (const Picos t : c_.ref_at)
      if (dt != 0 && t + dt > ctx_.now() && (next == 0 || t + dt < next)) next = t + dt;
    if (next == 0) dead_.cancel();
    else if (!dead_.armed() || dead_.at() != next) dead_.arm(next);
  }
  update_irqs();
  update_outputs();
  plan();
  // TRGO in its level modes: the counter's enable, or an OCxREF.
  const std::uint32_t mms = MMS.get(r(CR2));
  if (mms == 1) set_trgo((r(CR1) & CEN) != 0 || (SMS.get(smcr()) == kGated && trgi()));
  else if (mms >= 4) set_trgo(((c_.ref >> (mms - 4)) & 1u) != 0);
  else set_trgo(false);
}

void Tim::update_irqs() {
  const std::uint32_t on = r(SR) & r(DIER);
  const auto& q = inst_.irqs;
  if (inst_.kind != Kind::kAdvanced) {
    irq(q[0], (on & 0x5F) != 0);
    return;
  }
  irq(q[0], (on & UIF) != 0);
  irq(q[1], (on & kCcFlags) != 0);
  irq(q[2], (on & (TIF | COMIF)) != 0);
  irq(q[3], (on & BIF) != 0);
}

Tim::Output Tim::output(int n) const {
  if (inst_.kind == Kind::kBasic) return {};
  const std::uint32_t ccer = this->ccer();
  const bool adv = inst_.kind == Kind::kAdvanced;
  const std::uint32_t bdtr = adv ? r(BDTR) : 0;
  const std::uint32_t cr2 = r(CR2);
  if (n < 4) {
    const bool ref = ((c_.ref >> n) & 1u) != 0;
    const bool e = ((ccer >> (4 * n)) & 1u) != 0, p = ((ccer >> (4 * n + 1)) & 1u) != 0;
    if (!adv) return {e, e && (ref != p)};
    if ((bdtr & MOE) == 0) {
      // Off state while idle: the idle level with OSSI, else released.
      if ((bdtr & OSSI) != 0 && (e || ((ccer >> (4 * n + 2)) & 1u) != 0))
        return {true, ((cr2 >> (8 + 2 * n)) & 1u) != 0};
      return {};
    }
    const bool ne = ((ccer >> (4 * n + 2)) & 1u) != 0;
    // With both outputs on, each goes active only a dead time after OCxREF changed.
    if (e) return {true, (ref && (!ne || dead_over(n))) != p};
    if ((bdtr & OSSR) != 0 && ne) return {true, p};  // inactive level
    return {};
  }
  if (!adv) return {};
  const int ch = n - 4;
  const bool ref = ((c_.ref >> ch) & 1u) != 0;
  const bool ne = ((ccer >> (4 * ch + 2)) & 1u) != 0, np = ((ccer >> (4 * ch + 3)) & 1u) != 0;
  const bool e = ((ccer >> (4 * ch)) & 1u) != 0;
  if ((bdtr & MOE) == 0) {
    if ((bdtr & OSSI) != 0 && (ne || e)) return {true, ((cr2 >> (9 + 2 * ch)) & 1u) != 0};
    return {};
  }
  // With OCx on too, the complement of OCxREF a dead time late; alone,
  // OCxREF itself (the manual's output control table), then its polarity.
  if (ne) return {true, (e ? !ref && dead_over(ch) : ref) != np};
  if ((bdtr & OSSR) != 0 && e) return {true, np};
  return {};
}

Picos Tim::dead_time() const {
  // BDTR.DTG in steps of tDTS: DTG, (64 + DTG[5:0]) x 2, (32 + DTG[4:0]) x 8 or x 16.
  const std::uint32_t dtg = r(BDTR) & 0xFFu;
  std::uint64_t steps = dtg;
  if ((dtg & 0x80u) == 0) steps = dtg;
  else if ((dtg & 0xC0u) == 0x80u) steps = (64 + (dtg & 0x3Fu)) * 2;
  else if ((dtg & 0xE0u) == 0xC0u) steps = (32 + (dtg & 0x1Fu)) * 8;
  else steps = (32 + (dtg & 0x1Fu)) * 16;
  const std::uint64_t dts = std::uint64_t{1} << std::min<std::uint32_t>(CKD.get(r(CR1)), 2);
  return cycles_to_picos(steps * dts, timer_hz());
}

bool Tim::dead_over(int ch) const { return ctx_.now() >= c_.ref_at.at(static_cast<std::size_t>(ch)) + dead_time(); }

bool Tim::break_active() const {
  const std::uint32_t bdtr = r(BDTR);
  return (bdtr & BKE) != 0 && in_.bkin == ((bdtr & BKP) != 0);
}

void Tim::break_input(bool level) {
  if (level == in_.bkin) return;
  in_.bkin = level;
  if (inst_.kind != Kind::kAdvanced) return;
  if (busy_) {
    if (!deferred_.armed()) deferred_.arm(ctx_.now());
    return;
  }
  const Busy busy(busy_);
  advance();
  take_break();
  settle();
  flush_dma();
}

void Tim::take_break() {
  // The break clears MOE at once and keeps it clear while it lasts.
  if (inst_.kind != Kind::kAdvanced || !break_active()) return;
  r(BDTR) &= ~MOE;
  raise(BIF);
}

void Tim::update_outputs() {
  std::uint8_t outs = 0, driven = 0;
  for (int n = 0; n < kOutputs; ++n) {
    const Output o = output(n);
    if (o.driven) driven = static_cast<std::uint8_t>(driven | (1u << n));
    if (o.high) outs = static_cast<std::uint8_t>(outs | (1u << n));
  }
  if (outs == c_.outs && driven == c_.driven) return;
  c_.outs = outs;
  c_.driven = driven;
  if (outputs_changed_) outputs_changed_();
}

std::uint32_t Tim::read_reg(std::uint32_t offset) {
  const Busy busy(busy_);
  advance();
  if (offset == DMAR && channels() != 0) {
    const std::uint32_t d = burst_access(0, 0, false);
    settle();
    flush_dma();
    return d;
  }
  const std::uint32_t v = peek_reg(offset);
  // Reading a captured value clears its flag.
  if (offset >= CCR1 && offset < CCR1 + 16 && channels() != 0) {
    const auto ch = static_cast<int>((offset - CCR1) / 4);
    if (!output_compare(ch)) r(SR) &= ~ccif(ch);
  }
  settle();
  flush_dma();
  return v;
}

std::uint32_t Tim::peek_reg(std::uint32_t offset) const {
  if (offset == CNT) return counter_now();
  if (offset == DMAR && channels() != 0) {
    const std::uint32_t target = (DBA.get(r(DCR)) + c_.dma_index) * 4;
    return target != DMAR && claims(target) ? peek_reg(target) : 0;
  }
  if (offset == CR1 && (centre() || c_.external)) return (r(CR1) & ~DIR) | (c_.down ? DIR : 0);
  return Model::peek_reg(offset);
}

bool Tim::stable_reg(std::uint32_t offset) const {
  // Flags and settings change only at the model's events or by writes; a
  // compare flag nothing waits for is brought up to date at the next
  // access, so SR is steady only while no such channel matches between updates.
  if (offset == CNT || offset == DMAR) return false;
  if (offset >= CCR1 && offset < CCR1 + 16 && channels() != 0)
    return output_compare(static_cast<int>((offset - CCR1) / 4));  // a capture's read clears its flag
  if (offset != SR) return true;
  for (int ch = 0; ch < channels(); ++ch)
    if (output_compare(ch) && !wakes_for(ch) && c_.ccr.at(static_cast<std::size_t>(ch)) != 0) return false;
  return true;
}

void Tim::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  // Settings change from the present tick on.
  const Busy busy(busy_);
  advance();
  if (c_.running) rebase(ticks_now());
  switch (offset) {
    case CR1: {
      const std::uint32_t old = r(CR1);
      if (centre() || c_.external) value = (value & ~DIR) | (old & DIR);
      store(offset, value, mask);
      const std::uint32_t now = r(CR1);
      if (!(now & ARPE)) c_.arr = r(ARR);
      const bool was = c_.running;
      sync_run();
      if (was && c_.running && !c_.external && ((old ^ now) & (DIR | CMS.mask())) != 0)
        if (!centre()) c_.down = (now & DIR) != 0;
      break;
    }
    case CR2:
      // Preloading starts from the bits in use when CCPC is set.
      if (inst_.kind == Kind::kAdvanced && (r(CR2) & CCPC) == 0 && (written(CR2, r(CR2), value, mask) & CCPC) != 0)
        commutation(false);
      store(offset, value, mask);
      sync_run();
      take_inputs();  // TI1S may have changed TI1
      break;
    case SMCR:
      store(offset, value, mask);
      sync_run();
      take_inputs();  // TI1S may have changed TI1
      break;
    case BDTR:
      if (inst_.kind != Kind::kAdvanced) break;
      store(offset, value, mask);
      take_break();
      break;
    case CCER: {
      store(offset, value, mask);
      // A capture prescaler starts again while its channel is off.
      for (int ch = 0; ch < channels(); ++ch)
        if ((r(CCER) & cc_enable(ch)) == 0) in_.events.at(static_cast<std::size_t>(ch)) = 0;
      break;
    }
    case DCR:
      store(offset, value, mask);
      c_.dma_index = 0;  // a new burst set-up starts at its first register
      c_.burst_channel = 0;
      break;
    case DMAR:
      if (channels() != 0) burst_access(value, mask, true);
      break;
    case CNT:
      store(offset, value, mask);
      if (c_.running) {
        c_.cnt0 = r(CNT);
        c_.seen = 0;
      }
      break;
    case ARR:
      store(offset, value, mask);
      if (!(r(CR1) & ARPE)) c_.arr = r(ARR);
      break;
    case EGR: {
      const std::uint32_t v = value & mask;
      if (v & UG) update_event();
      if (channels() != 0 && (v & kCcFlags) != 0) raise(v & kCcFlags);
      if (inst_.kind != Kind::kBasic && (v & TG)) raise(TIF);
      if (inst_.kind == Kind::kAdvanced && (v & COMG)) commutation(true);
      if (inst_.kind == Kind::kAdvanced && (v & BG)) {
        r(SR) |= BIF;
        r(BDTR) &= ~MOE;
      }
      break;
    }
    default:
      if (offset >= CCR1 && offset < CCR1 + 16 && channels() != 0 &&
          !output_compare(static_cast<int>((offset - CCR1) / 4)))
        break;  // a capture register is read-only
      store(offset, value, mask);
      if (offset >= CCR1 && offset < CCR1 + 16) {
        const auto ch = static_cast<int>((offset - CCR1) / 4);
        const std::uint32_t ccmr = r(CCMR1 + 4 * static_cast<std::uint32_t>(ch / 2));
        if (!((ccmr >> (8 * (ch % 2) + 3)) & 1u)) c_.ccr.at(static_cast<std::size_t>(ch)) = r(offset);
      }
      break;
  }
  settle();
  flush_dma();
}

std::uint32_t Tim::ccer() const {
  const std::uint32_t v = r(CCER);
  if (inst_.kind != Kind::kAdvanced || (r(CR2) & CCPC) == 0) return v;
  return (v & ~kPreloadedCcer) | c_.ccer_live;
}

std::uint32_t Tim::oc_mode(int ch) const {
  if (inst_.kind == Kind::kAdvanced && ch < 3 && (r(CR2) & CCPC) != 0)
    return c_.ocm_live.at(static_cast<std::size_t>(ch));
  return (r(ccmr_of(ch)) >> (ccmr_shift(ch) + 4)) & 7u;
}

void Tim::commutation(bool event) {
  // The preloaded CCxE, CCxNE and OCxM take effect together.
  c_.ccer_live = static_cast<std::uint16_t>(r(CCER) & kPreloadedCcer);
  for (int ch = 0; ch < 3; ++ch)
    c_.ocm_live.at(static_cast<std::size_t>(ch)) =
        static_cast<std::uint8_t>((r(ccmr_of(ch)) >> (ccmr_shift(ch) + 4)) & 7u);
  if (event) raise(COMIF);
}

std::uint32_t Tim::burst_access(std::uint32_t value, std::uint32_t mask, bool write) {
  // DMAR reaches the register DBA + index words from CR1; the index runs
  // from 0 to DBL over the burst's transfers.
  const std::uint32_t dcr = r(DCR);
  const std::uint32_t target = (DBA.get(dcr) + c_.dma_index) * 4;
  std::uint32_t v = 0;
  if (target != DMAR && claims(target)) {
    if (write) write_reg(target, value, mask);
    else v = read_reg(target);
  }
  if (c_.dma_index < DBL.get(dcr)) {
    ++c_.dma_index;
    if (c_.burst_channel != 0) burst_.arm(ctx_.now());
  } else {
    c_.dma_index = 0;
    c_.burst_channel = 0;
  }
  return v;
}

void Tim::clocks_changed() {
  if (!c_.running || c_.external) return;
  advance();
  const std::uint64_t k = ticks_now();
  rebase(k);
  // Counting goes on at the new rate from the present edge.
  const std::uint32_t v = c_.cnt0;
  c_.hz = timer_hz();
  c_.epoch = ctx_.now();
  c_.anchor = 0;
  c_.cnt0 = v;
  plan();
}

void Tim::clock_held(Picos since, Picos d) {
  (void)since;
  if (c_.running && !c_.external) c_.epoch += d;
  for (Picos& t : in_.settle_at)
    if (t != 0) t += d;
  Model::clock_held(since, d);
}

}  // namespace vbsim::dev
