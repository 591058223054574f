// Scheduled events in virtual time. Equal times run in scheduling order;
// cancelled events are dropped when they reach the front. An event names
// what it does (a model's action) as a plain value, so the queue is a value
// that can be copied; host callbacks (tests' own hooks) are kept apart.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vbsim/device.hpp"

namespace vbsim::codec {
struct Access;
}

namespace vbsim::core {

class EventQueue {
 public:
  struct Event {
    Picos t = 0;
    EventId id = 0;  // ids grow, so they also keep the scheduling order
    EventTarget target;
    bool host = false;  // a host callback: see host_callback()
    static auto fields(auto& s) { return std::tie(s.t, s.id, s.target, s.host); }
    bool operator>(const Event& o) const { return t != o.t ? t > o.t : id > o.id; }
  };

  EventId push(Picos t, EventTarget target) { return add(t, target, false); }
  EventId push_host(Picos t, std::function<void()> fn) {
    const EventId id = add(t, {}, true);
    host_.emplace(id, std::move(fn));
    return id;
  }
  void cancel(EventId id) {
    live_.erase(id);
    host_.erase(id);
  }
  void clear() {
    heap_ = {};
    live_.clear();
    host_.clear();
  }
  // Time of the earliest live event, or kNone.
  [[nodiscard]] Picos next_time() {
    drop_cancelled();
    return heap_.empty() ? kNone : heap_.top().t;
  }
  // Removes and returns the earliest live event if it is due at or before t.
  bool pop_due(Picos t, Event& e) {
    drop_cancelled();
    if (heap_.empty() || heap_.top().t > t) return false;
    e = heap_.top();
    heap_.pop();
    live_.erase(e.id);
    return true;
  }
  // The callback of a host event just popped (empty if there is none).
  std::function<void()> take_host(EventId id) {
    auto it = host_.find(id);
    if (it == host_.end()) return {};
    auto fn = std::move(it->second);
    host_.erase(it);
    return fn;
  }
  [[nodiscard]] bool empty() {
    drop_cancelled();
    return heap_.empty();
  }

  // Host callbacks waiting (they are the caller's, not the board's state).
  [[nodiscard]] bool has_host() const { return !host_.empty(); }

  static constexpr Picos kNone = ~Picos{0};

 private:
  friend struct vbsim::codec::Access;  // checkpoint files
  EventId add(Picos t, EventTarget target, bool host) {
    const EventId id = ++last_id_;
    heap_.push(Event{t, id, target, host});
    live_.insert(id);
    return id;
  }
  void drop_cancelled() {
    while (!heap_.empty() && !live_.contains(heap_.top().id)) heap_.pop();
  }

  std::priority_queue<Event, std::vector<Event>, std::greater<>> heap_;
  std::unordered_set<EventId> live_;
  std::unordered_map<EventId, std::function<void()>> host_;
  EventId last_id_ = 0;
};

}  // namespace vbsim::core
