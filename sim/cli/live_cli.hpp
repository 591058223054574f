// The command-line options of the live run, and how they combine with
// --for into a LiveConfig (or none: a plain batch run).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "live.hpp"

namespace vbsim::cli {

struct LiveArgs {
  std::string serial = "stdio";
  std::vector<std::string> uarts;
  std::string control;
  std::string web;
  bool realtime = false;
  std::string speed;
  std::string encoding;
  bool no_wait = false;
  bool paused = false;
  bool status = false;
};

void add_live_options(CLI::App& app, LiveArgs& args);

// nullopt: a batch run as fast as possible with console bytes on stdout, as
// before any of these options existed. Throws ParseError for combinations
// that make no sense. stdin_is_data: stdin is a pipe or a file, whose bytes
// a batch run takes in as console input too.
[[nodiscard]] std::optional<LiveConfig> make_live_config(const LiveArgs& args, std::optional<Picos> run_for,
                                                         bool stdout_is_terminal, bool stdin_is_data = false);

}  // namespace vbsim::cli
