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

#include <any>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/regs.hpp"
#include "core/snapshot_codec.hpp"
#include "vbsim/device.hpp"
#include "vbsim/devices.hpp"

namespace vbsim::dev {

class Model;

// One pending event owned by a model, for one of its actions; re-arming or
// cancelling drops the previous one. Its state is plain values.
class Timer {
 public:
  Timer(Context& ctx, Model& owner, std::uint16_t action);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() = default;

  void arm(Picos t);
  void cancel();
  // The event came due: true (and disarmed) if this timer was waiting for it.
  bool fire();
  [[nodiscard]] bool armed() const { return s_.armed; }
  [[nodiscard]] Picos at() const { return s_.at; }

  // What a snapshot keeps of a timer: the event it waits for is in the
  // queue's copy under the same id.
  struct State {
    EventId id = 0;
    bool armed = false;
    Picos at = 0;
    static auto fields(auto& s) { return std::tie(s.id, s.armed, s.at); }
  };
  [[nodiscard]] State& state() { return s_; }
  [[nodiscard]] const State& state() const { return s_; }

 private:
  Context& ctx_;
  const Model& owner_;
  std::uint16_t action_;
  State s_;
};

// The RCC enable bit that gates a model's register interface: an offset
// in the RCC block (AHBENR, APB2ENR, APB1ENR) and a bit; none: always clocked.
struct Gate {
  std::uint32_t enable_reg = 0;
  std::uint32_t bit = 0;
  [[nodiscard]] constexpr bool always() const { return bit == 0; }
};

// Told after every processor or DMA write to a model's register (wiring of
// models whose registers steer another, as AFIO steers EXTI).
class WriteListener {
 public:
  virtual ~WriteListener() = default;
  virtual void written(Model& m, std::uint32_t offset, std::uint32_t old, std::uint32_t now) = 0;
};

// A register block at a fixed address, described by its table. On its own
// it is a complete model of a block without side effects (storage with the
// table's reset values and write rules); a model with side effects derives
// from it and overrides the access hooks for the registers that have them.
class Model : public Peripheral {
 public:
  Model(Context& ctx, std::string name, std::uint32_t base, const RegisterTable& table, Gate gate = {});

  [[nodiscard]] std::string_view name() const final { return name_; }
  [[nodiscard]] std::uint32_t base() const final { return base_; }
  [[nodiscard]] std::uint32_t size() const final { return 0x400; }
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) final;
  [[nodiscard]] std::uint32_t peek(std::uint32_t offset) const final;
  [[nodiscard]] bool claims(std::uint32_t offset) const final { return regs_.claims(offset); }
  [[nodiscard]] bool read_repeats(std::uint32_t offset) const final;
  // Every register back to its reset value; a derived model resets its
  // own state too and calls this.
  void reset() override;
  // The model's clock was off from since for d (Stop): what it had under
  // way ends d later. Default: every armed timer moves by d; a model with
  // state kept as times moves that too.
  virtual void clock_held(Picos since, Picos d);

  [[nodiscard]] const Gate& gate() const { return gate_; }
  void set_clocked(bool on) { clocked_ = on; }
  [[nodiscard]] bool clocked() const { return clocked_; }
  void listen(WriteListener* l) { listener_ = l; }
  // Place in the device set, which names this model's events.
  void set_event_index(std::uint16_t i) { event_index_ = i; }
  [[nodiscard]] std::uint16_t event_index() const { return event_index_; }
  // Stored value of a register (as the table keeps it).
  [[nodiscard]] std::uint32_t stored(std::uint32_t offset) const { return regs_.at(offset); }

  // The model's whole state as a value (registers, plain members, timers);
  // restore() assigns it back, so the wiring (context, listeners) stays bound.
  [[nodiscard]] std::any save() const {
    codec::enroll<std::tuple<RegisterFile, bool, std::array<int8_t, 64>, std::any>>();
    return std::tuple<RegisterFile, bool, std::array<int8_t, 64>, std::any>{regs_, clocked_, irq_level_, save_own()};
  }
  void restore(const std::any& state) {
    const auto& s = std::any_cast<const std::tuple<RegisterFile, bool, std::array<int8_t, 64>, std::any>&>(state);
    std::tie(regs_, clocked_, irq_level_) = std::tie(std::get<0>(s), std::get<1>(s), std::get<2>(s));
    restore_own(std::get<3>(s));
  }

