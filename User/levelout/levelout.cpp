#include "levelout.h"

#include "exact_fp.h"

extern "C" {

static void DAC_OUT1_GPIO_Config(void) {
  GPIO_InitTypeDef GPIO_InitStruct;

  DAC_OUT1_GPIO_ClockCmd(DAC_OUT1_GPIO_CLOCK, ENABLE);
  DAC_ClockCmd(DAC_CLOCK, ENABLE);

  // Analog mode keeps the digital input stage off the DAC output.
  GPIO_InitStruct.GPIO_Pin = DAC_OUT1_GPIO_PIN;
  GPIO_InitStruct.GPIO_Mode = GPIO_Mode_AIN;
  GPIO_InitStruct.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(DAC_OUT1_GPIO_PORT, &GPIO_InitStruct);
}

static void DAC_MODE_Config(void) {
  DAC_InitTypeDef DAC_InitStruct;

  // No trigger: a value written to the holding register reaches the output
  // by itself.
  DAC_InitStruct.DAC_Trigger = DAC_Trigger_None;
  DAC_InitStruct.DAC_WaveGeneration = DAC_WaveGeneration_None;
  DAC_InitStruct.DAC_OutputBuffer = DAC_OutputBuffer_Enable;
  DAC_InitStruct.DAC_LFSRUnmask_TriangleAmplitude = DAC_LFSRUnmask_Bit0;
  DAC_Init(DAC_Channel_1, &DAC_InitStruct);
  DAC_Cmd(DAC_Channel_1, ENABLE);
  DAC_SetChannel1Data(DAC_Align_12b_R, 0);
}

void DAC_OUT1_Config(void) {
  DAC_OUT1_GPIO_Config();
  DAC_MODE_Config();
}

// Scales whole volts only (the millivolts below the volt are dropped
// first), on a 4096-code, 3.3 V scale.
void DAC_OUT1_Set_Vol(std::uint16_t ma) {
  std::uint16_t temp = ma;
  temp = static_cast<std::uint16_t>(temp / 1000u);
  const std::int32_t scaled = static_cast<std::int32_t>(temp) << 12;
  const double quotient = vb::exact::to_double(scaled) / 3.3;
  temp = static_cast<std::uint16_t>(static_cast<std::uint32_t>(quotient));
  DAC_SetChannel1Data(DAC_Align_12b_R, temp);
}

}  // extern "C"
