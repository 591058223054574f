// Functions for the host to call while the foreground loop runs: plain
// arithmetic, a delay that needs the SysTick interrupt, a fault, and one
// that never returns.
#include <cstdint>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_count;
volatile std::uint32_t g_isr;
volatile std::uint32_t g_ticks;

VB_API std::uint32_t call_mix(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a * 1000u + b * 100u + c * 10u + d;
}

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
  g_isr = g_isr - 1;
}

// Waits n SysTick periods of 1000 cycles and returns the ticks counted.
VB_API std::uint32_t call_delay(std::uint32_t n) {
  const std::uint32_t before = g_ticks;
  g_isr = n;
  reg32(SYSTICK_LOAD) = 999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  while (g_isr != 0) {
  }
  reg32(SYSTICK_CTRL) = reg32(SYSTICK_CTRL) & ~SysTick_CTRL_ENABLE_Msk;
  return g_ticks - before;
}

VB_API std::uint32_t call_fault() { return reg32(0x30000000); }

VB_API void call_forever() {
  for (;;) g_count = g_count + 2;
}

// Writes one bit of the word at addr through its bit-band alias and reads
// the alias back (SRAM and peripheral regions alike).
VB_API std::uint32_t call_bitband(std::uint32_t addr, std::uint32_t bit, std::uint32_t value) {
  const std::uint32_t region = addr & 0xF0000000u;
  const std::uint32_t alias = region + 0x02000000u + (addr - region) * 32u + bit * 4u;
  reg32(alias) = value;
  return reg32(alias);
}

// Deep recursion to move the stack high-water mark: n frames.
VB_API std::uint32_t call_deep(std::uint32_t n) {
  volatile std::uint32_t pad[8];
  pad[0] = n;
  return n == 0 ? 0 : call_deep(n - 1) + pad[0];
}
}

int main() {
  // Keep live values in registers across the loop, so a call that did not
  // restore the foreground's registers would show.
  std::uint32_t a = 1, b = 2;
  for (;;) {
    a = a * 3 + b;
    b ^= a;
    g_count = g_count + 1;
    asm volatile("" : "+r"(a), "+r"(b));
  }
}