 protected:
  // A derived model's own members, listed once by tied() (std::tie of them)
  // and saved and restored through pack() and unpack().
  [[nodiscard]] virtual std::any save_own() const { return {}; }
  virtual void restore_own(const std::any& state) { (void)state; }
  template <typename... T>
  static std::tuple<std::remove_cvref_t<T>...> values(const std::tuple<T&...>& tied) {
    return tied;
  }
  template <typename Tied>
  static std::any pack(const Tied& tied) {
    codec::enroll<decltype(values(tied))>();
    return values(tied);
  }
  template <typename Tied>
  static void unpack(Tied tied, const std::any& state) {
    tied = std::any_cast<const decltype(values(tied))&>(state);
  }

  // offset is word aligned; mask marks the byte lanes being written.
  // Defaults: the table's plain behaviour.
  virtual std::uint32_t read_reg(std::uint32_t offset) { return peek_reg(offset); }
  virtual void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) { store(offset, value, mask); }
  [[nodiscard]] virtual std::uint32_t peek_reg(std::uint32_t offset) const;
  // The register's value changes only at the model's events or writes, and
  // reading it has no effect beyond the first read. Default: not known.
  [[nodiscard]] virtual bool stable_reg(std::uint32_t offset) const {
    (void)offset;
    return false;
  }

  // Storage of a register by offset.
  [[nodiscard]] std::uint32_t& r(std::uint32_t offset) { return regs_.at(offset); }
  [[nodiscard]] std::uint32_t r(std::uint32_t offset) const { return regs_.at(offset); }
  // A write as the table says (plain, write-1-to-clear, write-0-to-clear
  // bits; read-only bits kept); returns the old value.
  std::uint32_t store(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    return regs_.store(offset, value, mask);
  }
  // The table's write rules for a register, applied to any value.
  [[nodiscard]] std::uint32_t written(std::uint32_t offset, std::uint32_t old, std::uint32_t value,
                                      std::uint32_t mask) const {
    return regs_.written(offset, old, value, mask);
  }

  void irq(int irqn, bool level);              // forwards only changes
  void forget_irqs() { irq_level_.fill(-1); }  // after reset: send the next level whatever it is

  Context& ctx_;

 private:
  std::string name_;
  std::uint32_t base_;
  RegisterFile regs_;
  Gate gate_;
  bool clocked_ = true;
  WriteListener* listener_ = nullptr;
  std::uint16_t event_index_ = 0;
  std::array<int8_t, 64> irq_level_{};  // -1 unknown, 0, 1
  friend class Timer;
  std::vector<Timer*> timers_;  // the model's own, registered as they are built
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
  // LSI frequency: the datasheet's typical 40 kHz (30 to 60 kHz over parts).
  static constexpr std::uint32_t kLsiHz = 40'000;
  // LSI start-up: datasheet tSU(LSI) max 85 us.
  static constexpr Picos kLsiStartup = 85 * kPicosPerMicro;
  // 32.768 kHz crystal start-up: datasheet tSU(LSE) typical 3 s.
  static constexpr Picos kLseStartup = 3 * kPicosPerSecond;
  // CSR reset flags.
  static constexpr std::uint32_t PINRSTF = 1u << 26, PORRSTF = 1u << 27, SFTRSTF = 1u << 28, IWDGRSTF = 1u << 29,
                                 WWDGRSTF = 1u << 30, LPWRRSTF = 1u << 31;
  static constexpr std::uint32_t kResetFlags = 0xFC000000;

  // Offsets the board wiring acts on (gating, peripheral resets).
  static constexpr std::uint32_t APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C;

  // clocks_changed: after every change of the published clock tree.
  Rcc(Context& ctx, bool crystal_present, std::function<void()> clocks_changed);
  // System reset: the registers to their reset values but for the backup
  // domain (BDCR) and the reset flags, to which cause_flags are added.
  void reset() override;
  void system_reset(std::uint32_t cause_flags);
  // Power-on: everything, flags POR and PIN.
  void power_on();
  // Power reset on leaving Standby: everything but the backup domain; the
  // reset flags go back to their reset value (POR and PIN), as the manual's
  // register description says of a power reset.
  void power_reset();
  // Entering Stop: HSE and the PLL stop, and the system clock is HSI when
  // the core wakes (it runs again before the core does).
  void enter_stop();
  // PWR_CR.DBP: BDCR takes writes only while it is set.
  void set_backup_writable(bool on) { backup_writable_ = on; }
  // Called on a BDRST (the backup registers and RTC go back to reset).
  void on_backup_reset(std::function<void()> fn) { backup_reset_ = std::move(fn); }
  // RTCCLK as RCC_BDCR selects it (LSE, LSI, HSE / 128), while RTCEN is
  // set and the source runs; 0 otherwise.
  [[nodiscard]] std::uint32_t rtc_clock_hz() const;
  // Called after anything that may change rtc_clock_hz().
  void on_rtc_clock(std::function<void()> fn) { rtc_clock_ = std::move(fn); }
  void on_event(std::uint16_t action) override;

  [[nodiscard]] const Clocks& clocks() const { return clocks_; }

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.hse_timer_.state(), s.pll_timer_.state(), s.hsi_timer_.state(), s.clocks_, s.published_);
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Src : std::uint32_t { kHsi = 0, kHse = 1, kPll = 2 };
  enum Action : std::uint16_t { kHseReady, kPllLocked, kHsiReady, kLsiReady, kLseReady };
  void handle_event(std::uint16_t action);
  void write_one(std::uint32_t offset, std::uint32_t value, std::uint32_t mask);
  [[nodiscard]] std::uint32_t sws() const;
  [[nodiscard]] bool hsi_used() const;
  [[nodiscard]] bool hse_used() const;
  [[nodiscard]] bool pll_src_ready() const;
  [[nodiscard]] bool src_ready(std::uint32_t src) const;
  [[nodiscard]] Clocks tree() const;
  void set_ready(std::uint32_t rdy_bit, std::uint32_t flag_bit, bool ready);
  void source_ready(std::uint32_t rdy_bit, std::uint32_t flag_bit);  // an oscillator or the PLL is ready
  void write_cr(std::uint32_t value, std::uint32_t mask);
  void write_csr(std::uint32_t value, std::uint32_t mask);
  void write_bdcr(std::uint32_t value, std::uint32_t mask);
  void slow_ready(std::uint32_t reg, std::uint32_t rdy_bit, std::uint32_t flag_bit);  // LSI, LSE
  void try_lock_pll();
  void try_switch();
  void publish();
  void update_irq();

  bool crystal_;
  std::function<void()> clocks_changed_;
  Timer hse_timer_, pll_timer_, hsi_timer_, lsi_timer_, lse_timer_;
  bool backup_writable_ = false;
  std::function<void()> backup_reset_, rtc_clock_;
  Clocks clocks_;
  bool published_ = false;
};

