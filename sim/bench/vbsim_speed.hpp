// One speed measurement of the board simulator: run an image past a warm-up,
// then time a span of virtual time against the wall clock and this process's
// processor time. Shared by vbsim-bench and the report.
#pragma once

#include <cstdint>
#include <string>

namespace vbsim::bench {

struct Span {
  double virtual_s = 0, wall_s = 0, cpu_s = 0;
  std::uint64_t executed = 0;  // instructions really run
  std::uint64_t skipped = 0;   // instructions fast-forwarded over
};

// The benchmark's cases: the idle and busy test images and the firmware.
inline constexpr double kIdleSeconds = 20;
inline constexpr double kBusySeconds = 2;
inline constexpr double kFirmwareSeconds = 20;
inline constexpr double kImageWarmup = 0.01;
inline constexpr double kFirmwareWarmup = 1.0;  // past the bring-up

Span measure(const std::string& elf, double seconds, double warmup);

}  // namespace vbsim::bench
