// DAC channel 1 on PA4, no trigger: whatever the test puts in g_request is
// written to the 12-bit right-aligned holding register.
#include "dev_board.hpp"

using namespace dev;

volatile std::uint32_t g_request, g_written = 0xFFFFFFFFu;

int main() {
  clock_72mhz();
  reg32(RCC_APB2ENR) |= 1u << 2;   // GPIOA
  reg32(RCC_APB1ENR) |= 1u << 29;  // DAC
  pin_mode(GPIOA, 4, 0x0);         // analog
  reg32(DAC_CR) = 1u;              // EN1; trigger, wave and buffer-off bits clear
  reg32(DAC_DHR12R1) = 0;
  for (;;) {
    const std::uint32_t r = g_request;
    if (r != g_written) {
      reg32(DAC_DHR12R1) = r;
      g_written = r;
    }
  }
}
