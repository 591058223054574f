// Every kind of wait a fast-forward meets: a countdown delay spinning on a
// variable that the 1 ms SysTick handler counts down (8 MHz: 8000 cycles a
// tick), a wait on COUNTFLAG, and a wait on the counter value (a loop whose
// input changes every cycle and must never be skipped).
#include <cstdint>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_isr;
volatile std::uint32_t g_passes;
volatile std::uint32_t g_seen_val;

void SysTick_Handler() { g_isr = g_isr - 1; }

VB_API void delay_ms(std::uint32_t ms) {
  g_isr = ms;
  reg32(SYSTICK_LOAD) = 7999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  while (g_isr != 0) {
  }
  reg32(SYSTICK_CTRL) = reg32(SYSTICK_CTRL) & ~SysTick_CTRL_ENABLE_Msk;
}

VB_API void poll_ms(std::uint32_t ms) {
  reg32(SYSTICK_LOAD) = 7999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  for (std::uint32_t i = 0; i < ms; ++i)
    while ((reg32(SYSTICK_CTRL) & SysTick_CTRL_COUNTFLAG_Msk) == 0) {
    }
  reg32(SYSTICK_CTRL) = 0;
}

VB_API void wait_below(std::uint32_t th) {
  reg32(SYSTICK_LOAD) = 7999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  while (reg32(SYSTICK_VAL) >= th) {
  }
  g_seen_val = reg32(SYSTICK_VAL);
  reg32(SYSTICK_CTRL) = 0;
}
}

int main() {
  for (;;) {
    delay_ms(10);
    poll_ms(3);
    wait_below(1234 + (g_passes & 255u) * 3);
    g_passes = g_passes + 1;
  }
}
