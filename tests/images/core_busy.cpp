// Busy foreground: integer work on a RAM buffer with no waiting, and a 1 ms
// SysTick interrupt as a background load.
#include <cstdint>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_ticks;
volatile std::uint32_t g_rounds;
std::uint32_t g_buf[256];

void SysTick_Handler() { g_ticks = g_ticks + 1; }
}

int main() {
  reg32(SYSTICK_LOAD) = 7999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  std::uint32_t x = 0x12345678;
  for (;;) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      g_buf[i] += x + (g_buf[(i + 1) & 255u] >> 3);
    }
    g_rounds = g_rounds + 1;
  }
}
