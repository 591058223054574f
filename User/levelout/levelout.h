// DAC channel 1 on PA4, set from a millivolt value in whole-volt steps.
#pragma once

#include <cstdint>

#include "stm32f10x.h"

#define DAC_OUT1_GPIO_ClockCmd RCC_APB2PeriphClockCmd
#define DAC_OUT1_GPIO_CLOCK RCC_APB2Periph_GPIOA
#define DAC_OUT1_GPIO_PORT GPIOA
#define DAC_OUT1_GPIO_PIN GPIO_Pin_4

#define DAC_ClockCmd RCC_APB1PeriphClockCmd
#define DAC_CLOCK RCC_APB1Periph_DAC

extern "C" {
void DAC_OUT1_Config(void);
void DAC_OUT1_Set_Vol(std::uint16_t ma);
}
