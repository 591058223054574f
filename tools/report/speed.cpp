/*
 * Repeats vbsim-bench and peer measurements and reduces each series to its median. measure_speed
 * runs three images per round (an idle image, a busy image and the firmware) and derives
 * virtual-to-wall and virtual-to-CPU time ratios and executed instructions per second.
 * measure_peer times the firmware idling and a CoreMark image on the simulator and, where it
 * finishes, on QEMU. A thrown exception ends either function early, leaving its ok flag false and
 * the message in its error field.
 */
#include "speed.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "peer.hpp"         // vbsim-coremark's measurement
#include "vbsim_speed.hpp"  // vbsim-bench's measurement

namespace vbreport {
namespace {

using vbsim::bench::Span;

// Sorts the derived values and takes the one at index size/2, so for an even count it is the upper
// middle (four runs give the third smallest); expects a non-empty v.
template <typename F>
double median_of(const std::vector<Span>& v, F f) {
  std::vector<double> x;
  x.reserve(v.size());
  for (const auto& r : v) x.push_back(f(r));
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

double executed(const Span& r) { return static_cast<double>(r.executed); }

}  // namespace

Speed measure_speed(int runs, const std::string& firmware_elf) {
  namespace bench = vbsim::bench;
  Speed s;
  const std::string images = VB_IMAGES_DIR;
  try {
    std::vector<Span> idle;
    std::vector<Span> busy;
    std::vector<Span> fw;
    // Each round measures all three images in turn, so each vector ends with exactly runs entries.
    for (int i = 0; i < runs; ++i) {
      idle.push_back(bench::measure(images + "/core_idle.elf", bench::kIdleSeconds, bench::kImageWarmup));
      busy.push_back(bench::measure(images + "/core_busy.elf", bench::kBusySeconds, bench::kImageWarmup));
      fw.push_back(bench::measure(firmware_elf, bench::kFirmwareSeconds, bench::kFirmwareWarmup));
    }
    // Above 1 means faster than real time: 20 s virtual in 4 s wall gives 5.
    s.idle_ratio = median_of(idle, [](const Span& r) { return r.virtual_s / r.wall_s; });
    s.idle_ratio_cpu = median_of(idle, [](const Span& r) { return r.virtual_s / r.cpu_s; });
    s.busy_ips = median_of(busy, [](const Span& r) { return executed(r) / r.wall_s; });
    s.busy_ips_cpu = median_of(busy, [](const Span& r) { return executed(r) / r.cpu_s; });
    s.firmware_ratio = median_of(fw, [](const Span& r) { return r.virtual_s / r.wall_s; });
    s.firmware_ratio_cpu = median_of(fw, [](const Span& r) { return r.virtual_s / r.cpu_s; });
    const std::string n = " (median of " + std::to_string(runs) + " runs, vbsim-bench's measurement)";
    s.idle_how = "core_idle test image: SysTick countdown spin with 1 ms ticks, 20 s virtual / wall time" + n;
    s.busy_how = "core_busy test image: integer work, executed instructions / wall time over 2 s virtual" + n;
    s.firmware_how = "the firmware image with no input (reports once a second), 20 s virtual after 1 s" + n;
    s.ok = true;
  } catch (const std::exception& e) {
    s.error = e.what();
  }
  return s;
}

Peer measure_peer(int runs, const std::string& firmware_elf, const std::string& coremark_elf) {
  namespace bench = vbsim::bench;
  Peer p;
  try {
    std::vector<double> idle;
    for (int i = 0; i < runs; ++i) {
      // idle_virtual_s is overwritten every round, so the last round's value is reported.
      const bench::Idle r = bench::measure_idle(firmware_elf, 60);
      p.idle_virtual_s = r.virtual_s;
      idle.push_back(r.cpu_s);
    }
    p.idle_cpu_s = bench::median(idle);
    // Checked only after the idle runs, so a missing CoreMark image still leaves idle_cpu_s filled
    // while sim_ok stays false.
    if (!std::filesystem::exists(coremark_elf)) throw std::runtime_error("no CoreMark image at " + coremark_elf);
    std::vector<double> sim, qemu;
    for (int i = 0; i < runs; ++i) {
      const bench::CoreMarkSim s = bench::run_coremark_sim(coremark_elf);
      if (!s.done || !s.validated) throw std::runtime_error("CoreMark did not validate on the simulator");
      sim.push_back(s.cpu_s);
      // Overwritten each round; the last validated run's cycle count is kept.
      p.cycles = s.cycles;
      const bench::CoreMarkPeer q = bench::run_coremark_qemu(coremark_elf);
      // A QEMU run that does not finish does not throw: its error is kept and the run is left out
      // of the QEMU median.
      if (q.done) qemu.push_back(q.cpu_s);
      else p.qemu_error = q.error;
    }
    p.sim_cpu_s = bench::median(sim);
    p.sim_ok = true;
    p.qemu_cpu_s = bench::median(qemu);
    // True only when every round's QEMU run finished.
    p.qemu_ok = qemu.size() == sim.size();
  } catch (const std::exception& e) {
    p.sim_error = e.what();
  }
  return p;
}

}  // namespace vbreport