// ---------------------------------------------------------------- FLASH
class Flash final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40022000;
  // FLASH_ACR: wait states (0 up to 24 MHz SYSCLK, 1 up to 48, 2 up to
  // 72), half-cycle access, the prefetch buffer's enable and status.
  static constexpr Field LATENCY{0, 3};
  static constexpr std::uint32_t HLFCYA = bit(3), PRFTBE = bit(4), PRFTBS = bit(5);
  explicit Flash(Context& ctx);
  void reset() override;
  [[nodiscard]] unsigned latency() const;
  [[nodiscard]] bool half_cycle() const;

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;

 private:
  void publish();  // the settings the processor's flash accesses pay
};

// ---------------------------------------------------------------- PWR
class Pwr final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40007000;
  static constexpr std::uint32_t CR = 0x00, CSR = 0x04;
  static constexpr std::uint32_t WUF = bit(0), SBF = bit(1);
  explicit Pwr(Context& ctx);
  void reset() override;
  [[nodiscard]] bool backup_writable() const;      // DBP
  [[nodiscard]] bool standby_selected() const;     // PDDS: deep sleep is Standby, else Stop
  [[nodiscard]] bool low_power_regulator() const;  // LPDS: the regulator's low-power mode in Stop
  // Level on the WKUP pin (PA0). The wake-up signal is EWUP and the pin;
  // each of its rising edges sets WUF and counts as a wake-up event.
  void wkup_pin(bool high);
  [[nodiscard]] std::uint64_t wakeup_events() const { return wakeups_; }
  // After the power reset that ends Standby: CSR as it was (the manual
  // keeps it through the wake-up), SBF set.
  void standby_woken(std::uint32_t csr);

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.wkup_high_, s.wakeup_signal_, s.wakeups_);
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  void update_wakeup();

  bool wkup_high_ = false;      // the pin, from outside
  bool wakeup_signal_ = false;  // EWUP and the pin
  std::uint64_t wakeups_ = 0;
};

