// The simulator's speed, measured in-process with vbsim-bench's own
// measurement (same images, spans and warm-ups): virtual seconds per wall
// second on the idle test image and on the firmware, executed (not skipped)
// instructions per wall second on the busy test image; median of several
// runs, with processor-time figures beside the wall-clock ones.
#pragma once

#include <string>

namespace vbreport {

struct Speed {
  bool ok = false;
  std::string error;
  double idle_ratio = 0, idle_ratio_cpu = 0;
  double busy_ips = 0, busy_ips_cpu = 0;
  double firmware_ratio = 0, firmware_ratio_cpu = 0;
  std::string idle_how, busy_how, firmware_how;
};

Speed measure_speed(int runs, const std::string& firmware_elf);

}  // namespace vbreport
