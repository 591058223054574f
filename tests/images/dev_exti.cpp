// KEY1 (PA0, EXTI line 0, IRQ 6) and KEY2 (PC13, line 13, IRQ 40) on their
// falling edges, armed only once the test sets g_arm; the handlers count.
#include "dev_board.hpp"

using namespace dev;

volatile std::uint32_t g_arm, g_ready, g_key1, g_key2;

extern "C" void EXTI0_IRQHandler() {
  if (reg32(EXTI_PR) & 1u) g_key1 = g_key1 + 1;
  reg32(EXTI_PR) = 1u;
}

extern "C" void EXTI15_10_IRQHandler() {
  if (reg32(EXTI_PR) & (1u << 13)) g_key2 = g_key2 + 1;
  reg32(EXTI_PR) = 1u << 13;
}

int main() {
  clock_72mhz();
  reg32(RCC_APB2ENR) |= (1u << 2) | (1u << 4) | (1u << 0);  // GPIOA, GPIOC, AFIO
  pin_mode(GPIOA, 0, 0x4);                                  // floating inputs
  pin_mode(GPIOC, 13, 0x4);
  while (!g_arm) {
  }
  reg32(AFIO_EXTICR1) &= ~0xFu;                                      // line 0 <- PA0
  reg32(AFIO_EXTICR4) = (reg32(AFIO_EXTICR4) & ~0xF0u) | (2u << 4);  // line 13 <- PC13
  img::irq_priority(6, 0x10);
  img::irq_priority(40, 0x20);
  img::irq_enable(6);
  img::irq_enable(40);
  reg32(EXTI_FTSR) |= 1u | (1u << 13);
  reg32(EXTI_IMR) |= 1u | (1u << 13);
  g_ready = 1;
  for (;;) {
  }
}
