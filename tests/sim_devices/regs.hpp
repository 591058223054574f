// Bring-up steps shared by the model tests (they do what start-up code on
// the board would do), and the short register names these tests use, bound
// to the shared map (vbregs.hpp): no address or bit is written here.
#pragma once

#include <cstdint>

#include "../common/vbregs.hpp"
#include "fake_board.hpp"

namespace vbtest {

inline constexpr std::uint32_t RCC = static_cast<std::uint32_t>(RCC_BASE), RCC_CR = vbreg::RCC_CR,
                               RCC_CFGR = vbreg::RCC_CFGR, RCC_CIR = vbreg::RCC_CIR, RCC_APB2RSTR = vbreg::RCC_APB2RSTR,
                               RCC_AHBENR = vbreg::RCC_AHBENR, RCC_APB2ENR = vbreg::RCC_APB2ENR,
                               RCC_APB1ENR = vbreg::RCC_APB1ENR;
inline constexpr std::uint32_t FLASH_ACR = vbreg::FLASH_ACR;
inline constexpr std::uint32_t GPIOA = vbreg::GPIOA, GPIOC = vbreg::GPIOC;
inline constexpr std::uint32_t CRL = vbreg::GPIO_CRL, CRH = vbreg::GPIO_CRH, IDR = vbreg::GPIO_IDR,
                               ODR = vbreg::GPIO_ODR, BSRR = vbreg::GPIO_BSRR, BRR = vbreg::GPIO_BRR;
inline constexpr std::uint32_t AFIO = static_cast<std::uint32_t>(AFIO_BASE), AFIO_EXTICR1 = vbreg::AFIO_EXTICR1,
                               AFIO_EXTICR4 = vbreg::AFIO_EXTICR4;
inline constexpr std::uint32_t EXTI = static_cast<std::uint32_t>(EXTI_BASE), EXTI_IMR = vbreg::EXTI_IMR,
                               EXTI_EMR = vbreg::EXTI_EMR, EXTI_RTSR = vbreg::EXTI_RTSR, EXTI_FTSR = vbreg::EXTI_FTSR,
                               EXTI_SWIER = vbreg::EXTI_SWIER, EXTI_PR = vbreg::EXTI_PR;
inline constexpr std::uint32_t USART1 = static_cast<std::uint32_t>(USART1_BASE), US_SR = vbreg::USART1_SR,
                               US_DR = vbreg::USART1_DR, US_BRR = vbreg::USART1_BRR, US_CR1 = vbreg::USART1_CR1,
                               US_CR2 = vbreg::USART1_CR2;
inline constexpr std::uint32_t ADC1 = static_cast<std::uint32_t>(ADC1_BASE), ADC_SR = vbreg::ADC1_SR,
                               ADC_CR1 = vbreg::ADC1_CR1, ADC_CR2 = vbreg::ADC1_CR2, ADC_SMPR1 = vbreg::ADC1_SMPR1,
                               ADC_SQR1 = vbreg::ADC1_SQR1, ADC_SQR3 = vbreg::ADC1_SQR3, ADC_DR = vbreg::ADC1_DR;
inline constexpr std::uint32_t DMA1 = static_cast<std::uint32_t>(DMA1_BASE), DMA_ISR = vbreg::DMA1_ISR,
                               DMA_IFCR = vbreg::DMA1_IFCR, DMA_CCR1 = vbreg::DMA1_CCR1,
                               DMA_CNDTR1 = vbreg::DMA1_CNDTR1, DMA_CPAR1 = vbreg::DMA1_CPAR1,
                               DMA_CMAR1 = vbreg::DMA1_CMAR1;
inline constexpr std::uint32_t DAC = static_cast<std::uint32_t>(DAC_BASE), DAC_CR = vbreg::DAC_CR,
                               DAC_SWTRIGR = vbreg::DAC_SWTRIGR, DAC_DHR12R1 = vbreg::DAC_DHR12R1,
                               DAC_DHR12L1 = vbreg::DAC_DHR12L1, DAC_DHR8R1 = vbreg::DAC_DHR8R1,
                               DAC_DHR12RD = vbreg::DAC_DHR12RD, DAC_DOR1 = vbreg::DAC_DOR1;

// CR / CFGR bits
inline constexpr std::uint32_t HSION = RCC_CR_HSION, HSIRDY = RCC_CR_HSIRDY, HSEON = RCC_CR_HSEON,
                               HSERDY = RCC_CR_HSERDY, PLLON = RCC_CR_PLLON, PLLRDY = RCC_CR_PLLRDY;
inline constexpr std::uint32_t SW_PLL = RCC_CFGR_SW_PLL, SWS_MASK = RCC_CFGR_SWS, SWS_PLL = RCC_CFGR_SWS_PLL,
                               PPRE1_DIV2 = RCC_CFGR_PPRE1_DIV2, PLLSRC_HSE = RCC_CFGR_PLLSRC_HSE,
                               PLLMUL9 = RCC_CFGR_PLLMULL9, ADCPRE_DIV8 = RCC_CFGR_ADCPRE;
// USART SR bits
inline constexpr std::uint32_t ORE = USART_SR_ORE, IDLE = USART_SR_IDLE, RXNE = USART_SR_RXNE, TC = USART_SR_TC,
                               TXE = USART_SR_TXE;
// ADC CR2 bits
inline constexpr std::uint32_t ADON = ADC_CR2_ADON, CONT = ADC_CR2_CONT, CAL = ADC_CR2_CAL, RSTCAL = ADC_CR2_RSTCAL,
                               ADC_DMA = ADC_CR2_DMA, EXTSEL_SW = ADC_CR2_EXTSEL_SWSTART, EXTTRIG = ADC_CR2_EXTTRIG,
                               SWSTART = ADC_CR2_SWSTART;
inline constexpr std::uint32_t EOC = ADC_SR_EOC;

inline constexpr Picos us(double x) { return static_cast<Picos>(x * 1e6); }
inline constexpr Picos ms(double x) { return static_cast<Picos>(x * 1e9); }

// The clock set-up of the board's start-up code: HSE, flash wait states,
// prescalers, PLL x9, switch. Returns whether the PLL was reached.
inline bool boot_72mhz(FakeBoard& b) {
  b.set_bits(RCC_CR, HSEON);
  b.run_for(ms(2));
  if (!(b.rd(RCC_CR) & HSERDY)) return false;
  b.wr(FLASH_ACR, FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2);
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
  b.set_bits(RCC_APB2ENR, RCC_APB2ENR_USART1EN | RCC_APB2ENR_IOPAEN);
  b.wr(GPIOA + 0x04, (b.rd(GPIOA + 0x04) & ~0xFF0u) | 0x4B0u);  // PA9 AF push-pull, PA10 input
  b.wr(US_BRR, brr);
  b.wr(US_CR1, USART_CR1_TE | USART_CR1_RE);
  b.set_bits(US_CR1, USART_CR1_RXNEIE);
  b.set_bits(US_CR1, USART_CR1_UE);
  return b.now();
}

}  // namespace vbtest
