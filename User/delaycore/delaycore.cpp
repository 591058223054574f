#include "delaycore.h"

#include "stm32f10x.h"

namespace {

// Processor cycles per tick; 1 µs and 1 ms at the 72 MHz system clock.
constexpr std::uint32_t kTicksPerUs = 72u;
constexpr std::uint32_t kTicksPerMs = 72000u;

// The reload values are far below the 24-bit limit, so it never refuses.
void start_timer(std::uint32_t ticks) { (void)SysTick_Config(ticks); }

// TICKINT and CLKSOURCE stay set; only the counter stops.
void stop_timer() { SysTick->CTRL = SysTick->CTRL & ~SysTick_CTRL_ENABLE_Msk; }

// Counts n wraps by COUNTFLAG; each read of CTRL clears the flag.
void polled_delay(std::uint32_t ticks, std::uint32_t n) {
  start_timer(ticks);
  for (std::uint32_t i = 0; i < n; ++i) {
    while ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) == 0u) {
    }
  }
  stop_timer();
}

// `isr` is written while the timer is stopped, so no tick can fall between
// the store and the start; afterwards only the handler writes it.
[[gnu::noinline]] void countdown_delay(std::uint32_t ticks, std::uint32_t n) {
  isr = n;
  start_timer(ticks);
  while (isr != 0u) {
  }
  stop_timer();
}

}  // namespace

extern "C" {

volatile std::uint32_t isr = 0;

void SysTick_Delay_us(std::uint32_t us) { polled_delay(kTicksPerUs, us); }

void SysTick_Delay_ms(std::uint32_t ms) { polled_delay(kTicksPerMs, ms); }

void SysTick_Delay_us_INT(std::uint32_t us) { countdown_delay(kTicksPerUs, us); }

void SysTick_Delay_ms_INT(std::uint32_t ms) { countdown_delay(kTicksPerMs, ms); }

}  // extern "C"