// ---------------------------------------------------------------- GPIO
class GpioPort final : public Model {
 public:
  // What the board connects to a pin outside the chip.
  enum class Ext : std::uint8_t { kFloat, kPullDown, kLow, kHigh };

  GpioPort(Context& ctx, char letter, std::uint32_t base, Gate gate,
           std::function<void(int pin, bool input_bit)> input_changed);
  void reset() override;

  void set_external(int pin, Ext e);
  void init_external(int pin, Ext e);  // board wiring, before anything runs: no reports
  // Power-on: reset state, nothing connected outside, no pin reports (the
  // histories start again too).
  void power_on();
  // How a block holds a pin it owns. Each block reports its pins through
  // claim(); the port alone decides from the claims what a pin shows.
  enum class Drive : std::uint8_t {
    kNone,      // the block lets the pin go: no claim
    kReleased,  // an open-drain stage letting the line go: high on an open-drain pin, low in push-pull
    kIdle,      // the block owns the pin at its inactive level
    kDriving,   // the block drives the pin now
    kTakes,     // the block takes the pad whatever the port's configuration (the backup domain's TAMPER-RTC)
  };
  struct Claim {
    std::uint16_t source;  // the block's output, as the board numbers them; a lower number goes first
    std::uint8_t pin;
    Drive drive;
    bool high;
    static auto fields(auto& s) { return std::tie(s.source, s.pin, s.drive, s.high); }
  };
  // A block's output claims this pin (kNone: claims no pin of this port).
  // One claim per source: a claim on another pin moves it. With settle
  // false the pads wait for the next settle_claims() (several claims made
  // as one change).
  void claim(std::uint16_t source, int pin, Drive d, bool high, bool settle = true);
  [[nodiscard]] const Claim* claim_of(std::uint16_t source) const;
  void settle_claims() { settle(); }
  [[nodiscard]] bool pad(int pin) const { return (pads_ >> pin) & 1u; }
  // What the input Schmitt trigger passes on (IDR bit, EXTI input): 0 in analog mode.
  [[nodiscard]] bool input_bit(int pin) const { return (inputs_ >> pin) & 1u; }
  [[nodiscard]] bool is_analog(int pin) const { return cfg(pin) == 0; }
  [[nodiscard]] Ext external(int pin) const { return ext_.at(static_cast<std::size_t>(pin)); }
  [[nodiscard]] bool is_af_output(int pin) const { return (cfg(pin) & 3u) != 0 && (cfg(pin) & 8u) != 0; }
  [[nodiscard]] bool is_output(int pin) const { return (cfg(pin) & 3u) != 0; }
  [[nodiscard]] bool is_open_drain(int pin) const { return is_output(pin) && (cfg(pin) & 4u) != 0; }
  [[nodiscard]] bool is_digital_input(int pin) const { return (cfg(pin) & 3u) == 0 && cfg(pin) != 0; }
  // The pin's own output driver pulls it low (push-pull or open drain):
  // only then can current flow into it from the board's 3.3 V side.
  [[nodiscard]] bool sinking(int pin) const;
  // Told after every reported change of the port's pads or modes.
  void on_settled(std::function<void()> fn) { settled_ = std::move(fn); }

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.ext_, s.claims_, s.pads_, s.inputs_, s.unowned_warned_);
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  [[nodiscard]] unsigned cfg(int pin) const;  // CNF:MODE nibble
  [[nodiscard]] bool resolve(int pin) const;
  // What the claims on a pin make of it.
  struct Owners {
    bool owned = false;  // some block's output is there
    bool taken = false;  // and takes the pad whatever the configuration
    bool high = false;
  };
  [[nodiscard]] Owners owners(int pin) const;
  void settle(bool report = true);  // recompute pads and inputs, report changes

  char letter_;
  std::function<void(int, bool)> input_changed_;
  std::function<void()> settled_;
  std::array<Ext, 16> ext_{};
  std::vector<Claim> claims_;  // in source order
  std::uint16_t pads_ = 0, inputs_ = 0;
  std::uint16_t unowned_warned_ = 0;  // alternate-function outputs no block drives, reported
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
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.inputs_);
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  void raise(std::uint32_t bits);  // pending where unmasked
  void update_irq();

  std::uint32_t inputs_ = 0;
};

