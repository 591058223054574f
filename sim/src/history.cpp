/*
 * Keeps a time-ordered ring of board snapshots, spaced at least one interval apart. offer appends
 * a snapshot only once the board has moved an interval past the newest, and when the ring is full
 * it drops one interior entry chosen by thin, so older stretches grow sparser. at_or_before and
 * truncate_after binary-search the ring by time, which relies on that ordering.
 */
#include "vbsim/history.hpp"

#include <algorithm>
#include <stdexcept>

namespace vbsim {

History::History(Picos interval, std::size_t capacity) : interval_(interval), capacity_(capacity) {
  // With at least 4 entries, a full ring always has interior indices 1 and 2 to choose from.
  if (capacity < 4) throw std::invalid_argument("a history holds at least 4 snapshots");
  if (interval == 0) throw std::invalid_argument("a history needs an interval above 0");
  ring_.reserve(capacity);
}

std::size_t History::thin(const std::vector<Picos>& times, Picos now) {
  // The gap left behind, for its age: the smallest goes, so gaps end up
  // about in proportion to how long ago they are.
  std::size_t best = 1;
  double best_score = 0;
  // Only interior entries are candidates, so the oldest and newest survive. Example: times
  // 0,10,20,30 with now 40 score 20/41 for index 1 and 20/31 for index 2, so index 1 goes.
  for (std::size_t i = 1; i + 1 < times.size(); ++i) {
    const double gap = static_cast<double>(times[i + 1] - times[i - 1]);
    const double age = static_cast<double>(now - times[i - 1]) + 1.0;
    const double score = gap / age;
    if (i == 1 || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

bool History::offer(const Board& b) {
  // Too soon after the newest: nothing is taken, which keeps both the spacing and the time order.
  if (!ring_.empty() && b.now() < ring_.back().time() + interval_) return false;
  Snapshot s;
  try {
    s = b.snapshot();
  } catch (const std::logic_error&) {
    return false;  // a host callback pending or inside a run: next time
  }
  if (ring_.size() == capacity_) {
    std::vector<Picos> times;
    times.reserve(ring_.size());
    for (const Snapshot& x : ring_) times.push_back(x.time());
    ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(thin(times, s.time())));
  }
  ring_.push_back(std::move(s));
  return true;
}

const Snapshot* History::at_or_before(Picos t) const {
  // upper_bound finds the first snapshot later than t, so the one before it is the latest at or
  // before t; none if t precedes the oldest.
  auto it = std::upper_bound(ring_.begin(), ring_.end(), t, [](Picos v, const Snapshot& s) { return v < s.time(); });
  return it == ring_.begin() ? nullptr : &*(it - 1);
}

void History::truncate_after(Picos t) {
  // Snapshots strictly later than t go; one exactly at t stays.
  auto it = std::upper_bound(ring_.begin(), ring_.end(), t, [](Picos v, const Snapshot& s) { return v < s.time(); });
  ring_.erase(it, ring_.end());
}

}  // namespace vbsim
