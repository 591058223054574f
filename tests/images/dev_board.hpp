// Peripheral registers (from the tests' shared map) and the 72 MHz clock
// set-up shared by the dev_* images that exercise the simulator's
// peripheral models.
#pragma once

#include <cstdint>

#include "regs.hpp"

namespace dev {

using img::reg32;

using namespace vbreg;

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
