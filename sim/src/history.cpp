#include "vbsim/history.hpp"

#include <algorithm>
#include <stdexcept>

namespace vbsim {

History::History(Picos interval, std::size_t capacity) : interval_(interval), capacity_(capacity) {
  if (capacity < 4) throw std::invalid_argument("a history holds at least 4 snapshots");
  if (interval == 0) throw std::invalid_argument("a history needs an interval above 0");
  ring_.reserve(capacity);
}

std::vector<bool> History::thin(std::size_t count) {
  std::vector<bool> keep(count, true);
  // Odd positions of the older half: the gaps there double, the newer half
  // keeps its spacing, position 0 (the start of history) stays.
  for (std::size_t i = 1; i < count / 2; i += 2) keep[i] = false;
  return keep;
}

bool History::offer(const Board& b) {
  if (!ring_.empty() && b.now() < ring_.back().time() + interval_) return false;
  Snapshot s;
  try {
    s = b.snapshot();
  } catch (const std::logic_error&) {
    return false;  // a host callback pending or inside a run: next time
  }
  if (ring_.size() == capacity_) {
    const std::vector<bool> keep = thin(ring_.size());
    std::size_t out = 0;
    for (std::size_t i = 0; i < ring_.size(); ++i)
      if (keep[i]) ring_[out++] = std::move(ring_[i]);
    ring_.resize(out);
  }
  ring_.push_back(std::move(s));
  return true;
}

const Snapshot* History::at_or_before(Picos t) const {
  auto it = std::upper_bound(ring_.begin(), ring_.end(), t, [](Picos v, const Snapshot& s) { return v < s.time(); });
  return it == ring_.begin() ? nullptr : &*(it - 1);
}

void History::truncate_after(Picos t) {
  auto it = std::upper_bound(ring_.begin(), ring_.end(), t, [](Picos v, const Snapshot& s) { return v < s.time(); });
  ring_.erase(it, ring_.end());
}

}  // namespace vbsim
