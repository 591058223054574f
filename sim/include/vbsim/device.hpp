// Contract between the simulator's core (processor, NVIC, SysTick, time,
// memory) and the peripheral models. The core owns a Context; every model
// is a Peripheral mapped at a fixed address range.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vbsim {

// Virtual time in picoseconds since reset (2^64 ps is about 213 days).
using Picos = std::uint64_t;
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;
inline constexpr Picos kPicosPerMilli = 1'000'000'000ULL;
inline constexpr Picos kPicosPerMicro = 1'000'000ULL;

// Picoseconds of n cycles of a clock of hz, rounded down (exact for the
// integer-MHz clocks of this board).
constexpr Picos cycles_to_picos(std::uint64_t n, std::uint64_t hz) {
  return static_cast<Picos>((static_cast<unsigned __int128>(n) * kPicosPerSecond) / hz);
}

// The bus clocks every timed model derives from; published by the RCC model.
struct Clocks {
  std::uint32_t sysclk = 8'000'000;
  std::uint32_t hclk = 8'000'000;
  std::uint32_t pclk1 = 8'000'000;
  std::uint32_t pclk2 = 8'000'000;
  std::uint32_t adcclk = 4'000'000;
  static auto fields(auto& s) { return std::tie(s.sysclk, s.hclk, s.pclk1, s.pclk2, s.adcclk); }
};

// The 96-bit unique ID as the words at 0x1FFFF7E8, 0x1FFFF7EC, 0x1FFFF7F0.
using Uid = std::array<std::uint32_t, 3>;
// The default: a fixed made-up ID, so every run reads the same.
inline constexpr Uid kDefaultUid = {0x00350031, 0x4E424856, 0x20314843};

// A voltage held on an analog pin from outside (port 'A'..'C', pin 0..15).
struct AnalogLevel {
  char port;
  int pin;
  double volts;
};

using EventId = std::uint64_t;

// What caused a system reset; the RCC's reset flags show it.
enum class ResetCause { kSoftware, kPin, kIndependentWatchdog, kWindowWatchdog, kLowPower };

// What a scheduled event does: an action of a peripheral model, named by
// the model's place in the device set and a number the model gives it. A
// plain value, so the event queue can be copied with the rest of the board.
struct EventTarget {
  std::uint16_t model = 0;
  std::uint16_t action = 0;
  static auto fields(auto& s) { return std::tie(s.model, s.action); }
};

// What a peripheral model may ask of the board.
class Context {
 public:
  virtual ~Context() = default;

  [[nodiscard]] virtual Picos now() const = 0;
  // Has the device set fire target at virtual time t (>= now; earlier means
  // now). Events at equal times run in the order they were scheduled.
  // Returns an id usable with cancel().
  virtual EventId schedule_at(Picos t, EventTarget target) = 0;
  virtual void cancel(EventId id) = 0;

  // Level of a device interrupt request line (IRQn 0..59). The NVIC latches
  // a pending bit while the level is high, as the hardware does.
  virtual void set_irq_level(int irqn, bool high) = 0;

  [[nodiscard]] virtual const Clocks& clocks() const = 0;
  // The RCC model calls this after any change of the clock tree.
  virtual void set_clocks(const Clocks& c) = 0;

  // Bus-master access for DMA: goes through the same address decoding as the
  // processor (RAM, flash, peripherals). Returns false on an unmapped address.
  virtual bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) = 0;
  virtual bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) = 0;

  // An event for the processor's WFE (an EXTI line in event mode): sets
  // its event register, as SEV does.
  virtual void signal_event() {}

  // A system reset the chip causes itself (a watchdog): the core carries it
  // out, with this cause in the reset flags, before the next instruction.
  virtual void request_reset(ResetCause cause) { (void)cause; }

  // The flash interface's settings (FLASH_ACR LATENCY and PRFTBE) as the
  // processor's fetches and data reads from flash are to pay them.
  virtual void set_flash_access(unsigned wait_states, bool prefetch) {
    (void)wait_states;
    (void)prefetch;
  }

  // Observations for histories, traces and the event log. kind examples:
  // "pin" (name like "PA4", value 0/1), "dac" (code), "uart_tx"/"uart_rx"
  // (byte), "lost_tx" (overwritten byte), "baud_mismatch" (BRR).
  virtual void record(std::string_view kind, std::string_view name, double value) = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual std::uint32_t base() const = 0;
  [[nodiscard]] virtual std::uint32_t size() const = 0;
  // Offsets are relative to base(); size is 1, 2 or 4 bytes. Side effects of
  // reads (flag clearing) happen here.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // Register value as the test API shows it: no side effects.
  [[nodiscard]] virtual std::uint32_t peek(std::uint32_t offset) const = 0;
  // Return to the reset state (board reset).
  virtual void reset() = 0;
  // A scheduled event of this model came due (see Context::schedule_at).
  virtual void on_event(std::uint16_t action) { (void)action; }
  // Whether the model claims this offset (an unclaimed one counts as an
  // unmodelled access). Default: the whole range.
  [[nodiscard]] virtual bool claims(std::uint32_t offset) const { return offset < size(); }
  // Whether reading this offset again, before the next event or write to
  // the model, gives the same value and changes nothing further. A polling
  // loop on such a register can be skipped up to the next event.
  [[nodiscard]] virtual bool read_repeats(std::uint32_t offset) const {
    (void)offset;
    return false;
  }
};

// The chip's peripheral set as the core drives it: its models mapped on the
// bus, their scheduled events, the resets, and the power controller's side
// of deep sleep. The board builds the set and hands it to the core.
class DeviceSet {
 public:
  virtual ~DeviceSet() = default;
  [[nodiscard]] virtual std::vector<Peripheral*> peripherals() = 0;
  virtual void fire(EventTarget target) = 0;
  virtual void reset() = 0;
  virtual void system_reset(ResetCause cause) = 0;
  [[nodiscard]] virtual bool standby_selected() const = 0;
  [[nodiscard]] virtual bool stop_low_power_regulator() const = 0;
  virtual void enter_stop() = 0;
  virtual void leave_stop() = 0;
  virtual void enter_standby() = 0;
  [[nodiscard]] virtual bool standby_wakeup() const = 0;
  virtual void leave_standby() = 0;
};

}  // namespace vbsim
