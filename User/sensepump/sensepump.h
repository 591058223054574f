// ADC1 channel 11 (PC1) converted without pause; DMA1 channel 1 copies
// every result into ADC_ConvertedValue.
#pragma once

#include <cstdint>

#include "stm32f10x.h"

#define ADC1_GPIO_ClockCmd RCC_APB2PeriphClockCmd
#define ADC1_IN11_GPIO_CLOCK RCC_APB2Periph_GPIOC
#define ADC1_IN11_GPIO_PORT GPIOC
#define ADC1_IN11_GPIO_PIN GPIO_Pin_1

#define ADC1_ClockCmd RCC_APB2PeriphClockCmd
#define ADC1_IN11_CLOCK RCC_APB2Periph_ADC1

#define DMA1_ClockCmd RCC_AHBPeriphClockCmd
#define DMA1_CLOCK RCC_AHBPeriph_DMA1

#define ADC1_DMA_Channel DMA1_Channel1
#define ADC1_DR_Address (ADC1_BASE + 0x4C)

extern "C" {
// Latest 12-bit right-aligned result; written by DMA only.
extern volatile std::uint16_t ADC_ConvertedValue;

void ADC1_DMA_Config(void);
}