// ---------------------------------------------------------------- USART1..3, UART4, UART5
// One instance: its address, clock, interrupt, DMA channels and features.
struct UsartInstance {
  std::string_view name;
  std::uint32_t base;
  Gate gate;
  int irq;
  bool apb2;                // clocked from PCLK2 (USART1), else PCLK1
  bool full;                // synchronous mode and hardware flow control (USART1..3, not UART4/5)
  int dma_unit;             // the DMA controller of its requests (1, 2)
  int dma_tx, dma_rx;       // channels of the requests on it, 0: none
  std::uint32_t peer_baud;  // the outside's fixed rate (USART1's terminal); 0: it follows the port
};
inline constexpr std::array kUsartInstances = {
    UsartInstance{"USART1", 0x40013800, Gate{Rcc::APB2ENR, bit(14)}, 37, true, true, 1, 4, 5, 115200},
    UsartInstance{"USART2", 0x40004400, Gate{Rcc::APB1ENR, bit(17)}, 38, false, true, 1, 7, 6, 0},
    UsartInstance{"USART3", 0x40004800, Gate{Rcc::APB1ENR, bit(18)}, 39, false, true, 1, 2, 3, 0},
    UsartInstance{"UART4", 0x40004C00, Gate{Rcc::APB1ENR, bit(19)}, 52, false, false, 2, 5, 3, 0},
    UsartInstance{"UART5", 0x40005000, Gate{Rcc::APB1ENR, bit(20)}, 53, false, false, 1, 0, 0, 0},  // no DMA
};

// A serial port (asynchronous mode) and whatever is wired to it outside.
class Usart final : public Model {
 public:
  static constexpr std::uint32_t kTerminalBaud = 115200;

  Usart(Context& ctx, const UsartInstance& inst);
  void reset() override;
  void on_event(std::uint16_t action) override;
  void clocks_changed() {}  // frames in flight keep the timing they started with
  [[nodiscard]] const UsartInstance& instance() const { return inst_; }
  // The line as the registers set it up.
  [[nodiscard]] SerialLine line() const;

  // Bytes from outside, back to back at the peer's rate from the next free slot.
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
  // DMA request lines (CR3 DMAT with TXE, DMAR with RXNE): levels, told
  // after every change of the flags or the enables.
  [[nodiscard]] bool dma_tx_request() const;
  [[nodiscard]] bool dma_rx_request() const;
  void on_dma_lines(std::function<void()> fn) { dma_lines_ = std::move(fn); }
  // Whether TX reaches the outside and the outside's bytes reach RX (the
  // pins' set-up), with the warning to record when not; unset: always.
  struct Route {
    std::function<bool()> ok;
    std::function<std::string()> why;
  };
  void set_routes(Route tx, Route rx) {
    tx_route_ = std::move(tx);
    rx_route_ = std::move(rx);
  }
  // The TX pin's level at each bit of a frame (unset: frames are not drawn
  // on the pin, only logged whole).
  void on_tx_level(std::function<void(bool)> fn) { tx_level_ = std::move(fn); }
  // CTS input (USART1..3 with CTSE): low lets the next frame start.
  void set_cts(bool high);
  // RTS output (with RTSE): low while the receiver can take a byte; the
  // peer starts no frame while it is high. Told at every change.
  [[nodiscard]] bool rts() const;
  void on_rts_level(std::function<void(bool)> fn) { rts_level_fn_ = std::move(fn); }

