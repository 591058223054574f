#include "speed.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "vbsim/board.hpp"

namespace vbreport {
namespace {

using vbsim::kPicosPerSecond;
using vbsim::Picos;

struct Run {
  double virtual_s = 0, wall_s = 0, cpu_s = 0;
  double executed = 0;  // instructions really run (fast-forwarded ones left out)
};

Run run(const std::string& elf, double seconds, double warmup) {
  vbsim::Board b(elf);
  b.run_for(static_cast<Picos>(warmup * kPicosPerSecond));
  const double v0 = b.seconds();
  const std::uint64_t i0 = b.instructions(), s0 = b.skipped_instructions();
  const auto w0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  b.run_for(static_cast<Picos>(seconds * kPicosPerSecond));
  Run r;
  r.cpu_s = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  r.virtual_s = b.seconds() - v0;
  r.executed = static_cast<double>(b.instructions() - i0 - (b.skipped_instructions() - s0));
  return r;
}

template <typename F>
double median_of(const std::vector<Run>& v, F f) {
  std::vector<double> x;
  for (const auto& r : v) x.push_back(f(r));
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

}  // namespace

Speed measure_speed(int runs, const std::string& firmware_elf) {
  Speed s;
  const std::string images = VB_IMAGES_DIR;
  // The benchmark's spans: 20 s idle, 2 s busy, 20 s of firmware after 1 s.
  constexpr double kSeconds = 20;
  try {
    std::vector<Run> idle, busy, fw;
    for (int i = 0; i < runs; ++i) {
      idle.push_back(run(images + "/core_idle.elf", kSeconds, 0.01));
      busy.push_back(run(images + "/core_busy.elf", kSeconds / 10, 0.01));
      fw.push_back(run(firmware_elf, kSeconds, 1.0));
    }
    s.idle_ratio = median_of(idle, [](const Run& r) { return r.virtual_s / r.wall_s; });
    s.idle_ratio_cpu = median_of(idle, [](const Run& r) { return r.virtual_s / r.cpu_s; });
    s.busy_ips = median_of(busy, [](const Run& r) { return r.executed / r.wall_s; });
    s.busy_ips_cpu = median_of(busy, [](const Run& r) { return r.executed / r.cpu_s; });
    s.firmware_ratio = median_of(fw, [](const Run& r) { return r.virtual_s / r.wall_s; });
    s.firmware_ratio_cpu = median_of(fw, [](const Run& r) { return r.virtual_s / r.cpu_s; });
    const std::string n = " (median of " + std::to_string(runs) + " runs, vbsim-bench's method)";
    s.idle_how = "core_idle test image: SysTick countdown spin with 1 ms ticks, 20 s virtual / wall time" + n;
    s.busy_how = "core_busy test image: integer work, executed instructions / wall time over 2 s virtual" + n;
    s.firmware_how = "the firmware image with no input (reports once a second), 20 s virtual after 1 s" + n;
    s.ok = true;
  } catch (const std::exception& e) {
    s.error = e.what();
  }
  return s;
}

}  // namespace vbreport
