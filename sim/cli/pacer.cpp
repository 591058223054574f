#include "pacer.hpp"

#include <cmath>

namespace vbsim::cli {

void Pacer::anchor(Picos virt, WallNanos wall) {
  virt0_ = virt;
  wall0_ = wall;
}

Picos Pacer::target(WallNanos wall, Picos now) {
  if (!speed_) return now;
  const double span = static_cast<double>(wall - wall0_) * 1000.0 * *speed_;  // ps
  Picos t = virt0_;
  if (span > 0) t += static_cast<Picos>(std::llround(span));
  if (t > now + kMaxCatchUp) {
    // Forget what cannot be caught up: the wall anchor moves forward by
    // the dropped span, so due() agrees with the new target.
    const Picos drop = t - now - kMaxCatchUp;
    wall0_ += static_cast<WallNanos>(std::llround(static_cast<double>(drop) / 1000.0 / *speed_));
    dropped_ += drop;
    ++stalls_;
    t -= drop;
  }
  return t;
}

WallNanos Pacer::due(Picos virt) const {
  if (!speed_) return wall0_;
  const double span = static_cast<double>(virt - virt0_) / 1000.0 / *speed_;  // ns
  return wall0_ + static_cast<WallNanos>(std::llround(span));
}

}  // namespace vbsim::cli
