/*
 * Gates peripheral clocks and sets the ADC prescaler by read-modify-write of RCC's registers, and
 * reports the clock tree derived from CFGR through the two look-up tables.
 */
#include "stm32f10x_rcc.h"

#include "fwlib_math.h"
#include "fwlib_reg.h"

extern "C" {

// Indexed by a bus prescaler field: field 4 gives a shift of 1, halving the clock.
std::uint8_t APBAHBPrescTable[16] = {0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4, 6, 7, 8, 9};
std::uint8_t ADCPrescTable[4] = {2, 4, 6, 8};

void RCC_AHBPeriphClockCmd(std::uint32_t RCC_AHBPeriph, FunctionalState NewState) {
  RCC->AHBENR = fwlib::by_state(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(std::uint32_t RCC_APB2Periph, FunctionalState NewState) {
  RCC->APB2ENR = fwlib::by_state(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(std::uint32_t RCC_APB1Periph, FunctionalState NewState) {
  RCC->APB1ENR = fwlib::by_state(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_ADCCLKConfig(std::uint32_t RCC_PCLK2) {
  // Only ADCPRE changes; the rest of CFGR keeps its value.
  RCC->CFGR = fwlib::with_field(RCC->CFGR, RCC_CFGR_ADCPRE, RCC_PCLK2);
}

// Measured from the registers, so callers follow whatever clock start-up
// actually reached (PLL, or HSI when the crystal failed).
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  // CFGR is read once, so all five figures come from one snapshot.
  const fwlib::ClockTree tree =
      fwlib::clock_tree(RCC->CFGR, APBAHBPrescTable, ADCPrescTable, HSE_VALUE, HSI_VALUE);
  RCC_Clocks->SYSCLK_Frequency = tree.sysclk;
  RCC_Clocks->HCLK_Frequency = tree.hclk;
  RCC_Clocks->PCLK1_Frequency = tree.pclk1;
  RCC_Clocks->PCLK2_Frequency = tree.pclk2;
  RCC_Clocks->ADCCLK_Frequency = tree.adcclk;
}

}  // extern "C"
