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
inline constexpr std::uint32_t RCC_AHBPeriph_DMA1 = RCC_AHBENR_DMA1EN;
inline constexpr std::uint32_t RCC_AHBPeriph_DMA2 = RCC_AHBENR_DMA2EN;

// APB2ENR bits
inline constexpr std::uint32_t RCC_APB2Periph_AFIO = RCC_APB2ENR_AFIOEN;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOA = RCC_APB2ENR_IOPAEN;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOB = RCC_APB2ENR_IOPBEN;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOC = RCC_APB2ENR_IOPCEN;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOD = RCC_APB2ENR_IOPDEN;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOE = RCC_APB2ENR_IOPEEN;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOF = RCC_APB2ENR_IOPFEN;
inline constexpr std::uint32_t RCC_APB2Periph_GPIOG = RCC_APB2ENR_IOPGEN;
inline constexpr std::uint32_t RCC_APB2Periph_ADC1 = RCC_APB2ENR_ADC1EN;
inline constexpr std::uint32_t RCC_APB2Periph_ADC2 = RCC_APB2ENR_ADC2EN;
inline constexpr std::uint32_t RCC_APB2Periph_TIM1 = RCC_APB2ENR_TIM1EN;
inline constexpr std::uint32_t RCC_APB2Periph_SPI1 = RCC_APB2ENR_SPI1EN;
inline constexpr std::uint32_t RCC_APB2Periph_TIM8 = RCC_APB2ENR_TIM8EN;
inline constexpr std::uint32_t RCC_APB2Periph_USART1 = RCC_APB2ENR_USART1EN;
inline constexpr std::uint32_t RCC_APB2Periph_ADC3 = RCC_APB2ENR_ADC3EN;

// APB1ENR bits
inline constexpr std::uint32_t RCC_APB1Periph_DAC = RCC_APB1ENR_DACEN;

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

// Turns the mask's AHB peripheral clocks on (ENABLE) or off; the other enables stay as they are.
void RCC_AHBPeriphClockCmd(std::uint32_t RCC_AHBPeriph, FunctionalState NewState);
// The same for APB2 peripherals (RCC_APB2Periph_* mask).
void RCC_APB2PeriphClockCmd(std::uint32_t RCC_APB2Periph, FunctionalState NewState);
// The same for APB1 peripherals (RCC_APB1Periph_* mask).
void RCC_APB1PeriphClockCmd(std::uint32_t RCC_APB1Periph, FunctionalState NewState);
// Sets the ADC clock prescaler; expects one RCC_PCLK2_Div* value.
void RCC_ADCCLKConfig(std::uint32_t RCC_PCLK2);
// Fills in the clocks in Hz that RCC's registers select now, not those start-up aimed for.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
}
