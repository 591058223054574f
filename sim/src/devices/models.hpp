// Peripheral models of the board (STM32F103 high density), written from the
// reference manual's register descriptions. Internal to the simulator: the
// outside sees them only as vbsim::Peripheral through vbsim::Devices.
//
// Conventions shared by every model:
// - Registers are 32-bit words. A byte or half-word access touches only its
//   own byte lanes: a sub-word write is passed on with a lane mask, so
//   write-1-to-act registers (BSRR, PR, IFCR) see zeros in the other lanes.
// - A model behind an RCC enable bit ignores writes and reads 0 while that
//   bit is clear, and records the access as ("unclocked", name, offset).
//   Pins, timers already running and the outside world keep going.
// - peek() never clears flags; it may bring lazily computed state (ADC/DMA)
//   up to the present, which is the state the hardware is in anyway.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vbsim/device.hpp"
#include "vbsim/devices.hpp"

namespace vbsim::dev {

// One pending event owned by a model; re-arming or cancelling drops the
// previous one, and a stale callback never runs.
class Timer {
 public:
  explicit Timer(Context& ctx) : ctx_(ctx) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void arm(Picos t, std::function<void()> fn);
  void cancel();
  [[nodiscard]] bool armed() const { return armed_; }
  [[nodiscard]] Picos at() const { return at_; }

 private:
  Context& ctx_;
  EventId id_ = 0;
  std::uint64_t gen_ = 0;
  bool armed_ = false;
  Picos at_ = 0;
};

// An RCC enable bit that gates a model's register interface.
struct Gate {
  const std::uint32_t* reg = nullptr;  // null: always clocked
  std::uint32_t bit = 0;
  [[nodiscard]] bool on() const { return reg == nullptr || (*reg & bit) != 0; }
};

class Model : public Peripheral {
 public:
  Model(Context& ctx, std::string name, std::uint32_t base, std::initializer_list<std::uint32_t> claimed);

  [[nodiscard]] std::string_view name() const final { return name_; }
  [[nodiscard]] std::uint32_t base() const final { return base_; }
  [[nodiscard]] std::uint32_t size() const final { return 0x400; }
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) final;
  [[nodiscard]] std::uint32_t peek(std::uint32_t offset) const final;
  [[nodiscard]] bool claims(std::uint32_t offset) const final;
  [[nodiscard]] bool read_repeats(std::uint32_t offset) const final;

  void set_gate(Gate g) { gate_ = g; }
  [[nodiscard]] bool clocked() const { return gate_.on(); }

 protected:
  // reg is word aligned; mask marks the byte lanes being written.
  virtual std::uint32_t read_reg(std::uint32_t reg) = 0;
  virtual void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) = 0;
  [[nodiscard]] virtual std::uint32_t peek_reg(std::uint32_t reg) const = 0;
  // The register's value changes only at the model's events or writes, and
  // reading it has no side effect beyond the first read. Default: unknown.
  [[nodiscard]] virtual bool stable_reg(std::uint32_t reg) const {
    (void)reg;
    return false;
  }

  // Plain read/write storage: only bits in mask & writable change.
  static std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask,
                             std::uint32_t writable) {
    const std::uint32_t m = mask & writable;
    return (old & ~m) | (value & m);
  }
  void irq(int irqn, bool level);  // forwards only changes
  void forget_irqs() { irq_level_.fill(-1); }  // after reset: send the next level whatever it is

  Context& ctx_;

 private:
  std::string name_;
  std::uint32_t base_;
  std::vector<std::uint32_t> claimed_;
  Gate gate_;
  std::array<int8_t, 64> irq_level_{};  // -1 unknown, 0, 1
};

