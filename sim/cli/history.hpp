// What a control client that connects late has missed: the board's recent
// events as the protocol sends them (console bytes both ways, pins, LEDs,
// the DAC and the analog inputs, each with its virtual time), kept up to a
// bound in bytes of their JSON text; past it the oldest go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <nlohmann/json.hpp>

namespace vbsim::cli {

class EventHistory {
 public:
  // 1 MiB of event text: about two hours of the firmware's reports.
  static constexpr std::size_t kDefaultBound = 1u << 20;

  explicit EventHistory(std::size_t bound_bytes = kDefaultBound) : bound_(bound_bytes) {}

  void add(nlohmann::json event);

  // {"events": [...oldest first], "dropped": N, "bytes": B, "bound_bytes": MAX}
  [[nodiscard]] nlohmann::json to_json() const;

  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    nlohmann::json event;
    std::size_t bytes;
  };
  std::deque<Entry> entries_;
  std::size_t bound_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace vbsim::cli
