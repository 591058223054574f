// Power and sleep: WFI, WFE with its event register, sleep-on-exit, and deep
// sleep as the power controller sets it up (Stop, Standby). While asleep
// nothing executes; in Stop and Standby the processor clock is off, so no
// exception is taken and SysTick holds.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>

#include "core/address_map.hpp"
#include "core/clock.hpp"
#include "core/recorder.hpp"
#include "core/scs.hpp"
#include "vbsim/cpu/cpu.hpp"
#include "vbsim/devices.hpp"

namespace vbsim::core {

// Execution priority from the active exceptions and the processor's masks.
[[nodiscard]] inline int execution_priority(const Scs& scs, const cpu::State& s) {
  return scs.execution_priority((s.primask & 1u) != 0, s.basepri, (s.faultmask & 1u) != 0);
}

class Power {
 public:
  Power(cpu::Cpu& cpu, Scs& scs, Clock& clock, Recorder& rec, AddressMap& map, const BoardOptions& opts)
      : cpu_(cpu), scs_(scs), clock_(clock), rec_(rec), map_(map), opts_(opts) {}
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;
  ~Power() = default;

  // The power controller's side (PWR, EXTI, the clocks), once built.
  void connect(Devices& devices) { devices_ = &devices; }
  // What the core does when Standby ends: a power reset from the vectors.
  std::function<void()> on_standby_exit;

  // The one way into sleep (WFI, WFE, sleep-on-exit); deep sleep is where
  // the power controller takes over.
  void enter_sleep(bool wfe);
  [[nodiscard]] bool sleeping() const { return sleeping_; }
  // Awake without a wake-up: an exception entered, the debugger moved PC,
  // a call() set up, a reset.
  void set_sleeping(bool on) { sleeping_ = on; }
  // Called where the run loop looks for a wake-up: true if the processor
  // runs again (an event that woke a WFE is used up).
  bool wake_if_due();
  // A wake-up of an ordinary sleep, without using up the event (a step).
  bool wakes_from_sleep() const;

  // Stop and Standby: wake-up detection and the wake-up time; called where
  // the run loop checks for a wake-up.
  void poll_low_power();
  // The cycle the next low-power step is due at, or kNever.
  [[nodiscard]] std::uint64_t low_power_due() const;
  [[nodiscard]] bool clock_off() const { return low_power_ != kAwake; }
  [[nodiscard]] bool in_standby() const { return low_power_ == kStandby; }
  // NRST ends Standby, with the power reset that goes with it.
  void leave_standby(bool by_reset);
  // A system or power-on reset: awake, the processor clock running.
  void reset();

  // The state a snapshot keeps.
  auto tied() {
    return std::tie(sleeping_, sleep_wfe_, sleep_pend_mark_, low_power_, low_power_waking_, low_power_wake_at_,
                    low_power_since_);
  }

 private:
  enum LowPower : std::uint8_t { kAwake, kStop, kStandby };
  [[nodiscard]] bool core_wakes() const;  // what ends a sleep, as the core sees it
  void enter_low_power();
  void leave_stop();

  cpu::Cpu& cpu_;
  Scs& scs_;
  Clock& clock_;
  Recorder& rec_;
  AddressMap& map_;
  const BoardOptions& opts_;  // the RAM fill Standby leaves
  Devices* devices_ = nullptr;

  bool sleeping_ = false;
  bool sleep_wfe_ = false;             // asleep in WFE: an event wakes it too
  std::uint64_t sleep_pend_mark_ = 0;  // pend count when the sleep began (SEVONPEND)
  std::uint8_t low_power_ = kAwake;
  bool low_power_waking_ = false;  // a wake-up was seen; the core runs at low_power_wake_at_
  Picos low_power_wake_at_ = 0;
  std::uint64_t low_power_since_ = 0;  // cycle the processor clock stopped
};

}  // namespace vbsim::core
