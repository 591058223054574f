// Register addresses (from the reference manual) and bring-up steps shared by
// the model tests; the steps do what start-up code on the board would do.
#pragma once

#include <cstdint>

#include "fake_board.hpp"

namespace vbtest {

inline constexpr std::uint32_t RCC = 0x40021000, RCC_CR = RCC, RCC_CFGR = RCC + 0x04, RCC_CIR = RCC + 0x08,
                               RCC_APB2RSTR = RCC + 0x0C, RCC_AHBENR = RCC + 0x14, RCC_APB2ENR = RCC + 0x18,
                               RCC_APB1ENR = RCC + 0x1C;
inline constexpr std::uint32_t FLASH_ACR = 0x40022000;
inline constexpr std::uint32_t GPIOA = 0x40010800, GPIOC = 0x40011000;
inline constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14;
inline constexpr std::uint32_t AFIO = 0x40010000, AFIO_EXTICR1 = AFIO + 0x08, AFIO_EXTICR4 = AFIO + 0x14;
inline constexpr std::uint32_t EXTI = 0x40010400, EXTI_IMR = EXTI, EXTI_EMR = EXTI + 4, EXTI_RTSR = EXTI + 8,
                               EXTI_FTSR = EXTI + 0x0C, EXTI_SWIER = EXTI + 0x10, EXTI_PR = EXTI + 0x14;
inline constexpr std::uint32_t USART1 = 0x40013800, US_SR = USART1, US_DR = USART1 + 4, US_BRR = USART1 + 8,
                               US_CR1 = USART1 + 0x0C, US_CR2 = USART1 + 0x10;
inline constexpr std::uint32_t ADC1 = 0x40012400, ADC_SR = ADC1, ADC_CR1 = ADC1 + 4, ADC_CR2 = ADC1 + 8,
                               ADC_SMPR1 = ADC1 + 0x0C, ADC_SQR1 = ADC1 + 0x2C, ADC_SQR3 = ADC1 + 0x34,
                               ADC_DR = ADC1 + 0x4C;
inline constexpr std::uint32_t DMA1 = 0x40020000, DMA_ISR = DMA1, DMA_IFCR = DMA1 + 4, DMA_CCR1 = DMA1 + 8,
                               DMA_CNDTR1 = DMA1 + 0x0C, DMA_CPAR1 = DMA1 + 0x10, DMA_CMAR1 = DMA1 + 0x14;
inline constexpr std::uint32_t DAC = 0x40007400, DAC_CR = DAC, DAC_SWTRIGR = DAC + 4, DAC_DHR12R1 = DAC + 8,
                               DAC_DHR12L1 = DAC + 0x0C, DAC_DHR8R1 = DAC + 0x10, DAC_DHR12RD = DAC + 0x20,
                               DAC_DOR1 = DAC + 0x2C;

// CR / CFGR bits
inline constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17,
                               PLLON = 1u << 24, PLLRDY = 1u << 25;
inline constexpr std::uint32_t SW_PLL = 2, SWS_MASK = 0xC, SWS_PLL = 8, PPRE1_DIV2 = 0x400,
                               PLLSRC_HSE = 1u << 16, PLLMUL9 = 7u << 18, ADCPRE_DIV8 = 3u << 14;
// USART SR bits
inline constexpr std::uint32_t ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7;
// ADC CR2 bits
inline constexpr std::uint32_t ADON = 1u << 0, CONT = 1u << 1, CAL = 1u << 2, RSTCAL = 1u << 3,
                               ADC_DMA = 1u << 8, EXTSEL_SW = 7u << 17, EXTTRIG = 1u << 20, SWSTART = 1u << 22;
inline constexpr std::uint32_t EOC = 1u << 1;

inline constexpr Picos us(double x) { return static_cast<Picos>(x * 1e6); }
inline constexpr Picos ms(double x) { return static_cast<Picos>(x * 1e9); }

// The clock set-up of the board's start-up code: HSE, flash wait states,
// prescalers, PLL x9, switch. Returns whether the PLL was reached.
inline bool boot_72mhz(FakeBoard& b) {
  b.set_bits(RCC_CR, HSEON);
  b.run_for(ms(2));
  if (!(b.rd(RCC_CR) & HSERDY)) return false;
  b.wr(FLASH_ACR, 0x12);  // prefetch, two wait states
  b.wr(RCC_CFGR, PPRE1_DIV2 | PLLSRC_HSE | PLLMUL9);
  b.set_bits(RCC_CR, PLLON);
  b.run_for(ms(1));
  b.wr(RCC_CFGR, b.rd(RCC_CFGR) | SW_PLL);
  return (b.rd(RCC_CFGR) & SWS_MASK) == SWS_PLL;
}

// USART1 at 115200 8N1 from 72 MHz (BRR 0x271), receive interrupt on,
// on PA9/PA10, enabled last as the console bring-up does. Returns the
// enable time.
inline Picos usart_up(FakeBoard& b, std::uint32_t brr = 0x271) {
  b.set_bits(RCC_APB2ENR, (1u << 14) | (1u << 2));
  b.wr(GPIOA + 0x04, (b.rd(GPIOA + 0x04) & ~0xFF0u) | 0x4B0u);  // PA9 AF push-pull, PA10 input
  b.wr(US_BRR, brr);
  b.wr(US_CR1, 0x000C);           // TE | RE
  b.set_bits(US_CR1, 1u << 5);    // RXNEIE
  b.set_bits(US_CR1, 1u << 13);   // UE
  return b.now();
}

}  // namespace vbtest
