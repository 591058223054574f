#include "stm32f10x_dac.h"

#include "fwlib_reg.h"

namespace {

// Channel 1's settings; DAC_Channel shifts them to the channel's half.
constexpr std::uint32_t kSettings1 =
    DAC_CR_BOFF1 | DAC_CR_TEN1 | DAC_CR_TSEL1 | DAC_CR_WAVE1 | DAC_CR_MAMP1;

}  // namespace

extern "C" {

// Only the given channel's settings change; the other channel keeps its own.
void DAC_Init(std::uint32_t DAC_Channel, DAC_InitTypeDef* DAC_InitStruct) {
  const std::uint32_t settings = DAC_InitStruct->DAC_Trigger | DAC_InitStruct->DAC_WaveGeneration |
                                 DAC_InitStruct->DAC_LFSRUnmask_TriangleAmplitude |
                                 DAC_InitStruct->DAC_OutputBuffer;
  DAC->CR = fwlib::with_field(DAC->CR, kSettings1 << DAC_Channel, settings << DAC_Channel);
}

void DAC_Cmd(std::uint32_t DAC_Channel, FunctionalState NewState) {
  const std::uint32_t enable = DAC_CR_EN1 << DAC_Channel;
  DAC->CR = fwlib::by_state(DAC->CR, enable, NewState);
}

// The alignment selects the holding register, each keeping only its own
// data bits. DAC_Align_* are the registers' offsets from DHR12R1 (the
// header derives them from the names), so the choice is one indexed store:
// this runs on every report pass, where a branch per register would cost.
void DAC_SetChannel1Data(std::uint32_t DAC_Align, std::uint16_t Data) {
  (&DAC->DHR12R1)[DAC_Align / sizeof(std::uint32_t)] = Data;
}

}  // extern "C"
