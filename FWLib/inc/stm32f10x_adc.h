// Analog-to-digital converter: mode, regular sequence, power, calibration
// and software start.
#pragma once

#include "stm32f10x.h"

struct ADC_InitTypeDef {
  std::uint32_t ADC_Mode;
  FunctionalState ADC_ScanConvMode;
  FunctionalState ADC_ContinuousConvMode;
  std::uint32_t ADC_ExternalTrigConv;
  std::uint32_t ADC_DataAlign;
  std::uint8_t ADC_NbrOfChannel;  // regular sequence length, 1..16
};

inline constexpr std::uint32_t ADC_Mode_Independent = 0u;  // CR1.DUALMOD 0000

// CR2.EXTSEL for the regular group: no external event, SWSTART starts.
inline constexpr std::uint32_t ADC_ExternalTrigConv_None = ADC_CR2_EXTSEL_SWSTART;

inline constexpr std::uint32_t ADC_DataAlign_Right = 0u;
inline constexpr std::uint32_t ADC_DataAlign_Left = ADC_CR2_ALIGN;

inline constexpr std::uint8_t ADC_Channel_0 = 0;
inline constexpr std::uint8_t ADC_Channel_1 = 1;
inline constexpr std::uint8_t ADC_Channel_2 = 2;
inline constexpr std::uint8_t ADC_Channel_3 = 3;
inline constexpr std::uint8_t ADC_Channel_4 = 4;
inline constexpr std::uint8_t ADC_Channel_5 = 5;
inline constexpr std::uint8_t ADC_Channel_6 = 6;
inline constexpr std::uint8_t ADC_Channel_7 = 7;
inline constexpr std::uint8_t ADC_Channel_8 = 8;
inline constexpr std::uint8_t ADC_Channel_9 = 9;
inline constexpr std::uint8_t ADC_Channel_10 = 10;
inline constexpr std::uint8_t ADC_Channel_11 = 11;
inline constexpr std::uint8_t ADC_Channel_12 = 12;
inline constexpr std::uint8_t ADC_Channel_13 = 13;
inline constexpr std::uint8_t ADC_Channel_14 = 14;
inline constexpr std::uint8_t ADC_Channel_15 = 15;
inline constexpr std::uint8_t ADC_Channel_16 = 16;
inline constexpr std::uint8_t ADC_Channel_17 = 17;

// SMPRx field values (ADC clock cycles).
inline constexpr std::uint8_t ADC_SampleTime_1Cycles5 = 0;
inline constexpr std::uint8_t ADC_SampleTime_7Cycles5 = 1;
inline constexpr std::uint8_t ADC_SampleTime_13Cycles5 = 2;
inline constexpr std::uint8_t ADC_SampleTime_28Cycles5 = 3;
inline constexpr std::uint8_t ADC_SampleTime_41Cycles5 = 4;
inline constexpr std::uint8_t ADC_SampleTime_55Cycles5 = 5;
inline constexpr std::uint8_t ADC_SampleTime_71Cycles5 = 6;
inline constexpr std::uint8_t ADC_SampleTime_239Cycles5 = 7;

extern "C" {
// Sets mode, scan, continuous, trigger, alignment and sequence length 1..16; other bits stay.
void ADC_Init(ADC_TypeDef* ADCx, ADC_InitTypeDef* ADC_InitStruct);
// Puts channel 0..17 at sequence rank 1..16 and gives it an ADC_SampleTime_* sample time.
void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, std::uint8_t ADC_Channel, std::uint8_t Rank,
                              std::uint8_t ADC_SampleTime);
// Powers the converter up (ENABLE) or down; while powered, a second ENABLE starts a conversion.
void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState);
// Lets each regular conversion request a DMA transfer (ENABLE) or stops that.
void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState);
// Starts the calibration reset; expects the converter powered.
void ADC_ResetCalibration(ADC_TypeDef* ADCx);
// SET while the calibration reset runs, RESET once it is done.
FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx);
// Starts calibration; expects the converter powered and the calibration reset done.
void ADC_StartCalibration(ADC_TypeDef* ADCx);
// SET while calibration runs, RESET once it is done.
FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx);
// ENABLE starts the regular group by software; expects ADC_ExternalTrigConv_None from ADC_Init.
void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState);
}
