// Interactive mode: this terminal is the board's serial console, and the
// board runs in step with the wall clock.
#pragma once

#include "session.hpp"

namespace vbsim::cli {

// Runs until the quit command or a termination signal. Returns the exit
// status: 0 on quit, 128 + signal number otherwise.
int run_interactive(Session& session);

}  // namespace vbsim::cli
