#include "speed.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "vbsim/board.hpp"

namespace vbreport {
namespace {

using vbsim::kPicosPerSecond;
using vbsim::Picos;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall seconds of fn.
double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

Speed measure_speed(int runs, const std::string& firmware_elf) {
  Speed s;
  const std::string images = VB_IMAGES_DIR;
  try {
    constexpr double kIdleSeconds = 20, kBusySeconds = 2, kFirmwareSeconds = 20;
    std::vector<double> idle, busy, fw;
    for (int i = 0; i < runs; ++i) {
      {
        vbsim::Board b(images + "/core_idle.elf");
        b.run_for(kPicosPerSecond / 10);  // past start-up
        idle.push_back(kIdleSeconds / timed([&] { b.run_for(static_cast<Picos>(kIdleSeconds * kPicosPerSecond)); }));
      }
      {
        vbsim::Board b(images + "/core_busy.elf");
        b.run_for(kPicosPerSecond / 10);
        const auto i0 = b.instructions();
        const double w = timed([&] { b.run_for(static_cast<Picos>(kBusySeconds * kPicosPerSecond)); });
        busy.push_back(static_cast<double>(b.instructions() - i0) / w);
      }
      {
        vbsim::Board b(firmware_elf);
        b.run_for(kPicosPerSecond / 10);  // boot lines out
        fw.push_back(kFirmwareSeconds / timed([&] { b.run_for(static_cast<Picos>(kFirmwareSeconds * kPicosPerSecond)); }));
      }
    }
    s.idle_ratio = median(idle);
    s.busy_ips = median(busy);
    s.firmware_ratio = median(fw);
    const std::string n = std::to_string(runs);
    s.idle_how = "core_idle test image (countdown delay on a 1 ms SysTick, COUNTFLAG and counter waits), " +
                 std::to_string(static_cast<int>(kIdleSeconds)) + " s virtual, median of " + n + " runs";
    s.busy_how = "core_busy test image (integer work, 1 ms SysTick), " + std::to_string(static_cast<int>(kBusySeconds)) +
                 " s virtual, instructions / wall time, median of " + n + " runs";
    s.firmware_how = "the firmware reporting once a second with no input, " +
                     std::to_string(static_cast<int>(kFirmwareSeconds)) + " s virtual, median of " + n + " runs";
    s.ok = true;
  } catch (const std::exception& e) {
    s.error = e.what();
  }
  return s;
}

}  // namespace vbreport