// ---------------------------------------------------------------- RCC
class Rcc final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40021000;
  // HSE crystal start-up. The datasheet's tSU(HSE) is crystal dependent
  // (2 ms typical quoted for a reference part); a well-loaded 8 MHz crystal
  // starts in well under a millisecond. 0.5 ms keeps the firmware's bounded
  // wait (1280 polls, over 1 ms at 8 MHz) comfortably on the success path.
  static constexpr Picos kHseStartup = 500 * kPicosPerMicro;
  // PLL lock: the datasheet gives tLOCK max 200 us; use the maximum so code
  // that copes here copes on every part.
  static constexpr Picos kPllLock = 200 * kPicosPerMicro;
  // HSI start-up when switched back on: datasheet tSU(HSI) 1..2 us.
  static constexpr Picos kHsiStartup = 2 * kPicosPerMicro;

  // Register offsets.
  static constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
                                 AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C;

  struct Hooks {
    std::function<void(const Clocks&)> clocks_changed;
    // A peripheral reset bit went from 0 to 1 (reg is APB2RSTR or APB1RSTR).
    std::function<void(std::uint32_t reg, std::uint32_t bits)> periph_reset;
  };

  Rcc(Context& ctx, bool crystal_present, Hooks hooks);
  void reset() override;

  [[nodiscard]] const std::uint32_t* reg_ptr(std::uint32_t reg) const;
  [[nodiscard]] const Clocks& clocks() const { return clocks_; }

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override;
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  enum Src : std::uint32_t { kHsi = 0, kHse = 1, kPll = 2 };
  [[nodiscard]] bool hsi_used() const;
  [[nodiscard]] bool hse_used() const;
  [[nodiscard]] bool pll_src_ready() const;
  [[nodiscard]] bool src_ready(std::uint32_t src) const;
  void set_ready(std::uint32_t rdy_bit, std::uint32_t flag_bit, bool ready);
  void try_lock_pll();
  void try_switch();
  void publish();
  void update_irq();

  bool crystal_;
  Hooks hooks_;
  std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
                apb1enr_ = 0;
  Timer hse_timer_, pll_timer_, hsi_timer_;
  Clocks clocks_;
  bool published_ = false;
};

// ---------------------------------------------------------------- FLASH
class Flash final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40022000;
  Flash(Context& ctx, std::function<void()> changed);
  void reset() override;
  [[nodiscard]] unsigned latency() const { return acr_ & 7u; }

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override { return peek_reg(reg); }
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  std::function<void()> changed_;
  std::uint32_t acr_ = 0x30;
};

// ---------------------------------------------------------------- GPIO
class GpioPort final : public Model {
 public:
  // What the board connects to a pin outside the chip.
  enum class Ext : std::uint8_t { kFloat, kPullDown, kLow, kHigh };

  GpioPort(Context& ctx, char letter, std::uint32_t base,
           std::function<void(int pin, bool input_bit)> input_changed);
  void reset() override;

  void set_external(int pin, Ext e);
  void init_external(int pin, Ext e);  // board wiring, before anything runs: no reports
  // Power-on: reset state, nothing connected outside, no pin reports (the
  // histories start again too).
  void power_on();
  // An alternate-function output's level (PA9 from USART1). Default high.
  void set_af_level(int pin, bool high);
  [[nodiscard]] bool pad(int pin) const { return (pads_ >> pin) & 1u; }
  // What the input Schmitt trigger passes on (IDR bit, EXTI input): 0 in analog mode.
  [[nodiscard]] bool input_bit(int pin) const { return (inputs_ >> pin) & 1u; }
  [[nodiscard]] bool is_analog(int pin) const { return cfg(pin) == 0; }

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override { return peek_reg(reg); }
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  [[nodiscard]] unsigned cfg(int pin) const {  // CNF:MODE nibble
    return ((pin < 8 ? crl_ : crh_) >> ((pin & 7) * 4)) & 0xFu;
  }
  [[nodiscard]] bool resolve(int pin) const;
  void settle(bool report = true);  // recompute pads and inputs, report changes

  char letter_;
  std::function<void(int, bool)> input_changed_;
  std::uint32_t crl_ = 0x44444444, crh_ = 0x44444444, odr_ = 0;
  std::array<Ext, 16> ext_{};
  std::uint16_t af_levels_ = 0xFFFF;
  std::uint16_t pads_ = 0, inputs_ = 0;
};

// ---------------------------------------------------------------- AFIO
class Afio final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40010000;
  Afio(Context& ctx, std::function<void(int line)> mapping_changed);
  void reset() override;
  // Port index (0 = A, 1 = B, 2 = C, ...) routed to EXTI line 0..15.
  [[nodiscard]] unsigned port_of_line(int line) const {
    return (exticr_[line / 4] >> ((line % 4) * 4)) & 0xFu;
  }

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override { return peek_reg(reg); }
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  std::function<void(int)> mapping_changed_;
  std::array<std::uint32_t, 4> exticr_{};
};

