// The chip's timekeeping and checking blocks that have models of their own:
// the CRC unit and the timers (TIM1..TIM8). Each register block is a table;
// the code is only the side effects and the timing.
#pragma once

#include "devices/models.hpp"

namespace vbsim::dev {

// ---------------------------------------------------------------- CRC
// CRC-32, polynomial 0x04C11DB7, on whole 32-bit words, most significant
// bit first, no reflection and no final XOR; CR.RESET sets DR to all ones.
class Crc final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40023000;
  static constexpr std::uint32_t kPolynomial = 0x04C11DB7;
  explicit Crc(Context& ctx);
  // The register after one word went through the unit.
  static std::uint32_t step(std::uint32_t crc, std::uint32_t word);

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;
};

}  // namespace vbsim::dev

namespace vbsim::dev {

// ---------------------------------------------------------------- TIM1..TIM8
// One timer: the counter with its prescaler, auto-reload and repetition
// counter, the update and compare events, the compare outputs, input
// capture from the channel pins and the slave mode controller. On the
// internal clock the counter is not stepped: it is a function of virtual
// time from the last update event (an anchor on the timer clock), and the
// model wakes only at the next update or at a compare match something
// depends on. Clocked from outside (external clock, encoder), the anchor
// counts input edges instead of clock cycles.
class Tim final : public Model {
 public:
  enum class Kind : std::uint8_t { kAdvanced, kGeneral, kBasic };
  struct Instance {
    std::string_view name;
    std::uint32_t base;
    Kind kind;
    Gate gate;
    bool apb2;                       // clocked from PCLK2 (TIM1, TIM8), else PCLK1
    std::array<int, 4> irqs;         // update, capture/compare, trigger/commutation, break (-1: the update line)
    std::array<std::int8_t, 4> itr;  // the timer (place in kTimerInstances) on ITR0..ITR3, -1: none
    std::uint8_t dma_controller;     // DMA1 or DMA2
    // Its channels for the requests UP, CC1..CC4, COM, TRIG (0: none).
    std::array<std::uint8_t, 7> dma;
  };
  // An output (OC1..OC4, then OC1N..OC3N): whether the timer drives it,
  // and its level.
  struct Output {
    bool driven = false;
    bool high = false;
  };
  static constexpr int kOutputs = 7;

  Tim(Context& ctx, const Instance& inst);
  void reset() override;
  void on_event(std::uint16_t action) override;
  void clocks_changed();
  void clock_held(Picos since, Picos d) override;
  [[nodiscard]] const Instance& instance() const { return inst_; }
  [[nodiscard]] Output output(int n) const;
  // Told after any change of an output's level or whether it is driven.
  void on_outputs(std::function<void()> fn) { outputs_changed_ = std::move(fn); }
  // Trigger pulses for other blocks: kTrgo (as CR2.MMS selects: reset,
  // enable, update, compare pulse) and kCc1..kCc4 (a compare event).
  enum Signal : std::uint8_t { kTrgo, kCc1, kCc2, kCc3, kCc4 };
  void on_trigger(std::function<void(Signal)> fn) { trigger_ = std::move(fn); }
  // TRGO as a level, for the timers that take it on an ITR input (a pulse
  // mode shows as high then low).
  void on_trgo(std::function<void(bool)> fn) { trgo_changed_ = std::move(fn); }
  [[nodiscard]] bool trgo() const { return in_.trgo; }
  // The level of a channel's pin (CH1..CH4) as its input stage sees it.
  void input(int ch, bool level);
  // The pins' levels after a reset, taken without edges.
  void seed_inputs(std::uint8_t levels);
  // The break input's pin (BKIN) changed level (TIM1, TIM8).
  void break_input(bool level);
  // The external trigger's pin (ETR) changed level; seed: after a reset, taken without an edge.
  void etr_input(bool level, bool seed = false);
  // An internal trigger input (ITR0..ITR3) changed level.
  void itr(int x, bool level);
  // A DMA request on a channel of the instance's controller.
  void on_dma(std::function<void(int channel)> fn) { dma_ = std::move(fn); }

