// CoreMark on this simulator and on QEMU, side by side: processor time of
// each run up to the image's closing line, medians and their ratio. The
// simulator's run must validate and end on the same cycle every time.
//
// usage: vbsim-coremark [--runs N] [--image ELF]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "peer.hpp"

int main(int argc, char** argv) {
  namespace bench = vbsim::bench;
  int runs = 3;
  std::string image = VB_COREMARK;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--image" && i + 1 < argc) {
      image = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--image ELF]\n", argv[0]);
      return 2;
    }
  }
  // A count of zero or less, including the 0 that atoi gives for text that is not a number,
  // becomes one run, so median(sim) always has a value to work with.
  if (runs < 1) runs = 1;
  if (!std::filesystem::exists(image)) {
    std::fprintf(stderr, "vbsim-coremark: no CoreMark image at %s\n", image.c_str());
    return 1;
  }
  // QEMU is optional: with an empty path from find_qemu, each run times the simulator alone and
  // the median line leaves out the ratio.
  const bool have_qemu = !bench::find_qemu().empty();
  std::printf("CoreMark %s: processor time to \"%s\", %d run(s) each\n", image.c_str(), bench::kCoreMarkDone, runs);
  if (!have_qemu) std::printf("qemu-system-arm is not installed: simulator figures only (nothing was installed)\n");
  // Flushed so the header shows before the first run, which can take a while.
  std::fflush(stdout);

  std::vector<double> sim, peer;
  std::uint64_t cycles = 0;
  bool ok = true;
  try {
    for (int i = 0; i < runs; ++i) {
      const bench::CoreMarkSim s = bench::run_coremark_sim(image);
      sim.push_back(s.cpu_s);
      std::printf("run %d: simulator %6.3f s (%s, %llu cycles, %.6f s virtual)", i + 1, s.cpu_s,
                  !s.done       ? "never finished"
                  : s.validated ? "validated"
                                : "NOT validated",
                  static_cast<unsigned long long>(s.cycles), s.virtual_s);
      // A run that never reached its closing line or did not validate is still timed and printed,
      // but it makes the exit status 1.
      if (!s.done || !s.validated) ok = false;
      // Each run's cycle count is compared with the previous run's; any difference clears ok, so
      // exit status 0 means all runs ended on the same cycle.
      if (i > 0 && s.cycles != cycles) {
        std::printf(" [cycle count differs from run 1]");
        ok = false;
      }
      cycles = s.cycles;
      if (have_qemu) {
        const bench::CoreMarkPeer q = bench::run_coremark_qemu(image);
        // A failed QEMU run prints its error and adds nothing to peer, so the QEMU median and the
        // ratio use only the runs that finished.
        if (q.done) {
          peer.push_back(q.cpu_s);
          std::printf("   qemu %6.3f s", q.cpu_s);
        } else {
          std::printf("   qemu: %s", q.error.c_str());
        }
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vbsim-coremark: %s\n", e.what());
    return 1;
  }
  const double ms = bench::median(sim);
  std::printf("median: simulator %.3f s", ms);
  if (!peer.empty()) {
    const double mq = bench::median(peer);
    // Above 1 the simulator took more processor time; for example, 3.0 s against 1.5 s prints
    // 2.00x, just at the goal.
    std::printf(", qemu %.3f s, ratio %.2fx   goal <= 2.0x", mq, ms / mq);
  }
  std::printf("\n");
  return ok ? 0 : 1;
}