// ---------------------------------------------------------------- EXTI
class Exti final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40010400;
  static constexpr std::uint32_t kLines = 0x7FFFF;  // lines 0..18
  explicit Exti(Context& ctx);
  void reset() override;
  // Level of a line's input (from the AFIO-selected pin). Edges come from changes.
  void line_input(int line, bool level);
  void init_inputs(std::uint32_t levels) { inputs_ = levels & kLines; }  // no edges
  [[nodiscard]] static int irq_of_line(int line);

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override { return peek_reg(reg); }
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  void raise(std::uint32_t bits);  // pending where unmasked
  void update_irq();

  std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
  std::uint32_t inputs_ = 0;
};

// ---------------------------------------------------------------- USART1 + terminal
class Usart final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40013800;
  static constexpr std::uint32_t kTerminalBaud = 115200;
  static constexpr int kIrq = 37;

  explicit Usart(Context& ctx);
  void reset() override;
  void clocks_changed() {}  // frames in flight keep the timing they started with

  void terminal_send(std::span<const std::uint8_t> bytes);
  [[nodiscard]] const std::vector<TerminalByte>& received() const { return received_; }
  [[nodiscard]] const std::vector<TerminalByte>& sent() const { return sent_; }
  [[nodiscard]] std::uint64_t lost_tx() const { return lost_tx_; }
  [[nodiscard]] std::uint64_t overruns() const { return overruns_; }
  [[nodiscard]] std::uint64_t rx_dropped() const { return rx_dropped_; }
  [[nodiscard]] bool baud_mismatch() const { return baud_mismatch_; }
  // Re-issue the terminal's pending bytes after the board (and maybe the
  // scheduler) was reset: they are on the wire, not in the board.
  void resume_terminal();
  // Power-on: the terminal forgets its logs, counters and bytes on the wire.
  void power_on();

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override;
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;
  // Everything but DR: the flags move only at frame events and writes, and
  // a status read only notes what it saw (as often as it is read).
  [[nodiscard]] bool stable_reg(std::uint32_t reg) const override;

 private:
  [[nodiscard]] bool ue() const { return (cr1_ >> 13) & 1u; }
  [[nodiscard]] bool tx_enabled() const { return ue() && ((cr1_ >> 3) & 1u); }
  [[nodiscard]] bool rx_enabled() const { return ue() && ((cr1_ >> 2) & 1u); }
  [[nodiscard]] Picos board_frame() const;
  void check_line_settings();
  void try_load();
  void start_frame(bool idle);
  void frame_done();
  void schedule_rx();
  void rx_frame_done();
  void idle_detected();
  void update_irq();

  std::uint32_t sr_ = 0xC0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  std::uint16_t tdr_ = 0, rdr_ = 0, shifting_ = 0;
  bool shifter_busy_ = false, shifting_idle_ = false, preamble_pending_ = false;
  std::uint32_t sr_seen_ = 0;  // flags visible at the last SR read (clear sequences)
  bool idle_armed_ = false;
  Timer tx_timer_, rx_timer_, idle_timer_;

  // Terminal side (outside world: survives board reset).
  struct Pending {
    Picos end;
    std::uint8_t value;
  };
  std::deque<Pending> rx_queue_;
  Picos rx_anchor_ = 0;
  std::uint64_t rx_anchor_count_ = 0;
  std::vector<TerminalByte> received_, sent_;
  std::uint64_t lost_tx_ = 0, overruns_ = 0, rx_dropped_ = 0;
  bool baud_mismatch_ = false;
  std::uint64_t baud_flagged_ = 0, format_flagged_ = 0;
};