  // The counting state: plain values, so a snapshot copies them.
  struct Count {
    bool running = false;                    // CEN, counting the internal clock
    Picos epoch = 0;                         // timer-clock cycles are counted from here...
    std::uint32_t hz = 0;                    // ...at this rate
    std::uint64_t anchor = 0;                // cycle at which the counter held cnt0
    std::uint64_t seen = 0;                  // counter ticks after the anchor already acted on
    std::uint32_t cnt0 = 0;                  // counter value at the anchor
    bool down = false;                       // direction at the anchor
    std::uint32_t psc = 0;                   // prescaler in use (PSC takes effect at the update)
    std::uint32_t arr = 0;                   // auto-reload in use (ARR, at once or at the update with ARPE)
    std::uint32_t rep = 0;                   // repetition down-counter
    std::array<std::uint32_t, 4> ccr{};      // compare values in use
    std::uint8_t ref = 0;                    // OCxREF, a bit per channel
    std::uint8_t outs = 0, driven = 0;       // outputs as last told
    std::uint8_t ref_was = 0;                // OCxREF at the last settle
    std::array<Picos, 3> ref_at{};           // when OC1REF..OC3REF last changed (dead time counts from there)
    bool external = false;                   // clocked by input edges: the anchor counts edges
    std::uint64_t edges = 0;                 // input edges counted since the start
    std::uint16_t ccer_live = 0;             // CC1E/CC1NE..CC3E/CC3NE in use while CCPC preloads them
    std::array<std::uint8_t, 3> ocm_live{};  // OC1M..OC3M in use while CCPC preloads them
    std::uint8_t dma_index = 0;              // the DMAR burst's place (0..DBL)
    std::uint8_t burst_channel = 0;          // the DMA channel whose request the burst serves (0: none)
    static auto fields(auto& s) {
      return std::tie(s.running, s.epoch, s.hz, s.anchor, s.seen, s.cnt0, s.down, s.psc, s.arr, s.rep, s.ccr, s.ref,
                      s.outs, s.driven, s.ref_was, s.ref_at, s.external, s.edges, s.ccer_live, s.ocm_live, s.dma_index,
                      s.burst_channel);
    }
  };
  // The input side: pins, the filtered inputs, capture prescalers, triggers.
  struct Inputs {
    std::uint8_t pins = 0;                    // CH1..CH4 pin levels
    std::uint8_t raw = 0;                     // TI1..TI4 before the filter
    std::uint8_t ti = 0;                      // TI1F..TI4F
    std::array<Picos, 5> settle_at{};         // when a change of TIx (4: ETRP) passes the filter (0: none pending)
    std::array<std::uint8_t, 4> events{};     // ICx edges counted towards the capture prescaler
    std::uint8_t itr = 0;                     // ITR0..ITR3 levels
    std::uint8_t itr_rose = 0, itr_fell = 0;  // their changes not yet acted on
    bool trgo = false;                        // TRGO level
    bool bkin = false;                        // the break pin's level
    bool etr = false;                         // the ETR pin's level
    std::uint8_t etr_rises = 0;               // ETR's active edges counted by its prescaler
    static auto fields(auto& s) {
      return std::tie(s.pins, s.raw, s.ti, s.settle_at, s.events, s.itr, s.itr_rose, s.itr_fell, s.trgo, s.bkin, s.etr,
                      s.etr_rises);
    }
  };

 protected:
  std::uint32_t read_reg(std::uint32_t offset) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.c_, s.in_, s.timer_.state(), s.filter_.state(), s.deferred_.state(), s.dead_.state(),
                    s.burst_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kWake, kFilter, kDeferred, kDead, kBurst };

