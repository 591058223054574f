// Idle the way the firmware idles: a countdown delay of 1000 ticks of 1 ms
// (8000 cycles at the 8 MHz reset clock) spinning on a variable that the
// SysTick handler counts down, then a short burst of work.
#include <cstdint>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_isr;
volatile std::uint32_t g_passes;

void SysTick_Handler() { g_isr = g_isr - 1; }
}

int main() {
  for (;;) {
    g_isr = 1000;
    reg32(SYSTICK_LOAD) = 7999;
    reg32(SYSTICK_VAL) = 0;
    reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
    while (g_isr != 0) {
    }
    reg32(SYSTICK_CTRL) = reg32(SYSTICK_CTRL) & ~SysTick_CTRL_ENABLE_Msk;
    for (int i = 0; i < 1000; ++i) g_passes = g_passes + 1;
  }
}
