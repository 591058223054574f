// A BKPT between two stores, for the debugger tests: with a debugger
// attached the processor halts on it; without one it is a HardFault.
#include <cstdint>

extern "C" volatile std::uint32_t g_before, g_after;

volatile std::uint32_t g_before;
volatile std::uint32_t g_after;

int main() {
  g_before = 1;
  asm volatile("bkpt #7");
  g_after = 2;
  for (;;) {
  }
}