  [[nodiscard]] std::uint32_t timer_hz() const;
  [[nodiscard]] bool centre() const;
  [[nodiscard]] int channels() const;
  [[nodiscard]] std::uint64_t cycle_at(Picos t) const;  // timer-clock edges since the epoch up to t
  [[nodiscard]] Picos time_of_tick(std::uint64_t k) const;
  [[nodiscard]] std::uint64_t ticks_now() const;
  [[nodiscard]] std::uint64_t ticks_to_update() const;  // from the anchor
  [[nodiscard]] std::uint32_t value_at(std::uint64_t k) const;
  [[nodiscard]] std::uint32_t counter_now() const;
  [[nodiscard]] std::uint64_t match_tick(int ch) const;  // next tick after seen where CNT == CCRx, or 0
  [[nodiscard]] bool output_compare(int ch) const;       // CCxS: output
  [[nodiscard]] bool wakes_for(int ch) const;            // a match of this channel has to happen on time
  [[nodiscard]] std::uint32_t smcr() const;
  [[nodiscard]] bool trgi() const;
  [[nodiscard]] bool listening()
      const;  // anything takes the TIx inputs  // the trigger input's level as SMCR.TS selects it
  [[nodiscard]] Picos filter_time(int ti) const;
  void start(bool external);
  void restart();   // the counter and prescaler begin again at the present edge
  void sync_run();  // counting or not, and from which clock, as CEN and the slave mode say
  [[nodiscard]] std::uint8_t selected_inputs(std::uint8_t pins) const;  // TI1..TI4 from the CH1..CH4 pins, ETRP
  [[nodiscard]] bool etrp() const;                                      // ETR after its polarity and prescaler
  [[nodiscard]] std::uint32_t ccer() const;                             // CCER as the outputs use it (CCPC)
  [[nodiscard]] std::uint32_t oc_mode(int ch) const;                    // OCxM as the compare uses it (CCPC)
  void commutation(bool event);  // the preloaded bits take effect (event: a COM, with its flag)
  std::uint32_t burst_access(std::uint32_t value, std::uint32_t mask, bool write);  // DMAR
  void take_inputs();
  void inputs_changed();  // after a pin, ETR or ITR change
  void plan_filter();
  void ti_changed(int ti, bool level);
  void ic_edge(int ch);  // an active edge on ICx: through the prescaler to a capture
  void capture(int ch);
  void encoder_edge(int ti, bool level);
  void trigger_edge(bool level);  // TRGI changed (for TI1F_ED: every edge rises)
  void count_edge(bool down);     // one edge of an outside clock
  void set_trgo(bool level);
  void raise(std::uint32_t flags);
  void auto_output_enable();  // AOE: MOE set again at an update unless the break lasts
  [[nodiscard]] Picos dead_time() const;
  [[nodiscard]] bool dead_over(int ch) const;  // the dead time since OCxREF's last change has passed
  [[nodiscard]] bool break_active() const;
  void take_break();  // status flags set, with their DMA requests where enabled
  void flush_dma();
  void rebase(std::uint64_t k);  // the anchor moves to tick k of the current segment
  void advance();                // every tick up to now acted on
  void overflow();               // the counter wraps at the end of the segment
  void match(int ch);
  void update_event();  // UG
  void load_shadows();
  void refresh_pwm();
  void plan();
  void settle();  // interrupts and outputs after any change
  void update_irqs();
  void update_outputs();

  Instance inst_;
  Count c_;
  Inputs in_;
  Timer timer_, filter_, deferred_, dead_, burst_;
  bool busy_ = false;  // inside an access or event: outside inputs wait for its end
  std::function<void()> outputs_changed_;
  std::function<void(Signal)> trigger_;
  std::function<void(bool)> trgo_changed_;
  std::function<void(int)> dma_;
  std::uint8_t dma_due_ = 0;  // requests raised, passed on once the timer's own work is done
  void pulse(Signal s) {
    if (trigger_) trigger_(s);
  }
  void trgo(std::uint32_t mms) {  // a TRGO pulse if CR2.MMS is mms
    if (((r(0x04) >> 4) & 7u) == mms) {
      set_trgo(true);
      set_trgo(false);
    }
  }
};

