// Measures the running image under load, without asserting anything:
//   1. quiet figures: one echo at a time, single key clicks, report passes;
//   2. a soak: console floods at line rate and key storms (bounces, both
//      keys at once) over many report passes.
// Prints per-handler entry counts and cycles (12-cycle entry and return
// included, preempting handlers excluded) and the deepest stack seen.
//
//   app-measure [--seconds N] [--seed S] [--elf PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

    // 2. Soak.
    Board b(elf);
    std::mt19937 rng(seed);
    b.run_until([&] { return b.output_bytes().size() >= kBootBytes; }, 200 * kMs);
    std::uint64_t sent = 0;
    const Picos end = static_cast<Picos>(seconds * 1e12);
    while (b.now() < end) {
      b.run_for((rng() % 900) * kMs);
      std::string flood(100 + rng() % 900, '\0');
      for (char& c : flood) c = static_cast<char>(rng() & 0xFF);
      b.send(flood);
      sent += flood.size();
      // Key storms while the flood is arriving.
      for (int k = 0; k < 4; ++k) {
        b.key_bounce(1 + static_cast<int>(rng() % 2), 2 + 2 * static_cast<int>(rng() % 20),
                     (1 + rng() % 200) * kUs);
        b.run_for((rng() % 5000) * kUs);
      }
      // Both keys released at the same instant.
      b.key_down(1);
      b.key_down(2);
      b.run_for(1 * kMs);
      b.key_up(1);
      b.key_up(2);
      b.run_for(flood.size() * kCharTime);
    }
    b.run_for(200 * kMs);
    std::printf("\nsoak: %llu bytes sent at line rate, %zu bytes out, seed %u\n",
                static_cast<unsigned long long>(sent), b.output_bytes().size(), seed);
    print_stats("soak", b);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app-measure: %s\n", e.what());
    return 1;
  }
  return 0;
}
