// Scheduled events in virtual time. Equal times run in scheduling order;
// cancelled events are dropped when they reach the front.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "vbsim/device.hpp"

namespace vbsim::core {

class EventQueue {
 public:
  EventId push(Picos t, std::function<void()> fn) {
    const EventId id = ++last_id_;
    heap_.push(Entry{t, id});
    fns_.emplace(id, std::move(fn));
    return id;
  }
  void cancel(EventId id) { fns_.erase(id); }
  void clear() {
    heap_ = {};
    fns_.clear();
  }
  // Time of the earliest live event, or kNone.
  [[nodiscard]] Picos next_time() {
    drop_cancelled();
    return heap_.empty() ? kNone : heap_.top().t;
  }
  // Removes and returns the earliest live event if it is due at or before t.
  bool pop_due(Picos t, Picos& when, std::function<void()>& fn) {
    drop_cancelled();
    if (heap_.empty() || heap_.top().t > t) return false;
    const Entry e = heap_.top();
    heap_.pop();
    auto it = fns_.find(e.id);
    fn = std::move(it->second);
    fns_.erase(it);
    when = e.t;
    return true;
  }
  [[nodiscard]] bool empty() {
    drop_cancelled();
    return heap_.empty();
  }

  static constexpr Picos kNone = ~Picos{0};

 private:
  struct Entry {
    Picos t;
    EventId id;  // ids grow, so they also keep the scheduling order
    bool operator>(const Entry& o) const { return t != o.t ? t > o.t : id > o.id; }
  };
  void drop_cancelled() {
    while (!heap_.empty() && !fns_.contains(heap_.top().id)) heap_.pop();
  }

  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  std::unordered_map<EventId, std::function<void()>> fns_;
  EventId last_id_ = 0;
};

}  // namespace vbsim::core
