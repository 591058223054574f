#include "gdb_target.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "duration.hpp"
#include "gdb/monitor.hpp"

namespace vbsim::cli {

namespace {

// The stop a lockup is reported with: a memory fault the core could not handle.
constexpr int kSigSegv = 11;
// Instructions single-stepped through a range in one turn.
constexpr int kRangeSteps = 20000;
// Cycles replayed towards the present in one turn.
constexpr std::uint64_t kReplaySlice = 2'000'000;

void say(const std::string& text) { std::fprintf(stderr, "voltbench-sim: %s\n", text.c_str()); }

gdb::StopInfo stop_info(const DebugStop& s, const std::map<std::uint32_t, gdb::BreakType>& kinds) {
  gdb::StopInfo out;
  switch (s.kind) {
    case DebugStop::Kind::Halted:
      out.signal = 2;  // SIGINT: interrupted
      break;
    case DebugStop::Kind::Breakpoint: {
      out.reason = gdb::StopInfo::Reason::Breakpoint;
      const auto it = kinds.find(s.addr);
      out.type = it == kinds.end() ? gdb::BreakType::Software : it->second;
      break;
    }
    case DebugStop::Kind::Watchpoint:
      out.reason = gdb::StopInfo::Reason::Watchpoint;
      out.addr = s.addr;
      out.type = s.access == WatchKind::Read     ? gdb::BreakType::Read
                 : s.access == WatchKind::Access ? gdb::BreakType::Access
                                                 : gdb::BreakType::Write;
      if (s.by_dma) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "watchpoint at 0x%08x: written by %s, not by the processor",
                      static_cast<unsigned>(s.addr), s.master.c_str());
        out.note = buf;
      }
      break;
    default: break;  // a step, a BKPT, a reset: SIGTRAP
  }
  return out;
}

WatchKind watch_kind(gdb::BreakType t) {
  return t == gdb::BreakType::Read     ? WatchKind::Read
         : t == gdb::BreakType::Access ? WatchKind::Access
                                       : WatchKind::Write;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// A debugger's write, made now and on every replay through this point.
template <typename F>
bool BoardTarget::record(F fn) {
  bool ok = false;
  timeline_.debugger_input([fn, &ok, first = true]() mutable {
    const bool r = fn();
    if (first) ok = r;
    first = false;
  });
  return ok;
}

void BoardTarget::attach() {
  port_ = std::make_unique<DebugPort>(board_);
  timeline_.set_port(port_.get());
  lockup_told_ = board_.locked_up();  // found locked: the halt on attach says where
}

void BoardTarget::release() {
  if (port_ && timeline_.replaying()) {
    // Left in the past, the board carries on from there: that is its present now.
    timeline_.debugger_input([] {});
  }
  timeline_.set_port(nullptr);
  port_.reset();  // breakpoints and watchpoints go with it; the board runs on
  kinds_.clear();
  range_ = false;
  replay_ = false;
}

// A slice of a continue through recorded history; at the present the
// board runs on as usual.
void BoardTarget::replay() {
  const auto stop = timeline_.replay_slice(kReplaySlice, replay_first_);
  replay_first_ = false;
  if (!stop) return;
  replay_ = false;
  const std::uint32_t pc = port_->read_register(DebugPort::kPc);
  if (stop->kind != DebugStop::Kind::Step) {
    report(stop_info(*stop, kinds_));
  } else if (breakpoint_at(pc)) {
    report(stop_info(DebugStop{DebugStop::Kind::Breakpoint, pc}, kinds_));  // the present is at one
  } else {
    port_->resume();
  }
}

// A lockup while the debugger lets the board run halts it there and is
// reported, as a locked-up core waits for a debugger on the chip. Once
// told, a continue lets the board's time run on with the core locked.
bool BoardTarget::halt_on_lockup(bool running) {
  if (!board_.locked_up()) {
    lockup_told_ = false;  // brought back by a reset: the next lockup is news
    return false;
  }
  if (lockup_told_ || !running) return false;
  lockup_told_ = true;
  range_ = false;
  replay_ = false;
  port_->halt();
  gdb::StopInfo info;
  info.signal = kSigSegv;
  info.note = "the processor locked up at " + format_seconds(board_.now()) + " s, pc " +
              hex(port_->read_register(DebugPort::kPc)) + "; it stays locked until a reset (monitor reset halt)";
  say(info.note);
  report(info);
  return true;
}

gdb::StopInfo BoardTarget::last_stop() const { return stop_info(port_->last_stop(), kinds_); }

// A slice of range stepping; reports the stop when it leaves the range.
void BoardTarget::step_range() {
  for (int i = 0; i < kRangeSteps && range_; ++i) {
    const DebugStop s = timeline_.step_forward();
    const std::uint32_t pc = port_->read_register(DebugPort::kPc);
    if (s.kind != DebugStop::Kind::Step || pc < range_start_ || pc >= range_end_ || breakpoint_at(pc)) {
      range_ = false;
      gdb::StopInfo info = stop_info(s, kinds_);
      if (s.kind == DebugStop::Kind::Step && breakpoint_at(pc)) {
        info.reason = gdb::StopInfo::Reason::Breakpoint;
        info.type = kinds_.at(pc);
      }
      report(info);
    }
  }
}

std::uint32_t BoardTarget::read_register(int n) { return port_->read_register(n); }

bool BoardTarget::write_register(int n, std::uint32_t v) {
  // Writes are inputs too: replays through this point make them again.
  timeline_.debugger_input([this, n, v] { port_->write_register(n, v); });
  return true;
}

bool BoardTarget::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) { return port_->read_memory(addr, out); }

