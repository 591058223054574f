// Measures the running image under load, without asserting anything:
//   1. quiet figures: one echo at a time, single key clicks, report passes;
//   2. a soak: console floods at line rate and key storms (bounces, both
//      keys at once) over many report passes.
// Prints per-handler entry counts and cycles (entry 12 cycles, or 6
// tail-chained, and return 10 included, preempting handlers excluded) and the
// deepest stack seen.
//
//   app-measure [--seconds N] [--seed S] [--elf PATH]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "app_harness.hpp"

using namespace apptest;

namespace {

void print_stats(const char* phase, const Board& b) {
  struct Row {
    const char* name;
    int exc;
  };
  const Row rows[] = {{"USART1_IRQHandler", kExcUSART1},
                      {"EXTI0_IRQHandler", kExcEXTI0},
                      {"EXTI15_10_IRQHandler", kExcEXTI15_10},
                      {"SysTick_Handler", kExcSysTick}};
  std::printf("%s (%.3f s virtual, %llu instructions)\n", phase, b.seconds(),
              static_cast<unsigned long long>(b.instructions()));
  std::printf("  %-22s %10s %10s %10s\n", "handler", "entries", "max cyc", "mean cyc");
  for (const Row& r : rows) {
    const auto s = b.exception_stats(r.exc);
    std::printf("  %-22s %10llu %10llu %10.1f\n", r.name, static_cast<unsigned long long>(s.count),
                static_cast<unsigned long long>(s.max_cycles),
                s.count ? static_cast<double>(s.total_cycles) / static_cast<double>(s.count) : 0.0);
  }
  std::printf("  stack high-water mark: %u bytes\n", b.stack_high_water_bytes());
  std::printf("  lost tx chars: %llu, rx overruns: %llu, unmodelled accesses: %llu, faulted: %s\n",
              static_cast<unsigned long long>(b.lost_tx_chars()),
              static_cast<unsigned long long>(b.devices().rx_overruns()),
              static_cast<unsigned long long>(b.unmodelled_access_count()), b.faulted() ? "yes" : "no");
}

// The foreground alone reaches its deepest point at one instant of each
// report (the %f conversion); a soak rarely lands an interrupt exactly
// there. Find the first instant the deepest point is reached (runs are
// deterministic, so bisect on fresh runs), then land a console byte at a
// sweep of instants around it.
void probe_deepest(const std::string& elf) {
  Board b(elf);
  auto depth_at = [&](Picos t) {
    b.reset();
    b.run_for(t);
    return b.stack_high_water_bytes();
  };
  const Picos report_end = 25 * kMs;  // the first report is out by then
  const std::uint32_t deepest = depth_at(report_end);
  Picos lo = 0;
  Picos hi = report_end;
  while (hi - lo > 1000) {  // 1 ns
    const Picos mid = lo + (hi - lo) / 2;
    (depth_at(mid) >= deepest ? hi : lo) = mid;
  }
  std::printf("\nprobe: foreground alone %u bytes deep, first reached at %.6f ms\n", deepest,
              static_cast<double>(hi) / 1e9);
  // The console handler is the device handler with the largest frame
  // (the key handlers push less), so a received byte is the worst case.
  std::uint32_t with_byte = 0;
  for (Picos back = 0; back <= 20 * kUs; back += Picos{200} * 1000) {  // 0.2 us steps
    b.reset();
    b.run_for(hi - back - kCharTime);
    b.send("x");
    b.run_for(2 * kCharTime);
    with_byte = std::max(with_byte, b.stack_high_water_bytes());
  }
  std::printf("  with a console byte landing there: %u bytes\n", with_byte);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  unsigned seed = 1;
  std::string elf = firmware_elf();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    } else if (!std::strcmp(argv[i], "--elf") && i + 1 < argc) {
      elf = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [--elf PATH]\n", argv[0]);
      return 2;
    }
  }

  try {
    // 1. Quiet: each handler on its own, the transmitter free for echoes.
    {
      Board b(elf);
      b.run_until([&] { return b.output_bytes().size() >= kBootBytes; }, 200 * kMs);
      b.run_for(30 * kMs);  // first report out, foreground in its delay
      for (int i = 0; i < 20; ++i) {
        b.send("x");
        b.run_for(2 * kMs);
        b.key_click(1 + i % 2, 5 * kMs);
        b.run_for(5 * kMs);
      }
      b.run_for(3 * kSecond);
      print_stats("quiet: single echoes and clicks, 3 report passes", b);
    }

    // 2. Soak. Every pass gets a flood that overlaps its report: either
    // started part-way through the report or timed to run into the next
    // one, with key storms while the bytes are arriving.
    Board b(elf);
    std::mt19937 rng(seed);
    b.run_until([&] { return b.output_bytes().size() >= kBootBytes; }, 200 * kMs);
    std::uint64_t sent = 0;
    std::size_t from = 0;
    const auto end = static_cast<Picos>(seconds * 1e12);
    const Picos pass = 1008 * kMs;
    for (int round = 0; b.now() < end; ++round) {
      const std::size_t head = run_until_text(b, "The current vol = ", from, 2 * kSecond);
      if (head == std::string::npos) throw std::runtime_error("no report during the soak");
      from = head;
      const Picos report_start = b.output_bytes()[head - 18].time;
      std::string flood(100 + rng() % 900, '\0');
      for (char& c : flood) c = static_cast<char>(rng() & 0xFF);
      const Picos length = flood.size() * kCharTime;
      if (round % 2 == 0) {
        b.run_for((rng() % 6000) * kUs);  // into the report
      } else {
        // Starts in the delay and runs into the next report.
        const Picos lead = length / 2 + (rng() % 20) * kMs;
        b.run_until([] { return false; }, report_start + pass - std::min(lead, pass / 2) - b.now());
      }
      b.send(flood);
      sent += flood.size();
      for (int k = 0; k < 4; ++k) {
        b.key_bounce(1 + static_cast<int>(rng() % 2), 2 + 2 * static_cast<int>(rng() % 20), (1 + rng() % 200) * kUs);
        b.run_for((rng() % 5000) * kUs);
      }
      // Both keys released at the same instant.
      b.key_down(1);
      b.key_down(2);
      b.run_for(1 * kMs);
      b.key_up(1);
      b.key_up(2);
      b.run_for(length);
    }
    b.run_for(200 * kMs);
    std::printf("\nsoak: %llu bytes sent at line rate, %zu bytes out, seed %u\n", static_cast<unsigned long long>(sent),
                b.output_bytes().size(), seed);
    print_stats("soak", b);

    // 3. Worst case for the stack.
    probe_deepest(elf);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app-measure: %s\n", e.what());
    return 1;
  }
  return 0;
}