// The chip's timers: address, kind, clock gate (the RCC reset bit sits at
// the same place), interrupt lines and the masters on their internal
// trigger inputs (the reference manual's ITRx tables) and the DMA channels
// of their requests (the manual's DMA1 and DMA2 request tables).
inline constexpr std::array<Tim::Instance, 8> kTimerInstances = {
    Tim::Instance{"TIM1",
                  0x40012C00,
                  Tim::Kind::kAdvanced,
                  Gate{Rcc::APB2ENR, bit(11)},
                  true,
                  {25, 27, 26, 24},
                  {4, 1, 2, 3},
                  1,
                  {5, 2, 3, 6, 4, 4, 4}},
    Tim::Instance{"TIM2",
                  0x40000000,
                  Tim::Kind::kGeneral,
                  Gate{Rcc::APB1ENR, bit(0)},
                  false,
                  {28, -1, -1, -1},
                  {0, 7, 2, 3},
                  1,
                  {2, 5, 7, 1, 7, 0, 0}},
    Tim::Instance{"TIM3",
                  0x40000400,
                  Tim::Kind::kGeneral,
                  Gate{Rcc::APB1ENR, bit(1)},
                  false,
                  {29, -1, -1, -1},
                  {0, 1, 4, 3},
                  1,
                  {3, 6, 0, 2, 3, 0, 6}},
    Tim::Instance{"TIM4",
                  0x40000800,
                  Tim::Kind::kGeneral,
                  Gate{Rcc::APB1ENR, bit(2)},
                  false,
                  {30, -1, -1, -1},
                  {0, 1, 2, 7},
                  1,
                  {7, 1, 4, 5, 0, 0, 0}},
    Tim::Instance{"TIM5",
                  0x40000C00,
                  Tim::Kind::kGeneral,
                  Gate{Rcc::APB1ENR, bit(3)},
                  false,
                  {50, -1, -1, -1},
                  {1, 2, 3, 7},
                  2,
                  {2, 5, 4, 2, 1, 0, 1}},
    Tim::Instance{"TIM6",
                  0x40001000,
                  Tim::Kind::kBasic,
                  Gate{Rcc::APB1ENR, bit(4)},
                  false,
                  {54, -1, -1, -1},
                  {-1, -1, -1, -1},
                  2,
                  {3, 0, 0, 0, 0, 0, 0}},
    Tim::Instance{"TIM7",
                  0x40001400,
                  Tim::Kind::kBasic,
                  Gate{Rcc::APB1ENR, bit(5)},
                  false,
                  {55, -1, -1, -1},
                  {-1, -1, -1, -1},
                  2,
                  {4, 0, 0, 0, 0, 0, 0}},
    Tim::Instance{"TIM8",
                  0x40013400,
                  Tim::Kind::kAdvanced,
                  Gate{Rcc::APB2ENR, bit(13)},
                  true,
                  {44, 46, 45, 43},
                  {0, 1, 3, 4},
                  2,
                  {1, 3, 5, 1, 2, 2, 2}},
};

// ---------------------------------------------------------------- IWDG
// Independent watchdog on the LSI: started by the key 0xCCCC (counting
// down from 0xFFF), reloaded from RLR by 0xAAAA; PR and RLR take writes
// after the key 0x5555 only. At 0 it resets the chip (IWDGRSTF). Its clock
// runs on in Stop and Standby.
class Iwdg final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40003000;
  // PVU and RVU stay set while a new value crosses to the LSI domain: up
  // to 5 LSI cycles, the manual says; the model takes all 5.
  static constexpr unsigned kUpdateCycles = 5;
  explicit Iwdg(Context& ctx);
  void reset() override;
  void on_event(std::uint16_t action) override;
  void clock_held(Picos since, Picos d) override;
  [[nodiscard]] bool running() const { return s_.running; }

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  struct State {
    bool running = false, unlocked = false;
    Picos pvu_until = 0, rvu_until = 0;
    static auto fields(auto& s) { return std::tie(s.running, s.unlocked, s.pvu_until, s.rvu_until); }
  };
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.s_, s.expiry_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kExpired };
  void load(std::uint32_t count);  // the counter from count down to 0

  State s_;
  Timer expiry_;
};

