// Termination signals (SIGINT, SIGTERM, SIGHUP) end a run at the current
// virtual time instead of killing the process, so every output can still be
// completed. The handler only notes the signal; the run loops look at it.
#pragma once

namespace vbsim::cli {

// Installs the handler for the three signals (idempotent).
void catch_stop_signals();

// The first termination signal received, 0 while none has come.
[[nodiscard]] int stop_signal();

}  // namespace vbsim::cli