// ---------------------------------------------------------------- DMA1 (channel 1)
class Dma final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40020000;
  static constexpr int kIrq = 11;

  struct Hooks {
    std::function<void()> before_access;  // bring lazily computed requests up to date
    std::function<void()> after_write;    // re-plan the requester
    // Whether a read of this address with no increment always yields the
    // requester's current value with no other effect than the one the last
    // read has (the ADC data register): then skipped requests need no bus access.
    std::function<bool(std::uint32_t addr)> steady_source;
  };

  Dma(Context& ctx, Hooks hooks);
  void reset() override;

  // m requests on channel 1 from its peripheral, all at the present time.
  void requests(std::uint64_t m);
  // The requester's value changed: the next transfers rewrite memory.
  void source_changed() { dirty_ = span(); }
  // Whether each coming request must be carried out at its own time (memory
  // still changes, the source is not steady, or an enabled flag is clear).
  [[nodiscard]] bool needs_each_request() const;

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override;
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  [[nodiscard]] bool en() const { return ccr_ & 1u; }
  [[nodiscard]] bool circ() const { return (ccr_ >> 5) & 1u; }
  [[nodiscard]] std::uint32_t span() const;  // transfers after which memory is steady
  bool transfer();                           // one real transfer; false on bus error
  void skip(std::uint64_t s);                // s transfers that change nothing but count and flags
  void count_one();
  void run_mem2mem();
  void update_irq();

  Hooks hooks_;
  std::uint32_t isr_ = 0;  // channel 1 flags in bits 3..0
  std::uint32_t ccr_ = 0, cndtr_ = 0, cpar_ = 0, cmar_ = 0;
  std::uint32_t reload_ = 0, done_ = 0;  // programmed count, transfers done in this cycle
  std::uint32_t dirty_ = 0;
};

// ---------------------------------------------------------------- ADC1
class Adc final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40012400;
  static constexpr std::uint32_t kDrAddress = kBase + 0x4C;
  static constexpr int kIrq = 18;
  // Power-up stabilisation after the first ADON: datasheet tSTAB max 1 us.
  static constexpr Picos kStab = 1 * kPicosPerMicro;
  // Reset-calibration: the manual gives no figure; a few ADC clocks.
  static constexpr unsigned kRstCalClocks = 4;
  // Calibration: tCAL = 83 ADC clock cycles.
  static constexpr unsigned kCalClocks = 83;

  Adc(Context& ctx, Dma& dma, std::function<double(int channel)> volts);
  void reset() override;

  void sync();            // carry out every conversion finished by now
  void replan();          // schedule the next event only if someone would see it
  void input_changed();   // the analog input moved
  void clocks_changed();
  static std::uint16_t code_for(double volts);

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override;
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  [[nodiscard]] bool adon() const { return cr2_ & 1u; }
  [[nodiscard]] bool cont() const { return (cr2_ >> 1) & 1u; }
  [[nodiscard]] int channel() const { return static_cast<int>(sqr3_ & 0x1Fu); }
  [[nodiscard]] Picos adc_clocks(unsigned n) const;
  [[nodiscard]] Picos period() const;
  [[nodiscard]] std::uint16_t result() const;
  void start_conversion();
  void start_calibration();
  void check_clock();
  void update_irq();

  Dma& dma_;
  std::function<double(int)> volts_;
  std::uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0, sqr1_ = 0, sqr2_ = 0, sqr3_ = 0,
                dr_ = 0;
  Picos ready_at_ = 0;       // end of power-up stabilisation
  Picos busy_until_ = 0;     // calibration in progress until
  Picos swstart_until_ = 0;  // SWSTART reads 1 until the conversion starts
  bool running_ = false;
  Picos next_end_ = 0, period_ = 1;
  bool in_sync_ = false;
  bool cal_waiting_power_ = false;
  std::uint32_t warned_hz_ = 0;
  Timer rstcal_timer_, cal_timer_, conv_timer_;
};

// ---------------------------------------------------------------- DAC
class Dac final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40007400;
  explicit Dac(Context& ctx);
  void reset() override;
  [[nodiscard]] std::uint16_t dor(int ch) const { return static_cast<std::uint16_t>(dor_[ch]); }
  [[nodiscard]] bool enabled(int ch) const { return (cr_ >> (16 * ch)) & 1u; }
  void power_on();  // reset without reporting the output's return to 0

 protected:
  std::uint32_t read_reg(std::uint32_t reg) override { return peek_reg(reg); }
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  void load_dhr(int ch, std::uint32_t value12);
  void transfer(int ch);

  std::uint32_t cr_ = 0, swtrig_ = 0;
  std::array<std::uint32_t, 2> dhr_{}, dor_{};
  Timer timer1_, timer2_;
  Timer& timer(int ch) { return ch == 0 ? timer1_ : timer2_; }
};

}  // namespace vbsim::dev