bool BoardTarget::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
  return record([this, addr, bytes = std::vector<std::uint8_t>(in.begin(), in.end())] {
    return port_->write_memory(addr, bytes);
  });
}

bool BoardTarget::flash_erase(std::uint32_t addr, std::uint32_t len) {
  return record([this, addr, len] { return port_->erase_flash(addr, len); });
}

bool BoardTarget::flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) {
  return record([this, addr, bytes = std::vector<std::uint8_t>(data.begin(), data.end())] {
    return port_->program_flash(addr, bytes);
  });
}

void BoardTarget::flash_done() {
  timeline_.debugger_input([this] { port_->flash_done(); });
}

bool BoardTarget::insert_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) {
  switch (type) {
    case gdb::BreakType::Software:
    case gdb::BreakType::Hardware:
      port_->add_breakpoint(addr);
      kinds_[addr & ~1u] = type;
      return true;
    default:
      if (len == 0) return false;
      port_->add_watchpoint(addr, len, watch_kind(type));
      return true;
  }
}

bool BoardTarget::remove_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) {
  switch (type) {
    case gdb::BreakType::Software:
    case gdb::BreakType::Hardware: kinds_.erase(addr & ~1u); return port_->remove_breakpoint(addr);
    default: return port_->remove_watchpoint(addr, len, watch_kind(type));
  }
}

void BoardTarget::resume(const gdb::Resume& how) {
  switch (how.mode) {
    case gdb::Resume::Mode::Continue:
      if (timeline_.replaying()) {
        replay_ = true;  // served a slice at a time (replay())
        replay_first_ = true;
      } else {
        port_->resume();
      }
      break;
    case gdb::Resume::Mode::Step: report(stop_info(timeline_.step_forward(), kinds_)); break;
    case gdb::Resume::Mode::ReverseStep: {
      gdb::StopInfo info;
      info.history_begin = !timeline_.step_back();
      report(info);
      break;
    }
    case gdb::Resume::Mode::ReverseContinue: {
      const auto stop = timeline_.continue_back();
      gdb::StopInfo info = stop ? stop_info(*stop, kinds_) : gdb::StopInfo{};
      info.history_begin = !stop;
      report(info);
      break;
    }
    case gdb::Resume::Mode::Range:
      range_ = true;
      range_start_ = how.start;
      range_end_ = how.end;
      break;
  }
}

void BoardTarget::interrupt() {
  range_ = false;
  replay_ = false;
  port_->halt();
  report(stop_info(DebugStop{DebugStop::Kind::Halted}, kinds_));
}

std::string BoardTarget::monitor(std::string_view command) {
  const gdb::MonitorCommand cmd = gdb::parse_monitor(command);
  using K = gdb::MonitorCommand::Kind;
  switch (cmd.kind) {
    case K::Help: return std::string(gdb::kMonitorHelp);
    case K::Reset:
    case K::ResetHalt:
      timeline_.debugger_input([this] { port_->reset(); });
      return "system reset: halted at the reset vector (" + hex(port_->read_register(DebugPort::kPc)) + ")";
    case K::Time: {
      char buf[160];
      std::snprintf(buf, sizeof buf, "time %s s, cycles %llu, instructions %llu", format_seconds(board_.now()).c_str(),
                    static_cast<unsigned long long>(board_.cycles()),
                    static_cast<unsigned long long>(board_.instructions()));
      return buf;
    }
    case K::State: return session_.state_json();
    case K::History: return timeline_.describe();
    case K::Goto:
      if (!timeline_.go_to_time(cmd.time)) {
        throw std::runtime_error("goto: " + format_seconds(cmd.time) + " s is outside the recorded history (" +
                                 timeline_.describe() + ")");
      }
      return "at " + format_seconds(board_.now()) + " s, pc " + hex(port_->read_register(DebugPort::kPc)) +
             (timeline_.replaying() ? " (in the recorded history; continue replays it)" : "");
    case K::Stimuli: break;
  }
  std::string said;
  for (Stimulus s : cmd.stimuli) {
    if (s.at == 0) {
      session_.apply(s);
    } else {
      s.at += board_.now();
      session_.schedule(s);
    }
    if (!said.empty()) said += ", ";
    said += describe(s);
  }
  return said;
}

void BoardTarget::kill() {
  release();
  killed_ = true;
}

std::string BoardTarget::describe(const Stimulus& s) const {
  const std::string when = s.at == 0 ? "now" : "at " + format_seconds(s.at) + " s";
  switch (s.kind) {
    case Stimulus::Kind::KeyDown: return "KEY" + std::to_string(s.key) + " down " + when;
    case Stimulus::Kind::KeyUp: return "KEY" + std::to_string(s.key) + " up " + when;
    case Stimulus::Kind::Send: return std::to_string(s.bytes.size()) + " bytes to the console " + when;
    case Stimulus::Kind::Adc: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s = %.3f V %s", s.pin.empty() ? "PC1" : s.pin.c_str(), s.volts, when.c_str());
      return buf;
    }
  }
  return {};
}

void BoardTarget::turn(bool running) {
  if (halt_on_lockup(running) || !running) return;
  if (replaying()) {
    replay();
  } else if (range_stepping()) {
    step_range();
  } else if (halted()) {
    report(last_stop());  // a breakpoint or watchpoint ended the run
  }
}

}  // namespace vbsim::cli
