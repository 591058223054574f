/*
 * Sets PC1 up as an analog input, starts ADC1 converting channel 11 without pause and has DMA1
 * channel 1 copy every result into ADC_ConvertedValue. ADC1_DMA_Config is the one entry point:
 * clocks and pin first, then the DMA channel, then the ADC, its calibration and the software
 * start. Once started, the hardware keeps the variable current and readers simply load it.
 */
#include "sensepump.h"

extern "C" {

volatile std::uint16_t ADC_ConvertedValue = 0;

static void ADC1_GPIO_Config(void) {
  GPIO_InitTypeDef GPIO_InitStruct;

  ADC1_GPIO_ClockCmd(ADC1_IN11_GPIO_CLOCK, ENABLE);
  ADC1_ClockCmd(ADC1_IN11_CLOCK, ENABLE);
  // The DMA clock is enabled here, ahead of DMA_Init in ADC1_MODE_Config, because the DMA
  // registers take no writes while their clock is off.
  DMA1_ClockCmd(DMA1_CLOCK, ENABLE);

  GPIO_InitStruct.GPIO_Pin = ADC1_IN11_GPIO_PIN;
  GPIO_InitStruct.GPIO_Mode = GPIO_Mode_AIN;
  GPIO_InitStruct.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(ADC1_IN11_GPIO_PORT, &GPIO_InitStruct);
}

static void ADC1_MODE_Config(void) {
  DMA_InitTypeDef DMA_InitStruct;
  ADC_InitTypeDef ADC_InitStruct;

  // One half-word, reloaded after every transfer: the variable always holds
  // the newest result.
  DMA_InitStruct.DMA_PeripheralBaseAddr = ADC1_DR_Address;
  DMA_InitStruct.DMA_MemoryBaseAddr = reinterpret_cast<std::uintptr_t>(&ADC_ConvertedValue);
  DMA_InitStruct.DMA_DIR = DMA_DIR_PeripheralSRC;
  DMA_InitStruct.DMA_BufferSize = 1;
  DMA_InitStruct.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
  DMA_InitStruct.DMA_MemoryInc = DMA_MemoryInc_Disable;
  DMA_InitStruct.DMA_PeripheralDataSize = DMA_PeripheralDataSize_HalfWord;
  DMA_InitStruct.DMA_MemoryDataSize = DMA_MemoryDataSize_HalfWord;
  DMA_InitStruct.DMA_Mode = DMA_Mode_Circular;
  DMA_InitStruct.DMA_Priority = DMA_Priority_High;
  DMA_InitStruct.DMA_M2M = DMA_M2M_Disable;
  DMA_Init(ADC1_DMA_Channel, &DMA_InitStruct);
  DMA_Cmd(ADC1_DMA_Channel, ENABLE);

  ADC_InitStruct.ADC_Mode = ADC_Mode_Independent;
  ADC_InitStruct.ADC_ScanConvMode = DISABLE;
  ADC_InitStruct.ADC_ContinuousConvMode = ENABLE;
  ADC_InitStruct.ADC_ExternalTrigConv = ADC_ExternalTrigConv_None;
  ADC_InitStruct.ADC_DataAlign = ADC_DataAlign_Right;
  ADC_InitStruct.ADC_NbrOfChannel = 1;
  ADC_Init(ADC1, &ADC_InitStruct);

  // ADC clock must stay at or below 14 MHz: 72 MHz / 8 = 9 MHz.
  RCC_ADCCLKConfig(RCC_PCLK2_Div8);
  // Rank 1 of a one-channel sequence. Each result takes 55.5 sample cycles plus 12.5 conversion
  // cycles, 68 ADC cycles in all: about 7.6 µs at 9 MHz, or roughly 132 000 results a second.
  ADC_RegularChannelConfig(ADC1, ADC_Channel_11, 1, ADC_SampleTime_55Cycles5);

  ADC_Cmd(ADC1, ENABLE);
  // Makes each end of conversion raise a DMA request, so channel 1 moves the data register into
  // the variable.
  ADC_DMACmd(ADC1, ENABLE);

  // Calibration runs with the ADC already switched on. The calibration registers are reset first,
  // and each step is polled until its status bit clears.
  ADC_ResetCalibration(ADC1);
  while (ADC_GetResetCalibrationStatus(ADC1) != RESET) {
  }
  ADC_StartCalibration(ADC1);
  while (ADC_GetCalibrationStatus(ADC1) != RESET) {
  }

  // One software start is enough, because continuous mode then restarts every conversion by
  // itself.
  ADC_SoftwareStartConvCmd(ADC1, ENABLE);
}

void ADC1_DMA_Config(void) {
  ADC1_GPIO_Config();
  ADC1_MODE_Config();
}

}  // extern "C"
