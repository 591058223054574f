// voltbench-sim --gdb: the board under a GDB server. Without --for the
// board runs in real time with its console as usual; with --for it runs as
// fast as it can for that long. A debugger may attach at any time (the
// board halts) and detach (it runs on).
#pragma once

#include <functional>
#include <optional>

#include "gdb/server.hpp"
#include "session.hpp"

namespace vbsim::cli {

struct GdbOptions {
  gdb::Endpoint where;
  bool wait = false;  // hold the board at the reset vector until a debugger attaches
};

// The live run (console, pacing) with a hook served every turn; returns the
// exit status.
using LiveRun = std::function<int(const std::function<bool(int)>& serve)>;

// Runs the live loop if one is given, else as fast as it goes until
// duration. Returns the exit status (0, or 128 + signal).
int run_with_gdb(Session& session, const GdbOptions& options, std::optional<Picos> duration, const LiveRun& live);

}  // namespace vbsim::cli
