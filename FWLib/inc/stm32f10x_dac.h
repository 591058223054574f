// Digital-to-analog converter: channel settings, enable and data.
#pragma once

#include "stm32f10x.h"

struct DAC_InitTypeDef {
  std::uint32_t DAC_Trigger;
  std::uint32_t DAC_WaveGeneration;
  std::uint32_t DAC_LFSRUnmask_TriangleAmplitude;
  std::uint32_t DAC_OutputBuffer;
};

// Channel-1 positions in DAC_CR; channel 2 sits 16 bits higher.
inline constexpr std::uint32_t DAC_Channel_1 = 0u;
inline constexpr std::uint32_t DAC_Channel_2 = 16u;

inline constexpr std::uint32_t DAC_Trigger_None = 0u;                         // TEN = 0
inline constexpr std::uint32_t DAC_Trigger_Software = (7u << 3) | (1u << 2);  // TSEL 111, TEN

inline constexpr std::uint32_t DAC_WaveGeneration_None = 0u;
inline constexpr std::uint32_t DAC_WaveGeneration_Noise = 1u << 6;
inline constexpr std::uint32_t DAC_WaveGeneration_Triangle = 2u << 6;

inline constexpr std::uint32_t DAC_LFSRUnmask_Bit0 = 0u;  // MAMP = 0000

inline constexpr std::uint32_t DAC_OutputBuffer_Enable = 0u;  // BOFF = 0
inline constexpr std::uint32_t DAC_OutputBuffer_Disable = 1u << 1;

// Offset of the channel-1 holding register from DHR12R1.
inline constexpr std::uint32_t DAC_Align_12b_R = 0u;
inline constexpr std::uint32_t DAC_Align_12b_L = 4u;
inline constexpr std::uint32_t DAC_Align_8b_R = 8u;

extern "C" {
void DAC_Init(std::uint32_t DAC_Channel, DAC_InitTypeDef* DAC_InitStruct);
void DAC_Cmd(std::uint32_t DAC_Channel, FunctionalState NewState);
void DAC_SetChannel1Data(std::uint32_t DAC_Align, std::uint16_t Data);
}
