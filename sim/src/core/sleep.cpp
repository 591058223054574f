// Sleep: WFI, WFE with its event register, and sleep-on-exit. While asleep
// nothing executes; the run loop moves time on to the next event.
#include "core/power.hpp"

namespace vbsim::core {

void Power::enter_sleep(bool wfe) {
  sleeping_ = true;
  sleep_wfe_ = wfe;
  sleep_pend_mark_ = scs_.pend_count();
  // Deep sleep is the power controller's Stop or Standby.
  if (scs_.sleep_deep()) enter_low_power();
}

bool Power::wakes_from_sleep() const {
  // Stop and Standby end through the power controller (poll_low_power).
  return !clock_off() && core_wakes();
}

bool Power::wake_if_due() {
  if (!sleeping_ || !wakes_from_sleep()) return !sleeping_;
  sleeping_ = false;
  if (sleep_wfe_) cpu_.state().event_register = false;  // the wake-up event is used up
  return true;
}

bool Power::core_wakes() const {
  const cpu::State& s = cpu_.state();
  const int top = scs_.top_pending();
  if (!sleep_wfe_) {
    // WFI wakes on an interrupt that would preempt but for PRIMASK.
    return top != 0 && scs_.can_preempt(top, scs_.execution_priority(false, s.basepri, (s.faultmask & 1u) != 0));
  }
  if (s.event_register) return true;
  if (scs_.sev_on_pend() && scs_.pend_count() != sleep_pend_mark_) return true;
  return top != 0 && scs_.can_preempt(top, execution_priority(scs_, s));
}

}  // namespace vbsim::core
