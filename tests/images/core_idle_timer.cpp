// core_idle's SysTick countdown spin with two timers running beside it:
// TIM2 interrupts at every update (1 kHz), TIM3 drives a 1 kHz PWM on PA6.
// The idle cost of a running timer is the difference from core_idle.
#include <cstdint>
#include <initializer_list>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_isr;
volatile std::uint32_t g_passes;
volatile std::uint32_t g_updates;

void SysTick_Handler() { g_isr = g_isr - 1; }
void TIM2_IRQHandler() {
  reg32(0x40000010) = 0;  // TIM2_SR: UIF cleared
  g_updates = g_updates + 1;
}
}

int main() {
  constexpr std::uint32_t TIM2 = 0x40000000, TIM3 = 0x40000400;
  reg32(RCC_APB2ENR) |= 1u << 2;            // GPIOA
  reg32(RCC_APB1ENR) |= 3u;                 // TIM2, TIM3
  reg32(GPIOA + GPIO_CRL) = 0x4B444444;     // PA6 alternate-function push-pull
  for (std::uint32_t tim : {TIM2, TIM3}) {  // 8 MHz / 8 / 1000
    reg32(tim + 0x28) = 7;                  // PSC
    reg32(tim + 0x2C) = 999;                // ARR
  }
  reg32(TIM3 + 0x34) = 250;   // CCR1
  reg32(TIM3 + 0x18) = 0x68;  // CCMR1: PWM mode 1, preload
  reg32(TIM3 + 0x20) = 1;     // CCER: CC1E
  reg32(TIM2 + 0x0C) = 1;     // DIER: UIE
  reg32(TIM2 + 0x14) = 1;     // EGR: UG
  reg32(TIM3 + 0x14) = 1;
  reg32(TIM2 + 0x10) = 0;
  irq_enable(28);
  reg32(TIM2) = 1;  // CEN
  reg32(TIM3) = 1;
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
