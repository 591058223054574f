#include "console.hpp"

#include <unistd.h>

#include "live.hpp"

namespace vbsim::cli {

// The live run with this terminal as the console and nothing else.
int run_interactive(Session& session, const std::function<bool(int)>& serve) {
  LiveConfig config;
  config.keyboard = true;
  config.display = isatty(1) ? ConsoleEncoding::Gb2312 : ConsoleEncoding::Raw;
  config.serve = serve;
  return run_live(session, config);
}

}  // namespace vbsim::cli
