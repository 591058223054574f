// The simulator's speed, measured in-process with vbsim-bench's own
// measurement (same images, spans and warm-ups): virtual seconds per wall
// second on the idle test image and on the firmware, executed (not skipped)
// instructions per wall second on the busy test image; median of several
// runs, with processor-time figures beside the wall-clock ones.
#pragma once

#include <cstdint>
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

// CoreMark on the simulator against QEMU (vbsim-coremark's measurement), and
// the firmware idle from power-on: processor time only, medians of runs.
struct Peer {
  bool sim_ok = false, qemu_ok = false;
  std::string sim_error, qemu_error;
  double sim_cpu_s = 0, qemu_cpu_s = 0;
  std::uint64_t cycles = 0;
  double idle_virtual_s = 0, idle_cpu_s = 0;
};

Peer measure_peer(int runs, const std::string& firmware_elf, const std::string& coremark_elf);

}  // namespace vbreport
