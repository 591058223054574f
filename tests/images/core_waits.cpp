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
  reg32(kSysTickLoad) = 7999;
  reg32(kSysTickVal) = 0;
  reg32(kSysTickCtrl) = kSysTickEnable | kSysTickTickInt | kSysTickCore;
  while (g_isr != 0) {
  }
  reg32(kSysTickCtrl) = reg32(kSysTickCtrl) & ~kSysTickEnable;
}

VB_API void poll_ms(std::uint32_t ms) {
  reg32(kSysTickLoad) = 7999;
  reg32(kSysTickVal) = 0;
  reg32(kSysTickCtrl) = kSysTickEnable | kSysTickCore;
  for (std::uint32_t i = 0; i < ms; ++i)
    while ((reg32(kSysTickCtrl) & kSysTickCountFlag) == 0) {
    }
  reg32(kSysTickCtrl) = 0;
}

VB_API void wait_below(std::uint32_t th) {
  reg32(kSysTickLoad) = 7999;
  reg32(kSysTickVal) = 0;
  reg32(kSysTickCtrl) = kSysTickEnable | kSysTickCore;
  while (reg32(kSysTickVal) >= th) {
  }
  g_seen_val = reg32(kSysTickVal);
  reg32(kSysTickCtrl) = 0;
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
