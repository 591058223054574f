// SysTick as the host drives it: start/stop with any reload and control
// value, read and write CTRL and VAL, count ticks in the handler, wait on
// COUNTFLAG or on a countdown like a delay routine. The foreground idles.
#include <cstdint>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_ticks;
volatile std::uint32_t g_isr;
volatile std::uint32_t g_seen_val;

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
  g_isr = g_isr - 1;
}

VB_API void st_start(std::uint32_t load, std::uint32_t ctrl) {
  reg32(SYSTICK_LOAD) = load;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = ctrl;
}
VB_API void st_stop() { reg32(SYSTICK_CTRL) = reg32(SYSTICK_CTRL) & ~SysTick_CTRL_ENABLE_Msk; }
VB_API std::uint32_t st_read_ctrl() { return reg32(SYSTICK_CTRL); }
VB_API std::uint32_t st_read_val() { return reg32(SYSTICK_VAL); }
VB_API void st_write_val(std::uint32_t v) { reg32(SYSTICK_VAL) = v; }
VB_API void st_write_load(std::uint32_t v) { reg32(SYSTICK_LOAD) = v; }
VB_API void st_write_ctrl(std::uint32_t v) { reg32(SYSTICK_CTRL) = v; }

// Polled delay: n wraps seen through COUNTFLAG.
VB_API void st_poll_wraps(std::uint32_t n, std::uint32_t load) {
  st_start(load, SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk);
  for (std::uint32_t i = 0; i < n; ++i)
    while ((reg32(SYSTICK_CTRL) & SysTick_CTRL_COUNTFLAG_Msk) == 0) {
    }
  st_stop();
}

// Countdown delay: the handler counts g_isr down to 0.
VB_API void st_countdown(std::uint32_t n, std::uint32_t load) {
  g_isr = n;
  st_start(load, SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk);
  while (g_isr != 0) {
  }
  st_stop();
}

// Countdown sleeping between ticks.
VB_API void st_sleep_ticks(std::uint32_t n, std::uint32_t load) {
  g_isr = n;
  st_start(load, SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk);
  while (g_isr != 0) wfi();
  st_stop();
}

// Spins until the counter has gone below th: a loop whose input changes
// every cycle.
VB_API void st_wait_below(std::uint32_t th) {
  while (reg32(SYSTICK_VAL) >= th) {
  }
  g_seen_val = reg32(SYSTICK_VAL);
}
}

int main() {
  for (;;) {
  }
}
