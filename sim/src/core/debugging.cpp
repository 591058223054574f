// Halting, stepping, breakpoints and watchpoints. Breakpoints are the
// processor's own (checked before an instruction runs); watchpoints watch
// every data access while any is set and stop the run just after the
// accessing instruction.
#include "core/debugging.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "core/machine.hpp"

namespace vbsim::core {

namespace {

// The longest wait in sleep one step covers.
constexpr Picos kMaxSleepStep = 1 * kPicosPerSecond;

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b) + blen &&
         static_cast<std::uint64_t>(b) < static_cast<std::uint64_t>(a) + alen;
}

}  // namespace

void Debugging::attach() {
  if (m_.clock.running()) throw std::logic_error("a debugger cannot attach from inside a run");
  if (attached_) throw std::logic_error("the board already has a debugger attached");
  attached_ = true;
  halted_ = true;  // a debugger attaches to a halted board
  stop_ = DebugStop{DebugStop::Kind::Halted};
  m_.map.set_watcher(this);
}

void Debugging::detach() {
  clear_breakpoints_and_watchpoints();
  m_.map.set_watcher(nullptr);
  attached_ = false;
  halted_ = false;
  stop_ = DebugStop{};
}

void Debugging::halt(const DebugStop& why) {
  stop_ = why;
  halted_ = true;
  m_.clock.request_stop();
}

// A breakpoint at the resume point does not stop the first instruction.
void Debugging::arm_skip() { m_.cpu.skip_breakpoint_once(m_.pc()); }

void Debugging::resume() {
  arm_skip();
  stop_ = DebugStop{};
  halted_ = false;
}

DebugStop Debugging::last_stop() const {
  if (stop_.kind == DebugStop::Kind::Breakpoint && m_.pc() != stop_.addr) return DebugStop{DebugStop::Kind::Step};
  return stop_;
}

DebugStop Debugging::step() {
  arm_skip();
  stop_ = DebugStop{DebugStop::Kind::Step};
  halted_ = false;  // a hit during the step halts it again, with its reason
  m_.step_one(m_.clock.now() + kMaxSleepStep);
  halted_ = true;
  if (stop_.kind == DebugStop::Kind::None) stop_ = DebugStop{DebugStop::Kind::Step};
  return stop_;
}

DebugStop Debugging::run_to(std::uint64_t cycle, bool skip_here) {
  if (skip_here) {
    arm_skip();
  } else {
    m_.cpu.cancel_breakpoint_skip();
  }
  stop_ = DebugStop{};
  halted_ = false;
  // The run is bounded in time: a change of HCLK on the way moves the time
  // the cycle falls at, so each turn ends there and the next one aims again.
  Clock& clock = m_.clock;
  while (!halted_ && clock.cycles() < cycle) {
    const VirtualTime before = clock.vtime();
    const std::function<bool()> rebased = [&clock, &before] {
      return clock.vtime().hclk != before.hclk || clock.vtime().cycle_base != before.cycle_base;
    };
    m_.advance(clock.time_of(cycle), &rebased);
  }
  if (!halted_) stop_ = DebugStop{DebugStop::Kind::Step};
  halted_ = true;
  clock.request_stop();
  return stop_;
}

void Debugging::add_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (breakpoints_.insert(addr).second) m_.cpu.set_breakpoint(addr, true);
}

bool Debugging::remove_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (breakpoints_.erase(addr) == 0) return false;
  m_.cpu.set_breakpoint(addr, false);
  return true;
}

void Debugging::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  if (len == 0) throw std::invalid_argument("watchpoint of no bytes");
  watches_.push_back(Watch{addr, len, kind});
  m_.cpu.watch_data(true);
}

bool Debugging::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  const auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; });
  if (it == watches_.end()) return false;
  watches_.erase(it);
  m_.cpu.watch_data(!watches_.empty());
  return true;
}

void Debugging::clear_breakpoints_and_watchpoints() {
  for (const std::uint32_t addr : breakpoints_) m_.cpu.set_breakpoint(addr, false);
  breakpoints_.clear();
  watches_.clear();
  m_.cpu.watch_data(false);
}

// ------------------------------------------------------------- the run's side

bool Debugging::bkpt(std::uint32_t pc) {
  if (!attached_) return false;
  halt(DebugStop{DebugStop::Kind::Bkpt, pc});
  return true;
}

void Debugging::breakpoint(std::uint32_t pc) { halt(DebugStop{DebugStop::Kind::Breakpoint, pc}); }

// The instruction completes; the run stops right after it.
void Debugging::accessed(std::uint32_t addr, unsigned size, bool write) {
  if (halted_) return;
  for (const Watch& w : watches_) {
    const bool kind_ok = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
    if (!kind_ok || !overlaps(addr, size, w.addr, w.len)) continue;
    halt(DebugStop{DebugStop::Kind::Watchpoint, w.addr, w.kind});
    return;
  }
}

void Debugging::dma_wrote(std::uint32_t addr, unsigned size) {
  if (halted_) return;
  for (const Watch& w : watches_) {
    if (w.kind == WatchKind::Read || !overlaps(addr, size, w.addr, w.len)) continue;
    DebugStop s{DebugStop::Kind::Watchpoint, w.addr, w.kind};
    s.by_dma = true;
    s.master = "DMA";
    halt(s);
    return;
  }
}

}  // namespace vbsim::core