 protected:
  std::uint32_t read_reg(std::uint32_t offset) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.tdr_, s.shifting_, s.shifter_busy_, s.shifting_idle_, s.preamble_pending_, s.sr_seen_,
                    s.idle_armed_, s.tx_timer_.state(), s.rx_timer_.state(), s.idle_timer_.state(), s.rx_queue_,
                    s.rx_anchor_, s.rx_anchor_count_, s.received_, s.sent_, s.lost_tx_, s.overruns_, s.rx_dropped_,
                    s.baud_mismatch_, s.baud_flagged_, s.format_flagged_, s.bit_timer_.state(), s.frame_bits_,
                    s.frame_start_, s.bit_time_, s.bit_index_, s.frame_len_, s.cts_high_, s.peer_frame_, s.rx_held_,
                    s.rts_level_);
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kTxFrameEnd, kRxFrameEnd, kIdleLine, kTxBit };
  [[nodiscard]] bool tx_enabled() const;
  [[nodiscard]] bool rx_enabled() const;
  [[nodiscard]] std::uint64_t fck() const;
  [[nodiscard]] Picos board_frame() const;
  [[nodiscard]] Picos peer_frame() const;
  [[nodiscard]] bool cts_blocks() const;
  void check_line_settings();
  void try_load();
  void start_frame(bool idle);
  void draw_frame(std::uint16_t value);
  void next_bit(bool fired);
  void frame_done();
  void schedule_rx();
  void release_rx();
  void rx_frame_done();
  void idle_detected();
  void update_irq();
  void write_tdr(std::uint32_t value, std::uint32_t mask);
  void write_cr1(std::uint32_t value, std::uint32_t mask);

  const UsartInstance& inst_;
  std::uint16_t tdr_ = 0, shifting_ = 0;  // RDR is the DR register's stored value
  bool shifter_busy_ = false, shifting_idle_ = false, preamble_pending_ = false;
  std::uint32_t sr_seen_ = 0;  // flags visible at the last SR read (clear sequences)
  bool idle_armed_ = false;
  Timer tx_timer_, rx_timer_, idle_timer_, bit_timer_;
  // The frame being drawn on the TX pin: start bit, data bits (parity
  // included), from frame_start_ one bit_time_ each; then the stop bits.
  std::uint16_t frame_bits_ = 0;
  Picos frame_start_ = 0, bit_time_ = 0;
  unsigned bit_index_ = 0, frame_len_ = 0;
  bool cts_high_ = false;
  bool rts_level_ = false;  // the RTS pin as last told

  // Terminal side (outside world: survives board reset).
  struct Pending {
    Picos end;
    std::uint8_t value;
    static auto fields(auto& s) { return std::tie(s.end, s.value); }
  };
  std::deque<Pending> rx_queue_;
  Picos rx_anchor_ = 0;
  std::uint64_t rx_anchor_count_ = 0;
  Picos peer_frame_ = 0;  // frame time of the burst under way
  bool rx_held_ = false;  // the peer waits for nRTS to fall before its next start bit
  std::vector<TerminalByte> received_, sent_;
  std::uint64_t lost_tx_ = 0, overruns_ = 0, rx_dropped_ = 0;
  bool baud_mismatch_ = false;
  std::uint64_t baud_flagged_ = 0, format_flagged_ = 0;
  Route tx_route_, rx_route_;
  std::function<void(bool)> tx_level_, rts_level_fn_;
  std::function<void()> dma_lines_;
};

// ---------------------------------------------------------------- DMA1, DMA2
// One controller: its address, clock, channel count and each channel's
// interrupt line.
struct DmaInstance {
  std::string_view name;
  std::uint32_t base;
  Gate gate;
  int channels;
  std::array<int, 7> irqs;
};
inline constexpr std::array kDmaInstances = {
    DmaInstance{"DMA1", 0x40020000, Gate{Rcc::AHBENR, bit(0)}, 7, {11, 12, 13, 14, 15, 16, 17}},
    // High density: channels 4 and 5 share one vector.
    DmaInstance{"DMA2", 0x40020400, Gate{Rcc::AHBENR, bit(1)}, 5, {56, 57, 58, 59, 59, 0, 0}},
};

class Dma final : public Model {
 public:
  static constexpr int kMaxChannels = 7;
  static constexpr int kAdcChannel = 1;
  // One memory-to-memory transfer: arbitration, an AHB read and an AHB
  // write (the manual gives no figure; a few HCLK cycles each).
  static constexpr unsigned kCyclesPerTransfer = 5;

  struct Hooks {
    std::function<void()> before_access;  // bring lazily computed requests up to date
    std::function<void()> after_write;    // re-plan the requester
    // Whether a read of this address with no increment always yields the
    // requester's current value with no other effect than the one the last
    // read has (the ADC data register): then skipped requests need no bus access.
    std::function<bool(std::uint32_t addr)> steady_source;
  };

