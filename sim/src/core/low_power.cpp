// Stop and Standby: deep sleep (SCR.SLEEPDEEP) as the power controller sets
// it up with PWR_CR.PDDS. In both the processor clock is off: no exception
// is taken and SysTick holds; the models' clocks stop with it (the device
// set holds their events). Stop keeps RAM and registers and ends on an
// EXTI line's interrupt or event, with HSI as the system clock; Standby
// loses RAM and ends with a power reset on WKUP or NRST.
#include "core/machine.hpp"

namespace vbsim::core {

namespace {
// Datasheet wake-up times, typical: tWUSTOP 3.6 us with the regulator on,
// 5.4 us with it in low-power mode; tWUSTDBY 50 us.
constexpr Picos kWakeStop = 3'600'000, kWakeStopLowPower = 5'400'000;
constexpr Picos kWakeStandby = 50 * kPicosPerMicro;
}  // namespace

void Machine::enter_low_power() {
  low_power_since = current_cycles();
  low_power_waking = false;
  if (devices->standby_selected()) {
    low_power = kStandby;
    record("standby", "PWR", 0);
    devices->enter_standby();
    // The 1.8 V domain is off: SRAM keeps nothing.
    fill_ram_at_power_up();
  } else {
    low_power = kStop;
    const bool lp = devices->stop_low_power_regulator();
    record("stop", "PWR", lp ? 1 : 0);  // 1: the regulator in low-power mode
    devices->enter_stop();
  }
  request_stop();
}

void Machine::poll_low_power() {
  if (low_power == kAwake) return;
  if (!sleeping) {
    // Execution was moved on from outside (a debugger writing PC).
    if (low_power == kStop) leave_stop();
    else sleeping = true;
    return;
  }
  const Picos t = now();
  if (!low_power_waking) {
    const bool wake = low_power == kStop ? core_wakes() : devices->standby_wakeup();
    if (!wake) return;
    low_power_waking = true;
    const Picos wake_time = low_power == kStandby                 ? kWakeStandby
                            : devices->stop_low_power_regulator() ? kWakeStopLowPower
                                                                  : kWakeStop;
    low_power_wake_at = t + wake_time;
  }
  if (t < low_power_wake_at) return;
  if (low_power == kStop) leave_stop();
  else leave_standby(false);
}

std::uint64_t Machine::low_power_due() const { return low_power_waking ? vtime.cycles_for(low_power_wake_at) : kNever; }

void Machine::leave_stop() {
  scs.hold_systick(low_power_since, cycles);
  low_power = kAwake;
  low_power_waking = false;
  sleeping = false;
  if (sleep_wfe) st().event_register = false;  // the wake-up event is used up
  record("wake", "stop", 0);
  devices->leave_stop();
}

void Machine::leave_standby(bool by_reset) {
  low_power = kAwake;
  low_power_waking = false;
  record("wake", "standby", by_reset ? 0 : 1);  // 1: by WKUP
  scs.reset();
  devices->leave_standby();
  reset_cpu_from_vectors();
}

}  // namespace vbsim::core
