// A bounded ring of snapshots of one board: one every `interval` of virtual
// time while it runs, thinned when full so that recent time stays dense and
// older time sparser, while the start of the history is always kept. The
// gaps grow with their age (one that goes is the one whose loss leaves the
// smallest gap for how long ago it is), so going back to any moment means
// re-running a stretch in proportion to how far back it is.
#pragma once

#include <cstddef>
#include <vector>

#include "vbsim/board.hpp"
#include "vbsim/snapshot.hpp"

namespace vbsim {

class History {
 public:
  // capacity >= 4.
  explicit History(Picos interval = 5 * kPicosPerMilli, std::size_t capacity = 256);

  // Takes a snapshot if the newest is `interval` old or more (or there is
  // none); call it between runs. Returns whether it took one. A board with
  // a schedule_at() callback pending is skipped this time.
  bool offer(const Board& b);
  // Newest snapshot at or before t, or nullptr if t is before the history.
  [[nodiscard]] const Snapshot* at_or_before(Picos t) const;
  // Forgets snapshots after t (the board went back there and runs another way).
  void truncate_after(Picos t);

  [[nodiscard]] std::size_t size() const { return ring_.size(); }
  [[nodiscard]] bool empty() const { return ring_.empty(); }
  [[nodiscard]] Picos oldest() const { return ring_.empty() ? 0 : ring_.front().time(); }
  [[nodiscard]] Picos newest() const { return ring_.empty() ? 0 : ring_.back().time(); }
  [[nodiscard]] const std::vector<Snapshot>& snapshots() const { return ring_; }

  // The thinning rule: which of the snapshots taken at `times` (oldest
  // first, at least 3) goes when the ring is full at time `now`. Never the
  // oldest or the newest.
  [[nodiscard]] static std::size_t thin(const std::vector<Picos>& times, Picos now);

 private:
  Picos interval_;
  std::size_t capacity_;
  std::vector<Snapshot> ring_;  // oldest first
};

}  // namespace vbsim
