// Time and events: the processor cycles completed, their conversion to time
// through HCLK, the modelled clock tree, and the scheduled events. The run
// under way is bounded here too: an event scheduled before its end stops it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>

#include "core/event_queue.hpp"
#include "core/virtual_time.hpp"
#include "vbsim/cpu/cpu.hpp"
#include "vbsim/device.hpp"

namespace vbsim::core {

// One stretch of execution handed to the processor.
struct Run {
  bool active = false;
  std::uint64_t base = 0;    // cycles at run start
  std::uint64_t target = 0;  // cycle the run must not pass
  static auto fields(auto& s) { return std::tie(s.active, s.base, s.target); }
};

class Clock {
 public:
  explicit Clock(cpu::Cpu& cpu) : cpu_(cpu) {}
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  ~Clock() = default;

  // Cycles completed, the run under way included.
  [[nodiscard]] std::uint64_t current_cycles() const { return run_.active ? run_.base + cpu_.run_cycles() : cycles_; }
  // Cycles completed before the run under way (between runs: all of them).
  [[nodiscard]] std::uint64_t cycles() const { return cycles_; }
  [[nodiscard]] std::uint64_t instructions() const { return insns_; }  // skipped ones included
  [[nodiscard]] std::uint64_t skipped_instructions() const { return ff_skipped_; }
  // Time never steps back for the models.
  [[nodiscard]] Picos now() const;
  [[nodiscard]] const VirtualTime& vtime() const { return vtime_; }
  [[nodiscard]] Picos time_of(std::uint64_t cycle) const { return vtime_.time_of(cycle); }
  [[nodiscard]] std::uint64_t cycles_for(Picos t) const { return vtime_.cycles_for(t); }
  [[nodiscard]] const Clocks& clocks() const { return clocks_; }
  void set_clocks(const Clocks& c);

  // Time that passes without instructions: exception entry and return, sleep.
  void add_cycles(std::uint64_t n) { cycles_ += n; }
  void skip_to(std::uint64_t cycle) { cycles_ = cycle; }

  EventId schedule_at(Picos t, EventTarget target);          // a model's event
  EventId schedule_host(Picos t, std::function<void()> fn);  // the API user's callback
  void cancel(EventId id) { events_.cancel(id); }
  [[nodiscard]] Picos next_event_time() { return events_.next_time(); }
  [[nodiscard]] bool has_host_events() const { return events_.has_host(); }
  // Fires the earliest event due by the cycles completed, now() reading its
  // time meanwhile: fire_model(target) for a model's event, the callback
  // for a host one. False when none is due.
  template <typename F>
  bool fire_next_due(F&& fire_model) {
    EventQueue::Event e;
    if (!events_.pop_due(vtime_.time_of(cycles_), e)) return false;
    in_event_ = true;
    event_time_ = std::max(e.t, last_now_);
    if (!e.host) fire_model(e.target);
    else if (auto fn = events_.take_host(e.id)) fn();
    in_event_ = false;
    return true;
  }

  [[nodiscard]] bool running() const { return run_.active; }
  [[nodiscard]] bool in_event() const { return in_event_; }
  // Ends the run under way after the instruction in progress.
  void request_stop() {
    if (run_.active) cpu_.request_stop();
  }
  // The processor runs at most budget cycles; what ran is counted.
  cpu::Exit run(std::uint64_t budget);

  void power_on();

  // The state a snapshot keeps.
  auto tied() { return std::tie(clocks_, events_, cycles_, insns_, vtime_, last_now_, run_, ff_skipped_); }

 private:
  void stop_if_before_target(Picos t);

  cpu::Cpu& cpu_;
  Clocks clocks_;
  EventQueue events_;
  std::uint64_t cycles_ = 0;  // completed processor cycles (valid between runs)
  std::uint64_t insns_ = 0;   // completed instructions, skipped ones included
  VirtualTime vtime_;
  mutable Picos last_now_ = 0;
  bool in_event_ = false;
  Picos event_time_ = 0;
  Run run_;
  std::uint64_t ff_skipped_ = 0;  // instructions skipped by idle fast-forward (statistics)
};

}  // namespace vbsim::core
