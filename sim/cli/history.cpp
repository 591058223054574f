/*
 * Stores each event with its serialized size, so the running byte total can be trimmed from the
 * front without dumping anything again; to_json returns the kept events oldest first, with the
 * drop count.
 */
#include "history.hpp"

#include <utility>

namespace vbsim::cli {

void EventHistory::add(nlohmann::json event) {
  // The size the event has on the wire, its newline included.
  const std::size_t size = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
  entries_.push_back({std::move(event), size});
  bytes_ += size;
  // An event larger than the bound empties the whole deque, itself included, leaving bytes_ at
  // zero.
  while (bytes_ > bound_ && !entries_.empty()) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
    ++dropped_;
  }
}

nlohmann::json EventHistory::to_json() const {
  nlohmann::json events = nlohmann::json::array();
  for (const Entry& e : entries_) events.push_back(e.event);
  return {{"events", std::move(events)}, {"dropped", dropped_}, {"bytes", bytes_}, {"bound_bytes", bound_}};
}

}  // namespace vbsim::cli
