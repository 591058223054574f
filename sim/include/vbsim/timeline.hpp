// Going back in time on a board under a debugger: a history of snapshots
// (vbsim/history.hpp) and a log of every input that reached the board from
// outside, with the cycle it came at. A point in the past is reached by
// restoring the nearest earlier snapshot and running forward again,
// feeding the logged inputs back at their cycles; the board is
// deterministic, so it passes through the very same states. Positions are
// cycle counts (Board::cycles()): every instruction, exception entry and
// wait in sleep moves it on, so no two stops share one.
//
// While the board is behind the furthest point it has reached (the
// present), running forward replays: the logged inputs come back at their
// cycles and records (console bytes, pins, ...) are not told again. A new
// input there makes a new history: what was logged after it is forgotten
// and the present is where the board is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vbsim/board.hpp"
#include "vbsim/debug.hpp"
#include "vbsim/history.hpp"

namespace vbsim {

class Timeline {
 public:
  // Starts recording the board from where it is (hooks its inputs).
  explicit Timeline(Board& board, Picos interval = 5 * kPicosPerMilli, std::size_t capacity = 256);
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // The debugger's port while one is attached (reverse operations need one).
  void set_port(DebugPort* port) { port_ = port; }

  // Between runs, as often as convenient: takes a snapshot when one is due
  // and moves the present along. Cheap when nothing is due.
  void tick();

  // A change a debugger made that the board's API does not carry
  // (registers, memory as the debug port writes it, flash programming, a
  // reset): fn does it, now and on every replay through this point.
  void debugger_input(std::function<void()> fn);

  [[nodiscard]] std::uint64_t present() const { return present_; }
  [[nodiscard]] bool replaying() const;
  // Oldest position the board can go back to.
  [[nodiscard]] std::uint64_t earliest() const;
  [[nodiscard]] Picos earliest_time() const { return history_.oldest(); }
  [[nodiscard]] const History& history() const { return history_; }
  [[nodiscard]] std::size_t inputs_logged() const { return log_.size(); }

  // --- moving (the board halted under the port) ---
  // One stop back: the position the last step forward started from.
  // False (and the board stays) at the start of the history.
  bool step_back();
  // Back to the latest breakpoint, watchpoint or BKPT stop before now; a
  // watchpoint stops before the access (at the instruction that made it).
  // Without one, to the start of the history: nullopt.
  std::optional<DebugStop> continue_back();
  // To the first instruction boundary at or after virtual time t, within
  // [earliest_time(), the present]. False if t is outside.
  bool go_to_time(Picos t);

  // Forward from the past: one step, or a run towards the present that
  // stops at a breakpoint or watchpoint (returned), or at the present
  // (Step) after at most `slice` cycles (nullopt: not there yet). A
  // breakpoint at the PC stops a slice at once unless it is the first of
  // the run (as DebugPort::resume() steps over it); one at the present's PC
  // is the caller's to see. Outside replay step_forward() is DebugPort::step().
  DebugStop step_forward();
  std::optional<DebugStop> replay_slice(std::uint64_t slice, bool first);

  // How far back the board can go and where it is, in one line.
  [[nodiscard]] std::string describe() const;

 private:
  struct Entry {
    std::uint64_t cycle;
    std::optional<Board::Input> input;  // else a debugger's change
    std::function<void()> fn;
  };
  void record(Entry e);
  void restore(const Snapshot& s);
  // Applies logged inputs due at or before the current cycle.
  void feed();
  // Forward to cycle c, breakpoints passed over, inputs fed.
  void forward_to(std::uint64_t c);
  // Forward to c stopping at the first hit before it (nullopt at c).
  std::optional<DebugStop> forward_hit(std::uint64_t c, bool skip_here);
  [[nodiscard]] const Snapshot* snapshot_before(std::uint64_t c) const;  // cycles < c
  void mute(bool on);
  DebugPort& port() const;

  Board& board_;
  History history_;
  DebugPort* port_ = nullptr;
  std::vector<Entry> log_;
  std::size_t next_ = 0;                                  // first log entry not applied on the current path
  std::map<std::uint64_t, std::size_t> log_at_snapshot_;  // snapshot cycle -> log entries before it
  std::uint64_t present_ = 0;
  Picos present_time_ = 0;
  bool replaying_input_ = false;
  Board::RecordFn listener_;  // held back while muted
  bool muted_ = false;
};

}  // namespace vbsim
