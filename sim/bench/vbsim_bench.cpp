// Speed of the board simulator, measured on images built for the purpose:
//   idle  - the firmware's way of idling (a SysTick countdown spin, 1 ms
//           ticks): virtual seconds per wall-clock second; idle+tim the
//           same with a timer interrupting at 1 kHz and a PWM pin running;
//   busy  - integer work with no waiting: executed instructions per second;
//   firmware - the real image, when it has been built: virtual/wall ratio.
// Wall time depends on what else the machine is doing, so processor time of
// this process is printed too.
//
// usage: vbsim-bench [--seconds S] [--images DIR] [--firmware ELF]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vbsim_speed.hpp"

namespace {

using vbsim::bench::measure;
using Measure = vbsim::bench::Span;

void print_ratio(const char* what, const Measure& m, double goal) {
  std::printf("%-9s %7.2f s virtual in %6.3f s wall (%7.1fx real time), %6.3f s processor (%7.1fx)   goal >= %.0fx\n",
              what, m.virtual_s, m.wall_s, m.virtual_s / m.wall_s, m.cpu_s, m.virtual_s / m.cpu_s, goal);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = vbsim::bench::kIdleSeconds;
  std::string images = VB_IMAGES_DIR;
  std::string firmware = std::string(VB_FIRMWARE_DIR) + "/voltbench.elf";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--images" && i + 1 < argc) {
      images = argv[++i];
    } else if (a == "--firmware" && i + 1 < argc) {
      firmware = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--images DIR] [--firmware ELF]\n", argv[0]);
      return 2;
    }
  }
  try {
    const Measure idle = measure(images + "/core_idle.elf", seconds, vbsim::bench::kImageWarmup);
    print_ratio("idle", idle, 20);
    // The same idling with two timers running (one interrupting at 1 kHz,
    // one driving a PWM pin): a running timer should cost little.
    if (std::filesystem::exists(images + "/core_idle_timer.elf")) {
      const Measure timers = measure(images + "/core_idle_timer.elf", seconds, vbsim::bench::kImageWarmup);
      print_ratio("idle+tim", timers, 20);
    }

    const Measure busy = measure(images + "/core_busy.elf", seconds / 10, vbsim::bench::kImageWarmup);
    std::printf(
        "%-9s %7.1f M instructions/s wall, %7.1f M/s processor (%llu executed, %llu skipped)   goal >= 50 M/s\n",
        "busy", busy.executed / busy.wall_s / 1e6, busy.executed / busy.cpu_s / 1e6,
        static_cast<unsigned long long>(busy.executed), static_cast<unsigned long long>(busy.skipped));

    if (std::filesystem::exists(firmware)) {
      const Measure fw = measure(firmware, seconds, vbsim::bench::kFirmwareWarmup);
      print_ratio("firmware", fw, 20);
    } else {
      std::printf("firmware  (no image at %s)\n", firmware.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vbsim-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
