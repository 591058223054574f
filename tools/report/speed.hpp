// The simulator's speed, measured in-process the way the benchmark does:
// wall time of virtual seconds on an idle foreground, instructions per wall
// second on a busy one; median of several runs.
#pragma once

#include <string>

namespace vbreport {

struct Speed {
  bool ok = false;
  std::string error;
  double idle_ratio = 0;    // virtual seconds per wall second, idle test image
  double busy_ips = 0;      // instructions per wall second, busy test image
  double firmware_ratio = 0;  // the firmware itself, reporting with no input
  std::string idle_how, busy_how, firmware_how;
};

Speed measure_speed(int runs, const std::string& firmware_elf);

}  // namespace vbreport
