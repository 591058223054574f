// Sleep: WFI, WFE with its event register, and sleep-on-exit. While asleep
// nothing executes; the run loop moves time on to the next event.
#include "core/machine.hpp"

namespace vbsim::core {

void Machine::enter_sleep(bool wfe) {
  sleeping = true;
  sleep_wfe = wfe;
  sleep_pend_mark = scs.pend_count();
  // Deep sleep is the power controller's Stop or Standby.
  if (scs.sleep_deep()) enter_low_power();
}

bool Machine::wakes_from_sleep() const {
  // Stop and Standby end through the power controller (poll_low_power).
  return !clock_off() && core_wakes();
}

bool Machine::core_wakes() const {
  const int top = scs.top_pending();
  if (!sleep_wfe) {
    // WFI wakes on an interrupt that would preempt but for PRIMASK.
    return top != 0 && scs.can_preempt(top, scs.execution_priority(false, basepri(), faultmask()));
  }
  if (st().event_register) return true;
  if (scs.sev_on_pend() && scs.pend_count() != sleep_pend_mark) return true;
  return top != 0 && scs.can_preempt(top, execution_priority());
}

void Machine::note_thread_mode() {
  const std::uint32_t c = st().control & (kControlNPriv | kControlSpsel);
  if (c == thread_mode_seen) return;
  thread_mode_seen = c;
  const char* name = c == 0               ? "msp privileged"
                     : c == kControlSpsel ? "psp privileged"
                     : c == kControlNPriv ? "msp unprivileged"
                                          : "psp unprivileged";
  record("thread", name, c);
}

}  // namespace vbsim::core
