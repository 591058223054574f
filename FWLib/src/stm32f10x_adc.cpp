/*
 * Drives an ADC through read-modify-write stores that change only the fields each call names,
 * leaving every other bit of CR1, CR2, SMPR1/2 and SQR1-3 as it was. ADC_Init sets mode, scan,
 * alignment, external trigger, continuous mode and sequence length, while ADC_RegularChannelConfig
 * places one channel's sample time and its slot in the sequence. Enable, DMA, calibration and
 * software start are single-bit set or clear steps on CR2, and the two status calls read the
 * calibration bits back.
 */
#include "stm32f10x_adc.h"

#include "fwlib_reg.h"

extern "C" {

void ADC_Init(ADC_TypeDef* ADCx, ADC_InitTypeDef* ADC_InitStruct) {
  // FunctionalState is 0 or 1, so it shifts straight into its bit.
  const std::uint32_t scan = static_cast<std::uint32_t>(ADC_InitStruct->ADC_ScanConvMode)
                             << ADC_CR1_SCAN_Pos;
  const std::uint32_t cont = static_cast<std::uint32_t>(ADC_InitStruct->ADC_ContinuousConvMode)
                             << ADC_CR2_CONT_Pos;
  ADCx->CR1 =
      fwlib::with_field(ADCx->CR1, ADC_CR1_DUALMOD | ADC_CR1_SCAN, ADC_InitStruct->ADC_Mode | scan);
  ADCx->CR2 = fwlib::with_field(
      ADCx->CR2, ADC_CR2_ALIGN | ADC_CR2_EXTSEL | ADC_CR2_CONT,
      ADC_InitStruct->ADC_DataAlign | ADC_InitStruct->ADC_ExternalTrigConv | cont);
  // The L field holds the channel count minus one, so three channels store 2.
  ADCx->SQR1 = fwlib::with_field(ADCx->SQR1, ADC_SQR1_L,
                                 (static_cast<std::uint32_t>(ADC_InitStruct->ADC_NbrOfChannel) - 1u)
                                     << ADC_SQR1_L_Pos);
}

void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, std::uint8_t ADC_Channel, std::uint8_t Rank,
                              std::uint8_t ADC_SampleTime) {
  // Channels below ADC_SMPR2_CHANNELS take their sample time from SMPR2, the rest from SMPR1,
  // renumbered from zero within it.
  const bool high = ADC_Channel >= ADC_SMPR2_CHANNELS;
  volatile std::uint32_t& smpr = high ? ADCx->SMPR1 : ADCx->SMPR2;
  const std::uint32_t smpr_shift =
      ADC_SMPR_WIDTH * (high ? ADC_Channel - ADC_SMPR2_CHANNELS : ADC_Channel);
  smpr = fwlib::with_field(smpr, ADC_SMPR_Msk << smpr_shift,
                           static_cast<std::uint32_t>(ADC_SampleTime) << smpr_shift);

  // Rank is 1-based: Rank 1 gives index 0, slot 0 of SQR3, and Rank ADC_SQR_RANKS + 1 gives slot 0
  // of SQR2.
  const std::uint32_t index = Rank - 1u;
  const std::uint32_t sqr_shift = ADC_SQR_WIDTH * (index % ADC_SQR_RANKS);
  volatile std::uint32_t& sqr = (index < ADC_SQR_RANKS)        ? ADCx->SQR3
                                : (index < 2u * ADC_SQR_RANKS) ? ADCx->SQR2
                                                               : ADCx->SQR1;
  sqr = fwlib::with_field(sqr, ADC_SQR_Msk << sqr_shift,
                          static_cast<std::uint32_t>(ADC_Channel) << sqr_shift);
}

void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  ADCx->CR2 = fwlib::by_state(ADCx->CR2, ADC_CR2_ADON, NewState);
}

void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  ADCx->CR2 = fwlib::by_state(ADCx->CR2, ADC_CR2_DMA, NewState);
}

void ADC_ResetCalibration(ADC_TypeDef* ADCx) { ADCx->CR2 = ADCx->CR2 | ADC_CR2_RSTCAL; }

FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx) {
  // Reads SET while RSTCAL still holds 1.
  return ((ADCx->CR2 & ADC_CR2_RSTCAL) != 0u) ? SET : RESET;
}

void ADC_StartCalibration(ADC_TypeDef* ADCx) { ADCx->CR2 = ADCx->CR2 | ADC_CR2_CAL; }

FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx) {
  return ((ADCx->CR2 & ADC_CR2_CAL) != 0u) ? SET : RESET;
}

// SWSTART only starts a conversion while the external trigger is enabled
// (with EXTSEL selecting SWSTART), so both go together.
void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  // DISABLE clears both bits together.
  ADCx->CR2 = fwlib::by_state(ADCx->CR2, ADC_CR2_EXTTRIG | ADC_CR2_SWSTART, NewState);
}

}  // extern "C"
