#include "stm32f10x_adc.h"

namespace {

constexpr std::uint32_t CR1_SCAN = 1u << 8;
constexpr std::uint32_t CR1_DUALMOD = 0xFu << 16;
constexpr std::uint32_t CR2_ADON = 1u << 0;
constexpr std::uint32_t CR2_CONT = 1u << 1;
constexpr std::uint32_t CR2_CAL = 1u << 2;
constexpr std::uint32_t CR2_RSTCAL = 1u << 3;
constexpr std::uint32_t CR2_DMA = 1u << 8;
constexpr std::uint32_t CR2_ALIGN = 1u << 11;
constexpr std::uint32_t CR2_EXTSEL = 7u << 17;
constexpr std::uint32_t CR2_EXTTRIG = 1u << 20;
constexpr std::uint32_t CR2_SWSTART = 1u << 22;
constexpr std::uint32_t SQR1_L = 0xFu << 20;

[[gnu::always_inline]] inline void set_bits(volatile std::uint32_t& reg, std::uint32_t bits,
                                            FunctionalState state) {
  reg = (state != DISABLE) ? (reg | bits) : (reg & ~bits);
}

// Replaces an n-bit field at bit `shift`.
[[gnu::always_inline]] inline void put_field(volatile std::uint32_t& reg, std::uint32_t shift,
                                             std::uint32_t width_mask, std::uint32_t value) {
  reg = (reg & ~(width_mask << shift)) | (value << shift);
}

}  // namespace

extern "C" {

void ADC_Init(ADC_TypeDef* ADCx, ADC_InitTypeDef* ADC_InitStruct) {
  // FunctionalState is 0 or 1, so it shifts straight into its bit.
  const std::uint32_t scan = static_cast<std::uint32_t>(ADC_InitStruct->ADC_ScanConvMode) << 8;
  const std::uint32_t cont = static_cast<std::uint32_t>(ADC_InitStruct->ADC_ContinuousConvMode)
                             << 1;
  ADCx->CR1 = (ADCx->CR1 & ~(CR1_DUALMOD | CR1_SCAN)) | ADC_InitStruct->ADC_Mode | scan;
  ADCx->CR2 = (ADCx->CR2 & ~(CR2_ALIGN | CR2_EXTSEL | CR2_CONT)) | ADC_InitStruct->ADC_DataAlign |
              ADC_InitStruct->ADC_ExternalTrigConv | cont;
  ADCx->SQR1 = (ADCx->SQR1 & ~SQR1_L) |
               ((static_cast<std::uint32_t>(ADC_InitStruct->ADC_NbrOfChannel) - 1u) << 20);
}

void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, std::uint8_t ADC_Channel, std::uint8_t Rank,
                              std::uint8_t ADC_SampleTime) {
  // Sample time: 3 bits per channel; channels 10..17 in SMPR1, 0..9 in SMPR2
  // (the register right after it).
  const bool high = ADC_Channel > 9u;
  put_field(vb::word_offset(ADCx->SMPR1, high ? 0 : 1),
            3u * (high ? ADC_Channel - 10u : ADC_Channel), 7u, ADC_SampleTime);
  // Sequence: 5 bits per rank, six ranks per register, counting down from
  // SQR3 (ranks 1..6) through SQR2 to SQR1 (ranks 13..16).
  const std::uint32_t index = Rank - 1u;
  put_field(vb::word_offset(ADCx->SQR3, -static_cast<std::int32_t>(index / 6u)), 5u * (index % 6u),
            0x1Fu, ADC_Channel);
}

void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  set_bits(ADCx->CR2, CR2_ADON, NewState);
}

void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  set_bits(ADCx->CR2, CR2_DMA, NewState);
}

void ADC_ResetCalibration(ADC_TypeDef* ADCx) { ADCx->CR2 = ADCx->CR2 | CR2_RSTCAL; }

FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx) {
  return ((ADCx->CR2 & CR2_RSTCAL) != 0u) ? SET : RESET;
}

void ADC_StartCalibration(ADC_TypeDef* ADCx) { ADCx->CR2 = ADCx->CR2 | CR2_CAL; }

FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx) {
  return ((ADCx->CR2 & CR2_CAL) != 0u) ? SET : RESET;
}

// SWSTART only starts a conversion while the external trigger is enabled
// (with EXTSEL selecting SWSTART), so both go together.
void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  set_bits(ADCx->CR2, CR2_EXTTRIG | CR2_SWSTART, NewState);
}

}  // extern "C"
