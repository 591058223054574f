// ADC1 channel 11 (PC1) converted without pause, 55.5-cycle sampling at
// PCLK2 / 8, calibrated first; DMA1 channel 1 copies every result to
// g_sample (circular, one half-word).
#include "dev_board.hpp"

using namespace dev;

volatile std::uint16_t g_sample;
volatile std::uint32_t g_ready;

int main() {
  clock_72mhz();
  reg32(RCC_CFGR) |= 3u << 14;                  // ADC clock = PCLK2 / 8
  reg32(RCC_APB2ENR) |= (1u << 4) | (1u << 9);  // GPIOC, ADC1
  reg32(RCC_AHBENR) |= 1u << 0;                 // DMA1
  pin_mode(GPIOC, 1, 0x0);                      // analog

  reg32(DMA1_CPAR1) = ADC1_DR;
  reg32(DMA1_CMAR1) = reinterpret_cast<std::uint32_t>(&g_sample);
  reg32(DMA1_CNDTR1) = 1;
  reg32(DMA1_CCR1) = 0x2520;  // high priority, 16 -> 16 bits, circular
  reg32(DMA1_CCR1) |= 1u;

  reg32(ADC1_CR1) = 0;
  reg32(ADC1_CR2) = (1u << 1) | (7u << 17);  // continuous, software trigger selected
  reg32(ADC1_SQR1) = 0;                      // one conversion in the sequence
  reg32(ADC1_SMPR1) = 5u << 3;               // channel 11: 55.5 cycles
  reg32(ADC1_SQR3) = 11;
  reg32(ADC1_CR2) |= 1u << 0;  // ADON: power up
  reg32(ADC1_CR2) |= 1u << 8;  // DMA requests
  reg32(ADC1_CR2) |= 1u << 3;  // RSTCAL
  while (reg32(ADC1_CR2) & (1u << 3)) {
  }
  reg32(ADC1_CR2) |= 1u << 2;  // CAL
  while (reg32(ADC1_CR2) & (1u << 2)) {
  }
  reg32(ADC1_CR2) |= (1u << 20) | (1u << 22);  // EXTTRIG, SWSTART
  g_ready = 1;
  for (;;) {
  }
}
