// Peripheral registers (from the tests' shared map) and the 72 MHz clock
// set-up shared by the dev_* images that exercise the simulator's
// peripheral models.
#pragma once

#include <cstdint>

#include "regs.hpp"

namespace dev {

using img::reg32;

using vbreg::ADC1_CR1;
using vbreg::ADC1_CR2;
using vbreg::ADC1_DR;
using vbreg::ADC1_SMPR1;
using vbreg::ADC1_SQR1;
using vbreg::ADC1_SQR3;
using vbreg::AFIO_EXTICR1;
using vbreg::AFIO_EXTICR4;
using vbreg::DAC_CR;
using vbreg::DAC_DHR12R1;
using vbreg::DMA1_CCR1;
using vbreg::DMA1_CMAR1;
using vbreg::DMA1_CNDTR1;
using vbreg::DMA1_CPAR1;
using vbreg::EXTI_FTSR;
using vbreg::EXTI_IMR;
using vbreg::EXTI_PR;
using vbreg::FLASH_ACR;
using vbreg::GPIO_BSRR;
using vbreg::GPIO_CRH;
using vbreg::GPIO_CRL;
using vbreg::GPIO_ODR;
using vbreg::GPIOA;
using vbreg::GPIOC;
using vbreg::RCC_AHBENR;
using vbreg::RCC_APB1ENR;
using vbreg::RCC_APB2ENR;
using vbreg::RCC_CFGR;
using vbreg::RCC_CR;
using vbreg::USART1_BRR;
using vbreg::USART1_CR1;
using vbreg::USART1_DR;
using vbreg::USART1_SR;

// Pin nibble (CNF:MODE) of pin n in CRL/CRH.
inline void pin_mode(std::uint32_t port, int pin, std::uint32_t nibble) {
  volatile std::uint32_t& cr = reg32(port + (pin < 8 ? GPIO_CRL : GPIO_CRH));
  const int shift = (pin & 7) * 4;
  cr = (cr & ~(0xFu << shift)) | (nibble << shift);
}

// HSE x 9 = 72 MHz, AHB and APB2 undivided, APB1 / 2, two flash wait
// states. The crystal wait is bounded; without it the board stays on the
// 8 MHz internal oscillator. Returns whether 72 MHz was reached.
inline bool clock_72mhz() {
  reg32(RCC_CR) |= RCC_CR_HSEON;
  volatile std::uint32_t polls = 0;
  while (polls < 1280 && !(reg32(RCC_CR) & RCC_CR_HSERDY)) polls = polls + 1;
  if (!(reg32(RCC_CR) & RCC_CR_HSERDY)) return false;
  reg32(FLASH_ACR) = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2;
  reg32(RCC_CFGR) = RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMULL9;
  reg32(RCC_CR) |= RCC_CR_PLLON;
  while (!(reg32(RCC_CR) & RCC_CR_PLLRDY)) {
  }
  reg32(RCC_CFGR) |= RCC_CFGR_SW_PLL;
  while ((reg32(RCC_CFGR) & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
  return true;
}

}  // namespace dev
