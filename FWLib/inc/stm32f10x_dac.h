// Digital-to-analog converter: channel settings, enable and data.
#pragma once

#include "stm32f10x.h"

struct DAC_InitTypeDef {
  std::uint32_t DAC_Trigger;
  std::uint32_t DAC_WaveGeneration;
  std::uint32_t DAC_LFSRUnmask_TriangleAmplitude;
  std::uint32_t DAC_OutputBuffer;
};

// A channel is the shift of its fields in DAC_CR: channel 2 sits 16 bits higher.
inline constexpr std::uint32_t DAC_Channel_1 = 0u;
inline constexpr std::uint32_t DAC_Channel_2 = DAC_CR_CH2_Pos;

// Channel-1 field values; DAC_Init moves them to the channel's half.
inline constexpr std::uint32_t DAC_Trigger_None = 0u;  // TEN = 0
inline constexpr std::uint32_t DAC_Trigger_Software = DAC_CR_TSEL1 | DAC_CR_TEN1;

inline constexpr std::uint32_t DAC_WaveGeneration_None = 0u;
inline constexpr std::uint32_t DAC_WaveGeneration_Noise = DAC_CR_WAVE1_NOISE;
inline constexpr std::uint32_t DAC_WaveGeneration_Triangle = DAC_CR_WAVE1_TRIANGLE;

inline constexpr std::uint32_t DAC_LFSRUnmask_Bit0 = 0u;  // MAMP = 0000

inline constexpr std::uint32_t DAC_OutputBuffer_Enable = 0u;  // BOFF = 0
inline constexpr std::uint32_t DAC_OutputBuffer_Disable = DAC_CR_BOFF1;

// Holding-register choice of DAC_SetChannel1Data: the register's offset from DHR12R1.
inline constexpr std::uint32_t DAC_Align_12b_R = 0u;
inline constexpr std::uint32_t DAC_Align_12b_L =
    offsetof(DAC_TypeDef, DHR12L1) - offsetof(DAC_TypeDef, DHR12R1);
inline constexpr std::uint32_t DAC_Align_8b_R =
    offsetof(DAC_TypeDef, DHR8R1) - offsetof(DAC_TypeDef, DHR12R1);
static_assert(DAC_Align_12b_L == 4u && DAC_Align_8b_R == 8u);

extern "C" {
// Sets trigger, wave, amplitude and buffer of DAC_Channel_1 or _2; the other channel is untouched.
void DAC_Init(std::uint32_t DAC_Channel, DAC_InitTypeDef* DAC_InitStruct);
// Switches DAC_Channel_1 or _2 on (ENABLE) or off; the other channel is untouched.
void DAC_Cmd(std::uint32_t DAC_Channel, FunctionalState NewState);
// Writes channel 1's holding register picked by DAC_Align_*; it keeps only its own data bits.
void DAC_SetChannel1Data(std::uint32_t DAC_Align, std::uint16_t Data);
}
