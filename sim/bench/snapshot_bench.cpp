// snapshot-bench: what whole-board snapshots cost on the voltbench image,
// and a reverse-stepi at either end of 60 s of recorded history (not a
// test; prints figures). Medians of repeated measurements: the machine is
// shared.
//   snapshot-bench [image.elf]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "vbsim/board.hpp"
#include "vbsim/debug.hpp"
#include "vbsim/history.hpp"
#include "vbsim/timeline.hpp"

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
    std::printf("snapshot: median %.1f us, restore: median %.1f us (201 each, 0.5 s into the run)\n", median(snap_us),
                median(restore_us));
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
      std::printf("same 60 s without history: %.1f s wall\n", std::chrono::duration<double>(Clock::now() - t0).count());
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
      std::printf(
          "history, 60 s, one per 5 ms, capacity %zu: %zu held, %.1f MiB, oldest %.3f s, newest %.3f s, "
          "run with history %.1f s wall\n",
          capacity, h.size(), held, static_cast<double>(h.oldest()) / kPicosPerSecond,
          static_cast<double>(h.newest()) / kPicosPerSecond, wall);
    }

    // reverse-stepi at the far end of 60 s of history: the board recorded
    // by a Timeline (what a debugging session keeps), then taken back to
    // its oldest second, where the thinned ring is sparsest.
    {
      Board t_board(elf);
      vbsim::Timeline timeline(t_board);
      for (int ms = 0; ms < 60000; ++ms) {
        exercise(t_board, ms);
        timeline.tick();
        t_board.run_for(1 * kPicosPerMilli);
      }
      timeline.tick();
      vbsim::DebugPort port(t_board);
      timeline.set_port(&port);
      const auto& ring = timeline.history().snapshots();
      vbsim::Picos widest = 0;
      for (std::size_t i = 1; i < ring.size(); ++i) widest = std::max(widest, ring[i].time() - ring[i - 1].time());
      std::vector<double> back_ms;
      for (int i = 0; i < 9; ++i) {
        const auto t0 = Clock::now();
        if (!timeline.step_back()) throw std::runtime_error("no history to step back into");
        back_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::printf("reverse-stepi, 60 s recorded (%zu snapshots, widest gap %.0f ms): at the present median %.2f ms",
                  ring.size(), static_cast<double>(widest) / kPicosPerMilli, median(back_ms));
      // Further back each costs the run from the snapshot before it.
      for (const int at_s : {30, 1}) {
        std::vector<double> ms;
        for (int i = 0; i < 9; ++i) {
          const vbsim::Picos t = static_cast<vbsim::Picos>(at_s) * kPicosPerSecond + i * 10 * kPicosPerMilli;
          if (!timeline.go_to_time(t)) throw std::runtime_error("not in the history");
          const auto t0 = Clock::now();
          if (!timeline.step_back()) throw std::runtime_error("no history to step back into");
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf(", at %d s median %.2f ms", at_s, median(ms));
      }
      std::printf(" (9 each)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snapshot-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
