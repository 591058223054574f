/*
 * Keeps the Cortex-M3 pending and active flags, IRQ request lines and priority bytes as plain
 * arrays, with the priority rules that read them. An IRQ pends on a rising edge of its line, and a
 * line still high pends it again when it is cleared, deactivated or reset. Reset, NMI and
 * HardFault have fixed negative priorities; the others take their priority bytes.
 * execution_priority folds active exceptions and masks into one level, and top_pending picks the
 * enabled pending exception with the lowest value.
 */
#include "core/exception_state.hpp"

#include <algorithm>
#include <cstring>

namespace vbsim::core {

void ExceptionState::reset() {
  pending.fill(false);
  active.fill(false);
  enabled.fill(false);
  ipr.fill(0);
  shpr.fill(0);
  prigroup = 0;
  current = 0;
  // Pending was cleared above, so only IRQs whose lines are high now pend again; pend_count is not
  // raised here.
  for (int i = 0; i < kNumIrqs; ++i)
    if (level[static_cast<std::size_t>(i)]) pending[16 + static_cast<std::size_t>(i)] = true;
}

bool ExceptionState::set_irq_level(int irqn, bool high) {
  if (irqn < 0 || irqn >= kNumIrqs) return false;
  auto& l = level[static_cast<std::size_t>(irqn)];
  const bool rising = high && !l;
  l = high;
  auto& p = pending[16 + static_cast<std::size_t>(irqn)];
  // Only a rising edge on a not-yet-pending IRQ counts, so pend_count grows once per new pend.
  if (!rising || p) return false;
  p = true;
  ++pend_count;
  return true;
}

bool ExceptionState::set_pending(int exc, bool on) {
  if (exc <= 0 || exc >= kNumExceptions) return false;
  auto& p = pending[static_cast<std::size_t>(exc)];
  // Clearing an inactive IRQ whose line is high leaves it pending, and the call then reports no
  // change.
  if (!on && exc >= 16 && level[static_cast<std::size_t>(exc - 16)] && !active[static_cast<std::size_t>(exc)])
    on = true;  // a level request pends again at once
  if (p == on) return false;
  p = on;
  if (on) ++pend_count;
  return true;
}

int ExceptionState::priority(int exc) const {
  switch (exc) {
    case kReset: return -3;
    case kNmi: return -2;
    case kHardFault: return -1;
    default: break;
  }
  if (exc >= 16 && exc < kNumExceptions) return ipr[static_cast<std::size_t>(exc - 16)];
  if (exc >= 4 && exc <= 15) return shpr[static_cast<std::size_t>(exc - 4)];
  return kThreadPriority;
}

int ExceptionState::group_of(int prio) const {
  if (prio < 0) return prio;
  // Example: prigroup 2 gives mask 0xF8, so priority 0x35 falls in group 0x30; negative priorities
  // pass unchanged.
  const unsigned mask = (0xFFu << (prigroup + 1)) & 0xFFu;
  return static_cast<int>(static_cast<unsigned>(prio) & mask);
}

namespace {
// Asked around every run; most of the time no flag is set at all, which a
// block compare finds faster than a walk over the exceptions.
template <std::size_t N>
bool any_set(const std::array<bool, N>& flags) {
  static constexpr std::array<bool, N> kNone{};
  // Index 0 is never compared, so exception 0 is never counted as set.
  return std::memcmp(flags.data() + 1, kNone.data() + 1, N - 1) != 0;
}
}  // namespace

int ExceptionState::execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const {
  int p = kThreadPriority;
  if (any_set(active)) {
    for (int e = 1; e < kNumExceptions; ++e)
      if (active[static_cast<std::size_t>(e)]) p = std::min(p, group_priority(e));
  }
  // A BASEPRI whose upper four bits are zero masks nothing.
  if ((basepri & 0xF0) != 0) p = std::min(p, group_of(basepri & 0xF0));
  if (primask) p = std::min(p, 0);
  if (faultmask) p = std::min(p, -1);
  return p;
}

int ExceptionState::top_pending() const {
  int best = 0;
  // Starts above kThreadPriority, so any enabled pending exception is chosen, whatever its
  // priority.
  int best_prio = kThreadPriority + 1;
  if (!any_set(pending)) return 0;
  for (int e = 1; e < kNumExceptions; ++e) {
    if (!pending[static_cast<std::size_t>(e)]) continue;
    if (e >= 16 && !enabled[static_cast<std::size_t>(e - 16)]) continue;
    const int p = priority(e);
    if (p < best_prio) {  // ties keep the lower number
      best = e;
      best_prio = p;
    }
  }
  return best;
}

void ExceptionState::activate(int exc) {
  pending[static_cast<std::size_t>(exc)] = false;
  active[static_cast<std::size_t>(exc)] = true;
}

void ExceptionState::deactivate(int exc) {
  active[static_cast<std::size_t>(exc)] = false;
  // An IRQ whose line is still high pends again as soon as its handler leaves.
  if (exc >= 16 && level[static_cast<std::size_t>(exc - 16)]) pending[static_cast<std::size_t>(exc)] = true;
}

int ExceptionState::active_count() const { return static_cast<int>(std::count(active.begin(), active.end(), true)); }

}  // namespace vbsim::core
