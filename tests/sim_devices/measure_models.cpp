// Measures what the peripheral models cost the simulator, on the fake board:
// events and wall time per simulated second of continuous ADC sampling with
// DMA, in the steady case and in the worst case (an interrupt per result),
// and per console byte. Prints a table; asserts nothing.
#include <chrono>
#include <cstdio>

#include "regs.hpp"

using namespace vbtest;

namespace {

struct Result {
  std::uint64_t events;
  double wall_ms;
};

// Continuous sampling into a buffer of `count` half-words, `extra` CCR bits,
// optional end-of-conversion interrupt; then `seconds` of simulated time with
// the input changed `changes` times.
Result sampling(std::uint32_t count, std::uint32_t extra, bool eocie, int seconds, int changes) {
  FakeBoard b;
  boot_72mhz(b);
  b.wr(RCC_CFGR, b.rd(RCC_CFGR) | ADCPRE_DIV8);
  b.set_bits(RCC_APB2ENR, (1u << 9) | (1u << 4));
  b.set_bits(RCC_AHBENR, 1u);
  b.wr(DMA_CPAR1, ADC_DR);
  b.wr(DMA_CMAR1, FakeBoard::kRam + 0x100);
  b.wr(DMA_CNDTR1, count);
  b.wr(DMA_CCR1, 0x2520 | extra | 1);
  b.wr(ADC_SMPR1, 5u << 3);
  b.wr(ADC_SQR3, 11);
  b.wr(ADC_CR1, eocie ? (1u << 5) : 0);
  b.wr(ADC_CR2, EXTSEL_SW | CONT | ADC_DMA | ADON);
  b.run_for(us(2));
  b.wr(ADC_CR2, b.rd(ADC_CR2) | EXTTRIG | SWSTART);
  b.run_for(ms(1));
  const auto e0 = b.events_run();
  const auto t0 = std::chrono::steady_clock::now();
  const Picos span = static_cast<Picos>(seconds) * vbsim::kPicosPerSecond;
  const Picos start = b.now();
  for (int i = 1; i <= changes; ++i) {
    b.run_until(start + span * i / (changes + 1));
    b.dev().set_adc_volts(0.1 * (i % 30));
  }
  b.run_until(start + span);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {b.events_run() - e0, wall};
}

}  // namespace

int main() {
  constexpr int kSeconds = 10;
  std::printf("ADC1 continuous at 9 MHz, 55.5-cycle sampling (132353 results/s), %d s simulated\n", kSeconds);
  std::printf("%-52s %14s %12s\n", "case", "events/sim s", "wall ms/sim s");
  struct Case {
    const char* name;
    std::uint32_t count, extra;
    bool eocie;
    int changes;
  };
  const Case cases[] = {
      {"1 half-word, steady input (the firmware's set-up)", 1, 0, false, 0},
      {"1 half-word, input changed 100 times a second", 1, 0, false, 100 * kSeconds},
      {"64 half-words circular, steady input", 64, 1u << 7, false, 0},
      {"1 half-word, TC interrupt on, flag never cleared", 1, 1u << 1, false, 0},
      {"1 half-word, end-of-conversion interrupt enabled", 1, 0, true, 0},
  };
  for (const auto& c : cases) {
    const Result r = sampling(c.count, c.extra, c.eocie, kSeconds, c.changes);
    std::printf("%-52s %14.1f %12.3f\n", c.name, static_cast<double>(r.events) / kSeconds, r.wall_ms / kSeconds);
  }

  // Console: 10000 bytes out back to back, 10000 bytes in.
  FakeBoard b;
  boot_72mhz(b);
  usart_up(b);
  const auto e0 = b.events_run();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    b.wr(US_DR, 'x');
    while (!(b.rd(US_SR) & TXE)) b.run_for(us(1));
  }
  std::vector<std::uint8_t> in(10000, 'y');
  b.dev().terminal_send(in);
  while (b.dev().terminal_sent().size() < in.size()) {
    b.run_for(us(80));
    (void)b.rd(US_DR);
  }
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("USART1: %.2f events per byte, %.3f us wall per byte incl. the fake board (20000 bytes)\n",
              static_cast<double>(b.events_run() - e0) / 20000.0, wall * 1000.0 / 20000.0);
  return 0;
}
