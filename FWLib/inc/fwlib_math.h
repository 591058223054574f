// Pure arithmetic behind the peripheral layer: the NVIC priority byte, the
// USART baud-rate divisor and the clock tree as read from RCC_CFGR. No
// device access, so the same code is checked on the host.
#pragma once

#include <cstdint>

#include "stm32f10x_regs.h"

namespace fwlib {

// Priority byte of an interrupt channel under the grouping held in
// AIRCR.PRIGROUP (0..7). The device implements 4 priority bits, in bits 7:4
// of the byte; the grouping gives `7 - prigroup` of them to preemption.
// Groupings that ask for more preemption bits than exist (PRIGROUP 0..2, the
// reset value among them) shift the preemption value out entirely and keep
// no sub-priority bit, so the byte is 0 for them.
constexpr std::uint8_t nvic_priority_byte(std::uint32_t prigroup, std::uint32_t preemption,
                                          std::uint32_t sub) {
  const std::uint32_t pre_bits = 7u - (prigroup & 7u);
  if (pre_bits > 4u) {
    return 0u;
  }
  const std::uint32_t field = (preemption << (4u - pre_bits)) | (sub & (0x0Fu >> pre_bits));
  return static_cast<std::uint8_t>((field << 4) & 0xFFu);
}

// USART_BRR for a bus clock and baud rate (16× oversampling): 4 bits of
// fraction, rounded to the nearest sixteenth. A fraction that rounds up to
// 16/16 carries into the mantissa instead of being lost. 25 × pclk stays in
// 32 bits for every bus clock this device can run (≤ 72 MHz).
constexpr std::uint32_t usart_brr(std::uint32_t pclk, std::uint32_t baud) {
  const std::uint32_t div_x100 = (25u * pclk) / (4u * baud);
  const std::uint32_t mantissa = div_x100 / 100u;
  const std::uint32_t fraction = ((div_x100 - mantissa * 100u) * 16u + 50u) / 100u;
  return (mantissa << 4) + fraction;
}

struct ClockTree {
  std::uint32_t sysclk;
  std::uint32_t hclk;
  std::uint32_t pclk1;
  std::uint32_t pclk2;
  std::uint32_t adcclk;
};

// The clock tree in force for a given RCC_CFGR value. `shift` maps a bus
// prescaler field to a right-shift count, `adc_div` the ADC prescaler field
// to a divisor (the library's two look-up tables).
constexpr ClockTree clock_tree(std::uint32_t cfgr, const std::uint8_t (&shift)[16],
                               const std::uint8_t (&adc_div)[4], std::uint32_t hse,
                               std::uint32_t hsi) {
  std::uint32_t sysclk = hsi;
  switch ((cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {  // what the switch actually selected
    case 1u:
      sysclk = hse;
      break;
    case 2u: {
      // PLLMUL n multiplies by n + 2, except that 1111 is ×16 like 1110.
      std::uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL) >> RCC_CFGR_PLLMULL_Pos) + 2u;
      if (mul > 16u) {
        mul = 16u;
      }
      std::uint32_t input = hsi / 2u;  // PLLSRC 0: HSI / 2
      if ((cfgr & RCC_CFGR_PLLSRC) != 0u) {
        input = ((cfgr & RCC_CFGR_PLLXTPRE) != 0u) ? hse / 2u : hse;
      }
      sysclk = input * mul;
      break;
    }
    default:
      break;
  }

  // AHB: 0xxx means "not divided", 1000..1111 index the table. The APB
  // fields are 3 bits wide and the table's first eight entries are
  // exactly their shifts (0xx: none, 100..111: 1..4).
  const std::uint32_t hpre = (cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos;
  const std::uint32_t hclk = sysclk >> ((hpre & 8u) != 0u ? shift[hpre] : 0u);
  const std::uint32_t pclk1 = hclk >> shift[(cfgr & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
  const std::uint32_t pclk2 = hclk >> shift[(cfgr & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
  const std::uint32_t adcclk = pclk2 / adc_div[(cfgr & RCC_CFGR_ADCPRE) >> RCC_CFGR_ADCPRE_Pos];
  return ClockTree{sysclk, hclk, pclk1, pclk2, adcclk};
}

}  // namespace fwlib
