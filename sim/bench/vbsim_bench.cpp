// Speed of the board simulator, measured on images built for the purpose:
//   idle  - the firmware's way of idling (a SysTick countdown spin, 1 ms
//           ticks): virtual seconds per wall-clock second;
//   busy  - integer work with no waiting: executed instructions per second;
//   firmware - the real image, when it has been built: virtual/wall ratio.
// Wall time depends on what else the machine is doing, so processor time of
// this process is printed too.
//
// usage: vbsim-bench [--seconds S] [--images DIR] [--firmware ELF]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "vbsim/board.hpp"

namespace {

using vbsim::Board;
using vbsim::kPicosPerSecond;

struct Measure {
  double virtual_s = 0, wall_s = 0, cpu_s = 0;
  std::uint64_t executed = 0, skipped = 0;
};

Measure measure(const std::string& elf, double seconds, double warmup) {
  Board b(elf);
  b.run_for(static_cast<vbsim::Picos>(warmup * kPicosPerSecond));
  const double v0 = b.seconds();
  const std::uint64_t i0 = b.instructions(), s0 = b.skipped_instructions();
  const auto w0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  b.run_for(static_cast<vbsim::Picos>(seconds * kPicosPerSecond));
  Measure m;
  m.cpu_s = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  m.virtual_s = b.seconds() - v0;
  m.skipped = b.skipped_instructions() - s0;
  m.executed = b.instructions() - i0 - m.skipped;
  return m;
}

void print_ratio(const char* what, const Measure& m, double goal) {
  std::printf("%-9s %7.2f s virtual in %6.3f s wall (%7.1fx real time), %6.3f s processor (%7.1fx)   goal >= %.0fx\n",
              what, m.virtual_s, m.wall_s, m.virtual_s / m.wall_s, m.cpu_s, m.virtual_s / m.cpu_s, goal);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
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
    const Measure idle = measure(images + "/core_idle.elf", seconds, 0.01);
    print_ratio("idle", idle, 20);

    const Measure busy = measure(images + "/core_busy.elf", seconds / 10, 0.01);
    std::printf("%-9s %7.1f M instructions/s wall, %7.1f M/s processor (%llu executed, %llu skipped)   goal >= 50 M/s\n",
                "busy", busy.executed / busy.wall_s / 1e6, busy.executed / busy.cpu_s / 1e6,
                static_cast<unsigned long long>(busy.executed), static_cast<unsigned long long>(busy.skipped));

    if (std::filesystem::exists(firmware)) {
      const Measure fw = measure(firmware, seconds, 1.0);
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
