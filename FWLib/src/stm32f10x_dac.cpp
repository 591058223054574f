#include "stm32f10x_dac.h"

namespace {

constexpr std::uint32_t CR_EN1 = 1u << 0;
constexpr std::uint32_t CR_SETTINGS1 = 0xFFEu;  // BOFF1, TEN1, TSEL1, WAVE1, MAMP1

}  // namespace

extern "C" {

// Only the given channel's settings change; the other channel keeps its own.
void DAC_Init(std::uint32_t DAC_Channel, DAC_InitTypeDef* DAC_InitStruct) {
  const std::uint32_t settings = DAC_InitStruct->DAC_Trigger | DAC_InitStruct->DAC_WaveGeneration |
                                 DAC_InitStruct->DAC_LFSRUnmask_TriangleAmplitude |
                                 DAC_InitStruct->DAC_OutputBuffer;
  DAC->CR = (DAC->CR & ~(CR_SETTINGS1 << DAC_Channel)) | (settings << DAC_Channel);
}

void DAC_Cmd(std::uint32_t DAC_Channel, FunctionalState NewState) {
  const std::uint32_t enable = CR_EN1 << DAC_Channel;
  DAC->CR = (NewState != DISABLE) ? (DAC->CR | enable) : (DAC->CR & ~enable);
}

// The alignment selects the holding register (12-bit right, 12-bit left,
// 8-bit right); each keeps only its own data bits.
void DAC_SetChannel1Data(std::uint32_t DAC_Align, std::uint16_t Data) {
  vb::word_offset(DAC->DHR12R1, static_cast<std::int32_t>(DAC_Align / 4u)) = Data;
}

}  // extern "C"
