// Runs a moment, then faults, and faults again inside the hard fault
// handler: the processor locks up. For the live run's handling of a board
// that cannot go on by itself.
#include <cstdint>

extern "C" {
volatile std::uint32_t g_count;

void HardFault_Handler() {
  __asm volatile("udf #1");
  for (;;) {
  }
}
}

int main() {
  for (std::uint32_t i = 0; i < 1000; ++i) g_count = g_count + 1;
  __asm volatile("udf #0");
  for (;;) {
  }
}