// ---------------------------------------------------------------- WWDG
// Window watchdog on PCLK1 / 4096 / 2^WDGTB: a 7-bit down-counter that,
// once WDGA is set, resets the chip (WWDGRSTF) when T6 clears (0x40 to
// 0x3F) or when CR is written while the counter is above the window W;
// EWIF (and with EWI the interrupt) at 0x40.
class Wwdg final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40002C00;
  static constexpr int kIrq = 0;
  explicit Wwdg(Context& ctx);
  void reset() override;
  void on_event(std::uint16_t action) override;
  void clock_held(Picos since, Picos d) override;
  void clocks_changed();

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  struct State {
    Picos anchor = 0;  // the counter held t0 here
    std::uint32_t t0 = 0x7F;
    std::uint32_t hz = 0;  // PCLK1 at the anchor
    static auto fields(auto& s) { return std::tie(s.anchor, s.t0, s.hz); }
  };
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.s_, s.early_.state(), s.expiry_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kEarly, kExpired };
  [[nodiscard]] std::uint64_t tick_cycles() const;  // PCLK1 cycles per count
  [[nodiscard]] std::uint32_t counter() const;
  void load(std::uint32_t t);
  void plan();
  void fire_reset();

  State s_;
  Timer early_, expiry_;
};

// ---------------------------------------------------------------- RTC
// The real-time clock of the backup domain: RTCCLK (LSE, LSI or HSE / 128
// as RCC_BDCR selects, while RTCEN is set and the source is ready) divided
// by PRL + 1 counts CNT up; SECF at each count, ALRF when CNT reaches ALR
// (and a pulse on EXTI line 17), OWF when it wraps. PRL, CNT and ALR take
// writes in configuration mode (CNF) only; leaving it holds RTOFF low for
// 3 RTCCLK cycles. RSF sets one RTCCLK cycle after software or a reset
// clears it. A system reset clears CRH and CRL only; the count goes on.
class Rtc final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40002800;
  static constexpr int kIrq = 3;
  static constexpr unsigned kWriteCycles = 3;
  // clock_hz: RTCCLK now (0: not running); alarm: the alarm's pulse.
  Rtc(Context& ctx, std::function<std::uint32_t()> clock_hz, std::function<void()> alarm);
  void reset() override;  // system reset
  void power_on();        // power-on and backup domain reset
  void on_event(std::uint16_t action) override;
  void clock_changed();  // RTCCLK may have started, stopped or changed
  void clock_held(Picos since, Picos d) override;
  [[nodiscard]] std::uint64_t alarms() const { return s_.alarms; }
  // PWR_CR.DBP: the RTC's registers take writes only while it is set.
  void set_backup_writable(bool on) { s_.writable = on; }
  // BKP_RTCCR.CAL: cal RTCCLK pulses of every 2^20 do not reach the prescaler.
  void set_calibration(std::uint32_t cal);
  // The second and alarm pulses as they happen (alarm: false for a second).
  // seconds: wake for every second even with SECIE clear (someone watches).
  void on_pulse(std::function<void(bool alarm)> fn) { pulse_ = std::move(fn); }
  void want_seconds(bool on);
  static constexpr std::uint64_t kCalPeriod = 1u << 20;

 protected:
  std::uint32_t read_reg(std::uint32_t offset) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  struct State {
    bool writable = false;
    bool seconds = false;
    std::uint32_t cal = 0;
    std::uint32_t hz = 0;    // RTCCLK
    Picos epoch = 0;         // its cycles counted from here
    std::uint64_t base = 0;  // cycle at which the divider reloaded with the counter at cnt0
    std::uint32_t cnt0 = 0;
    std::uint32_t prl = 0x8000, alr = 0xFFFFFFFF;
    std::uint64_t done = 0;  // counts after base already acted on
    Picos rtoff_at = 0;      // RTOFF reads 1 from here
    Picos rsf_from = 0;      // RSF reads 1 one RTCCLK cycle after this
    std::uint64_t alarms = 0;
    static auto fields(auto& s) {
      return std::tie(s.writable, s.seconds, s.cal, s.hz, s.epoch, s.base, s.cnt0, s.prl, s.alr, s.done, s.rtoff_at,
                      s.rsf_from, s.alarms);
    }
  };
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.s_, s.timer_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kWake };
  [[nodiscard]] std::uint64_t cycles_now() const;
  [[nodiscard]] std::uint64_t counts_now() const;
  [[nodiscard]] std::uint32_t counter() const;
  [[nodiscard]] std::uint32_t divider() const;
  [[nodiscard]] bool rsf() const;
  void rebase(std::uint32_t cnt);  // the divider starts again now, with the counter at cnt
  void advance();
  void plan();
  void update_irq();

  std::function<std::uint32_t()> clock_hz_;
  std::function<void()> alarm_;
  std::function<void(bool)> pulse_;
  State s_;
  Timer timer_;
};

