// Compute-bound speed against a peer: the same CoreMark image on this
// simulator (in-process) and on QEMU (a child process), each stopped at the
// image's closing line, compared by processor time. Also the idle figure of
// the firmware: processor time for a span of virtual time with no input.
// Shared by vbsim-coremark and the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbsim::bench {

inline constexpr const char* kCoreMarkDone = "CoreMark port: done";
inline constexpr const char* kCoreMarkValid = "Correct operation validated";

struct CoreMarkSim {
  double cpu_s = 0;          // processor time of the run (board set-up included)
  bool done = false;         // reached the closing line
  bool validated = false;    // CoreMark checked its own results
  std::uint64_t cycles = 0;  // processor cycles at the closing line's last byte
  std::uint64_t instructions = 0;
  double virtual_s = 0;
  std::string score_line;  // "CoreMark 1.0 : ..."
};

struct CoreMarkPeer {
  double cpu_s = 0;  // processor time of the whole child process
  bool done = false;
  std::string error;  // why no figure (not installed, failed, timed out)
};

// The simulator's run; timeout is virtual seconds.
CoreMarkSim run_coremark_sim(const std::string& elf, double timeout_s = 30);

// QEMU's run of the same file. A missing QEMU is reported in .error; nothing
// is installed.
CoreMarkPeer run_coremark_qemu(const std::string& elf, double wall_timeout_s = 120);

// Where qemu-system-arm is on PATH, or empty.
std::string find_qemu();

struct Idle {
  double virtual_s = 0, cpu_s = 0;
};
// The image from power-on for `seconds` of virtual time with no input.
Idle measure_idle(const std::string& elf, double seconds);

double median(std::vector<double> v);

}  // namespace vbsim::bench
