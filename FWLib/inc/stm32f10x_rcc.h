// Reset and clock control: peripheral clock gates, ADC prescaler, and the
// clock tree as it currently stands.
#pragma once

#include "stm32f10x.h"

struct RCC_ClocksTypeDef {
  std::uint32_t SYSCLK_Frequency;
  std::uint32_t HCLK_Frequency;
  std::uint32_t PCLK1_Frequency;
  std::uint32_t PCLK2_Frequency;
  std::uint32_t ADCCLK_Frequency;
};

// AHBENR bits
inline constexpr std::uint32_t RCC_AHBPeriph_DMA1 = 1u << 0;
inline constexpr std::uint32_t RCC_AHBPeriph_DMA2 = 1u << 1;

// APB2ENR bits
inline constexpr std::uint32_t RCC_APB2Periph_AFIO = 1u << 0;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOA = 1u << 2;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOB = 1u << 3;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOC = 1u << 4;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOD = 1u << 5;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOE = 1u << 6;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOF = 1u << 7;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOG = 1u << 8;
inline constexpr std::uint32_t RCC_APB2Periph_ADC1 = 1u << 9;
inline constexpr std::uint32_t RCC_APB2Periph_ADC2 = 1u << 10;
inline constexpr std::uint32_t RCC_APB2Periph_TIM1 = 1u << 11;
inline constexpr std::uint32_t RCC_APB2Periph_SPI1 = 1u << 12;
inline constexpr std::uint32_t RCC_APB2Periph_TIM8 = 1u << 13;
inline constexpr std::uint32_t RCC_APB2Periph_USART1 = 1u << 14;
inline constexpr std::uint32_t RCC_APB2Periph_ADC3 = 1u << 15;

// APB1ENR bits
inline constexpr std::uint32_t RCC_APB1Periph_DAC = 1u << 29;

// ADC prescaler (CFGR.ADCPRE, bits 15:14)
inline constexpr std::uint32_t RCC_PCLK2_Div2 = 0u << 14;
inline constexpr std::uint32_t RCC_PCLK2_Div4 = 1u << 14;
inline constexpr std::uint32_t RCC_PCLK2_Div6 = 2u << 14;
inline constexpr std::uint32_t RCC_PCLK2_Div8 = 3u << 14;

extern "C" {
// Prescaler look-up tables of RCC_GetClocksFreq: bus prescaler field to
// right-shift count, ADC prescaler field to divisor.
extern std::uint8_t APBAHBPrescTable[16];
extern std::uint8_t ADCPrescTable[4];

void RCC_AHBPeriphClockCmd(std::uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(std::uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(std::uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_ADCCLKConfig(std::uint32_t RCC_PCLK2);
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
}