  Dma(Context& ctx, const DmaInstance& inst, Hooks hooks);
  [[nodiscard]] const DmaInstance& instance() const { return inst_; }
  void reset() override;
  void on_event(std::uint16_t action) override;

  // m requests on a channel (1..7) from its peripheral, all at the present time.
  void requests(int channel, std::uint64_t m);
  // The requester's value changed: the next transfers rewrite memory.
  void source_changed(int channel);
  // Whether each coming request must be carried out at its own time (memory
  // still changes, the source is not steady, or an enabled flag is clear).
  [[nodiscard]] bool needs_each_request(int channel) const;
  // Memory-to-memory transfers accounted up to now (before the clock stops).
  void catch_up() { progress(); }
  void clock_held(Picos since, Picos d) override;

 protected:
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;

 private:
  struct Chan {
    std::uint32_t reload = 0, done = 0;  // programmed count, transfers done in this cycle
    std::uint32_t dirty = 0;             // transfers before memory is steady
    std::uint64_t pending = 0;           // requests waiting for a higher-priority mem-to-mem channel
    static auto fields(auto& s) { return std::tie(s.reload, s.done, s.dirty, s.pending); }
  };
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.ch_, s.m2m_at_, s.m2m_timer_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kMem2MemStep };
  [[nodiscard]] bool en(int i) const;
  [[nodiscard]] bool circ(int i) const;
  [[nodiscard]] bool mem2mem(int i) const;
  [[nodiscard]] bool steady(int i) const;
  [[nodiscard]] std::uint32_t span(int i) const;  // transfers after which memory is steady
  [[nodiscard]] int rank(int i) const;            // arbitration order: higher wins
  [[nodiscard]] int running_m2m() const;          // the mem-to-mem channel holding the bus, or -1
  [[nodiscard]] bool blocked(int i) const;
  [[nodiscard]] Picos transfer_time() const;
  void write_ccr(int i, std::uint32_t value, std::uint32_t mask);
  bool transfer(int i);               // one real transfer; false on bus error
  void skip(int i, std::uint64_t s);  // s transfers that change nothing but count and flags
  void count_one(int i);
  void serve(int i, std::uint64_t m);
  void progress();  // mem-to-mem transfers up to now
  void plan();      // the running block's next event
  [[nodiscard]] bool wants_irq(int i) const;
  void update_irq(int i);
  [[nodiscard]] int n() const { return inst_.channels; }
  static const RegisterTable& table_of(int channels);

  const DmaInstance& inst_;
  Hooks hooks_;
  std::array<Chan, kMaxChannels> ch_{};
  Picos m2m_at_ = 0;  // mem-to-mem transfers are accounted up to here
  bool in_progress_ = false;
  Timer m2m_timer_;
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

  // Datasheet typical values of the internal channels.
  static constexpr double kV25 = 1.43, kAvgSlope = 0.0043, kVrefint = 1.20;
  // Start-up of the temperature sensor and VREFINT after TSVREFE: the
  // datasheet's tSTART is 4 us typical, 10 us at most; the maximum, so code
  // that waits enough here does on every part.
  static constexpr Picos kTStart = 10 * kPicosPerMicro;

  // pin_volts: the voltage on the pin of an external channel (0..15).
  Adc(Context& ctx, Dma& dma, std::function<double(int channel)> pin_volts, double temperature_c);
  void reset() override;
  void on_event(std::uint16_t action) override;

  void sync();  // carry out every conversion finished by now
  // A rising edge on external trigger source n (CR2.EXTSEL): starts the
  // regular group if EXTTRIG is set and EXTSEL selects it.
  void external_trigger(std::uint32_t n);
  void replan();         // schedule the next event only if someone would see it
  void input_changed();  // the analog input moved
  void clocks_changed();
  void set_temperature(double c);  // die temperature, degrees Celsius
  void clock_held(Picos since, Picos d) override;
  [[nodiscard]] double temperature() const { return temperature_c_; }
  // DR keeps its value from one conversion to the next (one rank only).
  [[nodiscard]] bool steady() const;
  static std::uint16_t code_for(double volts);

 protected:
  std::uint32_t read_reg(std::uint32_t offset) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.ready_at_, s.busy_until_, s.swstart_until_, s.running_, s.next_end_, s.period_, s.in_sync_,
                    s.cal_waiting_power_, s.warned_hz_, s.rstcal_timer_.state(), s.cal_timer_.state(),
                    s.conv_timer_.state(), s.temperature_c_, s.rank_, s.warned_internal_, s.sensor_timer_.state(),
                    s.sensor_ready_at_, s.warned_unsettled_);
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kResetCalibrationDone, kCalibrationDone, kConversionEnd, kSensorReady };
  void calibration_done();
  [[nodiscard]] bool adon() const;
  [[nodiscard]] bool cont() const;
  [[nodiscard]] int channel() const;               // SQ1, 0..31 (above 17 the chip has none)
  [[nodiscard]] int rank_channel(int rank) const;  // SQ(rank+1)
  [[nodiscard]] int length() const;                // ranks converted: L+1 in scan mode, else 1
  void write_cr2(std::uint32_t value, std::uint32_t mask);
  [[nodiscard]] Picos adc_clocks(unsigned n) const;
  [[nodiscard]] Picos period() const;
  [[nodiscard]] Picos conv_period(int ch) const;
  double input(int ch, Picos end);  // the channel's voltage for a conversion ending at end
  std::uint16_t result(int ch, Picos end);
  void sync_scan(Picos now);
  void start_conversion();
  void start_calibration();
  void check_clock();
  void update_irq();

  Dma& dma_;
  std::function<double(int)> volts_;
  Picos ready_at_ = 0;       // end of power-up stabilisation
  Picos busy_until_ = 0;     // calibration in progress until
  Picos swstart_until_ = 0;  // SWSTART reads 1 until the conversion starts
  bool running_ = false;
  Picos next_end_ = 0, period_ = 1;
  bool in_sync_ = false;
  bool cal_waiting_power_ = false;
  std::uint32_t warned_hz_ = 0;
  Timer rstcal_timer_, cal_timer_, conv_timer_;
  double temperature_c_;
  int rank_ = 0;  // scan mode: rank of the conversion under way
  bool warned_internal_ = false;
  Timer sensor_timer_;
  Picos sensor_ready_at_ = 0;  // TSVREFE's channels give their voltage from here on
  bool warned_unsettled_ = false;
};

