#include "vbsim/timeline.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/machine.hpp"

namespace vbsim {

namespace {

// Cycles run before the target at full speed is left to single steps: a
// full-speed run may stop within a sleep, where a step would not.
constexpr std::uint64_t kStepWindow = 64;

bool is_hit(const DebugStop& s) {
  return s.kind == DebugStop::Kind::Breakpoint || s.kind == DebugStop::Kind::Watchpoint ||
         s.kind == DebugStop::Kind::Bkpt;
}

}  // namespace

Timeline::Timeline(Board& board, Picos interval, std::size_t capacity)
    : board_(board), history_(interval, capacity), present_(board.cycles()) {
  board_.on_input([this](const Board::Input& in) {
    if (replaying_input_) return;
    record(Entry{board_.cycles(), in, {}});
  });
  tick();
}

Timeline::~Timeline() {
  mute(false);
  board_.on_input(nullptr);
}

DebugPort& Timeline::port() const {
  if (!port_) throw std::logic_error("going back in time needs a debugger attached");
  return *port_;
}

bool Timeline::replaying() const { return board_.cycles() < present_; }

std::uint64_t Timeline::earliest() const {
  return history_.empty() ? board_.cycles() : history_.snapshots().front().cycles();
}

void Timeline::mute(bool on) {
  if (on == muted_) return;
  RecordFn& cb = board_.impl_->rec.observers().callback;
  if (on) {
    listener_ = std::move(cb);
    cb = nullptr;
  } else {
    cb = std::move(listener_);
    listener_ = nullptr;
  }
  muted_ = on;
}

void Timeline::tick() {
  const std::uint64_t now = board_.cycles();
  if (now >= present_) {
    present_ = now;
    present_time_ = board_.now();
    mute(false);
  }
  if (now < present_) return;  // the past has its snapshots already
  if (history_.offer(board_)) log_at_snapshot_[history_.snapshots().back().cycles()] = log_.size();
}

void Timeline::record(Entry e) {
  if (board_.cycles() < present_ || next_ < log_.size()) {
    // A new input in the past: the history after it no longer happens.
    log_.resize(next_);
    history_.truncate_after(board_.now());
    std::erase_if(log_at_snapshot_, [&](const auto& kv) { return kv.first > board_.cycles(); });
    present_ = board_.cycles();
    present_time_ = board_.now();
    mute(false);
  }
  log_.push_back(std::move(e));
  next_ = log_.size();
}

void Timeline::debugger_input(std::function<void()> fn) {
  replaying_input_ = true;  // what fn does through the board is this one input
  try {
    fn();
  } catch (...) {
    replaying_input_ = false;
    throw;
  }
  replaying_input_ = false;
  record(Entry{board_.cycles(), std::nullopt, std::move(fn)});
}

void Timeline::feed() {
  const std::uint64_t now = board_.cycles();
  while (next_ < log_.size() && log_[next_].cycle <= now) {
    Entry& e = log_[next_++];
    replaying_input_ = true;
    if (e.input) {
      board_.apply(*e.input);
    } else {
      e.fn();
    }
    replaying_input_ = false;
  }
}

const Snapshot* Timeline::snapshot_before(std::uint64_t c) const {
  const auto& ring = history_.snapshots();
  for (auto it = ring.rbegin(); it != ring.rend(); ++it)
    if (it->cycles() < c) return &*it;
  return nullptr;
}

void Timeline::restore(const Snapshot& s) {
  mute(true);
  board_.restore(s);
  const auto it = log_at_snapshot_.find(s.cycles());
  next_ = it == log_at_snapshot_.end() ? 0 : it->second;
  port().halt();
}

std::optional<DebugStop> Timeline::forward_hit(std::uint64_t c, bool skip_here) {
  for (;;) {
    feed();
    const std::uint64_t now = board_.cycles();
    if (now >= c) return std::nullopt;
    std::uint64_t to = c;
    if (next_ < log_.size()) to = std::min(to, log_[next_].cycle);
    const DebugStop s = port().run_to(to, skip_here);
    if (is_hit(s)) return s;
    skip_here = false;  // arrived here running: a breakpoint here is a hit
  }
}

void Timeline::forward_to(std::uint64_t c) {
  bool skip_here = true;
  while (forward_hit(c, skip_here)) skip_here = true;
}

bool Timeline::step_back() {
  DebugPort& p = port();
  const std::uint64_t target = board_.cycles();
  const Snapshot* s = snapshot_before(target);
  if (!s) return false;
  Snapshot snap = *s;  // a copy: the ring may thin while we go
  // The stops before the target are found stepping from a landing point up
  // to `goal`: the target, or the start of a locked stretch known to run
  // from there to the target without a stop.
  std::uint64_t goal = target;
  // One stop forward; false if the core is locked up. A locked-up core
  // executes nothing while its time runs on: up to the next input (a reset
  // may bring it back) or the goal, that stretch is one stop, and its
  // start the stop.
  const auto next_stop = [&] {
    const std::uint64_t before = board_.cycles();
    p.step();
    feed();
    if (board_.cycles() != before) return true;
    std::uint64_t to = goal;
    if (next_ < log_.size()) to = std::min(to, log_[next_].cycle);
    forward_to(to);
    return false;
  };
  for (std::uint64_t window = kStepWindow;; window *= 8) {
    const std::uint64_t land = std::max(snap.cycles(), goal > window ? goal - window : 0);
    restore(snap);
    forward_to(land);
    std::vector<std::uint64_t> stops{board_.cycles()};
    bool locked_at_land = false;
    while (board_.cycles() < goal) {
      if (!next_stop() && stops.size() == 1) locked_at_land = true;
      stops.push_back(board_.cycles());
    }
    if (stops.size() < 2) continue;  // landed on the goal itself: from further back
    const std::size_t steps = stops.size() - 2;
    if (steps == 0 && locked_at_land) {
      // Locked from the landing point on: the stretch began before it.
      goal = land;
      if (land > snap.cycles()) continue;
      // Back over the snapshots taken while it stayed locked, to one before
      // the stretch (or one with an input after it, which may have reset it).
      for (;;) {
        const Snapshot* earlier = snapshot_before(snap.cycles());
        if (earlier == nullptr) {
          // Locked since the oldest snapshot: as far back as the history goes.
          restore(snap);
          forward_to(snap.cycles());
          return true;
        }
        const auto from = log_at_snapshot_.find(earlier->cycles()), to = log_at_snapshot_.find(snap.cycles());
        const bool inputs_between =
            from == log_at_snapshot_.end() || to == log_at_snapshot_.end() || from->second != to->second;
        const Snapshot at = *earlier;
        restore(at);
        const bool locked = board_.locked_up();
        snap = at;
        if (inputs_between || !locked) break;
        goal = snap.cycles();
      }
      window = kStepWindow / 8;  // the next turn looks just before the goal
      continue;
    }
    // The landing point may lie within a sleep that began before it: then
    // the stop before the target is where that sleep began, further back.
    if (steps == 0 && land > snap.cycles()) continue;
    restore(snap);
    forward_to(land);
    for (std::size_t i = 0; i < steps; ++i) next_stop();
    return true;
  }
}

std::optional<DebugStop> Timeline::continue_back() {
  port();
  const std::uint64_t from = board_.cycles();
  std::uint64_t end = from;
  for (;;) {
    const Snapshot* s = snapshot_before(end);
    if (!s) break;
    const Snapshot snap = *s;
    restore(snap);
    // Every hit in [snapshot, end), and the last one before `from`.
    std::optional<std::uint64_t> last;
    DebugStop last_stop;
    bool skip_here = false;  // a breakpoint right at the snapshot counts
    while (auto hit = forward_hit(end, skip_here)) {
      if (board_.cycles() >= from) break;
      last = board_.cycles();
      last_stop = *hit;
      skip_here = true;
    }
    if (last) {
      restore(snap);
      skip_here = false;
      while (board_.cycles() < *last) {
        if (!forward_hit(*last + 1, skip_here)) break;
        skip_here = true;
      }
      if (last_stop.kind == DebugStop::Kind::Watchpoint) {
        // Backwards, a watchpoint shows the access about to happen.
        step_back();
      }
      return last_stop;
    }
    end = snap.cycles();
  }
  // No hit: the start of the history.
  if (!history_.empty()) {
    restore(history_.snapshots().front());
    feed();
  }
  return std::nullopt;
}

bool Timeline::go_to_time(Picos t) {
  port();
  if (history_.empty() || t < history_.oldest()) return false;
  core::Machine& m = *board_.impl_;
  if (t > present_time_) return false;
  const auto& ring = history_.snapshots();
  const Snapshot* s = &ring.front();
  for (const Snapshot& x : ring)
    if (x.time() <= t) s = &x;
  const Snapshot snap = *s;
  restore(snap);
  // Where t falls depends on HCLK, which may change on the way: aim again
  // after every short reach (exact while the clock stays or speeds up; one
  // that slows down within a reach may take it past t).
  constexpr std::uint64_t kReach = 100'000;
  for (;;) {
    const std::uint64_t c = std::min(m.clock.cycles_for(t), present_);
    if (board_.cycles() >= c) break;
    forward_to(std::min(c, board_.cycles() + kReach));
  }
  mute(replaying());
  return true;
}

DebugStop Timeline::step_forward() {
  DebugStop s = port().step();
  feed();
  tick();
  return s;
}

std::optional<DebugStop> Timeline::replay_slice(std::uint64_t slice, bool first) {
  const std::uint64_t now = board_.cycles();
  const std::uint64_t to = std::min(present_, now + slice);
  if (auto hit = forward_hit(to, first)) {
    tick();
    return hit;
  }
  tick();
  if (board_.cycles() >= present_) return DebugStop{DebugStop::Kind::Step};
  return std::nullopt;
}

std::string Timeline::describe() const {
  const auto seconds = [](Picos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(t) / static_cast<double>(kPicosPerSecond));
    return std::string(buf);
  };
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "history: back to %s s (cycle %llu), %zu snapshots, %zu inputs logged; now at %s s "
                "(cycle %llu)",
                seconds(history_.oldest()).c_str(), static_cast<unsigned long long>(earliest()), history_.size(),
                log_.size(), seconds(board_.now()).c_str(), static_cast<unsigned long long>(board_.cycles()));
  std::string out = buf;
  if (replaying()) {
    std::snprintf(buf, sizeof buf, "; replaying: the present is at cycle %llu",
                  static_cast<unsigned long long>(present_));
    out += buf;
  }
  return out;
}

}  // namespace vbsim
