#include "gdb_run.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "duration.hpp"
#include "gdb/protocol.hpp"
#include "gdb_target.hpp"
#include "stop.hpp"
#include "vbsim/timeline.hpp"

namespace vbsim::cli {

namespace {

// Virtual time a batch run covers between looks at the socket.
constexpr Picos kBatchSlice = 20 * kPicosPerMilli;
// Board time between snapshots of the history: a step back re-runs at most
// this much (about half a millisecond of wall time); each snapshot costs
// about 50 us, so recording keeps a free-running board near full speed.
constexpr Picos kHistoryInterval = 20 * kPicosPerMilli;

void say(const std::string& text) { std::fprintf(stderr, "voltbench-sim: %s\n", text.c_str()); }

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
    if (protocol_) {
      target_.turn(protocol_->running());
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
