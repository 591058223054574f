// Peripheral registers and the 72 MHz clock set-up shared by the dev_*
// images that exercise the simulator's peripheral models. Addresses and bits
// are from the STM32F103 reference manual.
#pragma once

#include <cstdint>

#include "regs.hpp"

namespace dev {

using img::reg32;

inline constexpr std::uint32_t RCC_CR = 0x40021000, RCC_CFGR = 0x40021004, RCC_AHBENR = 0x40021014,
                               RCC_APB2ENR = 0x40021018, RCC_APB1ENR = 0x4002101C;
inline constexpr std::uint32_t FLASH_ACR = 0x40022000;
inline constexpr std::uint32_t GPIOA = 0x40010800, GPIOC = 0x40011000;
inline constexpr std::uint32_t GPIO_CRL = 0x00, GPIO_CRH = 0x04, GPIO_ODR = 0x0C, GPIO_BSRR = 0x10;
inline constexpr std::uint32_t AFIO_EXTICR1 = 0x40010008, AFIO_EXTICR4 = 0x40010014;
inline constexpr std::uint32_t EXTI_IMR = 0x40010400, EXTI_FTSR = 0x4001040C, EXTI_PR = 0x40010414;
inline constexpr std::uint32_t USART1_SR = 0x40013800, USART1_DR = 0x40013804, USART1_BRR = 0x40013808,
                               USART1_CR1 = 0x4001380C;
inline constexpr std::uint32_t ADC1_CR1 = 0x40012404, ADC1_CR2 = 0x40012408, ADC1_SMPR1 = 0x4001240C,
                               ADC1_SQR1 = 0x4001242C, ADC1_SQR3 = 0x40012434, ADC1_DR = 0x4001244C;
inline constexpr std::uint32_t DMA1_CCR1 = 0x40020008, DMA1_CNDTR1 = 0x4002000C, DMA1_CPAR1 = 0x40020010,
                               DMA1_CMAR1 = 0x40020014;
inline constexpr std::uint32_t DAC_CR = 0x40007400, DAC_DHR12R1 = 0x40007408;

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
  reg32(RCC_CR) |= 1u << 16;  // HSEON
  volatile std::uint32_t polls = 0;
  while (polls < 1280 && !(reg32(RCC_CR) & (1u << 17))) polls = polls + 1;
  if (!(reg32(RCC_CR) & (1u << 17))) return false;
  reg32(FLASH_ACR) = 0x12;                            // prefetch, 2 wait states
  reg32(RCC_CFGR) = (4u << 8) | (1u << 16) | (7u << 18);  // APB1 / 2, PLL from HSE x 9
  reg32(RCC_CR) |= 1u << 24;                          // PLLON
  while (!(reg32(RCC_CR) & (1u << 25))) {
  }
  reg32(RCC_CFGR) |= 2u;  // switch to the PLL
  while ((reg32(RCC_CFGR) & 0xCu) != 0x8u) {
  }
  return true;
}

}  // namespace dev
