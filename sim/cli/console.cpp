#include "console.hpp"

#include <unistd.h>

#include "live.hpp"

namespace vbsim::cli {

int run_interactive(Session& session) {
  LiveConfig config;
  config.keyboard = true;
  config.display = isatty(1) ? ConsoleEncoding::Gb2312 : ConsoleEncoding::Raw;
  return run_live(session, config);
}

}  // namespace vbsim::cli
