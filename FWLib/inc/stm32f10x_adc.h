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

inline constexpr std::uint32_t ADC_Mode_Independent = 0u;  // CR1.DUALMOD = 0000

// CR2.EXTSEL for the regular group; 111 selects SWSTART.
inline constexpr std::uint32_t ADC_ExternalTrigConv_None = 7u << 17;

inline constexpr std::uint32_t ADC_DataAlign_Right = 0u;
inline constexpr std::uint32_t ADC_DataAlign_Left = 1u << 11;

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
void ADC_Init(ADC_TypeDef* ADCx, ADC_InitTypeDef* ADC_InitStruct);
void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, std::uint8_t ADC_Channel, std::uint8_t Rank,
                              std::uint8_t ADC_SampleTime);
void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState);
void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState);
void ADC_ResetCalibration(ADC_TypeDef* ADCx);
FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx);
void ADC_StartCalibration(ADC_TypeDef* ADCx);
FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx);
void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState);
}
