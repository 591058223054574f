#include "gdb_run.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "duration.hpp"
#include "gdb/monitor.hpp"
#include "gdb/protocol.hpp"
#include "stop.hpp"
#include "vbsim/debug.hpp"
#include "vbsim/timeline.hpp"

namespace vbsim::cli {

namespace {

// Virtual time a batch run covers between looks at the socket.
constexpr Picos kBatchSlice = 20 * kPicosPerMilli;
// Board time between snapshots of the history: a step back re-runs at most
// this much (about half a millisecond of wall time); each snapshot costs
// about 50 us, so recording keeps a free-running board near full speed.
constexpr Picos kHistoryInterval = 20 * kPicosPerMilli;
// The stop a lockup is reported with: a memory fault the core could not handle.
constexpr int kSigSegv = 11;
// Instructions single-stepped through a range between looks at the socket.
constexpr int kRangeSteps = 20000;
// Cycles replayed towards the present between looks at the socket.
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

// The board as the protocol's target. The debug port exists while a
// client is attached.
class BoardTarget final : public gdb::Target {
 public:
  BoardTarget(Session& session, Timeline& timeline) : session_(session), board_(session.board()), timeline_(timeline) {}

  void attach() {
    port_ = std::make_unique<DebugPort>(board_);
    timeline_.set_port(port_.get());
    lockup_told_ = board_.locked_up();  // found locked: the halt on attach says where
  }
  void release() {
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
  [[nodiscard]] bool attached() const { return port_ != nullptr; }
  [[nodiscard]] bool halted() const { return port_ && port_->halted(); }
  [[nodiscard]] bool range_stepping() const { return range_; }
  [[nodiscard]] bool replaying() const { return replay_; }

  // A slice of a continue through recorded history; at the present the
  // board runs on as usual.
  void replay() {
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
  [[nodiscard]] bool killed() const { return killed_; }

  // A lockup while the debugger lets the board run halts it there and is
  // reported, as a locked-up core waits for a debugger on the chip. Once
  // told, a continue lets the board's time run on with the core locked.
  bool halt_on_lockup(bool running) {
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
  [[nodiscard]] gdb::StopInfo last_stop() const { return stop_info(port_->last_stop(), kinds_); }

  std::function<void(const gdb::StopInfo&)> report;

  // A slice of range stepping; reports the stop when it leaves the range.
  void step_range() {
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

  std::uint32_t read_register(int n) override { return port_->read_register(n); }
  bool write_register(int n, std::uint32_t v) override {
    // Writes are inputs too: replays through this point make them again.
    timeline_.debugger_input([this, n, v] { port_->write_register(n, v); });
    return true;
  }
  bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override { return port_->read_memory(addr, out); }
  bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override {
    return record([this, addr, bytes = std::vector<std::uint8_t>(in.begin(), in.end())] {
      return port_->write_memory(addr, bytes);
    });
  }
  bool flash_erase(std::uint32_t addr, std::uint32_t len) override {
    return record([this, addr, len] { return port_->erase_flash(addr, len); });
  }
  bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) override {
    return record([this, addr, bytes = std::vector<std::uint8_t>(data.begin(), data.end())] {
      return port_->program_flash(addr, bytes);
    });
  }
  void flash_done() override {
    timeline_.debugger_input([this] { port_->flash_done(); });
  }

  bool insert_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) override {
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
  bool remove_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) override {
    switch (type) {
      case gdb::BreakType::Software:
      case gdb::BreakType::Hardware: kinds_.erase(addr & ~1u); return port_->remove_breakpoint(addr);
      default: return port_->remove_watchpoint(addr, len, watch_kind(type));
    }
  }

  void resume(const gdb::Resume& how) override {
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

  void interrupt() override {
    range_ = false;
    replay_ = false;
    port_->halt();
    report(stop_info(DebugStop{DebugStop::Kind::Halted}, kinds_));
  }

  std::string monitor(std::string_view command) override {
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
        std::snprintf(buf, sizeof buf, "time %s s, cycles %llu, instructions %llu",
                      format_seconds(board_.now()).c_str(), static_cast<unsigned long long>(board_.cycles()),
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

  void detach() override { release(); }
  void kill() override {
    release();
    killed_ = true;
  }

 private:
  static WatchKind watch_kind(gdb::BreakType t) {
    return t == gdb::BreakType::Read     ? WatchKind::Read
           : t == gdb::BreakType::Access ? WatchKind::Access
                                         : WatchKind::Write;
  }
  static std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
    return buf;
  }
  [[nodiscard]] bool breakpoint_at(std::uint32_t pc) const { return kinds_.contains(pc); }
  // A debugger's write, made now and on every replay through this point.
  template <typename F>
  bool record(F fn) {
    bool ok = false;
    timeline_.debugger_input([fn, &ok, first = true]() mutable {
      const bool r = fn();
      if (first) ok = r;
      first = false;
    });
    return ok;
  }
  std::string describe(const Stimulus& s) const {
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

  Session& session_;
  Board& board_;
  Timeline& timeline_;
  std::unique_ptr<DebugPort> port_;
  std::map<std::uint32_t, gdb::BreakType> kinds_;
  bool range_ = false;
  bool replay_ = false;
  bool replay_first_ = false;
  std::uint32_t range_start_ = 0, range_end_ = 0;
  bool killed_ = false;
  bool lockup_told_ = false;
};

// Server, protocol and target together; serve() is one turn of the loop.
class Link {
 public:
  Link(Session& session, const GdbOptions& options)
      : timeline_(session.board(), kHistoryInterval),
        target_(session, timeline_),
        server_(options.where, gdb::Server::Callbacks{
                                   [this](const std::string& peer) { connected(peer); },
                                   [this](std::string_view bytes) {
                                     if (protocol_) protocol_->feed(bytes);
                                   },
                                   [this] { lost_ = true; },
                               }),
        waiting_(options.wait) {
    target_.report = [this](const gdb::StopInfo& s) {
      if (protocol_) protocol_->stopped(s);
    };
    std::string host = server_.host();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    say("GDB server listening on " + host + ":" + std::to_string(server_.port()) +
        (waiting_ ? " (the board waits at the reset vector for a debugger)" : ""));
  }

  // Returns true while the board must not run (halted, or waiting for the
  // first debugger). wait_ms: how long to wait for the client when held.
  bool serve(int wait_ms) {
    const bool held_before = held();
    server_.poll(held_before && !target_.range_stepping() && !target_.replaying() ? wait_ms : 0);
    tidy();
    timeline_.tick();
    if (protocol_ && target_.halt_on_lockup(protocol_->running())) {
      tidy();  // halted there and reported
    } else if (protocol_ && protocol_->running()) {
      if (target_.replaying()) {
        target_.replay();
      } else if (target_.range_stepping()) {
        target_.step_range();
      } else if (target_.halted()) {
        protocol_->stopped(target_.last_stop());  // a breakpoint or watchpoint ended the run
      }
      tidy();
    }
    return held();
  }

  [[nodiscard]] bool held() const {
    return waiting_ || target_.range_stepping() || target_.replaying() || target_.halted();
  }
  [[nodiscard]] bool killed() const { return target_.killed(); }

  // The run is over: a client still attached hears that the board exited.
  void finish() {
    if (protocol_) {
      if (protocol_->running()) protocol_->stopped(gdb::StopInfo{gdb::StopInfo::Reason::Exited});
      server_.close_client();
      end_client("the run ended; debugger disconnected");
    }
  }

 private:
  void connected(const std::string& peer) {
    protocol_ = std::make_unique<gdb::Protocol>(target_, [this](std::string_view bytes) { server_.send(bytes); });
    target_.attach();
    waiting_ = false;
    lost_ = false;
    say("debugger attached from " + peer + "; the board is halted");
  }

  void tidy() {
    if (lost_) {
      end_client("debugger connection lost; the board runs on");
    } else if (protocol_ && protocol_->finished()) {
      server_.close_client();
      end_client(target_.killed() ? "debugger ended the run" : "debugger detached; the board runs on");
    }
  }

  void end_client(const std::string& why) {
    lost_ = false;
    protocol_.reset();
    target_.release();
    say(why);
  }

  Timeline timeline_;  // from the start of the run: what a debugger can go back through
  BoardTarget target_;
  std::unique_ptr<gdb::Protocol> protocol_;
  gdb::Server server_;
  bool waiting_;
  bool lost_ = false;
};

}  // namespace

int run_with_gdb(Session& session, const GdbOptions& options, std::optional<Picos> duration, const LiveRun& live) {
  Link link(session, options);
  session.set_hold([&link] { return link.held(); });
  Board& board = session.board();
  int status = 0;

  if (!live) {
    catch_stop_signals();
    const Picos end = duration.value_or(~Picos{0});
    while (stop_signal() == 0 && !link.killed() && board.now() < end) {
      if (link.serve(0)) {
        link.serve(100);
        continue;
      }
      const Picos now = board.now();
      session.run_to(now + std::min(end - now, kBatchSlice));
    }
    if (stop_signal() != 0) status = 128 + stop_signal();
  } else {
    status = live([&link](int wait_ms) {
      const bool held = link.serve(wait_ms);
      if (link.killed()) raise(SIGTERM);  // the loop's own way out
      return held && !link.killed();
    });
    if (link.killed()) status = 0;
  }
  link.finish();
  session.set_hold(nullptr);
  return status;
}

}  // namespace vbsim::cli
