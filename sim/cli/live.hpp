// The live run: the board in step with the wall clock (or as fast as it
// goes), its console on this terminal, a pty or TCP, and a control socket,
// all served from one poll() loop in this thread. The board is only ever
// touched between run steps, so every outside input lands at a definite
// virtual time: the board's time when the loop takes it.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "display_decoder.hpp"
#include "live_options.hpp"
#include "session.hpp"

namespace vbsim::cli {

struct LiveConfig {
  std::optional<double> speed = 1.0;  // nullopt: as fast as possible
  Endpoint serial;                    // Stdio: this program's stdin/stdout
  std::vector<UartEndpoint> uarts;    // the other serial ports opened to the outside
  std::optional<Endpoint> control;
  std::optional<Endpoint> web;                     // the panel (needs control: the page is a control client)
  std::optional<Picos> until;                      // --for: end at this virtual time
  bool keyboard = false;                           // stdin is the console's input (with the escape key)
  ConsoleEncoding display = ConsoleEncoding::Raw;  // console text on stdout
  bool wait_for_client = true;                     // pty/TCP: hold the board until a client is there
  bool start_paused = false;
  // Called every turn with how long it may wait (ms); while it returns true
  // the board is held (a debugger has it) and virtual time stands still.
  std::function<bool(int)> serve;
};

// Runs until --for's end, quit (escape key or control) or a termination
// signal; returns the exit status (0, or 128 + signal number).
int run_live(Session& session, const LiveConfig& config);

}  // namespace vbsim::cli
