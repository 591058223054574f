// snapshot-bench: what whole-board snapshots cost on the voltbench image
// (not a test; prints figures). Medians of repeated measurements: the
// machine is shared.
//   snapshot-bench [image.elf]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "vbsim/board.hpp"
#include "vbsim/history.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vbsim::Board;
using vbsim::kPicosPerMilli;
using vbsim::kPicosPerSecond;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// A board as users have it: booted, a key pressed now and then, reports out.
void exercise(Board& b, int ms) {
  if (ms % 700 == 100) b.key_down(1);
  if (ms % 700 == 180) b.key_up(1);
  if (ms % 1300 == 500) b.send("status\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string elf = argc > 1 ? argv[1] : std::string(VB_FIRMWARE_DIR) + "/voltbench.elf";
    Board b(elf);
    b.run_for(500 * kPicosPerMilli);

    std::vector<double> snap_us, restore_us;
    std::vector<vbsim::Snapshot> keep;
    for (int i = 0; i < 201; ++i) {
      auto t0 = Clock::now();
      keep.push_back(b.snapshot());
      auto t1 = Clock::now();
      b.restore(keep.back());
      auto t2 = Clock::now();
      snap_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      restore_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      b.run_for(1 * kPicosPerMilli);
    }
    std::printf("snapshot: median %.1f us, restore: median %.1f us (201 each, 0.5 s into the run)\n",
                median(snap_us), median(restore_us));
    keep.clear();

    // Memory per snapshot: heap held by 100 snapshots, 1 ms apart.
    {
      const std::size_t before = heap_in_use();
      for (int i = 0; i < 100; ++i) {
        keep.push_back(b.snapshot());
        b.run_for(1 * kPicosPerMilli);
      }
      std::printf("memory per snapshot: %.1f KiB (flash shared while unchanged)\n",
                  static_cast<double>(heap_in_use() - before) / 100.0 / 1024.0);
      keep.clear();
    }

    // The history ring over 60 s of virtual time, against the same run without.
    {
      Board plain(elf);
      const auto t0 = Clock::now();
      for (int ms = 0; ms < 60000; ++ms) {
        exercise(plain, ms);
        plain.run_for(1 * kPicosPerMilli);
      }
      std::printf("same 60 s without history: %.1f s wall\n",
                  std::chrono::duration<double>(Clock::now() - t0).count());
    }
    for (std::size_t capacity : {256u, 1024u}) {
      Board h_board(elf);
      vbsim::History h(5 * kPicosPerMilli, capacity);
      const std::size_t before = heap_in_use();
      const auto t0 = Clock::now();
      for (int ms = 0; ms < 60000; ++ms) {
        exercise(h_board, ms);
        h.offer(h_board);
        h_board.run_for(1 * kPicosPerMilli);
      }
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const double held = static_cast<double>(heap_in_use() - before) / (1024.0 * 1024.0);
      std::printf("history, 60 s, one per 5 ms, capacity %zu: %zu held, %.1f MiB, oldest %.3f s, newest %.3f s, "
                  "run with history %.1f s wall\n",
                  capacity, h.size(), held, static_cast<double>(h.oldest()) / kPicosPerSecond,
                  static_cast<double>(h.newest()) / kPicosPerSecond, wall);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snapshot-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
