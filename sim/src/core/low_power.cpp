// Stop and Standby: deep sleep (SCR.SLEEPDEEP) as the power controller sets
// it up with PWR_CR.PDDS. In both the processor clock is off: no exception
// is taken and SysTick holds; the models' clocks stop with it (the device
// set holds their events). Stop keeps RAM and registers and ends on an
// EXTI line's interrupt or event, with HSI as the system clock; Standby
// loses RAM and ends with a power reset on WKUP or NRST.
#include "core/power.hpp"

namespace vbsim::core {

namespace {
// Datasheet wake-up times, typical: tWUSTOP 3.6 us with the regulator on,
// 5.4 us with it in low-power mode; tWUSTDBY 50 us.
constexpr Picos kWakeStop = 3'600'000, kWakeStopLowPower = 5'400'000;
constexpr Picos kWakeStandby = 50 * kPicosPerMicro;
}  // namespace

void Power::enter_low_power() {
  low_power_since_ = clock_.current_cycles();
  low_power_waking_ = false;
  if (devices_->standby_selected()) {
    low_power_ = kStandby;
    rec_.record("standby", "PWR", 0);
    devices_->enter_standby();
    // The 1.8 V domain is off: SRAM keeps nothing.
    map_.fill_ram(ram_fill_of(opts_));
  } else {
    low_power_ = kStop;
    const bool lp = devices_->stop_low_power_regulator();
    rec_.record("stop", "PWR", lp ? 1 : 0);  // 1: the regulator in low-power mode
    devices_->enter_stop();
  }
  clock_.request_stop();
}

void Power::poll_low_power() {
  if (low_power_ == kAwake) return;
  if (!sleeping_) {
    // Execution was moved on from outside (a debugger writing PC).
    if (low_power_ == kStop) leave_stop();
    else sleeping_ = true;
    return;
  }
  const Picos t = clock_.now();
  if (!low_power_waking_) {
    const bool wake = low_power_ == kStop ? core_wakes() : devices_->standby_wakeup();
    if (!wake) return;
    low_power_waking_ = true;
    const Picos wake_time = low_power_ == kStandby                 ? kWakeStandby
                            : devices_->stop_low_power_regulator() ? kWakeStopLowPower
                                                                   : kWakeStop;
    low_power_wake_at_ = t + wake_time;
  }
  if (t < low_power_wake_at_) return;
  if (low_power_ == kStop) leave_stop();
  else leave_standby(false);
}

std::uint64_t Power::low_power_due() const {
  return low_power_waking_ ? clock_.cycles_for(low_power_wake_at_) : kNever;
}

void Power::leave_stop() {
  scs_.hold_systick(low_power_since_, clock_.cycles());
  low_power_ = kAwake;
  low_power_waking_ = false;
  sleeping_ = false;
  if (sleep_wfe_) cpu_.state().event_register = false;  // the wake-up event is used up
  rec_.record("wake", "stop", 0);
  devices_->leave_stop();
}

void Power::leave_standby(bool by_reset) {
  low_power_ = kAwake;
  low_power_waking_ = false;
  rec_.record("wake", "standby", by_reset ? 0 : 1);  // 1: by WKUP
  scs_.reset();
  devices_->leave_standby();
  on_standby_exit();
}

void Power::reset() {
  low_power_ = kAwake;
  low_power_waking_ = false;
}

}  // namespace vbsim::core
