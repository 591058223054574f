// USART1 at 115200 8N1 from whatever clock the board came up on: sends
// "U12345" with the transmit-empty wait, then echoes every byte it receives
// from the receive interrupt.
#include "dev_board.hpp"

using namespace dev;

volatile std::uint32_t g_fast, g_ready, g_received;

extern "C" void USART1_IRQHandler() {
  if (reg32(USART1_SR) & (1u << 5)) {  // RXNE
    const std::uint32_t c = reg32(USART1_DR);
    g_received = g_received + 1;
    reg32(USART1_DR) = c;
  }
}

int main() {
  g_fast = clock_72mhz();
  reg32(RCC_APB2ENR) |= (1u << 14) | (1u << 2);  // USART1, GPIOA
  pin_mode(GPIOA, 9, 0xB);                       // TX: alternate push-pull, 50 MHz
  pin_mode(GPIOA, 10, 0x8);                      // RX: input with pull-up
  reg32(GPIOA + GPIO_BSRR) = 1u << 10;
  reg32(USART1_BRR) = g_fast ? 0x271 : 0x45;              // 115200 from 72 MHz or 8 MHz
  reg32(USART1_CR1) = (1u << 2) | (1u << 3) | (1u << 5);  // RE, TE, RXNEIE
  img::irq_priority(37, 0);
  img::irq_enable(37);
  reg32(USART1_CR1) |= 1u << 13;  // UE
  g_ready = 1;
  for (const char* p = "U12345"; *p != 0; ++p) {
    reg32(USART1_DR) = static_cast<std::uint8_t>(*p);
    while (!(reg32(USART1_SR) & (1u << 7))) {
    }
  }
  for (;;) {
  }
}
