// Every exception and interrupt handler of the firmware, and the set-point
// the key handlers write.
#pragma once

#include <cstdint>

extern "C" {
// Set-point in millivolts, 0..3300 in steps of 100; written only by the key
// handlers, read by the foreground.
extern volatile std::uint16_t vol;

void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

void EXTI0_IRQHandler(void);
void EXTI15_10_IRQHandler(void);
void USART1_IRQHandler(void);
}