// ---------------------------------------------------------------- DAC
class Dac final : public Model {
 public:
  static constexpr std::uint32_t kBase = 0x40007400;
  // VREF+ of the board, and how close to either rail the buffered output
  // gets (datasheet: 0.2 V min, VDDA - 0.2 V max with the buffer on).
  static constexpr double kVref = 3.3, kBufferedMin = 0.2;
  explicit Dac(Context& ctx);
  void reset() override;
  void on_event(std::uint16_t action) override;
  [[nodiscard]] std::uint16_t dor(int ch) const;
  [[nodiscard]] bool enabled(int ch) const;
  [[nodiscard]] bool buffered(int ch) const;  // BOFF clear
  [[nodiscard]] double output_volts(int ch) const;
  // Told before (false) and after (true) any change of an output or its
  // enable, so a reader of the pins (the ADC) sees each level at its time.
  void on_output(std::function<void(bool after)> fn) { output_hook_ = std::move(fn); }
  void power_on();  // reset without reporting the output's return to 0
  // A hardware trigger (TSELx 0..6: timers' TRGO, EXTI line 9) occurred.
  void external_trigger(std::uint32_t tsel);
  // A channel's (0, 1) DMA request, on DMA2 channel 3 or 4.
  static constexpr std::array<int, 2> kDma2Channels = {3, 4};
  void on_dma(std::function<void(int ch)> fn) { dma_ = std::move(fn); }

 protected:
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] std::uint32_t peek_reg(std::uint32_t reg) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.dhr_, s.timer1_.state(), s.timer2_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kTransfer1, kTransfer2 };
  void changing(bool after);
  void load_dhr(int ch, std::uint32_t value12);
  void transfer(int ch);

  std::array<std::uint32_t, 2> dhr_{};  // the holding registers' one value per channel
  Timer timer1_, timer2_;
  std::function<void(bool)> output_hook_;
  std::function<void(int)> dma_;
  Timer& timer(int ch) { return ch == 0 ? timer1_ : timer2_; }
};

}  // namespace vbsim::dev
