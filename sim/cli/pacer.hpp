// Locks virtual time to wall time at a chosen ratio. A board that falls
// behind (a stall, a loaded machine) catches up by at most kMaxCatchUp of
// virtual time; the rest is dropped and counted as lag, so a person at the
// terminal never sees a burst of stale reports.
#pragma once

#include <cstdint>
#include <optional>

#include "vbsim/device.hpp"

namespace vbsim::cli {

// Wall-clock instants and spans in nanoseconds (any fixed origin).
using WallNanos = std::int64_t;

class Pacer {
 public:
  static constexpr Picos kMaxCatchUp = 100 * kPicosPerMilli;

  // speed: virtual seconds per wall second; nullopt runs as fast as possible.
  explicit Pacer(std::optional<double> speed) : speed_(speed) {}

  [[nodiscard]] bool paced() const { return speed_.has_value(); }
  [[nodiscard]] std::optional<double> speed() const { return speed_; }
  // A new pace from now on (anchor again before the next target()).
  void set_speed(std::optional<double> speed) { speed_ = speed; }

  // Virtual time `virt` corresponds to wall time `wall` from now on (start,
  // and again after a pause).
  void anchor(Picos virt, WallNanos wall);

  // Virtual time the board should have reached at `wall`, given that it is
  // at `now`. Lag beyond kMaxCatchUp is dropped (the anchor moves) and added
  // to dropped_lag().
  [[nodiscard]] Picos target(WallNanos wall, Picos now);

  // Wall time at which virtual time `virt` falls due.
  [[nodiscard]] WallNanos due(Picos virt) const;

  [[nodiscard]] Picos dropped_lag() const { return dropped_; }
  [[nodiscard]] std::uint64_t stalls() const { return stalls_; }

 private:
  std::optional<double> speed_;
  Picos virt0_ = 0;
  WallNanos wall0_ = 0;
  Picos dropped_ = 0;
  std::uint64_t stalls_ = 0;
};

}  // namespace vbsim::cli
