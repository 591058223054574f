// Blocking delays on SysTick, for the foreground only. Each delay starts
// the timer and stops it again before returning.
#pragma once

#include <cstdint>

extern "C" {
// Ticks still to wait in a countdown delay; decremented by SysTick_Handler.
extern volatile std::uint32_t isr;

void SysTick_Delay_us(std::uint32_t us);
void SysTick_Delay_ms(std::uint32_t ms);
void SysTick_Delay_us_INT(std::uint32_t us);
void SysTick_Delay_ms_INT(std::uint32_t ms);
}