// ---------------------------------------------------------------- BKP
// The backup registers: 42 data registers of 16 bits, the RTC's clock
// calibration and the tamper pin (PC13), all in the backup domain, writable
// only while PWR_CR.DBP is set. A tamper event (the pin going to the level
// TPAL names while TPE is set, or already there when TPE is set) sets TEF,
// clears every data register and holds them cleared until CTE clears TEF;
// with TPIE it sets TIF and the TAMPER interrupt. TPIE, TEF and TIF go back
// to 0 on a system reset and on leaving Standby; the rest only on a backup
// domain reset. With TPE clear the pin can carry RTCCLK / 64 (CCO) or one
// RTCCLK period of high level at every second or alarm (ASOE, ASOS),
// whatever the GPIO configuration; CCO wins when both are set.
class Bkp final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40006C00;
  static constexpr int kIrq = 2;               // TAMPER
  static constexpr unsigned kCcoDivider = 64;  // RTCCLK / 64 on the pin
  static constexpr std::uint32_t kCalMask = 0x7F;
  struct Hooks {
    std::function<std::uint32_t()> rtcclk_hz;          // 0: not running
    std::function<void(bool on, bool high)> drive;     // the tamper pin's output
    std::function<void(std::uint32_t cal)> calibrate;  // CAL changed
    std::function<void(bool on)> seconds;              // the second pulse is wanted
  };
  Bkp(Context& ctx, Hooks hooks);
  void reset() override;  // system reset and leaving Standby
  void power_on();        // power-on and backup domain reset
  void on_event(std::uint16_t action) override;
  void set_backup_writable(bool on) { s_.writable = on; }
  // The tamper pin's level as the outside holds it.
  void tamper_pin(bool high);
  // A second (alarm false) or alarm pulse of the RTC, now.
  void rtc_pulse(bool alarm);
  void clock_changed();  // RTCCLK may have started, stopped or changed
  // RTCCLK runs on in Stop: the pin's output keeps its times.
  void clock_held(Picos since, Picos d) override {
    (void)since;
    (void)d;
  }

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  struct State {
    bool writable = false;
    bool pin_high = false;
    bool signal = false;  // TPE and the pin at its active level
    bool driving = false, level = false;
    std::uint32_t cco_hz = 0;
    Picos cco_epoch = 0;
    std::uint64_t cco_edges = 0;
    static auto fields(auto& s) {
      return std::tie(s.writable, s.pin_high, s.signal, s.driving, s.level, s.cco_hz, s.cco_epoch, s.cco_edges);
    }
  };
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.s_, s.timer_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kEdge };
  void detect();
  void clear_data();
  void output();  // what the pin carries now, after CR or RTCCR changed
  void drive(bool on, bool high);
  void plan_cco();
  void update_irq();

  Hooks hooks_;
  State s_;
  Timer timer_;
};

}  // namespace vbsim::dev
