// Interactive mode: this terminal is the board's serial console, and the
// board runs in step with the wall clock.
#pragma once

#include <functional>

#include "session.hpp"

namespace vbsim::cli {

// Runs until the quit command or a termination signal. Returns the exit
// status: 0 on quit, 128 + signal number otherwise. serve, if given, is
// called every turn with how long it may wait (ms); while it returns true
// the board is held and does not run.
int run_interactive(Session& session, const std::function<bool(int)>& serve = {});

}  // namespace vbsim::cli
