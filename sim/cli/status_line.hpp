// The one-line board status a person asks for at the console (escape key
// then s) and the demo run ends with.
#pragma once

#include <string>

#include "session.hpp"

namespace vbsim::cli {

// e.g. "t=12.345 s  vol=1200 mV  DAC=1241 (1.000 V)  PC1=1.650 V  LED1=lit LED2=off"
[[nodiscard]] std::string status_line(Session& session);

}  // namespace vbsim::cli
