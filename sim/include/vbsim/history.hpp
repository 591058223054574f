// A bounded ring of snapshots of one board: one every `interval` of virtual
// time while it runs, thinned when full so that recent time stays dense and
// older time sparser, while the start of the history is always kept.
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

  // The thinning rule, by position alone: which of `count` snapshots
  // (oldest first) a full ring keeps. Every second one of the older half
  // goes; the oldest stays.
  [[nodiscard]] static std::vector<bool> thin(std::size_t count);

 private:
  Picos interval_;
  std::size_t capacity_;
  std::vector<Snapshot> ring_;  // oldest first
};

}  // namespace vbsim
