// Virtual time, its events, and the bounds of a run.
#include "core/clock.hpp"

#include <stdexcept>
#include <utility>

namespace vbsim::core {

// Reads virtual time from the cycle count and bounds each processor run. now() gives the firing
// event's time inside an event, otherwise the time of current_cycles() through vtime_, and never
// less than a value it already returned. set_clocks() starts a new conversion segment at the
// current cycle and ends the run, whose target was set at the old rate. Scheduling clamps times to
// now() and stops a run whose target lies past the new event. run() wraps cpu_.run() in run_ and
// then adds what ran to the totals.
Picos Clock::now() const {
  Picos t = in_event_ ? event_time_ : vtime_.time_of(current_cycles());
  if (t < last_now_) t = last_now_;
  last_now_ = t;
  return t;
}

void Clock::set_clocks(const Clocks& c) {
  if (c.hclk == 0) throw std::runtime_error("HCLK of 0 Hz");
  vtime_.rebase(current_cycles(), c.hclk);
  clocks_ = c;
  request_stop();
}

void Clock::stop_if_before_target(Picos t) {
  if (run_.active && vtime_.cycles_for(t) < run_.target) cpu_.request_stop();
}

EventId Clock::schedule_at(Picos t, EventTarget target) {
  t = std::max(t, now());
  const EventId id = events_.push(t, target);
  stop_if_before_target(t);
  return id;
}

EventId Clock::schedule_host(Picos t, std::function<void()> fn) {
  t = std::max(t, now());
  const EventId id = events_.push_host(t, std::move(fn));
  stop_if_before_target(t);
  return id;
}

cpu::Exit Clock::run(std::uint64_t budget) {
  run_.active = true;
  run_.base = cycles_;
  run_.target = cycles_ + budget;
  const std::uint64_t skipped_before = cpu_.fast_forwarded();
  const cpu::Exit e = cpu_.run(budget);
  run_.active = false;
  cycles_ += cpu_.run_cycles();
  insns_ += cpu_.run_instructions();
  ff_skipped_ += cpu_.fast_forwarded() - skipped_before;
  return e;
}

void Clock::power_on() {
  events_.clear();
  cycles_ = insns_ = 0;
  vtime_ = VirtualTime{};
  last_now_ = 0;
  clocks_ = Clocks{};
  ff_skipped_ = 0;
}

}  // namespace vbsim::core
