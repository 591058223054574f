#include "stm32f10x_it.h"

#include "bsp_led.h"
#include "bsp_usart1_debug.h"
#include "buttonwire.h"
#include "delaycore.h"
#include "stm32f10x.h"

namespace {

constexpr std::uint16_t kStep = 200u;
constexpr std::uint16_t kVolMax = 3300u;

// A fault leaves the processor here until reset.
[[noreturn, gnu::always_inline]] inline void halt() {
  for (;;) {
    asm volatile("");
  }
}

}  // namespace

extern "C" {

volatile std::uint16_t vol = 0;

void NMI_Handler(void) {}

void HardFault_Handler(void) { halt(); }

void MemManage_Handler(void) { halt(); }

void BusFault_Handler(void) { halt(); }

void UsageFault_Handler(void) { halt(); }

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

// Counts a countdown delay down; wraps below zero by design (polled delays
// leave the tick interrupt on and never look at `isr`).
void SysTick_Handler(void) { isr = isr - 1u; }

// KEY1: LED1 toggles, set-point up one step, never above the maximum. The
// new value is complete before its single store, so the foreground never
// reads an out-of-range set-point.
void KEY1_EXTI_IRQHandler(void) {
  if (EXTI_GetITStatus(KEY1_EXTI_LINE) != RESET) {
    LED1_TOGGLE;
    const std::uint16_t now = vol;
    vol = (now > kVolMax - kStep) ? kVolMax : static_cast<std::uint16_t>(now + kStep);
  }
  EXTI_ClearITPendingBit(KEY1_EXTI_LINE);
}

// KEY2: LED2 toggles, set-point down one step, stopping at 0 (tested before
// subtracting so the unsigned value cannot wrap). Only line 13 is armed on
// this shared channel, so only it is examined and cleared.
void KEY2_EXTI_IRQHandler(void) {
  if (EXTI_GetITStatus(KEY2_EXTI_LINE) != RESET) {
    LED2_TOGGLE;
    const std::uint16_t now = vol;
    vol = (now >= kStep) ? static_cast<std::uint16_t>(now - kStep) : 0u;
  }
  EXTI_ClearITPendingBit(KEY2_EXTI_LINE);
}

// Console receive: echo every byte, "A"/"B" toggle the LEDs. The data
// register is read first, so the next byte has a whole character time
// before it could overrun; the echo then waits for the transmit register
// to empty (at most one character time, as fputc never leaves more than
// one character queued), so neither an echo nor printf output is lost.
void DEBUG_USART1_IRQHANDLER(void) {
  if (USART_GetITStatus(DEBUG_USART1, USART_IT_RXNE) != RESET) {
    const auto ucTemp = static_cast<std::uint8_t>(USART_ReceiveData(DEBUG_USART1));
    while (USART_GetFlagStatus(DEBUG_USART1, USART_FLAG_TXE) == RESET) {
    }
    USART_SendData(DEBUG_USART1, ucTemp);
    if (ucTemp == 'A') {
      LED1_TOGGLE;
    } else if (ucTemp == 'B') {
      LED2_TOGGLE;
    }
  }
}

}  // extern "C"
